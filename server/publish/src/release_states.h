// What a view has published of each release, and when it was last found current. A state found
// current less than half a second ago is answered again while nothing this server can see has
// changed (its own stores and syncs, the index's change counter). Otherwise the index is asked
// for what changed in the release since the records the held state was built from (its change
// number, read_release): only the files of those records are looked at, and the state is built
// again, from the held one and the change, only when the release's packages differ. When the
// index keeps no such history (a first read, a history cut short, the snapshots' index) every
// record is read and every file looked at, as a whole rebuild. One check or build at a time.
// Between builds only what the next check compares of each package is held (its digest, size
// and time of recording, by stored path): a build that cannot start from the state before asks
// for the whole records, and they are read again from the index.
#pragma once

#include "for_each_index.h"
#include "server/index/package_index.h"

#include "base/result.h"
#include "base/sha256.h"

#include <glib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qserver {
inline namespace publish {

// A release's packages whose files are there, by stored path.
using PresentPackages = std::map<std::string, PackageRecord>;

// A package that left a release's present packages, as it was.
struct GonePackage {
    std::string stored_path;
    std::string sha256;
};

// What changed in a release's present packages since the state a build is given as `previous`:
// the packages that left it (removed, replaced, their file gone) and the records that came (new,
// or the replacements), pointing into the index's answer, valid during the build.
struct ReleaseDelta {
    std::vector<GonePackage> gone;
    std::vector<const PackageRecord*> came;
};

// `State` holds a `fingerprint` (std::string) of the packages it was built from.
template <typename State>
class ReleaseStates {
  public:
    // Builds the state of a release and the newest record's time; `previous` is the state held
    // before, if any, for work to reuse. Either `present` is every present package (a whole
    // build) or `delta` what changed since `previous` was built, for a build that starts from it;
    // such a build answers null when it cannot, and is given the whole packages instead.
    using Build = std::function<base::Result<std::shared_ptr<const State>>(
        const PresentPackages* present, std::int64_t newest, const std::string& fingerprint,
        const State* previous, const ReleaseDelta* delta)>;

    // Packages of the release whose file name ends with `extension` (".deb") are the view's.
    // `signers` names what signs the states (the archive keys): a change of it is a change of
    // every state, so that clients get the new signatures.
    ReleaseStates(int root_fd, PackageIndex& index, std::string extension,
                  std::function<std::string()> signers = {})
        : root_fd_(root_fd),
          index_(index),
          extension_(std::move(extension)),
          signers_(std::move(signers)) {}

    // A package was stored or synced by this server: the next request looks again.
    void changed() { ++generation_; }

    base::Result<std::shared_ptr<const State>> current(const std::string& distro,
                                                       const std::string& release,
                                                       const Build& build);

    // The state held of a release, as it was last built (not looked at again); null when none is.
    std::shared_ptr<const State> held(const std::string& distro, const std::string& release) {
        std::lock_guard lock(mutex_);
        auto it = held_.find(std::make_pair(distro, release));
        return it == held_.end() ? nullptr : it->second.state;
    }

    // Calls fn(state) for every state held.
    template <typename Fn>
    void for_each(Fn fn) {
        std::lock_guard lock(mutex_);
        for (const auto& [key, held] : held_)
            fn(*held.state);
    }

  private:
    static constexpr std::int64_t kRecheckUs = G_USEC_PER_SEC / 2;
    // Files looked at by one thread when checking that every package is still there.
    static constexpr std::size_t kStatsPerThread = 2048;

    struct Held {
        std::shared_ptr<const State> state;
        std::optional<std::uint64_t> counter;  // the index's change counter then
        std::uint64_t generation = 0;          // generation_ then
        std::int64_t checked_us = 0;
    };

    // What a check compares of a package the held state was built from.
    struct Kept {
        std::array<std::uint8_t, 32> sha256{};
        std::uint64_t size = 0;
        std::int64_t recorded = 0;
    };
    // The packages a release's held state was built from, with what the fingerprint is made of:
    // the count of the packages and two sums of 64 bits of each one's digest (of its path,
    // SHA-256 and size), so that a change updates it without going over the others again.
    struct Tracked {
        std::optional<std::uint64_t> version;  // the index's change number of the release
        std::map<std::string, Kept, std::less<>> present;
        std::map<std::string, std::string, std::less<>> odd_sha256;
        // The view's records whose file was not there when they were read (one another server
        // of the root is still writing, or removed behind the index's back until a sync drops
        // its record): looked at again at every check.
        PresentPackages absent;
        std::int64_t newest = 0;
        std::uint64_t sums[2] = {0, 0};
    };

    // The 32 bytes of 64 lower-case hexadecimal digits; false for anything else.
    static bool digest_bytes(std::string_view hex, std::array<std::uint8_t, 32>& out) {
        if (hex.size() != 64)
            return false;
        for (std::size_t i = 0; i < 64; ++i) {
            const char c = hex[i];
            int v;
            if (c >= '0' && c <= '9')
                v = c - '0';
            else if (c >= 'a' && c <= 'f')
                v = c - 'a' + 10;
            else
                return false;
            out[i / 2] = static_cast<std::uint8_t>(i % 2 ? (out[i / 2] | v) : v << 4);
        }
        return true;
    }
    static std::string digest_hex(const std::array<std::uint8_t, 32>& bytes) {
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string hex;
        hex.reserve(64);
        for (const std::uint8_t b : bytes) {
            hex += kDigits[b >> 4];
            hex += kDigits[b & 15];
        }
        return hex;
    }
    // Notes the record's package as present (its digest, in the rare record whose digest is
    // not 64 lower-case hexadecimal digits, as it is spelt).
    static void keep(Tracked& t, const std::string& path, const PackageRecord& r) {
        Kept k;
        if (!digest_bytes(r.sha256, k.sha256))
            t.odd_sha256.insert_or_assign(path, r.sha256);
        k.size = r.size;
        k.recorded = r.recorded;
        t.present.insert_or_assign(path, k);
    }
    static std::string sha256_of(const Tracked& t, const std::string& path, const Kept& k) {
        if (auto odd = t.odd_sha256.find(path); odd != t.odd_sha256.end())
            return odd->second;
        return digest_hex(k.sha256);
    }
    static void forget(Tracked& t, const std::string& path) {
        t.present.erase(path);
        t.odd_sha256.erase(path);
    }
    static std::array<std::uint64_t, 2> record_sum(const PackageRecord& r) {
        return record_sum(r.stored_path, r.sha256, r.size);
    }
    static std::array<std::uint64_t, 2> record_sum(std::string_view stored_path,
                                                   std::string_view sha256, std::uint64_t size) {
        base::Sha256 sum;
        std::string line(stored_path);
        line += '\0';
        line += sha256;
        line += '\0';
        line += std::to_string(size);
        line += '\n';
        sum.update(line.data(), line.size());
        const auto digest = sum.digest();
        std::array<std::uint64_t, 2> out{};
        std::memcpy(out.data(), digest.data(), sizeof out);
        return out;
    }
    static void add(Tracked& t, const std::array<std::uint64_t, 2>& s, int sign) {
        for (int i = 0; i < 2; ++i)
            t.sums[i] +=
                sign > 0 ? s[static_cast<std::size_t>(i)] : -s[static_cast<std::size_t>(i)];
    }
    // Whether the record's package is the view's and its file is there with its recorded size: a
    // removed or replaced file is left out rather than named in an index that clients cannot
    // fetch. Packages in an object store (no tree: -1) are there once recorded: a record is made
    // only after its object is stored.
    bool there(const PackageRecord& r) const {
        struct stat st {};
        return r.filename.ends_with(extension_) &&
               (root_fd_ < 0 ||
                (::fstatat(root_fd_, r.stored_path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == r.size));
    }
    // Of `count` packages with the sums of `t`.
    std::string fingerprint_of(const Tracked& t, std::size_t count) const {
        std::string text = std::to_string(count) + ' ' + std::to_string(t.sums[0]) + ' ' +
                           std::to_string(t.sums[1]) + ' ' + std::to_string(t.newest);
        if (signers_) {
            text += '\0';
            text += signers_();
        }
        return base::sha256_hex(text);
    }
    // The records of a whole read present into `present`, and into a fresh Tracked the rest
    // (its present packages are noted after the build, see current()).
    std::unique_ptr<Tracked> track_whole(ReleaseRead& read, PresentPackages& present) const;

    int root_fd_;
    PackageIndex& index_;
    std::string extension_;
    std::function<std::string()> signers_;
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Held> held_;
    std::atomic<std::uint64_t> generation_{0};
    // Held under build_mutex_: what each held state was built from.
    std::mutex build_mutex_;
    std::map<std::pair<std::string, std::string>, std::unique_ptr<Tracked>> tracked_;
};

template <typename State>
std::unique_ptr<typename ReleaseStates<State>::Tracked> ReleaseStates<State>::track_whole(
    ReleaseRead& read, PresentPackages& present) const {
    auto t = std::make_unique<Tracked>();
    t->version = read.version;
    t->newest = read.newest;
    auto& records = read.records;
    std::vector<char> is_there(records.size(), 0);
    std::vector<std::array<std::uint64_t, 2>> sums(records.size());
    for_each_index(records.size(), kStatsPerThread, [&](std::size_t i) {
        is_there[i] = there(records[i]);
        if (is_there[i])
            sums[i] = record_sum(records[i]);
    });
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!is_there[i]) {
            if (records[i].filename.ends_with(extension_)) {
                std::string path = records[i].stored_path;
                t->absent.emplace(std::move(path), std::move(records[i]));
            }
            continue;
        }
        for (int k = 0; k < 2; ++k)
            t->sums[k] += sums[i][static_cast<std::size_t>(k)];
        std::string path = records[i].stored_path;
        present.emplace(std::move(path), std::move(records[i]));
    }
    return t;
}

