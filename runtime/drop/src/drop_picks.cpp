/*
 * Ties a list of dropped paths to a random marker type, so that a later file request naming that
 * marker can be matched to its drop. begin stores the paths in picks_ under the marker and returns
 * it; take hands them over once and removes the entry. Without random bytes begin stores nothing.
 */
#include "runtime/drop/drop_picks.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace runtime::drop {
namespace {
constexpr size_t kTokenBytes = 16;
constexpr std::string_view kMarkerPrefix = "application/x-runtime-drop-";
}  // namespace

std::optional<std::string> random_token() {
    std::uint8_t bytes[kTokenBytes];
    size_t got = 0;
    while (got < sizeof bytes) {
        // A call may fill only part of the buffer, so each round continues at bytes + got.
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

std::optional<std::string> DropPicks::begin(std::vector<std::string> paths) {
    std::optional<std::string> token = random_token();
    if (!token)
        return std::nullopt;
    std::string marker = std::string(kMarkerPrefix) + *token;
    picks_[marker] = std::move(paths);
    return marker;
}

std::optional<std::vector<std::string>> DropPicks::take(
    const std::vector<std::string>& mime_types) {
    // The runtime's input accepts its marker and nothing else; anything more is not its request.
    if (mime_types.size() != 1)
        return std::nullopt;
    auto it = picks_.find(mime_types[0]);
    if (it == picks_.end())
        return std::nullopt;
    // Moved out before the erase, which destroys the entry.
    std::vector<std::string> paths = std::move(it->second);
    picks_.erase(it);
    return paths;
}

}  // namespace runtime::drop
