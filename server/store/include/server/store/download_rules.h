// The pure rules of a download: which file a /files/ path names, its content type, its
// validators (ETag, Last-Modified), conditional requests and single byte ranges. No I/O.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qserver {

// The components of a path below a prefix, each percent-decoded on its own (so "%2F" stays inside
// its component and is then refused as a name); nullopt when a component is empty, malformed,
// hidden or otherwise not a safe name.
std::optional<std::vector<std::string>> decode_file_path(std::string_view encoded);

// The Content-Type of a stored file, by its name's ending.
std::string_view content_type_for(std::string_view filename);

// An HTTP date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT") and back; the obsolete forms of a
// date are not taken (a client that sends them gets the whole file).
std::string format_http_date(std::time_t t);
std::optional<std::time_t> parse_http_date(std::string_view text);

// The quoted strong entity tag of a file whose SHA-256 is known.
std::string etag_for_digest(std::string_view sha256_hex);

// Whether a GET/HEAD with these request fields may be answered 304 Not Modified. If-None-Match
// (a list of tags, weak ones compared weakly, or "*") decides when present; otherwise
// If-Modified-Since, against the file's modification time in whole seconds.
bool not_modified(const std::string* if_none_match, const std::string* if_modified_since,
                  std::string_view etag, std::time_t last_modified);

// The answer to a Range header for a file of `size` bytes.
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

}  // namespace qserver
