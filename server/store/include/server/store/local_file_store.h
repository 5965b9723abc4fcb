// FileStore on a local folder tree. Objects are files at root/<key>; the store's own files are
// hidden (their names begin with "."): temporary files in root/.staging, which is emptied when
// the store opens. Servers sharing one root (with a shared index) each stage in their own
// root/.staging/INSTANCE instead and empty only that.
//
// Every path below the root is reached from the root's descriptor one component at a time without
// following links, so a link anywhere in the tree (planted beforehand or swapped in during a
// request) is refused, never followed, and no folder is ever made outside the root. Before and
// after a file is linked into place, its folder is checked to still be where its key says,
// inside the root. The root folder itself is locked (flock on its descriptor, so removing a file
// cannot undo it) while the store is open: exclusively by a server of its own, shared by the
// servers of a shared root, each of which also locks its own staging folder.
#pragma once

#include "server/store/file_store.h"
#include "server/store/tree_fd.h"

#include <filesystem>
#include <functional>

namespace qserver {
inline namespace store {

class LocalFileStore final : public FileStore {
  public:
    // Opens and locks the root, creating it when missing; creates the staging folder when
    // missing and empties it. An empty `instance` takes the root for this server alone (an
    // exclusive lock, staging in root/.staging); a non-empty one (a safe name) shares the root
    // with other servers (a shared lock, staging in root/.staging/INSTANCE, itself locked so that
    // one instance id serves one server). Fails with a one-line reason when the root cannot be
    // used: not a folder, locked by another server, an instance id in use, or a staging folder
    // that is a link or not a folder.
    static base::Result<std::unique_ptr<LocalFileStore>> open(std::filesystem::path root,
                                                              const std::string& instance = {});
    LocalFileStore(const LocalFileStore&) = delete;
    LocalFileStore& operator=(const LocalFileStore&) = delete;

    // Removes this server's own staging folder of a shared root when it is empty (for an
    // instance id no later server uses again); nothing for a server of its own.
    void remove_instance_folder();

    const std::filesystem::path& root() const { return root_; }
    // The root folder's descriptor, for readers that open paths below it by the tree's rules.
    int root_fd() const { return root_fd_.get(); }
    // The root's identity for a shared index: 32 hexadecimal digits in root/.root-id, written
    // once by the first server of a shared root and read by every later one ("" for a server of
    // its own). The index remembers it, so that no server on another root uses that index.
    const std::string& root_id() const { return root_id_; }
    const std::filesystem::path& staging_dir() const { return staging_; }

    base::Result<std::unique_ptr<StagedFile>> stage() override;
    base::Result<Published> publish(StagedFile& staged, const std::string& key,
                                    const std::string& sidecar_key,
                                    std::string_view sidecar_text) override;
    void remove(const std::string& key, const std::string& sidecar_key) override;
    base::Result<void> erase(const std::string& key, const std::string& sidecar_key) override;
    base::Result<Published> link_or_copy(const std::string& from_key, const StoredDigest& expected,
                                         const std::string& to_key,
                                         const std::string& to_sidecar_key,
                                         std::string_view sidecar_text) override;
    // Whether link_or_copy may make hard links (tests turn it off to take the copy's road, as
    // on a file system without them).
    void set_hard_links(bool allowed) { hard_links_ = allowed; }
    base::Result<void> keep_for_snapshot(const std::string& from_key, const StoredDigest& expected,
                                         const std::string& kept_key) override;
    base::Result<std::vector<std::string>> snapshot_area_names(
        const std::string& folder_key) override;
    base::Result<void> drop_from_snapshot_area(const std::string& key) override;
    base::Result<std::optional<base::UniqueFd>> open_from_snapshot_area(
        const std::string& key) override;
    // The snapshot area, root/.snapshots: a tree of its own (kept/SHA256, and the files of older
    // snapshots in linux/DISTRO@NAME/RELEASE/...), for the snapshots' views.
    int snapshots_fd() const { return snapshots_fd_.get(); }
    base::Result<StoredDigest> digest(const std::string& key) override;
    base::Result<std::optional<StoredDigest>> stored(const std::string& key) override;
    base::Result<std::optional<std::string>> companion_text(const std::string& key,
                                                            std::size_t max_bytes) override;
    base::Result<void> write_companion(const std::string& key, const std::string& sidecar_key,
                                       std::string_view text) override;
    base::Result<void> walk(const std::function<void(const WalkEntry&)>& visit) override;
    base::Result<std::optional<base::UniqueFd>> open_object(const std::string& key) override;

    // The points of a publish where tests act: move folders once the target folder is open, or
    // stop the publish (by throwing) as a crash would, between its steps.
    enum class PublishPoint {
        folder_opened,    // before anything is linked into the folder
        file_linked,      // the package is in place, its checksum file not yet
        checksum_placed,  // both are in place, the folder not yet flushed
    };
    void set_publish_hook(
        std::function<void(PublishPoint point, const std::string& folder_key)> hook) {
        publish_hook_ = std::move(hook);
    }

  private:
    LocalFileStore(std::filesystem::path root, const std::string& instance);
    base::Result<void> lock_and_sweep();
    base::Result<void> read_or_make_root_id();
    // The key's components when every one of them is safe; empty otherwise.
    std::vector<std::string> components_of(const std::string& key) const;
    // The open folder of a key's parent and the key's last component; fails with the errno of
    // the failing component (ENOENT when a folder is missing).
    base::Result<std::pair<UniqueFd, std::string>> parent_of(const std::string& key) const;
    // True when the open folder is still at root/<folder_key>.
    bool folder_is_at(int dir_fd, const std::string& folder_key) const;

    std::filesystem::path root_;
    std::filesystem::path staging_;
    std::string real_root_;       // the root's path as the kernel names it, links resolved
    UniqueFd root_fd_;            // also holds the root's lock
    UniqueFd staging_fd_;         // root/.staging, or root/.staging/INSTANCE (then also locked)
    UniqueFd snapshots_fd_;       // root/.snapshots
    UniqueFd shared_staging_fd_;  // root/.staging of a shared root, holding the instance folders
    std::string instance_;
    std::string root_id_;
    std::function<void(PublishPoint, const std::string&)> publish_hook_;
    bool hard_links_ = true;
};

}  // namespace store
}  // namespace qserver
