// The bytes of packages that snapshots name, kept when those packages leave the store. A
// snapshot records which packages it names and copies nothing; only when one of them is about to
// be erased (a removal, a prune, a move) are its bytes kept in the snapshot area under their
// digest, made durable before the erase, so that at every moment each package a snapshot names
// is either still stored or kept. Kept bytes go once no snapshot names them.
#include "server/names/shown_text.h"
#include "server/repository/repository.h"

#include <cstdio>

namespace qserver {
inline namespace repository {

namespace {

bool is_digest(const std::string& name) {
    return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

base::Result<void> Repository::keep_named_bytes(const std::string& stored_path,
                                                const StoredDigest& bytes) {
    auto named = index_.digest_in_snapshots(bytes.sha256);
    if (!named)
        return std::unexpected(named.error());
    if (!*named)
        return {};  // the common case: no lock taken (on PostgreSQL a session of its own)
    // A keep and a drop of the same kept file never interleave, on this server or another: asked
    // again under the lock.
    auto locked = index_.lock_path(snapshot_kept_key(bytes.sha256));
    if (!locked)
        return std::unexpected(locked.error());
    named = index_.digest_in_snapshots(bytes.sha256);
    if (!named)
        return std::unexpected(named.error());
    if (!*named)
        return {};
    auto kept = store_.keep_for_snapshot(stored_path, bytes, snapshot_kept_key(bytes.sha256));
    if (!kept) {
        // Not the bytes a snapshot names (gone already, or others put there): nothing to keep.
        if (kept.error().kind == kStoreSourceGone || kept.error().kind == kStoreSourceChanged) {
            std::fprintf(stderr, "remove: %s: not kept for the snapshots naming sha256 %s: %s\n",
                         shown_text(stored_path).c_str(), bytes.sha256.c_str(),
                         kept.error().message.c_str());
            return {};
        }
        return std::unexpected(kept.error());
    }
    std::fprintf(stderr, "remove: %s: kept for the snapshots that name it, as %s\n",
                 shown_text(stored_path).c_str(), snapshot_kept_key(bytes.sha256).c_str());
    return {};
}

base::Result<std::size_t> Repository::drop_unnamed_kept() {
    auto names = store_.snapshot_area_names(std::string(kSnapshotKeptFolder));
    if (!names)
        return std::unexpected(names.error());
    std::size_t dropped = 0;
    for (const std::string& name : *names) {
        if (!is_digest(name))
            continue;  // a copy under way (or cut short): not the area's to judge
        auto named = index_.digest_in_snapshots(name);
        if (!named)
            return std::unexpected(named.error());
        if (*named)
            continue;
        auto locked = index_.lock_path(snapshot_kept_key(name));
        if (!locked)
            return std::unexpected(locked.error());
        named = index_.digest_in_snapshots(name);
        if (!named)
            return std::unexpected(named.error());
        if (*named)
            continue;
        if (auto gone = store_.drop_from_snapshot_area(snapshot_kept_key(name)); !gone)
            return std::unexpected(gone.error());
        ++dropped;
    }
    return dropped;
}

}  // namespace repository
}  // namespace qserver
