// Answers whose body a client may hold already: a file sent from its descriptor, or bytes kept in
// memory. Both go through one rule of validators and conditional requests: 304 Not Modified when
// the request's If-None-Match (or If-Modified-Since, where the body has a date) matches, and,
// where ranges are offered, 206 or 416 for a Range; else 200 with the whole body.
#pragma once

#include "server/http/answer.h"
#include "server/http/http_request.h"

#include "base/owner.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

namespace qserver {
inline namespace http {

// An open file: its modification time is its Last-Modified and ranges are offered. `etag` when its
// digest is known (etag_for_digest), else a tag of its size, modification time and inode. 404
// when `fd` is not a regular file.
Answer file_answer(const RequestHead& head, base::UniqueFd fd, std::string content_type,
                   const std::optional<std::string>& etag);

// A body whose bytes are fetched from elsewhere once the request has chosen them (an object
// store's): its validators, as a file's are.
struct BodyFacts {
    std::string etag;
    std::time_t last_modified = 0;
    std::uint64_t size = 0;
};
// What the request's conditionals and range make of such a body: 304 or 416 complete in
// `answer`; else (`send`) the answer's status (200 or 206) and headers, to go with `length` bytes
// from `first`, which the caller attaches as its stream.
struct ChosenBytes {
    Answer answer;
    bool send = false;
    std::uint64_t first = 0, length = 0;
};
ChosenBytes choose_bytes(const RequestHead& head, const BodyFacts& facts, std::string content_type);

// Bytes kept in memory (an index, metadata), tagged by their digest; no date and no ranges, and
// never kept by caches (they change in place).
Answer bytes_answer(const RequestHead& head, std::shared_ptr<const std::string> bytes,
                    std::string content_type);

}  // namespace http
}  // namespace qserver
