// The APT view: for every linux/DISTRO/RELEASE holding Debian packages, a signed APT repository
// at /apt/DISTRO ("deb [signed-by=KEY] http://HOST:PORT/apt/DISTRO RELEASE main"):
//   dists/RELEASE/{InRelease,Release,Release.gpg}
//   dists/RELEASE/main/binary-ARCH/Packages{,.gz,.xz} and .../by-hash/SHA256/DIGEST
//   dists/RELEASE/main/binary-ARCH/Packages.diff/{Index,T-…-F-….gz} (packages_diffs.h) and
//   .../Packages.diff/by-hash/SHA256/DIGEST of the Index
//   pool/RELEASE/PACKAGE/VERSION/FILE, the stored file itself (the stanzas' Filename)
//
// The indexes are made from the index's records of the release when a request finds them
// changed: at once after this server's uploads and syncs and any change of an index that counts
// its changes, else within half a second (another server's upload), the same bytes on every
// server for the same records (sorted, dated by the newest record). Only what changed since the
// state held is read (release_states.h) and applied to it: each package's control file is read
// once (its fields kept by the package's digest in ROOT/.apt/controls, so also once across
// restarts), and the .gz and .xz are made of pieces of about a hundred stanzas compressed apart
// (shared by the states), so one more upload costs one package read and one piece compressed
// again, not a read or a compression of every package; the Packages text itself is made only
// when a client asks for it. The by-hash files go to ROOT/.apt/by-hash (written to a
// temporary name, flushed and renamed) before the Release that names them is answered; the
// indexes under their own names are kept in memory and replaced whole, so a client never sees
// half of one or indexes that disagree. A client that was answered a Release or InRelease gets
// the Release.gpg and indexes of that state for a minute after, even when the indexes have
// changed meanwhile. The states, pins, by-hash and kept files are the core's that the RPM view
// shares (published_releases.h); this view holds the format.
#pragma once

#include "apt_indexes.h"
#include "deb_control.h"
#include "published_releases.h"
#include "server/downloads/downloads.h"
#include "server/http/http_request.h"
#include "server/index/package_index.h"
#include "server/publish/archive_key.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qserver {
inline namespace publish {

class AptView {
  public:
    // `takes_from` is the view of the releases when this one is of their snapshots (releases
    // "DISTRO@NAME"): a snapshot's first build takes the stanzas, compressed pieces and control
    // fields that view already holds for linux/DISTRO/RELEASE (a snapshot's stanzas are the
    // release's, their Filename the same pool path), so that it compresses and reads only what
    // the release's current state does not have.
    AptView(int root_fd, PackageIndex& index, ArchiveKey& key, Downloads& downloads,
            AptView* takes_from = nullptr);

    Answer get(const RequestHead& head, std::string_view rest);

    // Why a stored package cannot be in the view (a .deb that is not a readable Debian package);
    // nullopt when it can, or when it is no .deb. Reads the package once for its digest and logs
    // the reason the first time.
    std::optional<std::string> unpublishable(const PackageRecord& record);
    // A record left the index or came to name other bytes: the next request looks again.
    void changed() { releases_.changed(); }
    // Why a package about to be stored must be refused (its bytes open at `fd`, at its start),
    // or nullopt: a linux .deb that is a Debian package must pass every check of its control
    // file, and the form's package and version must be its own (the version perhaps without its
    // Debian revision). A .deb that is no Debian package at all, and any other file, pass (they
    // are left out of the view). Its control file, read here, is kept for the view.
    std::optional<std::string> refusal(const PackageRecord& record, int fd);
    // Removes the files kept in the root for packages none of `records` (every record of the
    // index) names, unless written in the last ten minutes.
    void remove_kept_except(const std::vector<PackageRecord>& records);

    ViewFigures figures() { return releases_.figures(); }

  private:
    struct Control {
        std::optional<DebControl> control;
        std::string reason;  // when control is unset
    };
    struct Stanza;
    struct Packed;
    struct Piece;
    struct Snapshot;
    class Cutter;
    using Pieces = std::vector<std::shared_ptr<const Piece>>;
    // Pieces made by a build, with their text, to be compressed.
    using FreshPieces = std::vector<std::pair<std::shared_ptr<Piece>, std::string>>;

    std::shared_ptr<const Control> control_of(const std::string& stored_path,
                                              const std::string& sha256);
    // The control read before of the package of that digest (by this view or the one it takes
    // from); null when none is held.
    std::shared_ptr<const Control> held_control(const std::string& sha256);
    static std::shared_ptr<const Stanza> stanza_of(const PackageRecord& r,
                                                   const DebControl& control,
                                                   std::size_t own_prefix);
    // The state of a release: from `previous` and the change when there is one, else from every
    // present package; the steps below, in this order.
    base::Result<std::shared_ptr<const Snapshot>> build(
        const std::string& distro, const std::string& release, const PresentPackages* present,
        std::int64_t newest, const std::string& fingerprint, const Snapshot* previous,
        const ReleaseDelta* delta);
    // The indexes of `previous` with the change applied: only the pieces the change falls in
    // (and the one before a piece whose first stanza leaves) are cut again, up to where a whole
    // cut would end a piece where an unchanged one begins, so the pieces are those a whole cut
    // gives. False when the change cannot be applied so (an index comes or goes, a package gone
    // that this view never read): the build is then made whole.
    bool apply_delta(const std::string& distro, const Snapshot& previous, const ReleaseDelta& delta,
                     Snapshot& made, FreshPieces& fresh);
    // Every readable package's stanza, made from its control file (read once per digest), and
    // each architecture's index cut in pieces.
    // `donor` is the state of the release a snapshot was made of, when there is one: its stanzas
    // are taken again.
    void cut_whole(const std::string& distro, const PresentPackages& present, const Snapshot* donor,
                   Snapshot& made, FreshPieces& fresh);
    // The fresh pieces whose text `previous` or `donor` (the state of the release a snapshot was
    // made of) compressed already take that compression.
    static void take_packed(const Snapshot* previous, const Snapshot* donor, FreshPieces& fresh);
    // The fresh pieces compressed (gzip and xz), on a few threads.
    static base::Result<void> compress_pieces(FreshPieces& fresh, Snapshot& made);
    // Each index's Packages, Packages.gz and Packages.xz, made of its pieces, and its
    // Packages.diff (packages_diffs.h, taking again the digests `previous` knew), into `made` and
    // named in the Release.
    static base::Result<void> packages_files(const Snapshot* previous, Snapshot& made,
                                             ReleaseInfo& info);
    // The Release, signed clear and detached while the by-hash files are written: all before the
    // state is answered.
    base::Result<void> sign_release(const ReleaseInfo& info, Snapshot& made);

    int root_fd_;
    AptView* takes_from_;
    ArchiveKey& key_;
    Downloads& downloads_;

    std::mutex controls_mutex_;
    // By the package's digest: only those that could not be kept in ROOT/.apt/controls (the kept
    // files are the cache, read again only for a package a state does not hold yet), so that
    // memory does not grow with every package the server has seen.
    std::map<std::string, std::shared_ptr<const Control>> controls_;
    // The states of the releases, the clients' pins, ROOT/.apt/by-hash/SHA256 (the indexes of
    // every Release this server made, for an hour) and ROOT/.apt/controls/DIGEST (the control
    // fields of the package of that SHA-256, or why it is left out, so that a server that starts
    // again reads no package it has read before).
    PublishedReleases<Snapshot> releases_;
};

}  // namespace publish
}  // namespace qserver
