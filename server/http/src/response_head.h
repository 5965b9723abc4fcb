// The text of an answer's status line and headers. Pure but for the clock of the Date header.
#pragma once

#include "server/http/answer.h"

#include <string>

namespace qserver {
inline namespace http {

const char* reason_phrase(int status);

// The Date header's value for now.
std::string http_date();

struct ResponseHeadFacts {
    std::string server;              // the Server header: "program/version"
    std::string allow_origin;        // the Access-Control-Allow-Origin value
    bool close = false;              // "Connection: close"
    bool http10_keep_alive = false;  // "Connection: keep-alive" for an HTTP/1.0 client kept
};

// Appends the head of `answer` (ending in the empty line) to `out`.
void append_response_head(std::string& out, const Answer& answer, const HeaderList& extra,
                          const ResponseHeadFacts& facts);

}  // namespace http
}  // namespace qserver
