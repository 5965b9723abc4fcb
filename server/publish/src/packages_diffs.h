// The Packages.diff of one Packages index, as Debian's archive serves it: an Index naming the
// index's recent states by their SHA-256 and, for each, one patch (an ed script, gzip'd) that
// turns that state into the current one ("X-Patch-Precedence: merged"), so that apt, whose list
// is one of those states, fetches the Index and one patch instead of the whole index. Pure.
//
// The recent states are derived from the current one alone, so that every server makes the same
// Index for the same packages whatever states it happened to see: the state before the packages
// of the newest recording second, before those of the two newest, and so on. A client that
// updated between two uploads of one second, or before a removal, has a list no recent state
// matches: apt finds no start in the Index and fetches the whole index, as it does for a state
// older than those kept.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qserver {
inline namespace publish {

// One stanza of the index, in the index's order.
struct DiffStanza {
    std::string_view text;  // ending "\n"; the index is the stanzas with a blank line between
    std::int64_t recorded;  // when its package was recorded, in seconds
    std::uint64_t tag;      // 64 bits of its package's digest (see PastState)
    std::size_t lines;      // of its text
};

// A state of the index: its stanzas recorded at or before `until`. Its digest, costly to compute
// (the whole text), is taken again from an earlier build when the same stanzas make it, which
// `count` and `tags` (their sum) tell; a wrong match only costs the client a whole index, as apt
// checks the patched list against the current digest.
struct PastState {
    std::int64_t until = 0;
    std::size_t count = 0;
    std::uint64_t tags = 0;
    std::string sha256;
    std::uint64_t size = 0;
};

struct PackagesDiffs {
    std::string index;  // Packages.diff/Index; empty when no earlier state is kept
    struct Patch {
        std::string name;  // "T-CURRENT-F-PAST", served as Packages.diff/NAME.gz
        std::string gz;
    };
    std::vector<Patch> patches;
    // The current state and the recent ones, for the next build to take their digests again.
    std::vector<PastState> states;
};

// At most this many earlier states get a patch. A patch bigger than a quarter of the index is
// left out (apt would rather fetch the index), and so is one over kMaxPatchBytes: a state that
// far behind costs little more as the whole compressed index, and the patches are made again at
// every build.
inline constexpr std::size_t kKeptPastStates = 16;
inline constexpr std::size_t kMaxPatchBytes = 64 * 1024;

// The diffs of the index made of `stanzas`, whose text has `sha256` and `size`; `known` are the
// states an earlier build gave.
// `date` is the release's (its newest recording or removal): when a record was dropped or
// changed after the newest stanza's second, no client holds a list of an earlier state (any list
// made before the change holds what the change took out), so none is kept.
base::Result<PackagesDiffs> packages_diffs(const std::vector<DiffStanza>& stanzas,
                                           const std::string& sha256, std::uint64_t size,
                                           const std::vector<PastState>& known,
                                           std::size_t keep = kKeptPastStates,
                                           std::int64_t date = 0);

// The 64 bits of a package digest (hexadecimal) a DiffStanza is tagged with.
std::uint64_t digest_tag(std::string_view sha256_hex);

}  // namespace publish
}  // namespace qserver
