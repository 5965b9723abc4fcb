/*
 * Counts failures by peer in a vector of slots whose size is set at construction. failed() claims
 * or reuses a slot, while blocked() and seconds_left() only look one up. Stale windows are not
 * swept: they are judged against the time the caller passes in.
 */
#include "server/access/failure_table.h"

#include "server/http/forwarded_for.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace qserver {
inline namespace access {

FailureTable::FailureTable(Limits limits)
    : limits_(limits), slots_(std::max<std::size_t>(1, limits.slots)) {}

const FailureTable::Slot* FailureTable::find(std::string_view peer) const {
    for (const Slot& s : slots_)
        if (!s.peer.empty() && s.peer == peer)
            return &s;
    return nullptr;
}

bool FailureTable::blocked(std::string_view peer, std::int64_t now_us) const {
    const Slot* s = find(peer);
    return s && now_us - s->since_us < limits_.window_us && s->failures >= limits_.max_failures;
}

std::int64_t FailureTable::seconds_left(std::string_view peer, std::int64_t now_us) const {
    const Slot* s = find(peer);
    if (!s)
        return 1;
    std::int64_t left = s->since_us + limits_.window_us - now_us;
    // Rounded up: 1000001 microseconds left give 2 seconds, and an ended window still gives 1.
    return std::max<std::int64_t>(1, (left + 999999) / 1000000);
}

void FailureTable::failed(std::string_view peer, std::int64_t now_us) {
    if (peer.empty())
        return;
    auto* slot = const_cast<Slot*>(find(peer));
    if (!slot) {
        // A free slot, else the one whose window began longest ago.
        slot = &*std::min_element(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) {
            // Free slots order before used ones; among used ones the oldest window is evicted
            // along with its count.
            if (a.peer.empty() != b.peer.empty())
                return a.peer.empty();
            return a.since_us < b.since_us;
        });
        *slot = Slot{std::string(peer), 0, now_us};
    }
    // Later failures do not extend a window; the first one after its end starts a new count.
    if (now_us - slot->since_us >= limits_.window_us) {
        slot->failures = 0;
        slot->since_us = now_us;
    }
    ++slot->failures;
}

std::string failure_key(std::string_view address) {
    return address_counting_key(address);
}

}  // namespace access
}  // namespace qserver
