// A check that every request head passes before it is routed, such as access tokens. It may
// rewrite the head (take a credential out of its path and fields) so that routing and the access
// log see the request without it.
#pragma once

#include "server/http/http_request.h"

#include "base/result.h"

#include <cstdint>
#include <string>

namespace qserver {
inline namespace http {

class RequestGate {
  public:
    virtual ~RequestGate() = default;
    // `client` is the address the request comes from (the one a trusted proxy names). A failure's
    // code is the status to refuse the request with; its message is the one-line reason.
    virtual base::Result<void> check(RequestHead& head, const std::string& client,
                                     std::int64_t now_us) = 0;
};

}  // namespace http
}  // namespace qserver
