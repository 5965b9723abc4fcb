#include "server/access/token_gate.h"

#include "server/http/http_error.h"
#include "server/http/secret_mask.h"

#include <glib.h>
#include <nettle/memops.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace qserver {
inline namespace access {

namespace {

constexpr std::string_view kPrefix = "/t/";

// Overwrites `count` bytes of `s` from `at` before they are dropped or replaced, so that the
// token leaves no copy in the freed or reused memory.
void wipe(std::string& s, std::size_t at, std::size_t count) {
    explicit_bzero(s.data() + at, count);
}

// The token segment of a "/t/TOKEN/..." target: its length and whether it is well formed (a token's
// characters only, and the decoded path begins the same way).
struct PathToken {
    std::size_t length = 0;
    bool well_formed = false;
};

PathToken path_token(const RequestHead& head) {
    std::string_view target = std::string_view(head.target).substr(head.routed_at);
    std::string_view rest = target.substr(kPrefix.size());
    PathToken t;
    t.length = std::min(rest.find_first_of("/?"), rest.size());
    std::string_view token = rest.substr(0, t.length);
    // Shorter ones, and ones spelt as a digest, are refused: the logs and answers mask only runs
    // that long, and keep digests (secret_mask.h).
    t.well_formed =
        token.size() >= kMinTokenLength && !is_digest_spelling(token) &&
        std::all_of(token.begin(), token.end(), [](char c) { return is_token_char(c); }) &&
        std::string_view(head.path).starts_with(target.substr(0, kPrefix.size() + t.length));
    return t;
}

// Takes the token at the front of the path out of `head`: the path is routed without it, the
// target keeps "/t/…" in its place for the log. Returns the token's digest, or nullopt when the
// segment was no well-formed token (it is hidden all the same: it may be a token mistyped).
std::optional<TokenDigest> take_path_token(RequestHead& head, const PathToken& t) {
    // The path begins past the scheme and authority of an absolute-form target.
    const std::size_t at = head.routed_at;
    const std::size_t end = kPrefix.size() + t.length;
    std::optional<TokenDigest> digest;
    if (t.well_formed)
        digest = digest_of(std::string_view(head.target).substr(at + kPrefix.size(), t.length));
    wipe(head.target, at + kPrefix.size(), t.length);
    head.target.replace(at, end, kHiddenTokenPrefix);
    const std::size_t hidden_end = at + kHiddenTokenPrefix.size();
    if (head.target.size() == hidden_end || head.target[hidden_end] == '?')
        // One char, not "/": GCC 12 misreads the string forms here as overlapping copies
        // (-Wrestrict under the packages' -O2 and fortify flags).
        head.target.insert(hidden_end, 1, '/');
    // The routes below a prefix (/files/, /apt/, /keys/) read the target as sent, past the
    // hidden token.
    head.routed_at = hidden_end;
    if (t.well_formed) {
        wipe(head.path, kPrefix.size(), t.length);
        head.path.erase(0, end);
    } else {
        // The decoded path of a malformed segment may differ from the target: nothing of it is
        // kept.
        wipe(head.path, 0, head.path.size());
        head.path.clear();
    }
    if (head.path.empty())
        head.path.assign(1, '/');
    return digest;
}

// Takes a bearer token out of the Authorization field; nullopt when there is none (another
// scheme's credentials are wiped all the same).
std::optional<TokenDigest> take_bearer_token(RequestHead& head) {
    for (auto& [name, value] : head.fields) {
        if (name != "authorization")
            continue;
        std::string_view v = value;
        std::optional<TokenDigest> digest;
        if (v.size() > 7 && g_ascii_strncasecmp(v.data(), "Bearer ", 7) == 0) {
            v.remove_prefix(7);
            while (!v.empty() && v.front() == ' ')
                v.remove_prefix(1);
            if (v.size() >= kMinTokenLength && !is_digest_spelling(v))
                digest = digest_of(v);
        }
        wipe(value, 0, value.size());
        value.clear();
        return digest;
    }
    return std::nullopt;
}

}  // namespace

TokenGate::TokenGate(std::vector<TokenEntry> tokens, ChangesData changes_data,
                     FailureTable::Limits limits)
    : enabled_(true),
      tokens_(std::move(tokens)),
      changes_data_(std::move(changes_data)),
      failures_(limits) {}

void TokenGate::replace_tokens(std::vector<TokenEntry> tokens) {
    tokens_ = std::move(tokens);
}

base::Result<void> TokenGate::check(RequestHead& head, const std::string& client,
                                    std::int64_t now_us) {
    if (!enabled_)
        return {};
    std::optional<TokenDigest> digest;
    const bool path_tried =
        std::string_view(head.target).substr(head.routed_at).starts_with(kPrefix);
    if (path_tried)
        digest = take_path_token(head, path_token(head));
    // A token in the path decides; a bearer token counts only for a path without one.
    if (auto bearer = take_bearer_token(head); bearer && !path_tried)
        digest = bearer;
    if (head.method == "OPTIONS")
        return {};
    if ((head.method == "GET" || head.method == "HEAD") &&
        std::find(open_paths_.begin(), open_paths_.end(), head.path) != open_paths_.end())
        return {};
    const std::string key = failure_key(client);
    if (failures_.blocked(key, now_us))
        return http_error(429,
                          "too many requests without a valid token from this address; try "
                          "again in " +
                              std::to_string(failures_.seconds_left(key, now_us)) + " s");
    // Every digest is compared, whichever matches: the time taken says nothing of which.
    const TokenEntry* found = nullptr;
    if (digest)
        for (const TokenEntry& t : tokens_)
            if (nettle_memeql_sec(t.digest.data(), digest->data(), t.digest.size()) && !found)
                found = &t;
    if (!found) {
        failures_.failed(key, now_us);
        return http_error(401, "a valid access token is required");
    }
    head.token_name = found->name;
    head.scope = found->scopes.empty() ? PathScope() : PathScope::within(found->scopes);
    if (found->role == Role::read && changes_data_ && changes_data_(head))
        return http_error(403, "this token may only read");
    return {};
}

}  // namespace access
}  // namespace qserver
