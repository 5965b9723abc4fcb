// What a request is answered with. The HTTP layer writes the status line and its own headers
// (Server, Date, Content-Type and Content-Length, CORS) around it.
#pragma once

#include "base/owner.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qserver {
inline namespace http {

class BodySource;

struct Answer {
    int status = 200;
    std::string body;
    bool json = false;
    // A body shared with other answers (a kept list answer) instead of `body`.
    std::shared_ptr<const std::string> shared_body = nullptr;

    // A download: `length` bytes of `fd` from `offset`, sent by the kernel after the head (and
    // not at all for HEAD), in place of `body`.
    struct FileBody {
        base::UniqueFd fd;
        std::uint64_t offset = 0, length = 0;
    };
    std::shared_ptr<FileBody> file = nullptr;
    // Or a body made while it is sent (body_source.h), its length taken from the source.
    std::shared_ptr<BodySource> stream = nullptr;
    // Set by answers that are not the small texts and JSON of the four requests: their type, and
    // headers of their own (validators, Content-Range); `cacheable` drops "no-store".
    std::string content_type = {};
    std::vector<std::pair<std::string, std::string>> headers = {};
    bool cacheable = false;
    // What the request acted on (an upload's stored path), for the audit log; never sent.
    std::string subject = {};
    // The part whose failure the answer reports ("index"), for the metrics; never sent.
    std::string_view failed_part = {};

    std::string_view body_text() const { return shared_body ? *shared_body : body; }
};

// A one-line text answer.
inline Answer plain_answer(int status, std::string text) {
    return Answer{status, std::move(text) + "\n", false};
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What a request gets once its body has arrived: an answer at once, or work that makes the answer
// on a worker thread (when `work` is set, `answer` is not used).
struct Reply {
    Answer answer;
    HeaderList headers = {};  // besides the layer's own
    bool close = false;       // the connection closes after the answer
    std::function<Answer()> work = nullptr;
    // The work uses the file store: it runs on threads of its own, so that a stalled file system
    // holds up no other request.
    bool touches_files = false;
};

}  // namespace http
}  // namespace qserver
