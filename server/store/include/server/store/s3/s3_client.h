// An S3 client over libcurl: requests to one bucket, each signed (s3/sigv4.h) with the SHA-256 of
// its body in x-amz-content-sha256; retries with backoff for idempotent requests only; bodies
// streamed out to a sink; several requests at once on a curl multi handle. Safe to use from
// several threads (each request has its own easy handle; connections are shared).
#pragma once

#include "base/result.h"
#include "server/store/s3/sigv4.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qserver::s3 {

class ObjectStream;
struct ByteSpan;

// Where the bucket is and how it is addressed.
struct Location {
    std::string endpoint;  // "http://127.0.0.1:8080" or "https://s3.example.com" (no path)
    std::string bucket;
    std::string region = "us-east-1";
    // The bucket in the host name ("https://BUCKET.s3.example.com") rather than in the path.
    bool virtual_host = false;
};

struct Request {
    Request() = default;
    Request(std::string method_, std::string key_, Fields query_ = {}, Fields headers_ = {},
            std::string_view body_ = {})
        : method(std::move(method_)),
          key(std::move(key_)),
          query(std::move(query_)),
          headers(std::move(headers_)),
          body(body_) {}

    std::string method = "GET";
    std::string key;  // the object's key in the bucket; empty for the bucket itself
    Fields query;
    Fields headers;
    std::string_view body;  // sent as is; must outlive the request
    // Sent again after a failure of the transport or a 5xx answer; never for a request whose
    // repetition could do something else (CompleteMultipartUpload with a condition, POST).
    bool idempotent = true;
    // Receives the body of a successful (2xx) answer as it arrives instead of collecting it;
    // returning false aborts the transfer. A request with a sink is never repeated once bytes
    // reached it.
    std::function<bool(std::string_view)> sink = nullptr;
};

struct Response {
    long status = 0;
    std::string body;  // of an answer without a sink, or of a failure
    Fields headers;    // names in lower case
    std::optional<std::string> header(std::string_view lower_name) const;
    // The <Code> of an S3 error body ("NoSuchKey"), "" when none.
    std::string error_code() const;
    bool ok() const { return status >= 200 && status < 300; }
};

// The kind of the client's failures: a transport failure or a 5xx answer after the retries,
// the store cannot be reached.
enum ClientFailure { kUnreachable = 1 };

class Client {
  public:
    Client(Location location, Credentials credentials);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const Location& location() const { return location_; }

    // Sends one request; an answer of any status is a value, a transport failure (or a 5xx once
    // retries are spent) an error of kind kUnreachable and a reason.
    base::Result<Response> send(const Request& r);
    // Sends these requests at once (at most `parallel` in flight), each with its own retries;
    // the answers in the same order.
    base::Result<std::vector<Response>> send_all(const std::vector<Request>& rs,
                                                 std::size_t parallel = 4);

    // Starts a GET of `key` (of the bytes in `range`, when given) read while it arrives into a
    // buffer of about `buffer_bytes` (object_stream.h), and waits for its answer's head. A
    // transport failure before the head is an error of kind kUnreachable.
    base::Result<std::unique_ptr<ObjectStream>> stream(const std::string& key,
                                                       std::optional<ByteSpan> range,
                                                       std::size_t buffer_bytes);

    // A URL that fetches `key` without credentials for `lifetime` (a presigned GET).
    std::string presigned_get(const std::string& key, std::chrono::seconds lifetime,
                              const Fields& query = {}) const;

    // For tests: how long the pause before each retry lasts (doubling from this).
    void set_first_backoff(std::chrono::milliseconds d) { first_backoff_ = d; }
    // For tests of a wrong clock or key: signs with these instead.
    void set_credentials(Credentials c) { credentials_ = std::move(c); }

  private:
    struct Exchange;
    std::unique_ptr<Exchange> prepare(const Request& r) const;
    RequestToSign to_sign(const Request& r, const std::string& payload_sha256) const;
    std::string host() const;
    std::string path_of(const std::string& key) const;

    Location location_;
    Credentials credentials_;
    std::chrono::milliseconds first_backoff_{200};
    struct Shared;
    std::unique_ptr<Shared> shared_;
    class Streams;  // the thread carrying the streamed GETs, started by the first
    std::mutex streams_mutex_;
    std::shared_ptr<Streams> streams_;
};

// The texts of every element named `name` in an XML document (entities decoded), in document
// order; nullopt when the document is not well-formed.
std::optional<std::vector<std::string>> xml_texts(std::string_view xml, std::string_view name);

}  // namespace qserver::s3
