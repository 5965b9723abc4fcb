/*
 * Runs the quorvel-server binary as a child process and talks to it, either through a blocking
 * libsoup session or over a hand-driven TCP socket. Constructing a ServerProcess blocks on the
 * child's standard error until the listening line gives the port, then a thread takes over that
 * pipe and appends to a log shared under a mutex. URLs are built from that port, so ok() has to
 * hold before requests are sent. Both HTTP paths end in a Response, where status 0 with an error
 * text means no usable answer came. The remaining helpers build multipart bodies, compute
 * checksums, list, read and age files, wait on inotify, and check signatures with gpg and gpgv.
 */
#include "server_process.h"

#include "apt_support.h"

#include "base/gobject_ptr.h"

#include <glib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

using base::GBytesPtr;
using base::GErrorPtr;
using base::GObjectPtr;
using base::out;

namespace fs = std::filesystem;

namespace qtest {

TempDir::TempDir() {
    base::GErrorPtr err;
    base::GCharPtr p(g_dir_make_tmp("quorvel-server-test-XXXXXX", out(err)));
    // Throwing here means that a TempDir that exists has a folder: path_ is never left empty for
    // the destructor to work on.
    if (!p)
        throw std::runtime_error(err ? err->message : "cannot make a temporary folder");
    path_ = p.get();
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload is used because a destructor must not throw when an entry cannot be
    // removed.
    fs::remove_all(path_, ec);
}

namespace {

// quorvel-server with `args`, its output piped back.
ChildProcess spawn(const std::vector<std::string>& args, const ProcessLimits& limits = {}) {
    std::vector<std::string> argv = {QUORVEL_SERVER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.limits = limits;
    return start_child(argv, options);
}

// Reads `fd` to its end, handing each piece to `take`.
void read_to_end(int fd, const std::function<void(const char*, std::size_t)>& take) {
    char buf[4096];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal can interrupt the read before any data came; that is not the end of the stream,
        // so the read is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means that the last writer closed its end of the pipe, a negative value that the
        // read failed; both end the loop.
        if (n <= 0)
            break;
        take(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::vector<std::string> server_args(const fs::path& root, const std::vector<std::string>& extra) {
    // Port 0 lets the kernel pick a free port, so servers of several tests can run side by side.
    // The number picked is known only from what the server prints. `extra` comes last.
    std::vector<std::string> args = {"--root", root.string(), "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

ServerProcess::ServerProcess(const fs::path& root, const std::vector<std::string>& extra,
                             const ProcessLimits& limits) {
    ChildProcess child = spawn(server_args(root, extra), limits);
    pid_ = child.pid;
    // No child was started: port_ stays 0, so ok() is false, and no reader thread exists to be
    // joined.
    if (pid_ < 0)
        return;
    err_ = std::move(child.err);
    // Read standard error line by line until the address shows (or the program ends), then keep
    // collecting it on a thread.
    std::string line;
    char c;
    // One byte at a time, so that the loop stops right after the line with the address and leaves
    // the rest in the pipe for the thread. log_ needs no lock yet, as the thread has not been
    // started.
    while (::read(err_.get(), &c, 1) == 1) {
        log_.push_back(c);
        if (c != '\n') {
            line.push_back(c);
            continue;
        }
        const std::string marker = "listening on http://127.0.0.1:";
        if (auto at = line.find(marker); at != std::string::npos) {
            port_ = std::atoi(line.c_str() + at + marker.size());
            break;
        }
        line.clear();
    }
    // Started even when the loop above ended without an address; the thread then finds the pipe at
    // its end and finishes. Draining goes on for the life of the child, since a full pipe would
    // block the server's writes.
    reader_ = std::thread([this] {
        read_to_end(err_.get(), [this](const char* data, std::size_t size) {
            {
                // The lock covers only the append and is released before the notify, so a woken
                // wait_for_log does not run straight into a held mutex.
                std::lock_guard lock(mutex_);
                log_.append(data, size);
            }
            log_grew_.notify_all();
        });
        log_grew_.notify_all();
    });
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0 && !exited_)
        stop(SIGKILL);
    // Destroying a std::thread that is still joinable ends the whole program, so it must be joined
    // before the members go.
    if (reader_.joinable())
        reader_.join();
}

std::string ServerProcess::url(const std::string& path_and_query) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path_and_query;
}

int ServerProcess::stop(int signal) {
    // Once the child has been waited for, its pid may belong to another process, so a second call
    // returns -1 without sending a signal.
    if (pid_ <= 0 || exited_)
        return -1;
    ::kill(pid_, signal);
    int status = wait_for_exit(pid_);
    exited_ = true;
    // The reader ends when the pipe reaches its end; after the join, log() holds all that it
    // collected.
    if (reader_.joinable())
        reader_.join();
    return status;
}

bool ServerProcess::wait_for_log(const std::string& text) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first sleep and looks at the whole log, so text written
    // before the call counts too. The mutex is released while waiting, which lets the reader
    // append.
    return log_grew_.wait_for(lock, std::chrono::minutes(2),
                              [&] { return log_.find(text) != std::string::npos; });
}

std::optional<std::uint64_t> ServerProcess::memory_kib(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    // The colon makes the whole name match, not just its beginning. For "VmHWM:     5120 kB" the
    // rest after the colon goes to stoull, which skips the blanks and stops before " kB", giving
    // 5120.
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stoull(line.substr(field.size() + 1));
    return std::nullopt;
}

std::string ServerProcess::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

RunResult run_server_to_end(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QUORVEL_SERVER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

std::string Response::header(const std::string& name) const {
    // `name` must be given in lower case, as send() stores the keys that way. A missing header and
    // one with an empty value both give "".
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

Client::Client()
    : session_(base::GObjectPtr<SoupSession>::adopt(
          soup_session_new_with_options("timeout", 120, "idle-timeout", 120, nullptr))) {}
Client::~Client() = default;

Response Client::send(SoupMessage* msg) {
    Response r;
    base::GErrorPtr err;
    base::GBytesPtr body(soup_session_send_and_read(session_.get(), msg, nullptr, out(err)));
    // Only a failed exchange gives no body, and status then stays 0. An answer such as 404 is not
    // a failure here: it comes back with its status and body.
    if (!body) {
        r.error = err ? err->message : "no answer";
        return r;
    }
    r.status = static_cast<int>(soup_message_get_status(msg));
    gsize size = 0;
    auto* data = static_cast<const char*>(g_bytes_get_data(body.get(), &size));
    // GLib may return a null pointer for empty bytes, hence the fallback to "".
    r.body.assign(data ? data : "", size);
    SoupMessageHeadersIter it;
    const char *name, *value;
    soup_message_headers_iter_init(&it, soup_message_get_response_headers(msg));
    while (soup_message_headers_iter_next(&it, &name, &value)) {
        std::string n = name;
        // Header names are case-insensitive in HTTP, so one spelling is stored. When a header
        // occurs more than once, the last value read wins.
        for (char& ch : n)
            ch = static_cast<char>(g_ascii_tolower(ch));
        r.headers[n] = value;
    }
    return r;
}

namespace {
void add_headers(SoupMessage* msg, const std::map<std::string, std::string>& headers) {
    for (const auto& [k, v] : headers)
        soup_message_headers_replace(soup_message_get_request_headers(msg), k.c_str(), v.c_str());
}
}  // namespace

Response Client::get(const std::string& url, const std::map<std::string, std::string>& headers) {
    auto msg = base::GObjectPtr<SoupMessage>::adopt(soup_message_new("GET", url.c_str()));
    // soup_message_new returns null for a URL it cannot parse; this is reported in the same way as
    // an exchange that failed.
    if (!msg)
        return Response{0, "", {}, "bad url " + url};
    add_headers(msg.get(), headers);
    return send(msg.get());
}

Response Client::options(const std::string& url,
                         const std::map<std::string, std::string>& headers) {
    auto msg = base::GObjectPtr<SoupMessage>::adopt(soup_message_new("OPTIONS", url.c_str()));
    add_headers(msg.get(), headers);
    return send(msg.get());
}

Response Client::post(const std::string& url, const std::string& content_type,
                      const std::string& body, const std::map<std::string, std::string>& headers) {
    auto msg = base::GObjectPtr<SoupMessage>::adopt(soup_message_new("POST", url.c_str()));
    add_headers(msg.get(), headers);
    base::GBytesPtr bytes(g_bytes_new(body.data(), body.size()));
    // An empty content_type is passed as null, so that a test can post a body without naming its
    // type. The message holds its own reference to the bytes.
    soup_message_set_request_body_from_bytes(
        msg.get(), content_type.empty() ? nullptr : content_type.c_str(), bytes.get());
    return send(msg.get());
}

Response Client::post_form(const std::string& url, const Form& form,
                           const std::map<std::string, std::string>& headers) {
    return post(url, form.content_type(), form.body(), headers);
}

Response Client::post_stream(const std::string& url, const std::string& content_type,
                             GInputStream* stream) {
    auto msg = base::GObjectPtr<SoupMessage>::adopt(soup_message_new("POST", url.c_str()));
    // A length of -1 tells libsoup that the size is unknown, which is what makes it send the body
    // in chunks.
    soup_message_set_request_body(msg.get(), content_type.c_str(), stream, -1);
    return send(msg.get());
}

Form& Form::text(const std::string& name, const std::string& value) {
    // The missing filename is what marks a text part: body() then writes neither a filename nor a
    // Content-Type for it.
    parts.push_back(Part{name, value, std::nullopt, ""});
    return *this;
}

Form& Form::file(const std::string& name, const std::string& filename, const std::string& bytes,
                 const std::string& content_type) {
    parts.push_back(Part{name, bytes, filename, content_type});
    return *this;
}

Form& Form::remove(const std::string& name) {
    // Removes all parts of that name, and does nothing when there are none.
    std::erase_if(parts, [&](const Part& p) { return p.name == name; });
    return *this;
}

Part* Form::find(const std::string& name) {
    // Returns the first match, as a pointer into `parts`: adding or removing parts can make it
    // invalid, so use it before changing the form again.
    for (auto& p : parts)
        if (p.name == name)
            return &p;
    return nullptr;
}

std::string Form::content_type() const {
    return "multipart/form-data; boundary=" + boundary;
}

std::string Form::body() const {
    // The encoding browsers use: quotes in names written as %22.
    auto escape = [](const std::string& s) {
        std::string o;
        for (char c : s)
            o += c == '"' ? std::string("%22") : std::string(1, c);
        return o;
    };
    std::string b;
    for (const auto& p : parts) {
        b += "--" + boundary + "\r\n";
        b += "Content-Disposition: form-data; name=\"" + escape(p.name) + "\"";
        if (p.filename)
            b += "; filename=\"" + escape(*p.filename) + "\"\r\nContent-Type: " + p.content_type;
        // The empty line ends the part's head, and the value follows byte for byte. The boundary
        // must therefore not occur inside a value, or the receiver would cut the part there.
        b += "\r\n\r\n" + p.value + "\r\n";
    }
    // The two dashes after the boundary mark the end of the form; the delimiters between parts
    // lack them.
    b += "--" + boundary + "--\r\n";
    return b;
}

std::string sha256_hex(const std::string& bytes) {
    base::GCharPtr hex(g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
    return hex.get();
}

std::string checksum_line(const std::string& bytes, const std::string& filename) {
    // The format of sha256sum: the hex digest, two spaces, the name.
    return sha256_hex(bytes) + "  " + filename + "\n";
}

Form upload_form(const std::string& os, const std::string& package, const std::string& version,
                 const std::string& filename, const std::string& bytes, const std::string& distro,
                 const std::string& release) {
    Form f;
    f.text("os", os).text("package", package).text("version", version);
    f.file("file", filename, bytes);
    f.file("checksum_file", filename + ".checksum", checksum_line(bytes, filename), "text/plain");
    f.text("filename", filename).text("checksum_filename", filename + ".checksum");
    // For any other `os`, distro and release are left out even when the caller passes them.
    if (os == "linux")
        f.text("distro", distro).text("release", release);
    return f;
}

std::vector<std::string> files_under(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error_code overloads a folder that does not exist gives an empty list instead of an
    // exception, and an error on the way ends the walk with what was found.
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // is_regular_file follows links, so the second test is needed to count links whose target
        // is missing or is a folder.
        if (it->is_regular_file() || it->is_symlink())
            out.push_back(fs::relative(it->path(), dir).string());
    }
    // Directory order is unspecified; sorting lets tests compare lists directly.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> package_files(const fs::path& root) {
    std::vector<std::string> out;
    for (auto& f : files_under(root))
        if (f[0] != '.')
            out.push_back(f);
    return out;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened reads as "", the same as an empty one.
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream o(path, std::ios::binary);
    o << bytes;
}

bool make_older(const fs::path& path, int seconds) {
    struct timespec times[2] = {};
    // The access time is set to the same moment, as utimensat takes both times at once.
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - seconds;
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool wait_in_folder(const fs::path& dir, const std::function<bool()>& done) {
    base::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
    // The watch is set before `done` is first asked, so a change between that question and the
    // poll is queued and wakes it. It covers entries directly in `dir`, not those in its
    // subfolders.
    if (!watch || ::inotify_add_watch(watch.get(), dir.c_str(),
                                      IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE) < 0)
        return false;
    alignas(inotify_event) char events[4096];
    while (!done()) {
        pollfd p{watch.get(), POLLIN, 0};
        // The minute starts anew after each event, so it limits the silence and not the whole
        // wait.
        if (::poll(&p, 1, 60000) <= 0)
            return false;
        // The events are read only to empty the queue; what they say is not looked at, because
        // `done` decides. One read can take several events at once.
        if (::read(watch.get(), events, sizeof events) < 0 && errno != EINTR)
            return false;
    }
    return true;
}

RawConnection::RawConnection(int port, const char* source) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (source) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        // The port in `from` stays 0, so the kernel chooses one. On failure fd_ is left unset and
        // connected() is false.
        if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
            ::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
            return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is handed to fd_ only after the connect succeeded, which is what connected()
    // relies on.
    if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        fd_ = std::move(fd);
}

RawConnection::~RawConnection() = default;

bool RawConnection::send(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Without MSG_NOSIGNAL, writing to a connection closed by the server would raise SIGPIPE
        // and end the test program. A send may take only part of the bytes, so the loop goes on
        // from `at`.
        ssize_t n = ::send(fd_.get(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// Waits (bounded by a guard against a hang) for bytes; false at the end of the connection.
bool read_more(int fd, std::string& into) {
    pollfd p{fd, POLLIN, 0};
    // A timeout gives false just like the end of the connection; wait_closed() tells the two apart
    // with a poll of its own.
    if (::poll(&p, 1, 120000) <= 0)
        return false;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
        return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

std::string RawConnection::read_answer(bool to_head_request) {
    while (true) {
        auto end = pending_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::size_t length = 0;
            std::string head = pending_.substr(0, end);
            // Lower-cased in a copy, for the search only; the answer returned keeps its spelling.
            for (char& c : head)
                c = static_cast<char>(g_ascii_tolower(c));
            // The leading line break ties the match to the start of a header line, and 17 is the
            // length of the text searched for. An answer to HEAD may state a length though no body
            // follows, so it is ignored there.
            if (auto at = head.find("\r\ncontent-length:");
                at != std::string::npos && !to_head_request)
                length = std::stoul(head.substr(at + 17));
            // For "HTTP/1.1 200 OK", "Content-Length: 5" and the body "hello", `end` is 34, so 34
            // + 4 + 5 = 43 bytes are needed. Bytes beyond that stay in pending_ for the next call.
            if (pending_.size() >= end + 4 + length) {
                std::string answer = pending_.substr(0, end + 4 + length);
                pending_.erase(0, answer.size());
                return answer;
            }
        }
        if (!read_more(fd_.get(), pending_))
            return {};
    }
}

bool RawConnection::wait_closed() {
    std::string dropped;
    while (read_more(fd_.get(), dropped))
        dropped.clear();
    // The loop also ends when its wait runs out. A poll without waiting then finds nothing to read
    // and gives false, whereas a closed connection stays readable.
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;  // readable at its end: the peer closed (or reset) it
}

std::string gpgv_check(const std::filesystem::path& dir, const std::string& key,
                       const std::string& signature, const std::string& data) {
    std::filesystem::create_directories(dir);
    write_file(dir / "key.asc", key);
    write_file(dir / "signed", data);
    write_file(dir / "signed.asc", signature);
    // "" when `argv` ran and exited with 0, else what it said.
    auto run = [](const std::vector<std::string>& argv) -> std::string {
        Command c = run_command(argv);
        return c.status == 0 ? "" : argv[0] + " failed: " + c.output;
    };
    const std::string keyring = (dir / "key.gpg").string();
    // gpgv reads a binary keyring, so the armoured key is converted first. --yes lets a key.gpg
    // from an earlier call in the same folder be overwritten.
    if (auto why = run(
            {"gpg", "--batch", "--yes", "--dearmor", "-o", keyring, (dir / "key.asc").string()});
        !why.empty())
        return why;
    return run({"gpgv", "--status-fd", "1", "--keyring", keyring, (dir / "signed.asc").string(),
                (dir / "signed").string()});
}

Response get_from(int port, const char* source, const std::string& path,
                  const std::vector<std::string>& fields) {
    Response r;
    std::string extra;
    for (const auto& f : fields)
        extra += f + "\r\n";
    RawConnection c(port, source);
    if (!c.connected()) {
        r.error = std::string("cannot connect from ") + source;
        return r;
    }
    if (!c.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nConnection: close\r\n" + extra + "\r\n")) {
        r.error = "the server closed the connection";
        return r;
    }
    const std::string answer = c.read_answer();
    // An empty answer passes through both helpers without harm, giving status 0 and an empty body.
    r.status = status_of(answer);
    r.body = body_of(answer);
    if (answer.empty())
        r.error = "no answer";
    return r;
}

int status_of(const std::string& answer) {
    // "HTTP/1.1 " is 9 characters and the code 3 more, hence 12. For "HTTP/1.1 413 ..." atoi
    // starts at the 4 and stops at the blank, giving 413.
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12)
        return 0;
    return std::atoi(answer.c_str() + 9);
}

std::string body_of(const std::string& answer) {
    auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

}  // namespace qtest
