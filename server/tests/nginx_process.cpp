/*
 * Puts an nginx child process in front of a server under test and sends requests through it with
 * curl. The constructor works in a fixed order: choose ports, rewrite the shipped site, write the
 * main configuration, make a certificate if none was given, let nginx check the result, then start
 * it and wait for its pid file. The first step that fails sets error_ and ends the construction;
 * before the start this leaves pid_ at -1, so the destructor has nothing to stop. curl() trusts
 * the certificate that the NginxProcess names and takes the output apart into status, head and
 * body.
 */
#include "nginx_process.h"

#include "server_process.h"

#include "base/gobject_ptr.h"
#include "base/owner.h"

#include <gio/gio.h>
#include <glib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace qtest {

namespace {

// Runs `argv` to its end; its output whole, NUL bytes included (a download's body).
RunResult run(const std::vector<std::string>& argv) {
    return run_program(argv);
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would not end. Text without a match stays
// as it is, with no sign to the caller.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

int free_port() {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The zeroed address has port 0, which asks the kernel to choose; getsockname() then writes
    // the chosen port into the same struct. The result is 0 when either call fails.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), size) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &size) != 0)
        return 0;
    return ntohs(a.sin_port);
}

// For "VmRSS:     5120 kB" the text behind the colon goes to stoull, which skips the blanks and
// stops before the unit, giving 5120. The colon in the comparison keeps a field from matching a
// longer name. If the process is gone the file does not open and the result is nullopt.
std::optional<std::uint64_t> process_memory_kib(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field + ":"))
            return std::stoull(line.substr(field.size() + 1));
    return std::nullopt;
}

NginxProcess::NginxProcess(const fs::path& dir, int upstream_port,
                           const std::optional<CertificateFiles>& certificate)
    : dir_(dir),
      certificate_(certificate.value_or(CertificateFiles{dir / "cert.pem", dir / "key.pem"})) {
    const fs::path site_file = QUORVEL_NGINX_SITE;
    std::string site = read_file(site_file);
    if (site.empty()) {
        error_ = "cannot read " + site_file.string();
        return;
    }
    https_port_ = free_port();
    http_port_ = free_port();
    // The site as shipped, on this test's ports, certificate and log files.
    for (const char* line : {"    listen [::]:80;\n", "    listen [::]:443 ssl;\n"})
        replace_all(site, line, "");
    // The IPv6 lines were dropped and the IPv4 ones move to loopback, so nothing binds ports 80 or
    // 443. These patterns have to match the shipped site to the letter.
    replace_all(site, "listen 80;", "listen 127.0.0.1:" + std::to_string(http_port_) + ";");
    replace_all(site, "listen 443 ssl;",
                "listen 127.0.0.1:" + std::to_string(https_port_) + " ssl;");
    replace_all(site, "server 127.0.0.1:8080;",
                "server 127.0.0.1:" + std::to_string(upstream_port) + ";");
    replace_all(site, "/etc/ssl/certs/repo.example.pem", certificate_.cert.string());
    replace_all(site, "/etc/ssl/private/repo.example.key", certificate_.key.string());
    // Appending "" to the path gives it a trailing slash, so "/var/log/nginx/x.log" becomes x.log
    // inside `dir`.
    replace_all(site, "/var/log/nginx/", (dir / "").string());
    write_file(dir / "site.conf", site);
    // Without daemon and master process, the child started below is the one nginx process: its pid
    // is the one in the pid file, the one whose memory is measured and the one that gets SIGTERM.
    std::string main_conf =
        "daemon off;\nmaster_process off;\npid " + (dir / "nginx.pid").string() + ";\nerror_log " +
        (dir / "error.log").string() + " crit;\nevents { worker_connections 64; }\nhttp {\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        main_conf += std::string("    ") + temp + "_temp_path " + (dir / temp).string() + ";\n";
    main_conf += "    include " + (dir / "site.conf").string() + ";\n}\n";
    write_file(dir / "nginx.conf", main_conf);

    if (!certificate) {
        // This must come before the check, which loads both files. The address stands in
        // subjectAltName because clients compare the host of the URL with it, and -nodes leaves
        // the key without a passphrase that nginx would ask for.
        RunResult cert = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                              "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                              (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()});
        if (cert.status != 0) {
            error_ = "openssl could not make a certificate: " + cert.err;
            return;
        }
    }
    RunResult check = run({"nginx", "-t", "-p", dir.string(), "-e", (dir / "error.log").string(),
                           "-c", (dir / "nginx.conf").string()});
    if (check.status != 0) {
        error_ =
            "nginx refuses the configuration (is nginx installed? scripts/setup installs "
            "it): " +
            check.out + check.err;
        return;
    }
    ChildOptions inherit_output;
    inherit_output.pipe_output = false;
    pid_ = start_child({"nginx", "-p", dir.string(), "-e", (dir / "error.log").string(), "-c",
                        (dir / "nginx.conf").string()},
                       inherit_output)
               .pid;
    // nginx writes its pid into the pid file once it listens (the check above left the file
    // empty).
    const std::string pid_line = std::to_string(pid_) + "\n";
    // On a timeout pid_ is already set, so the destructor still stops the process.
    if (!wait_in_folder(dir, [&] { return read_file(dir / "nginx.pid") == pid_line; }))
        error_ = "nginx did not start: " + read_file(dir / "error.log");
}

NginxProcess::~NginxProcess() {
    // The guard matters beyond saving a call: kill() with -1 would signal every process this user
    // may signal.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    wait_for_exit(pid_);
}

std::string NginxProcess::https(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + path;
}

std::string NginxProcess::http(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
}

std::string NginxProcess::logs() const {
    return read_file(dir_ / "quorvel-server.access.log") +
           read_file(dir_ / "quorvel-server.error.log") + read_file(dir_ / "error.log");
}

// The body goes to standard output with a newline and the status code behind it, the heads to
// standard error, so the two don't mix. An HTTP error such as 404 is an answer here, not a failure
// of curl. `args` come last and must bring the URL.
CurlAnswer curl(const NginxProcess& nginx, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {
        "curl",       "-sS",        "--cacert", nginx.cert().string(),
        "-o",         "-",          "-w",       "\n%{http_code}",
        "--max-time", "600",        "-H",       "Origin: quorvel://localhost",
        "-D",         "/dev/stderr"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run(argv);
    CurlAnswer a;
    // The last newline is the one -w added: "a\nb\n200" gives the body "a\nb" and the status 200.
    auto nl = r.out.rfind('\n');
    if (r.status != 0 || nl == std::string::npos) {
        a.error = "curl failed (" + std::to_string(r.status) + "): " + r.err;
        return a;
    }
    a.status = std::atoi(r.out.c_str() + nl + 1);
    a.body = r.out.substr(0, nl);
    // The heads curl wrote to standard error (-D): a status line, then "Name: value" lines.
    std::istringstream heads(r.err);
    std::string line;
    while (std::getline(heads, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.starts_with("HTTP/")) {
            // A new status line starts a new head, so the fields of an earlier one are dropped.
            a.headers.clear();
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        for (char& c : name)
            c = g_ascii_tolower(c);
        const auto value = line.find_first_not_of(' ', colon + 1);
        a.headers[name] = value == std::string::npos ? "" : line.substr(value);
    }
    return a;
}

// `name` must be in lower case, as curl() stores the keys. A missing field and an empty one both
// give "".
std::string CurlAnswer::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
}

}  // namespace qtest
