// The core under the APT and RPM views: what a view has published of each release, kept the same
// way whatever the format. Each view gives its format (how a state is built from the release's
// packages, what is read of a package and kept of it); the core holds
//   - the release states (release_states.h): built again only when the release's packages change;
//   - the client pins (client_pins.h): the state each client was last described, answered to it
//     while the pin lasts;
//   - the content-named files (content_named_files.h): the files served by their digest, written
//     before the description that names them is answered, collected once nothing names them;
//   - the kept files (kept_files.h): what was read of each package, so that a server that starts
//     again does not read it again, pruned after a sync of the packages no record names;
// and answers the requests every view has alike: a content-named file (from its file, else from
// the client's pinned state, else from the current one), a state that cannot be made, and the
// check of a package that is stored or synced.
#pragma once

#include "client_pins.h"
#include "content_named_files.h"
#include "freed_memory.h"
#include "kept_files.h"
#include "release_states.h"
#include "server/http/answer.h"
#include "server/http/body_answers.h"
#include "server/http/http_request.h"
#include "server/index/package_index.h"
#include "server/publish/package_views.h"

#include "base/result.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qserver {
inline namespace publish {

// What the core needs of a view's state of a release; a view's state derives from it.
struct PublishedState {
    // Of the packages the state was built from (see release_states.h).
    std::string fingerprint;
    // The files the state serves under names their content decides, by name (APT's indexes by
    // their digest, RPM's metadata files), also answered from here when their file is gone.
    std::map<std::string, std::shared_ptr<const std::string>> content_named;
    // What else of the state was made for it alone (the rest it shares with the states before
    // it), in bytes: counted with the content-named files towards the pins' bound.
    std::size_t own_bytes = 0;

    // A content-named file the state does not hold but makes when asked for (a view's state
    // hides this with its own), or null.
    std::shared_ptr<const std::string> made_on_request(const std::string& name) const {
        (void)name;
        return nullptr;
    }
};

// Where a view keeps its files in the root, and how it names itself.
struct PublishedFormat {
    std::string extension;                        // the view's packages: ".deb"
    std::string what;                             // for messages: "the APT view"
    std::vector<std::string> files;               // the content-named files: {".apt", "by-hash"}
    std::vector<std::string> kept;                // the kept files: {".apt", "controls"}
    std::string kept_tag;                         // their format and version: "quorvel-control 1"
    std::string kept_what;                        // what they hold, for the log: "control files"
    std::size_t kept_max = std::size_t{1} << 20;  // the most content taken back from one
};

// Content-named files that no held state names are removed after this long: a client that read
// an older description has had its time to fetch them.
inline constexpr std::int64_t kContentNamedKeepSeconds = 3600;

// The stored package file at `stored_path` below the root, opened as every read of the tree is.
base::Result<base::UniqueFd> open_stored_package(int root_fd, const std::string& stored_path);

// The answer when a release's state cannot be made: 503 while the index is unavailable, else 500
// "cannot make `making`: REASON".
Answer unmade_state_answer(const base::Error& error, std::string_view making);

template <typename State>
class PublishedReleases {
  public:
    // Builds the state of DISTRO/RELEASE from its `present` packages (a whole build) or from
    // `delta`, what changed since `previous` was built (null when it cannot: see
    // release_states.h), and the newest record's time; `previous` is the state held before, if
    // any, for work to reuse.
    using Build = std::function<base::Result<std::shared_ptr<const State>>(
        const std::string& distro, const std::string& release, const PresentPackages* present,
        std::int64_t newest, const std::string& fingerprint, const State* previous,
        const ReleaseDelta* delta)>;

    PublishedReleases(int root_fd, PackageIndex& index, const PublishedFormat& format, Build build)
        : PublishedReleases(root_fd, root_fd, index, format, std::move(build)) {}
    // `package_tree_fd` is the tree the packages are in (-1 when they are in an object store);
    // the releases' own files are kept below `root_fd`.
    // `signers` names what signs the states (see release_states.h).
    PublishedReleases(int root_fd, int package_tree_fd, PackageIndex& index,
                      const PublishedFormat& format, Build build,
                      std::function<std::string()> signers = {})
        : format_(format),
          build_(std::move(build)),
          states_(package_tree_fd, index, format.extension, std::move(signers)),
          files_(root_fd, format.files, format.what),
          kept_(root_fd, format.kept, format.kept_tag, format.kept_what, format.kept_max),
          pins_(ClientPins<State>::kDefaultKeepUs, ClientPins<State>::kDefaultMaxPins,
                ClientPins<State>::kDefaultMaxBytes, &memory_of) {
        pins_.start_lapsing();
    }

    // What a state holds in memory for the pins' bound: its content-named files (a view's
    // largest part, made anew for each state), what else the view made for it alone, and a
    // little more for the rest of it.
    static std::size_t memory_of(const State& s) {
        std::size_t bytes = kStateOverheadBytes + s.own_bytes;
        for (const auto& [name, content] : s.content_named)
            bytes += name.capacity() + content->capacity();
        return bytes;
    }

    // The current state of a release: the one held, or built again when its packages changed.
    // After a build, the content-named files no held state names are collected.
    base::Result<std::shared_ptr<const State>> current(const std::string& distro,
                                                       const std::string& release) {
        bool built_whole = false;
        auto state = states_.current(
            distro, release,
            [&](const PresentPackages* present, std::int64_t newest, const std::string& fingerprint,
                const State* previous, const ReleaseDelta* delta) {
                built_whole = delta == nullptr;
                const std::int64_t began = g_get_monotonic_time();
                auto built = build_(distro, release, present, newest, fingerprint, previous, delta);
                if (built && !*built)
                    return built;  // to be made whole: counted then
                figures_.builds.fetch_add(1, std::memory_order_relaxed);
                figures_.build_us.fetch_add(
                    static_cast<std::uint64_t>(g_get_monotonic_time() - began),
                    std::memory_order_relaxed);
                if (!built)
                    figures_.failed.fetch_add(1, std::memory_order_relaxed);
                if (built)
                    collect_old_files();
                return built;
            });
        // Once the records, the state before and a whole build's own work are freed (a build
        // from the state before frees little: not worth the time of a trim in the request).
        if (built_whole)
            return_freed_memory();
        return state;
    }

    // The state last built of a release, without looking whether its packages changed since
    // (for another view to take its work from); null when none was built.
    std::shared_ptr<const State> held(const std::string& distro, const std::string& release) {
        return states_.held(distro, release);
    }

    // The state whose description the request's client was last answered for the release, while
    // the pin lasts; null otherwise.
    std::shared_ptr<const State> pinned(const RequestHead& head, const std::string& distro,
                                        const std::string& release) {
        return pins_.pinned(head.client, distro + '/' + release, g_get_monotonic_time());
    }
    // The request's client is answered `state`'s description of the release: its next requests of
    // the release get that state while the pin lasts.
    void pin(const RequestHead& head, const std::string& distro, const std::string& release,
             std::shared_ptr<const State> state) {
        pins_.pin(head.client, distro + '/' + release, std::move(state), g_get_monotonic_time());
    }

    // GET of the content-named file `name` of a release: from its file; else (named by a
    // description that another server made before this one saw the change, or removed by a
    // collection) from the state pinned to the client, then from the current one (looked at as
    // for any request, never rebuilt for the name, so that made-up names cost nothing), written
    // back to its file; else 404 `not_found`. `memory_type` is its type when sent from memory.
    Answer content_named(const RequestHead& head, const std::string& distro,
                         const std::string& release, const std::string& name,
                         std::string memory_type, std::string_view not_found);

    // A record left the index or came to name other bytes: the states look again.
    void changed() { states_.changed(); }

    // A package was stored or synced: the states look again, and the reason why it cannot be in
    // the view (given by `reason`, for the view's own packages only) is returned, or nullopt.
    std::optional<std::string> unpublishable(
        const PackageRecord& record,
        const std::function<std::optional<std::string>(const PackageRecord&)>& reason) {
        states_.changed();
        if (record.os != "linux" || !record.filename.ends_with(format_.extension))
            return std::nullopt;
        return reason(record);
    }

    // After a sync: removes the kept files of the packages that none of `records` (every record
    // of the index) names; `kept_name` gives the name a record's file is kept under.
    void remove_kept_except(const std::vector<PackageRecord>& records,
                            const std::function<std::string(const PackageRecord&)>& kept_name) {
        std::set<std::string> current;
        for (const auto& r : records)
            current.insert(kept_name(r));
        kept_.remove_except(current, kKeptFilesSpareSeconds);
    }

    // The content-named files: a build writes the files its state names here before the state is
    // answered.
    ContentNamedFiles& files() { return files_; }
    // What the view keeps of each package.
    KeptFiles& kept() { return kept_; }

    // For the metrics: the publishes made so far and the clients pinned now.
    ViewFigures figures() {
        return ViewFigures{figures_.builds.load(std::memory_order_relaxed),
                           figures_.failed.load(std::memory_order_relaxed),
                           figures_.build_us.load(std::memory_order_relaxed), pins_.size()};
    }

  private:
    static constexpr std::size_t kStateOverheadBytes = 64 * 1024;

    void collect_old_files() {
        auto in_use = [this] {
            std::set<std::string> names;
            states_.for_each([&](const State& s) {
                for (const auto& [name, bytes] : s.content_named)
                    names.insert(name);
            });
            return names;
        };
        if (files_.collect(in_use, kContentNamedKeepSeconds))
            kept_.remove_old_temporaries();
    }

    struct Counts {
        std::atomic<std::uint64_t> builds{0}, failed{0}, build_us{0};
    };

    PublishedFormat format_;
    Build build_;
    Counts figures_;
    ReleaseStates<State> states_;
    ContentNamedFiles files_;
    KeptFiles kept_;
    // Last: its thread stops first.
    ClientPins<State> pins_;
};

// The answer of a content-named file open in the root (its name begins with its SHA-256).
Answer content_named_file_answer(const RequestHead& head, base::UniqueFd file,
                                 const std::string& name);

template <typename State>
Answer PublishedReleases<State>::content_named(const RequestHead& head, const std::string& distro,
                                               const std::string& release, const std::string& name,
                                               std::string memory_type,
                                               std::string_view not_found) {
    if (auto file = files_.open(name))
        return content_named_file_answer(head, std::move(*file), name);
    auto from = [&](const State& s) -> std::optional<Answer> {
        std::shared_ptr<const std::string> bytes;
        if (auto it = s.content_named.find(name); it != s.content_named.end())
            bytes = it->second;
        else if (!(bytes = s.made_on_request(name)))
            return std::nullopt;
        (void)files_.write(name, *bytes);
        return bytes_answer(head, std::move(bytes), memory_type);
    };
    if (auto p = pinned(head, distro, release))
        if (auto a = from(*p))
            return std::move(*a);
    if (auto state = current(distro, release))
        if (auto a = from(**state))
            return std::move(*a);
    return plain_answer(404, std::string(not_found));
}

}  // namespace publish
}  // namespace qserver
