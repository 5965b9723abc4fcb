// Answers whose body a client may hold already: a file sent from its descriptor, or bytes kept in
// memory. Both go through one rule of validators and conditional requests: 304 Not Modified when
// the request's If-None-Match (or If-Modified-Since, where the body has a date) matches, and,
// where ranges are offered, 206 or 416 for a Range; else 200 with the whole body.
#pragma once

#include "server/http/answer.h"
#include "server/http/http_request.h"

#include "base/owner.h"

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

// Bytes kept in memory (an index, metadata), tagged by their digest; no date and no ranges, and
// never kept by caches (they change in place).
Answer bytes_answer(const RequestHead& head, std::shared_ptr<const std::string> bytes,
                    std::string content_type);

}  // namespace http
}  // namespace qserver
