// AWS Signature Version 4, written here rather than taken from libcurl's CURLOPT_AWS_SIGV4 (see
// server/store/README.md): the canonical request of a request, its signature in an
// Authorization header, and presigned URLs. Pure: no I/O, the time is given.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qserver::s3 {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Credentials {
    std::string access_key;
    std::string secret_key;
    std::string session_token;  // empty without temporary credentials
};

// Where a signature is valid: the region and the service ("s3").
struct Scope {
    std::string region = "us-east-1";
    std::string service = "s3";
};

// A request as it will be sent. `path` and `query` are not encoded yet: the signer encodes them
// the way the signature needs (and the URL must use the same text: see `encoded_target`).
struct RequestToSign {
    std::string method;
    std::string host;  // as in the Host field: "example.com" or "127.0.0.1:8080"
    std::string path;  // "/bucket/some key"
    Fields query;      // names and values; an empty value is sent as "name="
    Fields headers;    // the fields to sign besides Host, X-Amz-Date and X-Amz-Security-Token
    // SHA-256 of the body in lower-case hexadecimal; sent as x-amz-content-sha256 by the caller
    // when it is one of the headers.
    std::string payload_sha256;
};

// RFC 3986 encoding as the signature wants it: every byte but A-Z a-z 0-9 - . _ ~ as %XX (capital
// digits), "/" kept when `keep_slash`.
std::string uri_encode(std::string_view text, bool keep_slash);

// The path and query string as they go on the request line ("/bucket/key?a=b&c="), in the
// canonical order, so that what is sent is what was signed.
std::string encoded_target(const RequestToSign& r);

// "20150830T123600Z" for a time.
std::string amz_date(std::time_t t);

// The canonical request (method, URI, query, headers, signed header names, payload hash) of a
// request that carries `extra` fields besides its own (Host, X-Amz-Date...).
std::string canonical_request(const RequestToSign& r, const Fields& extra);

// The fields to add to the request: Host... are the caller's; these are X-Amz-Date, then
// X-Amz-Security-Token with temporary credentials, then Authorization.
Fields sign(const RequestToSign& r, const Credentials& c, const Scope& scope, std::time_t now);

// A URL's query that authorizes `r` (no body, UNSIGNED-PAYLOAD as presigned URLs must) for
// `expires_s` seconds from `now`: "X-Amz-Algorithm=...&X-Amz-Signature=...", to follow the
// path after "?". `r.query` is included.
std::string presigned_query(const RequestToSign& r, const Credentials& c, const Scope& scope,
                            std::time_t now, int expires_s);

}  // namespace qserver::s3
