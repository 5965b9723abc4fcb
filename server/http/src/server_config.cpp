#include "server/http/server_config.h"

#include <algorithm>

namespace qserver {
inline namespace http {

namespace {

// Descriptors kept for what is not a connection: the index's connections and files, staged and
// published files, the listener, the log.
constexpr std::uint64_t kReservedDescriptors = 256;
// The largest limit the command line takes.
constexpr std::uint64_t kMostConnections = 1000000;

}  // namespace

unsigned connections_for_descriptors(std::uint64_t descriptors) {
    // A low limit keeps half for the rest, a high one the whole reserve.
    const std::uint64_t reserve = std::min(kReservedDescriptors, descriptors / 2);
    return static_cast<unsigned>(
        std::clamp<std::uint64_t>(descriptors - reserve, 1, kMostConnections));
}

}  // namespace http
}  // namespace qserver
