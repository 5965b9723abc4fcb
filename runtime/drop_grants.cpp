/*
 * Keeps the files of the latest drop in grants_, keyed by random tokens, and decides which request
 * may have one. issue replaces the whole map, and answer removes the entry it finds before judging
 * the request. token_from_uri turns an address back into the key that answer looks up.
 */
#include "drop_grants.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace runtime {
namespace {
constexpr size_t kTokenBytes = 16;

bool is_lower_hex(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}
}  // namespace

std::optional<std::string> random_token() {
    std::uint8_t bytes[kTokenBytes];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        got += static_cast<size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (std::uint8_t b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 0xf];
    }
    return token;
}

std::string token_from_uri(std::string_view uri, std::string_view scheme) {
    std::string prefix = std::string(scheme) + "://localhost/";
    if (!uri.starts_with(prefix))
        return "";
    std::string_view token = uri.substr(prefix.size());
    // 16 bytes make 32 digits, so a shorter token, an uppercase digit or a trailing "?x" gives "".
    if (token.size() != kTokenBytes * 2 || !is_lower_hex(token))
        return "";
    return std::string(token);
}

std::vector<std::string> DropGrants::issue(std::vector<DroppedFile> files) {
    grants_.clear();
    std::vector<std::string> tokens;
    for (auto& file : files) {
        std::optional<std::string> token = random_token();
        // A file without a token gets no entry, but its "" below keeps the result aligned with the
        // input.
        if (token)
            grants_.emplace(*token, std::move(file));
        tokens.push_back(token.value_or(""));
    }
    return tokens;
}

DropAnswer DropGrants::answer(const DropRequest& request) {
    auto it = request.token.empty() ? grants_.end() : grants_.find(request.token);
    if (it == grants_.end())
        return {404, std::nullopt};
    // Taken out before the checks: a POST gets 405, and a GET repeated with the same token then
    // gets 404.
    DroppedFile file = std::move(it->second);
    grants_.erase(it);
    if (request.method != "GET")
        return {405, std::nullopt};
    if (request.origin != page_origin_ || !request.from_drop_view)
        return {403, std::nullopt};
    return {200, std::move(file)};
}

}  // namespace runtime
