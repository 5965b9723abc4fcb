// What the server publishes for package managers, as the top routes it: the APT view below /apt/,
// the RPM view below /rpm/ (each of every linux release, signed by the archive key), and the
// archive key's public half below /keys/. The views' formats and their shared core are this
// part's own (src/).
#pragma once

#include "server/downloads/downloads.h"
#include "server/http/answer.h"
#include "server/http/http_request.h"
#include "server/index/package_index.h"
#include "server/publish/archive_key.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qserver {
inline namespace publish {

// What a view has done, for the metrics: its publishes (a release's description made again
// because its packages changed), how many failed, the time they took, and the clients pinned to
// a description now.
struct ViewFigures {
    std::uint64_t publishes = 0, failed = 0, publish_us = 0;
    std::size_t pinned_clients = 0;
};

class PackageViews {
  public:
    // The views read the stored packages from the tree at `root_fd` and their records from
    // `index`; package files are sent by `downloads`. The snapshots' views (below
    // /apt/DISTRO/snapshots/NAME/ and /rpm/DISTRO/RELEASE/snapshots/NAME/) read a snapshot's
    // files from the release while they are there and from the snapshot area of `store` (the
    // store of the packages) once they are kept there.
    PackageViews(int root_fd, FileStore& store, PackageIndex& index, ArchiveKey& key,
                 Downloads& downloads);
    ~PackageViews();
    PackageViews(const PackageViews&) = delete;
    PackageViews& operator=(const PackageViews&) = delete;

    // GET and HEAD below each prefix; `rest` is the path after it.
    Answer apt(const RequestHead& head, std::string_view rest);
    Answer rpm(const RequestHead& head, std::string_view rest);
    Answer key(const RequestHead& head, std::string_view rest);

    // A package was stored or synced: each view looks at it (and learns of the change). Why one
    // of them cannot publish it (a .deb that is no readable Debian package, a .rpm no readable
    // RPM), or nullopt; a package either view leaves out counts once.
    std::optional<std::string> unpublishable(const PackageRecord& record);
    // A record left the index or came to name other bytes: each view looks again.
    void changed();
    // Why a package about to be stored must be refused (its bytes open at `fd`, at its start), or
    // nullopt: a package either view would publish must pass that view's checks of its own
    // fields, and the form's package and version must be its own (see each view's refusal).
    std::optional<std::string> refusal(const PackageRecord& record, int fd);
    // After a sync: each view removes what it keeps in the root for packages none of `records`
    // (every record of the index) names.
    void remove_kept_except(const std::vector<PackageRecord>& records);

    ViewFigures apt_figures();
    ViewFigures rpm_figures();

  private:
    struct Views;
    std::unique_ptr<Views> views_;
};

}  // namespace publish
}  // namespace qserver
