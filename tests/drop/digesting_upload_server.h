// An upload server for very large uploads: it reads the multipart form as it streams in and keeps
// only each part's size, SHA-256 and (for small parts) its bytes, never the whole body. It runs on
// a thread of its own, so that digesting does not hold up the page's main loop, and answers
// uploads from the page origin; any other method (a CORS preflight too) gets 405.
#pragma once

#include <libsoup/soup.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/gobject_ptr.h"
#include "base/sha256.h"

namespace droptest {

struct DigestedPart {
    std::string name, filename;
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hex
    std::string body;    // the bytes, for parts of at most kKeptPartBytes
    static constexpr std::uint64_t kKeptPartBytes = 64 * 1024;
};

// Splits a multipart/form-data body fed in pieces of any size into digested parts.
class MultipartDigester {
  public:
    explicit MultipartDigester(std::string boundary);
    void feed(const char* data, size_t size);
    // Whether the closing delimiter was seen; the parts are complete then.
    bool complete() const { return state_ == State::End; }
    std::vector<DigestedPart> parts;

  private:
    enum class State { Preamble, AfterDelimiter, Headers, Body, End };
    void emit(size_t n);
    void close_part();

    std::string delimiter_;  // "\r\n--" + boundary
    std::string pending_;
    State state_ = State::Preamble;
    std::optional<base::Sha256> digest_;
};

class DigestingUploadServer {
  public:
    explicit DigestingUploadServer(std::string allowed_origin = "quorvel://localhost");
    ~DigestingUploadServer();
    std::string url() const;  // "http://127.0.0.1:<port>"; port 0 when it could not listen
    bool listening() const { return port_ != 0; }

    struct Upload {
        std::string method, path;
        bool complete = false;  // the form's closing delimiter arrived
        std::vector<DigestedPart> parts;
    };
    // Every request answered so far, in order; only a POST has parts.
    std::vector<Upload> uploads() const;

  private:
    struct Request;
    void run();
    static void on_request_started(SoupServer*, SoupServerMessage*, gpointer);
    static void handle(SoupServer*, SoupServerMessage*, const char*, GHashTable*, gpointer);

    std::string allowed_origin_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    unsigned port_ = 0;
    mutable std::mutex mutex_;
    std::vector<Upload> uploads_;
    std::thread thread_;
};

}  // namespace droptest