template <typename State>
base::Result<std::shared_ptr<const State>> ReleaseStates<State>::current(const std::string& distro,
                                                                         const std::string& release,
                                                                         const Build& build) {
    const auto key = std::make_pair(distro, release);
    const std::uint64_t generation = generation_.load();
    auto counter = index_.change_counter();
    std::optional<std::uint64_t> counted = counter ? *counter : std::nullopt;
    const std::int64_t now = g_get_monotonic_time();
    std::shared_ptr<const State> previous;
    {
        std::lock_guard lock(mutex_);
        auto it = held_.find(key);
        if (it != held_.end() && it->second.generation == generation &&
            it->second.counter == counted && now - it->second.checked_us < kRecheckUs)
            return it->second.state;
    }
    std::lock_guard building(build_mutex_);
    {
        std::lock_guard lock(mutex_);
        auto it = held_.find(key);
        if (it != held_.end()) {
            // Looked at meanwhile by another request, with what this one would see.
            if (it->second.generation == generation && it->second.counter == counted &&
                g_get_monotonic_time() - it->second.checked_us < kRecheckUs)
                return it->second.state;
            previous = it->second.state;
        }
    }
    // Found current as of the end of the check (or build): the window starts then.
    auto remember = [&](std::shared_ptr<const State> s) {
        std::lock_guard lock(mutex_);
        held_[key] = Held{s, counted, generation, g_get_monotonic_time()};
        return s;
    };
    std::unique_ptr<Tracked>& tracked = tracked_[key];
    // What the held state was built from: without a held state, nothing.
    if (!previous)
        tracked.reset();
    std::optional<std::uint64_t> since;
    if (tracked)
        since = tracked->version;
    auto read = index_.read_release(distro, release, since);
    if (!read) {
        tracked.reset();
        return std::unexpected(read.error());
    }
    if (tracked && !read->whole) {
        ReleaseDelta delta;
        Tracked& t = *tracked;
        t.version = read->version;
        t.newest = std::max(t.newest, read->newest);
        std::map<std::string_view, PackageRecord*> now_recorded;
        for (PackageRecord& r : read->records) {
            t.newest = std::max(t.newest, r.recorded);
            now_recorded.emplace(r.stored_path, &r);
        }
        // The records whose file was missing and has come since, as records that came; they
        // are kept here for the build.
        std::vector<PackageRecord> arrived;
        for (auto it = t.absent.begin(); it != t.absent.end();) {
            if (!now_recorded.contains(it->first) && there(it->second)) {
                add(t, record_sum(it->second), +1);
                keep(t, it->first, it->second);
                arrived.push_back(std::move(it->second));
                it = t.absent.erase(it);
            } else {
                ++it;
            }
        }
        for (const PackageRecord& r : arrived)
            delta.came.push_back(&r);
        for (const std::string& path : read->changed) {
            t.absent.erase(path);
            auto found = now_recorded.find(path);
            PackageRecord* fresh = found == now_recorded.end() ? nullptr : found->second;
            if (fresh && !there(*fresh)) {
                if (fresh->filename.ends_with(extension_))
                    t.absent.emplace(path, *fresh);
                fresh = nullptr;
            }
            if (auto old = t.present.find(path); old != t.present.end()) {
                const Kept& k = old->second;
                std::string sha256 = sha256_of(t, path, k);
                if (fresh && fresh->sha256 == sha256 && fresh->size == k.size &&
                    fresh->recorded == k.recorded)
                    continue;  // the same package: changed and changed back
                add(t, record_sum(path, sha256, k.size), -1);
                delta.gone.push_back(GonePackage{path, std::move(sha256)});
                forget(t, path);
            }
            if (fresh) {
                add(t, record_sum(*fresh), +1);
                keep(t, path, *fresh);
                delta.came.push_back(fresh);
            }
        }
        const std::string fingerprint = fingerprint_of(t, t.present.size());
        if (previous && previous->fingerprint == fingerprint)
            return remember(previous);
        auto built = build(nullptr, t.newest, fingerprint, previous.get(), &delta);
        if (!built) {
            // The packages tracked are ahead of the state held: read them whole next time.
            tracked.reset();
            return built;
        }
        if (*built)
            return remember(*built);
        // The build cannot start from the state before: every record is read again.
        read = index_.read_release(distro, release, std::nullopt);
        if (!read) {
            tracked.reset();
            return std::unexpected(read.error());
        }
    }
    PresentPackages present;
    tracked.reset();
    auto whole = track_whole(*read, present);
    // Noted once the state is built, so that what is tracked lies in memory after the state and
    // not between the records, which are freed then: their pages go back to the system whole.
    auto track = [&] {
        for (const auto& [path, r] : present)
            keep(*whole, path, r);
        tracked = std::move(whole);
    };
    const std::string fingerprint = fingerprint_of(*whole, present.size());
    if (previous && previous->fingerprint == fingerprint) {
        track();
        return remember(previous);
    }
    auto built = build(&present, whole->newest, fingerprint, previous.get(), nullptr);
    if (!built)
        return built;  // nothing is tracked: read whole next time
    if (!*built)
        return base::fail("the state of " + distro + "/" + release + " was not built");
    track();
    return remember(*built);
}

}  // namespace publish
}  // namespace qserver
