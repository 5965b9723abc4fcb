// The server behind Debian's nginx with the site the project ships (data/nginx), over TLS with a
// certificate made here: uploads, lists and syncs with the endpoint https://…/t/TOKEN, a wrong
// token refused, a large upload streamed through both with their memory flat, and no token in
// any log.
#include "server_process.h"

#include "base/owner.h"
#include "base/sha256.h"

#include <glib.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

namespace fs = std::filesystem;
using namespace qtest;

namespace {

constexpr std::uint64_t kLargeUpload = 1ull << 30;  // 1 GiB
// How much a process may grow while the large upload passes through it.
constexpr std::uint64_t kGrowthBoundKib = 96 * 1024;

struct Run {
    int status = -1;
    std::string out, err;
};

Run run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (auto& a : copy)
        args.push_back(a.data());
    args.push_back(nullptr);
    Run r;
    gchar *out_text = nullptr, *err_text = nullptr;
    gint wait = 0;
    base::GErrorPtr error;
    if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                      &out_text, &err_text, &wait, base::out(error))) {
        r.err = error ? error->message : "cannot run " + argv[0];
        return r;
    }
    base::GCharPtr own_out(out_text), own_err(err_text);
    r.out = out_text ? out_text : "";
    r.err = err_text ? err_text : "";
    r.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
    return r;
}

// A loopback port free at the time of asking.
int free_port() {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), size) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &size) != 0)
        return 0;
    return ntohs(a.sin_port);
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::optional<std::uint64_t> memory_kib(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field + ":"))
            return std::stoull(line.substr(field.size() + 1));
    return std::nullopt;
}

// nginx as one process in the foreground, configured with the shipped site in front of the
// server on `upstream_port`.
class Nginx {
  public:
    Nginx(const fs::path& dir, int upstream_port) : dir_(dir) {
        const fs::path site_file = fs::path(QUORVEL_SOURCE_DIR) / "data/nginx/quorvel-server.conf";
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
        replace_all(site, "listen 80;", "listen 127.0.0.1:" + std::to_string(http_port_) + ";");
        replace_all(site, "listen 443 ssl;",
                    "listen 127.0.0.1:" + std::to_string(https_port_) + " ssl;");
        replace_all(site, "server 127.0.0.1:8080;",
                    "server 127.0.0.1:" + std::to_string(upstream_port) + ";");
        replace_all(site, "/etc/ssl/certs/repo.example.pem", (dir / "cert.pem").string());
        replace_all(site, "/etc/ssl/private/repo.example.key", (dir / "key.pem").string());
        replace_all(site, "/var/log/nginx/", (dir / "").string());
        write_file(dir / "site.conf", site);
        std::string main_conf = "daemon off;\nmaster_process off;\npid " +
                                (dir / "nginx.pid").string() + ";\nerror_log " +
                                (dir / "error.log").string() +
                                " crit;\nevents { worker_connections 64; }\nhttp {\n";
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            main_conf += std::string("    ") + temp + "_temp_path " + (dir / temp).string() + ";\n";
        main_conf += "    include " + (dir / "site.conf").string() + ";\n}\n";
        write_file(dir / "nginx.conf", main_conf);

        Run cert = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                        (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()});
        if (cert.status != 0) {
            error_ = "openssl could not make a certificate: " + cert.err;
            return;
        }
        Run check = run({"nginx", "-t", "-p", dir.string(), "-e", (dir / "error.log").string(),
                         "-c", (dir / "nginx.conf").string()});
        if (check.status != 0) {
            error_ =
                "nginx refuses the configuration (is nginx installed? scripts/setup "
                "installs it): " +
                check.out + check.err;
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("nginx", "nginx", "-p", dir.c_str(), "-e", (dir / "error.log").c_str(), "-c",
                     (dir / "nginx.conf").c_str(), nullptr);
            ::_exit(127);
        }
        // nginx writes its pid into the pid file once it listens (the check above left the file
        // empty).
        const std::string pid_line = std::to_string(pid_) + "\n";
        if (!wait_in_folder(dir, [&] { return read_file(dir / "nginx.pid") == pid_line; }))
            error_ = "nginx did not start: " + read_file(dir / "error.log");
    }
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }
    std::string https(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(https_port_) + path;
    }
    std::string http(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(http_port_) + path;
    }
    fs::path cert() const { return dir_ / "cert.pem"; }
    std::string logs() const {
        return read_file(dir_ / "quorvel-server.access.log") +
               read_file(dir_ / "quorvel-server.error.log") + read_file(dir_ / "error.log");
    }

  private:
    fs::path dir_;
    int https_port_ = 0, http_port_ = 0;
    pid_t pid_ = -1;
    std::string error_;
};

