// How the HTTP layer hands requests to the application behind it: the layer reads heads and
// bodies, checks the Host and answers; the application decides, request by request, what the
// body is, where it goes and what the answer is.
#pragma once

#include "server/http/answer.h"
#include "server/http/http_request.h"

#include "base/result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace qserver {
inline namespace http {

// The limit of the bodies of requests that do not say otherwise.
inline constexpr std::uint64_t kDefaultBodyLimit = 64 * 1024;

// One admitted request as the application takes it.
class Exchange {
  public:
    virtual ~Exchange() = default;
    // The most body bytes taken; a body past it is refused with 413.
    virtual std::uint64_t body_limit() const { return kDefaultBodyLimit; }
    // What the body is called in that refusal ("upload").
    virtual std::string_view body_name() const { return "request body"; }
    // A piece of the body as it arrives; a failure's code is the status to answer with.
    virtual base::Result<void> feed(std::string_view bytes) {
        (void)bytes;
        return {};
    }
    // False to hold off reading more of the body for now (what was fed is still being written
    // somewhere slow): the layer stops reading the connection until `resume` is called, from any
    // thread, and answers 503 when that takes longer than the body timeout. Asked after each piece.
    virtual bool ready_for_more(std::function<void()> resume) {
        (void)resume;
        return true;
    }
    // The body has arrived.
    virtual Reply complete() = 0;
};

class RequestHandler {
  public:
    virtual ~RequestHandler() = default;
    // Called once a head has arrived and the layer has admitted it: the exchange that takes the
    // request, or a refusal before its body is read (the error's code is the status).
    virtual base::Result<std::unique_ptr<Exchange>> begin(const RequestHead& head) = 0;
};

}  // namespace http
}  // namespace qserver
