// The APT view: for every linux/DISTRO/RELEASE holding Debian packages, a signed APT repository
// at /apt/DISTRO ("deb [signed-by=KEY] http://HOST:PORT/apt/DISTRO RELEASE main"):
//   dists/RELEASE/{InRelease,Release,Release.gpg}
//   dists/RELEASE/main/binary-ARCH/Packages{,.gz,.xz} and .../by-hash/SHA256/DIGEST
//   pool/RELEASE/PACKAGE/VERSION/FILE, the stored file itself (the stanzas' Filename)
//
// The indexes are made from the index's records of the release when a request finds them
// changed: at once after this server's uploads and syncs and any change of an index that counts
// its changes, else within half a second (another server's upload, a file removed from the tree),
// the
// same bytes on every server for the same records (sorted, dated by the newest record). Each
// package's control file is read once (its fields kept by the package's digest, in memory and in
// ROOT/.apt/controls, so also once across restarts), and the .gz and
// .xz are made of pieces of about a hundred stanzas compressed apart (kept by their text's
// digest), so one more upload costs one package read, the index text and one piece compressed
// again, not a read or a compression of every package. The by-hash
// files go to ROOT/.apt/by-hash (written to a temporary name, flushed and renamed) before the
// Release that names them is answered; the indexes under their own names are kept in memory and
// replaced whole, so a client never sees half of one or indexes that disagree. A client that was
// answered a Release or InRelease gets the Release.gpg and indexes of that state for a minute
// after, even when the indexes have changed meanwhile (see client_pins.h).
#pragma once

#include "server/downloads/downloads.h"
#include "server/http/http_request.h"
#include "server/index/package_index.h"
#include "server/publish/archive_key.h"
#include "server/publish/client_pins.h"
#include "server/publish/content_named_files.h"
#include "server/publish/deb_control.h"
#include "server/publish/kept_files.h"
#include "server/publish/release_states.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qserver {

class AptView {
  public:
    AptView(int root_fd, PackageIndex& index, ArchiveKey& key, Downloads& downloads)
        : root_fd_(root_fd),
          index_(index),
          key_(key),
          downloads_(downloads),
          kept_controls_(root_fd, {".apt", "controls"}, "quorvel-control 1", "control files",
                         std::size_t{1} << 20),
          by_hash_(root_fd, {".apt", "by-hash"}, "the APT view"),
          states_(downloads.package_tree_fd(), index, ".deb") {}

    Answer get(const RequestHead& head, std::string_view rest);

    // Why a stored package cannot be in the view (a .deb that is not a readable Debian package);
    // nullopt when it can, or when it is no .deb. Reads the package once for its digest and logs
    // the reason the first time.
    std::optional<std::string> unpublishable(const PackageRecord& record);
    // Removes the files kept in the root for packages none of `records` (every record of the
    // index) names, unless written in the last ten minutes.
    void remove_kept_except(const std::vector<PackageRecord>& records);

  private:
    struct Control {
        std::optional<DebControl> control;
        std::string reason;  // when control is unset
    };
    struct Stanza;
    struct Piece;
    struct Snapshot;

    std::shared_ptr<const Control> control_of(const std::string& stored_path,
                                              const std::string& sha256);
    // The control fields kept in the root for a package's digest, and keeping them.
    std::optional<DebControl> kept_control(const std::string& sha256);
    void keep_control(const std::string& sha256, const DebControl& control);
    base::Result<std::shared_ptr<const Snapshot>> current(const std::string& distro,
                                                          const std::string& release);
    base::Result<std::shared_ptr<const Snapshot>> build(const std::string& distro,
                                                        const std::string& release,
                                                        const std::vector<PackageRecord>& records,
                                                        std::int64_t newest,
                                                        const std::string& fingerprint,
                                                        const Snapshot* previous);
    Answer by_hash(const RequestHead& head, const std::string& distro, const std::string& release,
                   const std::string& digest);
    void collect_old_by_hash();

    int root_fd_;
    PackageIndex& index_;
    ArchiveKey& key_;
    Downloads& downloads_;

    std::mutex controls_mutex_;
    std::map<std::string, std::shared_ptr<const Control>> controls_;  // by the package's digest
    // ROOT/.apt/controls/DIGEST: the control fields of the package of that SHA-256, so that a
    // server that starts again reads no package it has read before.
    KeptFiles kept_controls_;
    // ROOT/.apt/by-hash/SHA256: the indexes of every Release this server made, for an hour.
    ContentNamedFiles by_hash_;

    // The indexes of each release and when they were last found current.
    ReleaseStates<Snapshot> states_;
    // The state whose Release or InRelease each client was last answered, by client and
    // DISTRO/RELEASE: its Release.gpg and indexes are answered to that client while the pin lasts.
    ClientPins<Snapshot> pins_;
};

}  // namespace qserver
