// The peers that keep presenting wrong tokens: a small table of fixed size, one slot per source
// address, so that one peer guessing is slowed (429) while every other peer is served as usual.
// When the table is full, the slot whose count started longest ago makes room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qserver {
inline namespace access {

class FailureTable {
  public:
    struct Limits {
        std::size_t slots = 1024;
        unsigned max_failures = 10;                 // within one window; then 429
        std::int64_t window_us = 60 * 1000 * 1000;  // from a peer's first counted failure
    };
    FailureTable() : FailureTable(Limits{}) {}
    explicit FailureTable(Limits limits);

    // True while `peer` has failed `max_failures` times in its current window.
    bool blocked(std::string_view peer, std::int64_t now_us) const;
    // Counts a failure of `peer`.
    void failed(std::string_view peer, std::int64_t now_us);
    // Seconds until `peer`'s window ends (at least 1), for the answer's reason.
    std::int64_t seconds_left(std::string_view peer, std::int64_t now_us) const;

  private:
    struct Slot {
        std::string peer;  // empty: free
        unsigned failures = 0;
        std::int64_t since_us = 0;
    };
    const Slot* find(std::string_view peer) const;

    Limits limits_;
    std::vector<Slot> slots_;
};

// The key a source address is counted under: an IPv6 address by its /64 (one host usually holds
// the whole prefix), any other address as it is.
std::string failure_key(std::string_view address);

}  // namespace access
}  // namespace qserver