std::string new_token(const fs::path& file, const std::string& role) {
    RunResult r = run_server_to_end({"token", "new", "--role", role, "--tokens", file.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
}

// curl's answer: the body, then the status on a line of its own.
struct CurlAnswer {
    int status = 0;
    std::string body, error;
};

CurlAnswer curl(const Nginx& nginx, std::vector<std::string> args) {
    std::vector<std::string> argv = {
        "curl",       "-sS", "--cacert", nginx.cert().string(),
        "-o",         "-",   "-w",       "\n%{http_code}",
        "--max-time", "600", "-H",       "Origin: quorvel://localhost"};
    argv.insert(argv.end(), args.begin(), args.end());
    Run r = run(argv);
    CurlAnswer a;
    auto nl = r.out.rfind('\n');
    if (r.status != 0 || nl == std::string::npos) {
        a.error = "curl failed (" + std::to_string(r.status) + "): " + r.err;
        return a;
    }
    a.status = std::atoi(r.out.c_str() + nl + 1);
    a.body = r.out.substr(0, nl);
    return a;
}

std::vector<std::string> form_args(const std::string& filename, const fs::path& file,
                                   const fs::path& checksum) {
    return {"-F", "os=windows",
            "-F", "package=kelbo-core",
            "-F", "version=1.0.0",
            "-F", "filename=" + filename,
            "-F", "checksum_filename=" + filename + ".checksum",
            "-F", "file=@" + file.string() + ";filename=" + filename,
            "-F", "checksum_file=@" + checksum.string() + ";filename=" + filename + ".checksum"};
}

TEST(BehindNginx, UploadListSyncThroughTlsWithTheTokenInTheEndpoint) {
    TempDir dir;
    const fs::path tokens = dir.path() / "tokens";
    const std::string write_token = new_token(tokens, "write");
    const std::string read_token = new_token(tokens, "read");
    ServerProcess server(dir.path() / "root",
                         {"--tokens", tokens.string(), "--trusted-proxy", "127.0.0.1"});
    ASSERT_TRUE(server.ok()) << server.log();
    Nginx nginx(dir.path(), server.port());
    ASSERT_EQ(nginx.error(), "");

    // A small package, stored, listed and synced through nginx.
    const fs::path small = dir.path() / "small.msi", small_sum = dir.path() / "small.checksum";
    write_file(small, "package bytes");
    write_file(small_sum, checksum_line("package bytes", "kelbo-core-1.0.0.msi"));
    const std::string endpoint_w = nginx.https("/t/" + write_token);
    const std::string endpoint_r = nginx.https("/t/" + read_token);
    std::vector<std::string> upload = form_args("kelbo-core-1.0.0.msi", small, small_sum);
    upload.push_back(endpoint_w + "/packages/upload");
    CurlAnswer stored = curl(nginx, upload);
    EXPECT_EQ(stored.status, 201) << stored.error << stored.body;
    CurlAnswer listed = curl(nginx, {endpoint_r + "/packages?package=kelbo-core"});
    EXPECT_EQ(listed.status, 200) << listed.error;
    EXPECT_NE(listed.body.find("kelbo-core-1.0.0.msi"), std::string::npos) << listed.body;
    CurlAnswer synced = curl(nginx, {"-X", "POST", endpoint_w + "/packages/sync"});
    EXPECT_EQ(synced.status, 200) << synced.error << synced.body;
    EXPECT_NE(synced.body.find("\"scanned_packages\":1"), std::string::npos) << synced.body;

    // Refused: a wrong token, a read token's sync, no token; plain HTTP is sent to HTTPS.
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case refused[] = {
        {{nginx.https("/t/" + write_token + "x/packages/filters")}, 401},
        {{"-X", "POST", endpoint_r + "/packages/sync"}, 403},
        {{nginx.https("/packages/filters")}, 401},
        {{nginx.http("/t/" + read_token + "/packages/filters")}, 301},
    };
    for (const Case& c : refused) {
        CurlAnswer a = curl(nginx, c.args);
        EXPECT_EQ(a.status, c.status) << c.args.back() << a.error << a.body;
    }

    // A large upload passes through both as it arrives: neither grows with it.
    const fs::path large = dir.path() / "large.msi", large_sum = dir.path() / "large.checksum";
    {
        base::UniqueFd fd(::open(large.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kLargeUpload)), 0);  // zeros, sparse
    }
    base::Sha256 sha;
    const std::string zeros(1 << 20, '\0');
    for (std::uint64_t done = 0; done < kLargeUpload; done += zeros.size())
        sha.update(zeros.data(), zeros.size());
    write_file(large_sum, sha.hex() + "  kelbo-core-1.0.0-large.msi\n");
    const auto server_before = server.memory_kib("VmRSS");
    const auto nginx_before = memory_kib(nginx.pid(), "VmRSS");
    ASSERT_TRUE(server_before && nginx_before);
    std::vector<std::string> large_upload =
        form_args("kelbo-core-1.0.0-large.msi", large, large_sum);
    large_upload.push_back(endpoint_w + "/packages/upload");
    CurlAnswer large_stored = curl(nginx, large_upload);
    EXPECT_EQ(large_stored.status, 201) << large_stored.error << large_stored.body;
    const auto server_peak = server.memory_kib("VmHWM");
    const auto nginx_peak = memory_kib(nginx.pid(), "VmHWM");
    ASSERT_TRUE(server_peak && nginx_peak);
    EXPECT_LT(*server_peak, *server_before + kGrowthBoundKib)
        << "the server grew from " << *server_before << " KiB to " << *server_peak << " KiB";
    EXPECT_LT(*nginx_peak, *nginx_before + kGrowthBoundKib)
        << "nginx grew from " << *nginx_before << " KiB to " << *nginx_peak << " KiB";
    EXPECT_EQ(
        fs::file_size(dir.path() / "root/windows/kelbo-core/1.0.0/kelbo-core-1.0.0-large.msi"),
        kLargeUpload);

    // The server's log names the client nginx forwarded, and no log holds a token.
    ASSERT_EQ(server.stop(SIGTERM), 0);
    const std::string server_log = server.log(), nginx_logs = nginx.logs();
    EXPECT_NE(server_log.find("127.0.0.1 \"POST /t/\u2026/packages/upload\" 201"),
              std::string::npos)
        << server_log;
    EXPECT_NE(nginx_logs.find("\"POST /t/.../packages/upload\" 201"), std::string::npos)
        << nginx_logs;
    for (const std::string& token : {write_token, read_token})
        for (const std::string* text : {&server_log, &nginx_logs})
            EXPECT_EQ(text->find(token.substr(0, 16)), std::string::npos) << *text;
}

}  // namespace
