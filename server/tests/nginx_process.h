// Test support: Debian's nginx as one foreground process with the site the project ships
// (data/nginx/quorvel-server.conf) in front of a server, over TLS with a certificate made here
// with openssl; and curl, for requests through it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qtest {

// A loopback port free at the time of asking.
int free_port();

// The figure of /proc/PID/status's `field` (e.g. "VmHWM") in KiB; nullopt without such a line.
std::optional<std::uint64_t> process_memory_kib(pid_t pid, const std::string& field);

class NginxProcess {
  public:
    // Writes the configuration, the certificate and its key into `dir` and starts nginx; check
    // error().
    NginxProcess(const std::filesystem::path& dir, int upstream_port);
    ~NginxProcess();
    NginxProcess(const NginxProcess&) = delete;
    NginxProcess& operator=(const NginxProcess&) = delete;

    // Empty once nginx listens; else what went wrong.
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }
    std::string https(const std::string& path) const;
    std::string http(const std::string& path) const;
    // The test certificate (for 127.0.0.1), in PEM.
    std::filesystem::path cert() const { return dir_ / "cert.pem"; }
    // Everything nginx logged: the site's access and error logs and its own error log.
    std::string logs() const;

  private:
    std::filesystem::path dir_;
    int https_port_ = 0, http_port_ = 0;
    pid_t pid_ = -1;
    std::string error_;
};

// curl's answer through nginx: the status, the head's fields (lower-case names; those of the
// last head when there were several, as after "100 Continue") and the body; `error` when curl
// itself failed.
struct CurlAnswer {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body, error;
    std::string header(const std::string& name) const;
};
// Runs curl with `args`, trusting the test certificate, as the page's origin.
CurlAnswer curl(const NginxProcess& nginx, const std::vector<std::string>& args);

}  // namespace qtest
