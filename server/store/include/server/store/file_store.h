// The file store: where package bytes live, addressed by keys that are "/"-joined safe path
// components ("linux/debian/12/kelbo-core/1.2.0/kelbo-core_1.2.0_amd64.deb"). The server talks to
// it only through this interface; LocalFileStore is the folder-tree implementation. Methods may
// be called from several threads.
#pragma once

#include "base/owner.h"
#include "base/result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qserver {
inline namespace store {

// The kinds of a file store's failures, in base::Error::kind where a caller acts on them.
enum StoreFailure : int {
    kStoreFailed = 0,
    // The key's place is taken by something that is not a folder or not a regular file (a link,
    // a fifo, a device); the message names it.
    kStoreBlocked = 1,
    // The disk is full, or the file passes the file size limit of the process.
    kStoreOutOfSpace = 2,
    // The object to be linked or copied is not there (link_or_copy).
    kStoreSourceGone = 3,
    // The object to be linked or copied holds other bytes than the ones expected (link_or_copy).
    kStoreSourceChanged = 4,
    // The store cannot be reached, or fails on its side (an object store answering 5xx):
    // nothing was stored, and trying again later may succeed.
    kStoreUnavailable = 5,
    // The object is named (by a snapshot) but its bytes are lost: they left the store by other
    // means than the server's, which keeps them first; the message says which.
    kStoreGone = 6,
};

// Bytes being received, not yet visible under any key. Destroying a staged file that was not
// published discards it.
class StagedFile {
  public:
    virtual ~StagedFile() = default;
    virtual base::Result<void> write(const void* data, std::size_t size) = 0;
    // Makes the written bytes durable; no write may follow.
    virtual base::Result<void> finish() = 0;
    // The bytes written, open for reading from their start (after finish), so that they can be
    // checked before they are published.
    virtual base::Result<base::UniqueFd> open_bytes() = 0;
    // The key these bytes go straight to (FileStore::stage_at), "" when they are staged apart.
    virtual std::string_view bound_key() const { return {}; }
};

struct StoredDigest {
    std::string sha256;
    std::uint64_t size = 0;
};

// One entry met by FileStore::walk: the key split into components, and whether it is a regular
// file (anything else that is not a folder: a link, a device, a socket).
struct WalkEntry {
    std::vector<std::string> components;
    bool regular_file = true;
};

// The folder of the snapshot area that keeps the bytes of packages that left the store while a
// snapshot named them, each file named by its SHA-256 ("kept/SHA256": one copy for every snapshot
// naming those bytes). The area's other folders ("linux/...") hold the files of snapshots made by
// earlier versions, which kept a link of every package.
inline constexpr std::string_view kSnapshotKeptFolder = "kept";
inline std::string snapshot_kept_key(std::string_view sha256) {
    std::string key(kSnapshotKeptFolder);
    key += '/';
    key += sha256;
    return key;
}

class ObjectReads;

// A small file of the views in a store's hidden area, met by FileStore::view_file_names.
struct ViewFileName {
    std::string name;
    std::int64_t written = 0;  // seconds since the epoch
};

class FileStore {
  public:
    enum class Published { stored, exists };

    virtual ~FileStore() = default;

    virtual base::Result<std::unique_ptr<StagedFile>> stage() = 0;
    // Bytes received for `key` alone, where the store can send them straight there instead of
    // staging them apart (an object store: no copy afterwards); published only by publish at
    // that key, discarded unpublished otherwise. `reservation` (the caller's hold on the key,
    // taken first) is kept until the staged file goes. A store without the way stages apart.
    virtual base::Result<std::unique_ptr<StagedFile>> stage_at(const std::string& key,
                                                               std::shared_ptr<void> reservation) {
        (void)key;
        (void)reservation;
        return stage();
    }
    // Whether stage_at sends bytes straight to their key.
    virtual bool stages_at_keys() const { return false; }
    // Makes the staged bytes visible under `key`, never replacing an object already there
    // (`exists`), together with a small companion text under `sidecar_key`. Durable on return.
    virtual base::Result<Published> publish(StagedFile& staged, const std::string& key,
                                            const std::string& sidecar_key,
                                            std::string_view sidecar_text) = 0;
    // Removes an object and its companion (used to undo a publish whose index record failed).
    virtual void remove(const std::string& key, const std::string& sidecar_key) = 0;
    // Removes an object and its companion for good: durable on return. What is already gone
    // counts as removed; a link or a fifo in the object's place is removed too (never followed).
    virtual base::Result<void> erase(const std::string& key, const std::string& sidecar_key) = 0;
    // Makes the object at `from_key` visible under `to_key` too, with a companion, as publish
    // does (never replacing an object there: `exists`; durable on return): the same bytes
    // without sending them again, as a hard link where the store allows one, else as a copy.
    // Either way the bytes placed must have the digest `expected`, else nothing is placed and it
    // fails with kStoreSourceChanged. A missing source fails with kStoreSourceGone.
    virtual base::Result<Published> link_or_copy(const std::string& from_key,
                                                 const StoredDigest& expected,
                                                 const std::string& to_key,
                                                 const std::string& to_sidecar_key,
                                                 std::string_view sidecar_text) = 0;
    // Keeps the bytes of the object at `from_key` for the snapshots that name them, under
    // `kept_key` in the store's area for snapshots (apart from the objects: no walk meets it, no
    // download of /files/ serves it), before the object leaves the store: a hard link where the
    // store allows one (of the recorded size), else a copy that must have the digest `expected`
    // (else kStoreSourceChanged; a missing source: kStoreSourceGone). An entry already at
    // `kept_key` of the expected size is kept as it is (the area's keys name the bytes they
    // hold). Durable on return, so that the object may be erased next.
    virtual base::Result<void> keep_for_snapshot(const std::string& from_key,
                                                 const StoredDigest& expected,
                                                 const std::string& kept_key) = 0;
    // The names in a folder of the snapshot area (`folder_key`, "/"-joined); none when it is not
    // there.
    virtual base::Result<std::vector<std::string>> snapshot_area_names(
        const std::string& folder_key) = 0;
    // Removes an entry of the snapshot area (`key`, "/"-joined): a kept file, or a folder with
    // all it holds (what is already gone counts as removed).
    virtual base::Result<void> drop_from_snapshot_area(const std::string& key) = 0;
    // A descriptor reading the file of the snapshot area at `key` from its first byte, nullopt
    // when there is none (an object store fetches it to a temporary file first).
    virtual base::Result<std::optional<base::UniqueFd>> open_from_snapshot_area(
        const std::string& key) = 0;
    // SHA-256 and size of a stored object; fails when it cannot be read (also when it is not a
    // regular file).
    virtual base::Result<StoredDigest> digest(const std::string& key) = 0;
    // What lies at `key`: nothing (nullopt, also when a folder on the way is missing), or a
    // regular file with its digest. A link, a fifo or a folder there, or on the way, fails with
    // kStoreBlocked; a file that cannot be read with kStoreFailed.
    virtual base::Result<std::optional<StoredDigest>> stored(const std::string& key) = 0;
    // The text of a small companion object (at most `max_bytes`; longer reads as nullopt), or
    // nullopt when there is none or it is not a regular file.
    virtual base::Result<std::optional<std::string>> companion_text(const std::string& key,
                                                                    std::size_t max_bytes) = 0;
    // Writes the companion of an object stored at `key` under `sidecar_key` afresh, replacing
    // whatever entry is there (never writing through it). Durable on return.
    virtual base::Result<void> write_companion(const std::string& key,
                                               const std::string& sidecar_key,
                                               std::string_view text) = 0;
    // Calls `visit` for every object that is not one of the store's own (hidden) files; fails
    // when the walk could not start.
    virtual base::Result<void> walk(const std::function<void(const WalkEntry&)>& visit) = 0;
    // A descriptor reading the object at `key` from its first byte (a regular file), nullopt
    // when there is none; an object store fetches it to a temporary file first.
    virtual base::Result<std::optional<base::UniqueFd>> open_object(const std::string& key) = 0;
    // How to read objects while they arrive, for a store whose objects are away from the server
    // (nullptr: open_object serves).
    virtual ObjectReads* object_reads() { return nullptr; }
    // Whether the store keeps the views' small files (what was read of each package, at keys
    // below its hidden area such as ".apt/controls/DIGEST") for servers that share no disk, so
    // that a server on an empty disk takes them instead of reading every package again. The
    // folder tree keeps none: the views keep theirs in the root, which its servers share.
    virtual bool keeps_view_files() const { return false; }
    // The texts at these keys, in their order: nullopt where there is none or it is longer than
    // `max_bytes`. Several are fetched at once.
    virtual base::Result<std::vector<std::optional<std::string>>> view_files(
        const std::vector<std::string>& keys, std::size_t max_bytes) {
        (void)max_bytes;
        return std::vector<std::optional<std::string>>(keys.size());
    }
    // Writes `text` at `key`, replacing what is there (the text is named by its key: whatever
    // server writes it writes the same).
    virtual base::Result<void> write_view_file(const std::string& key, std::string_view text) {
        (void)key;
        (void)text;
        return {};
    }
    // The names of the view files in `folder_key` ("/"-joined) and when each was written.
    virtual base::Result<std::vector<ViewFileName>> view_file_names(const std::string& folder_key) {
        (void)folder_key;
        return std::vector<ViewFileName>{};
    }
    // Removes the view file at `key` (one already gone counts as removed).
    virtual base::Result<void> remove_view_file(const std::string& key) {
        (void)key;
        return {};
    }
    // Whether `publish` alone settles two publishes racing for one key (one `stored`, the
    // other `exists`). When it does not, callers take the index's lock on the key first.
    virtual bool settles_races() const { return true; }
};

}  // namespace store
}  // namespace qserver
