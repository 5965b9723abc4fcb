// The pure rules of validators, conditional requests and single byte ranges. No I/O; the answers
// that apply them are in body_answers.h.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace qserver {
inline namespace http {

// The quoted strong entity tag of bytes whose SHA-256 is known.
std::string etag_for_digest(std::string_view sha256_hex);

// Whether a GET/HEAD with these request fields may be answered 304 Not Modified. If-None-Match
// (a list of tags, weak ones compared weakly, or "*") decides when present; otherwise
// If-Modified-Since, against the modification time in whole seconds.
bool not_modified(const std::string* if_none_match, const std::string* if_modified_since,
                  std::string_view etag, std::time_t last_modified);

// The answer to a Range header for a body of `size` bytes.
struct ByteRange {
    enum class Kind { whole, partial, unsatisfiable };
    Kind kind = Kind::whole;
    std::uint64_t first = 0;   // with partial: the first byte sent
    std::uint64_t length = 0;  // with partial: how many bytes
};
// One "bytes=" range gets `partial` (or `unsatisfiable` when it starts past the end, or asks for
// the last 0 bytes); no header, a malformed one, another unit or several ranges get `whole`.
// An If-Range that does not match the current ETag (or date) also gets `whole`.
ByteRange select_range(const std::string* range, const std::string* if_range, std::string_view etag,
                       std::time_t last_modified, std::uint64_t size);

}  // namespace http
}  // namespace qserver
