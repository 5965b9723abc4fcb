// The token check that every request passes before it is routed. The token rides in the path,
// "/t/TOKEN/packages?...", so that an endpoint URL alone grants access (a page, apt's and dnf's
// base URLs), or in "Authorization: Bearer TOKEN" for scripts. The gate takes it out of the
// request (the path is routed without it, the target is logged as "/t/…"), wipes the request's
// copies of it once hashed, and compares digests in constant time. Without tokens the gate lets
// every request through untouched.
#pragma once

#include "server/access/failure_table.h"
#include "server/access/token_file.h"
#include "server/http/http_request.h"
#include "server/http/request_gate.h"

#include "base/result.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qserver {
inline namespace access {

class TokenGate final : public RequestGate {
  public:
    // Whether a request changes data (and so needs a write token); asked after the token is
    // taken out of the path.
    using ChangesData = std::function<bool(const RequestHead&)>;

    TokenGate() = default;  // open: no token is asked for
    TokenGate(std::vector<TokenEntry> tokens, ChangesData changes_data,
              FailureTable::Limits limits = {});

    bool enabled() const { return enabled_; }
    // The set a reloaded file holds, in force from the next request on (called on the thread
    // that checks requests).
    void replace_tokens(std::vector<TokenEntry> tokens);
    std::size_t token_count() const { return tokens_.size(); }
    // A path that GET and HEAD reach without a token (the health checks): a token sent with it is
    // taken out as ever, and a missing or wrong one is neither refused nor counted.
    void open_path(std::string path) { open_paths_.push_back(std::move(path)); }

    // Takes the token out of `head` and decides: nothing (let it through, with the token's name
    // and scope in `head`), or the error to answer with: 401 without a valid token, 403 for a read
    // token on a request that changes data, 429 while `client` keeps failing. A preflight (OPTIONS)
    // is let through without a token: the browser sends none with it, and it reads nothing.
    base::Result<void> check(RequestHead& head, const std::string& client,
                             std::int64_t now_us) override;

  private:
    bool enabled_ = false;
    std::vector<TokenEntry> tokens_;
    std::vector<std::string> open_paths_;
    ChangesData changes_data_;
    FailureTable failures_;
};

// How the target of a request whose token rode in its path is logged.
inline constexpr std::string_view kHiddenTokenPrefix = "/t/\u2026";

}  // namespace access
}  // namespace qserver
