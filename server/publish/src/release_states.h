// What a view has published of each release, and when it was last found current. Reading every
// record and looking at every file costs tens of milliseconds for thousands of packages, so a
// state found current less than half a second ago is answered again while nothing this server
// can see has changed (its own stores and syncs, the index's change counter). Otherwise the
// release's packages whose files are there are fingerprinted, and the state is built again only
// when the fingerprint differs from the one held; one build at a time.
#pragma once

#include "for_each_index.h"
#include "server/index/package_index.h"

#include "base/result.h"
#include "base/sha256.h"

#include <glib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <atomic>
#include <cstdint>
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

// `State` holds a `fingerprint` (std::string) of the packages it was built from.
template <typename State>
class ReleaseStates {
  public:
    // Builds the state of a release from its `present` packages (sorted by stored path) and the
    // newest record's time; `previous` is the state held before, if any, for work to reuse.
    using Build = std::function<base::Result<std::shared_ptr<const State>>(
        const std::vector<PackageRecord>& present, std::int64_t newest,
        const std::string& fingerprint, const State* previous)>;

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

    int root_fd_;
    PackageIndex& index_;
    std::string extension_;
    std::function<std::string()> signers_;
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Held> held_;
    std::atomic<std::uint64_t> generation_{0};
    std::mutex build_mutex_;
};

template <typename State>
base::Result<std::shared_ptr<const State>> ReleaseStates<State>::current(const std::string& distro,
                                                                         const std::string& release,
                                                                         const Build& build) {
    const auto key = std::make_pair(distro, release);
    const std::uint64_t generation = generation_.load();
    auto counter = index_.change_counter();
    std::optional<std::uint64_t> counted = counter ? *counter : std::nullopt;
    const std::int64_t now = g_get_monotonic_time();
    {
        std::lock_guard lock(mutex_);
        auto it = held_.find(key);
        if (it != held_.end() && it->second.generation == generation &&
            it->second.counter == counted && now - it->second.checked_us < kRecheckUs)
            return it->second.state;
    }
    std::int64_t newest = 0;
    auto records = index_.release_records(distro, release, newest);
    if (!records)
        return std::unexpected(records.error());
    // Only packages whose file is there with its recorded size: a removed or replaced file is
    // left out rather than named in an index that clients cannot fetch.
    std::vector<char> there(records->size(), 0);
    for_each_index(records->size(), kStatsPerThread, [&](std::size_t i) {
        const PackageRecord& r = (*records)[i];
        struct stat st {};
        // Packages in an object store (no tree: -1) are there once recorded: a record is made
        // only after its object is stored.
        there[i] = r.filename.ends_with(extension_) &&
                   (root_fd_ < 0 ||
                    (::fstatat(root_fd_, r.stored_path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == r.size));
    });
    std::vector<PackageRecord> present;
    present.reserve(records->size());
    for (std::size_t i = 0; i < records->size(); ++i)
        if (there[i])
            present.push_back(std::move((*records)[i]));
    std::sort(present.begin(), present.end(), [](const PackageRecord& a, const PackageRecord& b) {
        return a.stored_path < b.stored_path;
    });
    base::Sha256 fingerprinting;
    for (const auto& r : present) {
        std::string line = r.stored_path + '\0' + r.sha256 + '\0' + std::to_string(r.size) + '\n';
        fingerprinting.update(line.data(), line.size());
    }
    std::string when = std::to_string(newest);
    fingerprinting.update(when.data(), when.size());
    if (signers_) {
        std::string signers = '\0' + signers_();
        fingerprinting.update(signers.data(), signers.size());
    }
    const std::string fingerprint = fingerprinting.hex();
    // Found current as of the end of the check (or build): the window starts then.
    auto remember = [&](std::shared_ptr<const State> s) {
        std::lock_guard lock(mutex_);
        held_[key] = Held{s, counted, generation, g_get_monotonic_time()};
        return s;
    };
    std::shared_ptr<const State> previous;
    auto held = [&]() -> std::shared_ptr<const State> {
        std::shared_ptr<const State> s;
        {
            std::lock_guard lock(mutex_);
            auto it = held_.find(key);
            if (it == held_.end())
                return nullptr;
            previous = it->second.state;
            if (previous->fingerprint != fingerprint)
                return nullptr;
            s = previous;
        }
        return remember(s);
    };
    if (auto s = held())
        return s;
    std::lock_guard building(build_mutex_);
    if (auto s = held())
        return s;  // built meanwhile by another request
    auto built = build(present, newest, fingerprint, previous.get());
    if (!built)
        return built;
    return remember(*built);
}

}  // namespace publish
}  // namespace qserver
