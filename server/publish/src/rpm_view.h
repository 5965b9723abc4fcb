// The RPM view: for every linux/DISTRO/RELEASE holding RPM packages, a signed RPM repository at
// /rpm/DISTRO/RELEASE/ (a dnf repository file's "baseurl"):
//   repodata/repomd.xml, and repomd.xml.asc, its detached signature by the archive key
//   repodata/DIGEST-{primary,filelists,other}.xml.gz, named by their SHA-256
//   packages/PACKAGE/VERSION/FILE, the stored file itself (the packages' locations)
//
// The metadata is made from the index's records of the release when a request finds them
// changed, as the APT view's indexes are: at once after this server's uploads and syncs and any
// change of an index that counts its changes, else within half a second. Each package's header is
// read once (its XML kept by its stored path and digest, in memory and in ROOT/.rpm/packages,
// so also once across restarts), and of the compressed files only the
// segment that holds a new package is compressed again (see rpm_metadata.h). The metadata files
// go to ROOT/.rpm/repodata (written to a temporary name, flushed and renamed) before the
// repomd.xml that names them is answered, and the repomd.xml and its signature are swapped in
// memory together: a reader never sees a repomd.xml naming files that are not there. Files no
// current repomd.xml names are kept an hour. The same records give the same bytes on every server
// (dated by the newest record); only the signature's time differs. A client that was answered a
// repomd.xml gets that repomd.xml's signature (and files) for a minute after, even when the
// metadata has changed meanwhile. The states, pins, repodata and kept files are the core's that
// the APT view shares (published_releases.h); this view holds the format.
#pragma once

#include "published_releases.h"
#include "rpm_metadata.h"
#include "server/downloads/downloads.h"
#include "server/http/http_request.h"
#include "server/index/package_index.h"
#include "server/publish/archive_key.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qserver {
inline namespace publish {

class RpmView {
  public:
    // `takes_from` is the view of the releases when this one is of their snapshots (releases
    // "DISTRO@NAME"): a snapshot's package that view has read (the same digest at the same path
    // below linux/DISTRO/RELEASE) is not read again; its entry's XML is the same (the location is
    // the path below the release either way).
    RpmView(int root_fd, PackageIndex& index, ArchiveKey& key, Downloads& downloads,
            RpmView* takes_from = nullptr);

    Answer get(const RequestHead& head, std::string_view rest);

    // Why a stored package cannot be in the view (a .rpm that is not a readable RPM package);
    // nullopt when it can, or when it is no .rpm. Reads the package once and logs the reason the
    // first time.
    std::optional<std::string> unpublishable(const PackageRecord& record);
    // A record left the index or came to name other bytes: the next request looks again.
    void changed() { releases_.changed(); }
    // Why a package about to be stored must be refused (its bytes open at `fd`, at its start),
    // or nullopt: a linux .rpm that librpm reads must be one the metadata can describe (every
    // text of its header one that XML can hold), and the form's package and version must be its
    // own ([EPOCH:]VERSION-RELEASE, or without the release). A .rpm that is no RPM package at
    // all, and any other file, pass (they are left out of the view). Its entry, read here, is
    // kept for the view.
    std::optional<std::string> refusal(const PackageRecord& record, int fd);
    // Removes the files kept in the root for packages none of `records` (every record of the
    // index) names, unless written in the last ten minutes.
    void remove_kept_except(const std::vector<PackageRecord>& records);

    ViewFigures figures() { return releases_.figures(); }

  private:
    struct Parsed {
        std::optional<RpmEntry> entry;
        std::string reason;  // when entry is unset
    };
    struct Snapshot;

    std::shared_ptr<const Parsed> parsed(const PackageRecord& record);
    // Takes the kept entries of these packages that are not in memory from the object store
    // (when it keeps them), so that parsed finds them in the root.
    void take_kept_from_store(const std::vector<const PackageRecord*>& records);
    base::Result<std::shared_ptr<const Snapshot>> build(
        const std::string& distro, const std::string& release, const PresentPackages* records,
        std::int64_t newest, const std::string& fingerprint, const Snapshot* previous,
        const ReleaseDelta* delta);
    // Drops what was read of packages of the release that are no longer in it (removed, or
    // replaced by other bytes), so that only present packages stay in memory.
    void forget_parsed_except(const std::string& distro, const std::string& release,
                              const PresentPackages& records);

    int root_fd_;
    RpmView* takes_from_;
    ArchiveKey& key_;
    Downloads& downloads_;

    std::mutex parsed_mutex_;
    // By stored path and digest: of the packages present when their release was last built,
    // and of those checked since.
    std::map<std::string, std::shared_ptr<const Parsed>> parsed_;
    // The compressed segments of each release's files (used by one build at a time).
    std::map<std::pair<std::string, std::string>, std::unique_ptr<RpmSegmentCache>> segments_;
    // The states of the releases, the clients' pins, ROOT/.rpm/repodata/NAME (the metadata files
    // of every repomd.xml this server made, for an hour) and ROOT/.rpm/packages/SHA256-OF-KEY
    // (each readable package's entry, see kept_text_of, so that a server that starts again reads
    // no package it has read before).
    PublishedReleases<Snapshot> releases_;
};

}  // namespace publish
}  // namespace qserver
