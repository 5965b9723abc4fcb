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
// metadata has changed meanwhile (see client_pins.h).
#pragma once

#include "server/downloads/downloads.h"
#include "server/http/http_request.h"
#include "server/index/package_index.h"
#include "server/publish/archive_key.h"
#include "server/publish/client_pins.h"
#include "server/publish/content_named_files.h"
#include "server/publish/kept_files.h"
#include "server/publish/release_states.h"
#include "server/publish/rpm_metadata.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qserver {

class RpmView {
  public:
    RpmView(int root_fd, PackageIndex& index, ArchiveKey& key, Downloads& downloads)
        : root_fd_(root_fd),
          index_(index),
          key_(key),
          downloads_(downloads),
          kept_(root_fd, {".rpm", "packages"}, "quorvel-rpm 1", "RPM package metadata",
                std::size_t{256} << 20),
          files_(root_fd, {".rpm", "repodata"}, "the RPM view"),
          states_(downloads.package_tree_fd(), index, ".rpm") {}

    Answer get(const RequestHead& head, std::string_view rest);

    // Why a stored package cannot be in the view (a .rpm that is not a readable RPM package);
    // nullopt when it can, or when it is no .rpm. Reads the package once and logs the reason the
    // first time.
    std::optional<std::string> unpublishable(const PackageRecord& record);
    // Removes the files kept in the root for packages none of `records` (every record of the
    // index) names, unless written in the last ten minutes.
    void remove_kept_except(const std::vector<PackageRecord>& records);

  private:
    struct Parsed {
        std::optional<RpmEntry> entry;
        std::string reason;  // when entry is unset
    };
    struct Snapshot;

    std::shared_ptr<const Parsed> parsed(const PackageRecord& record);
    base::Result<std::shared_ptr<const Snapshot>> current(const std::string& distro,
                                                          const std::string& release);
    base::Result<std::shared_ptr<const Snapshot>> build(const std::string& distro,
                                                        const std::string& release,
                                                        const std::vector<PackageRecord>& records,
                                                        std::int64_t newest,
                                                        const std::string& fingerprint);
    // Drops what was read of packages of the release that are no longer in it (removed, or
    // replaced by other bytes), so that only present packages stay in memory.
    void forget_parsed_except(const std::string& distro, const std::string& release,
                              const std::vector<PackageRecord>& records);
    Answer metadata(const RequestHead& head, const std::string& distro, const std::string& release,
                    const std::string& name);
    void collect_old_files();

    int root_fd_;
    PackageIndex& index_;
    ArchiveKey& key_;
    Downloads& downloads_;

    std::mutex parsed_mutex_;
    // By stored path and digest: of the packages present when their release was last built,
    // and of those checked since.
    std::map<std::string, std::shared_ptr<const Parsed>> parsed_;
    // ROOT/.rpm/packages/SHA256-OF-KEY: each readable package's entry (see kept_text_of), so that
    // a server that starts again reads no package it has read before.
    KeptFiles kept_;
    // ROOT/.rpm/repodata/NAME: the metadata files of every repomd.xml this server made, for an
    // hour.
    ContentNamedFiles files_;

    // The metadata of each release and when it was last found current.
    ReleaseStates<Snapshot> states_;
    // The compressed segments of each release's files (used by one build at a time).
    std::map<std::pair<std::string, std::string>, std::unique_ptr<RpmSegmentCache>> segments_;
    // The state whose repomd.xml each client was last answered, by client and DISTRO/RELEASE:
    // its signature and files are answered to that client while the pin lasts.
    ClientPins<Snapshot> pins_;
};

}  // namespace qserver
