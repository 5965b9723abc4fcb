// Test support: the built quorvel-server as a child process on a free loopback port, a blocking
// libsoup client, a raw connection for requests written by hand, a builder for multipart upload
// forms, and waits on the server's file tree.
#pragma once

#include "child_process.h"

#include <libsoup/soup.h>

#include "base/gobject_ptr.h"
#include "base/owner.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qtest {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The server's command line for `root`, on a free loopback port, followed by `extra`.
std::vector<std::string> server_args(const std::filesystem::path& root,
                                     const std::vector<std::string>& extra = {});

class ServerProcess {
  public:
    // Starts quorvel-server with `--listen 127.0.0.1:0 --root ROOT` and `extra` and waits until it
    // prints the address it listens on. Check `ok()`.
    ServerProcess(const std::filesystem::path& root, const std::vector<std::string>& extra = {},
                  const ProcessLimits& limits = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool ok() const { return port_ != 0; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string url(const std::string& path_and_query) const;
    // Sends a signal and waits for the exit; the exit status, or -1 when killed by a signal.
    int stop(int signal);
    // Everything written to standard error so far.
    std::string log() const;
    // Waits until standard error holds `text` (a guard of two minutes against a hang).
    bool wait_for_log(const std::string& text);
    // A figure in KiB of the process's /proc status (`field` e.g. "VmHWM"); nullopt when the
    // status has no such line.
    std::optional<std::uint64_t> memory_kib(const std::string& field) const;

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    base::UniqueFd err_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable log_grew_;
    std::string log_;
    bool exited_ = false;
};

// Runs the server to its end with the given arguments; collects status and output.
RunResult run_server_to_end(const std::vector<std::string>& args);

struct Response {
    int status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string error;                           // set when no answer came
    std::string header(const std::string& name) const;
};

struct Form;

// Blocking HTTP client; one per thread.
class Client {
  public:
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Response get(const std::string& url, const std::map<std::string, std::string>& headers = {});
    Response post(const std::string& url, const std::string& content_type, const std::string& body,
                  const std::map<std::string, std::string>& headers = {});
    // Sends the form as the page does (multipart/form-data).
    Response post_form(const std::string& url, const Form& form,
                       const std::map<std::string, std::string>& headers = {});
    Response send(SoupMessage* msg);
    // A POST whose body is read from `stream` and sent without a declared length (chunked).
    Response post_stream(const std::string& url, const std::string& content_type,
                         GInputStream* stream);
    Response options(const std::string& url, const std::map<std::string, std::string>& headers);

  private:
    base::GObjectPtr<SoupSession> session_;
};

// A raw TCP connection to the server, for requests that a well-behaved client never sends.
// Every wait is bounded by a guard (against a hang) and reports what it saw.
class RawConnection {
  public:
    // From `source` (a loopback address such as "127.0.0.2") when given, else any.
    explicit RawConnection(int port, const char* source = nullptr);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return static_cast<bool>(fd_); }
    // Sends all of `bytes`; false when the server closed or reset the connection.
    bool send(const std::string& bytes);
    // Reads one whole answer (head and Content-Length body; no body for a HEAD request); empty
    // when the connection ended first.
    std::string read_answer(bool to_head_request = false);
    // True once the server has closed the connection (reads up to that point are dropped).
    bool wait_closed();
    int fd() const { return fd_.get(); }

  private:
    base::UniqueFd fd_;
    std::string pending_;
};

// GET `path` of the server on `port` over a connection from `source` (a loopback address such as
// "127.0.0.2": the server takes it for another client), with `fields` ("Name: value" lines) in
// the head; status and body.
Response get_from(int port, const char* source, const std::string& path,
                  const std::vector<std::string>& fields = {});

// The status code of a raw answer ("HTTP/1.1 413 ..."), 0 when there is none.
int status_of(const std::string& answer);
// The body of a raw answer.
std::string body_of(const std::string& answer);

// One part of a multipart form.
struct Part {
    std::string name;
    std::string value;
    std::optional<std::string> filename;  // set for a file part
    std::string content_type;             // of a file part
};

struct Form {
    std::vector<Part> parts;
    std::string boundary = "----WebKitFormBoundaryq8zJ3kT2uXcW9pRb";

    Form& text(const std::string& name, const std::string& value);
    Form& file(const std::string& name, const std::string& filename, const std::string& bytes,
               const std::string& content_type = "application/octet-stream");
    Form& remove(const std::string& name);
    Part* find(const std::string& name);
    std::string content_type() const;
    std::string body() const;
};

std::string sha256_hex(const std::string& bytes);
std::string checksum_line(const std::string& bytes, const std::string& filename);

// The upload form as the page sends it: seven parts for windows, nine for linux.
Form upload_form(const std::string& os, const std::string& package, const std::string& version,
                 const std::string& filename, const std::string& bytes,
                 const std::string& distro = "", const std::string& release = "");

// Every regular file under `dir`, as paths relative to it (hidden files included).
std::vector<std::string> files_under(const std::filesystem::path& dir);
// The package files under a server's root: what is not the server's own (its names start with
// a dot).
std::vector<std::string> package_files(const std::filesystem::path& root);
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);
// Sets the modification time of `path` (a link itself, not what it names) `seconds` back; false
// when it cannot.
bool make_older(const std::filesystem::path& path, int seconds);

// Checks with gpgv (in `dir`, a folder of the test's own) that `signature` (detached, armoured)
// is of `data` by `key` (armoured public key): "" when it is, else what went wrong.
std::string gpgv_check(const std::filesystem::path& dir, const std::string& key,
                       const std::string& signature, const std::string& data);

// Waits until `done` holds, asking again whenever something in `dir` (a folder that exists) is
// made, moved in, written or removed; false when nothing changes there for a minute (a guard
// against a hang, not a measure of speed).
bool wait_in_folder(const std::filesystem::path& dir, const std::function<bool()>& done);

}  // namespace qtest
