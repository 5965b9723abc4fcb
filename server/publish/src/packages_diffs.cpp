#include "packages_diffs.h"

#include "compress.h"
#include "for_each_index.h"

#include "base/sha256.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <optional>

namespace qserver {
inline namespace publish {

namespace {

// "2027-01-03-2035.42", as the archive names its patches.
std::string stamp(std::int64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d-%H%M.%S", &tm);
    return text;
}

// The digest and size of the state `until`: its stanzas with a blank line between each two.
void measure(const std::vector<DiffStanza>& stanzas, PastState& state) {
    base::Sha256 sum;
    std::uint64_t size = 0;
    bool first = true;
    for (const DiffStanza& s : stanzas) {
        if (s.recorded > state.until)
            continue;
        if (!first) {
            sum.update("\n", 1);
            ++size;
        }
        sum.update(s.text.data(), s.text.size());
        size += s.text.size();
        first = false;
    }
    state.sha256 = sum.hex();
    state.size = size;
}

// The ed script that turns the state `until` into the whole index: each run of newer stanzas
// appended after the line it follows, the last run first (as diff --ed writes, and apt's rred
// reads). Only additions: the state holds a part of the index's stanzas, in the same order.
// Stops (nullopt) once the script would exceed `limit` bytes.
std::optional<std::string> ed_script(const std::vector<DiffStanza>& stanzas, std::int64_t until,
                                     std::size_t limit) {
    std::vector<std::string> commands;
    std::size_t bytes = 0;
    std::size_t line = 0;  // lines of the state so far
    bool any_old = false;
    std::string run;
    auto end_run = [&] {
        if (run.empty())
            return;
        commands.push_back(std::to_string(line) + "a\n" + run + ".\n");
        bytes += commands.back().size();
        run.clear();
    };
    for (std::size_t i = 0; i < stanzas.size(); ++i) {
        const DiffStanza& s = stanzas[i];
        if (s.recorded > until) {
            // After an older stanza: a blank line, then the stanza; at the start: the stanza,
            // then the blank line before the first older one.
            if (any_old) {
                run += "\n";
                run += s.text;
            } else {
                run += s.text;
                run += "\n";
            }
            if (bytes + run.size() > limit)
                return std::nullopt;
            continue;
        }
        end_run();
        line += (any_old ? 1 : 0) + s.lines;
        any_old = true;
    }
    end_run();
    std::string script;
    script.reserve(bytes);
    for (auto it = commands.rbegin(); it != commands.rend(); ++it)
        script += *it;
    return script;
}

}  // namespace

std::uint64_t digest_tag(std::string_view sha256_hex) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 16 && i < sha256_hex.size(); ++i) {
        const char c = sha256_hex[i];
        value = value * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return value;
}

base::Result<PackagesDiffs> packages_diffs(const std::vector<DiffStanza>& stanzas,
                                           const std::string& sha256, std::uint64_t size,
                                           const std::vector<PastState>& known, std::size_t keep,
                                           std::int64_t date) {
    PackagesDiffs out;
    // The recording seconds, newest first: the current state, then one state before each.
    std::vector<std::int64_t> seconds;
    for (const DiffStanza& s : stanzas)
        seconds.push_back(s.recorded);
    std::sort(seconds.begin(), seconds.end(), std::greater<>());
    seconds.erase(std::unique(seconds.begin(), seconds.end()), seconds.end());
    if (seconds.size() > keep + 1)
        seconds.resize(keep + 1);
    // Changed since the newest stanza's second: only the current state is reachable.
    if (!seconds.empty() && date > seconds[0])
        seconds.resize(1);
    std::vector<PastState> states(seconds.size());
    for (std::size_t j = 0; j < seconds.size(); ++j)
        states[j].until = seconds[j];
    // Each state's stanzas, counted and tagged: a stanza is in every state not older than it.
    for (const DiffStanza& s : stanzas)
        for (PastState& state : states) {
            if (s.recorded > state.until)
                break;
            ++state.count;
            state.tags += s.tag;
        }
    if (states.empty())
        return out;
    states[0].sha256 = sha256;
    states[0].size = size;
    std::vector<std::size_t> unknown;
    for (std::size_t j = 1; j < states.size(); ++j) {
        auto same = std::find_if(known.begin(), known.end(), [&](const PastState& k) {
            return k.until == states[j].until && k.count == states[j].count &&
                   k.tags == states[j].tags;
        });
        if (same != known.end()) {
            states[j].sha256 = same->sha256;
            states[j].size = same->size;
        } else {
            unknown.push_back(j);
        }
    }
    // After a start or a removal: every state's whole text, on a few threads.
    for_each_index(unknown.size(), 1, [&](std::size_t k) { measure(stanzas, states[unknown[k]]); });

    std::string history, patches, downloads;
    const std::string current = "T-" + stamp(seconds[0]) + "-F-";
    // Oldest first, as the archive lists them.
    for (std::size_t j = states.size(); j-- > 1;) {
        const PastState& state = states[j];
        if (state.count == 0)
            continue;  // no client holds an empty list
        auto script =
            ed_script(stanzas, state.until, std::min<std::size_t>(size / 4, kMaxPatchBytes));
        if (!script)
            continue;
        auto gz = gzip_bytes(*script);
        if (!gz)
            return std::unexpected(gz.error());
        const std::string name = current + stamp(state.until);
        // Appended piece by piece: GCC 12 misreads `" " + std::string(...)` as an overlapping copy
        // under the packages' hardened flags (-Wrestrict).
        auto entry = [](std::string& to, const std::string& digest, std::size_t bytes,
                        const std::string& file) {
            to += ' ';
            to += digest;
            to += ' ';
            to += std::to_string(bytes);
            to += ' ';
            to += file;
            to += '\n';
        };
        entry(history, state.sha256, state.size, name);
        entry(patches, base::sha256_hex(*script), script->size(), name);
        entry(downloads, base::sha256_hex(*gz), gz->size(), name + ".gz");
        out.patches.push_back(PackagesDiffs::Patch{name, std::move(*gz)});
    }
    out.states = std::move(states);
    if (out.patches.empty())
        return out;
    out.index = "SHA256-Current: " + sha256 + " " + std::to_string(size) + "\n" +
                "SHA256-History:\n" + history + "SHA256-Patches:\n" + patches +
                "SHA256-Download:\n" + downloads + "X-Patch-Precedence: merged\n";
    return out;
}

}  // namespace publish
}  // namespace qserver
