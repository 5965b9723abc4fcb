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

// A certificate (with its chain) and its key, in PEM files.
struct CertificateFiles {
    std::filesystem::path cert, key;
};

class NginxProcess {
  public:
    // Writes the configuration into `dir` and starts nginx; check error(). It serves `certificate`
    // when given, else a certificate for 127.0.0.1 that it makes in `dir`.
    NginxProcess(const std::filesystem::path& dir, int upstream_port,
                 const std::optional<CertificateFiles>& certificate = std::nullopt);
    ~NginxProcess();
    NginxProcess(const NginxProcess&) = delete;
    NginxProcess& operator=(const NginxProcess&) = delete;

    // Empty once nginx listens; else what went wrong.
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }
    std::string https(const std::string& path) const;
    int https_port() const { return https_port_; }
    std::string http(const std::string& path) const;
    // The certificate served, in PEM.
    std::filesystem::path cert() const { return certificate_.cert; }
    // Everything nginx logged: the site's access and error logs and its own error log.
    std::string logs() const;

  private:
    std::filesystem::path dir_;
    CertificateFiles certificate_;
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
