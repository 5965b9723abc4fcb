// FileStore on a local folder tree. Objects are files at root/<key>; the store's own files are
// hidden (their names begin with "."): temporary files in root/.staging, which is emptied when
// the store opens. Servers sharing one root each use their own root/.staging/INSTANCE instead and
// empty only that.
#pragma once

#include "file_store.h"

#include <filesystem>

namespace qserver {

class LocalFileStore final : public FileStore {
  public:
    // Creates the root and its staging folder when missing and empties the staging folder.
    // Throws std::runtime_error with a one-line reason when the root cannot be used.
    // A non-empty `instance` (a safe name) stages in root/.staging/INSTANCE.
    explicit LocalFileStore(std::filesystem::path root, const std::string& instance = {});

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& staging_dir() const { return staging_; }

    std::unique_ptr<StagedFile> stage(std::string& error) override;
    Publish publish(StagedFile& staged, const std::string& key, const std::string& sidecar_key,
                    std::string_view sidecar_text, std::string& error) override;
    void remove(const std::string& key, const std::string& sidecar_key) override;
    std::optional<StoredDigest> digest(const std::string& key, std::string& error) override;
    bool walk(const std::function<void(const WalkEntry&)>& visit, std::string& error) override;

  private:
    // root/<key> when every component of the key is safe; nullopt otherwise.
    std::optional<std::filesystem::path> path_of(const std::string& key) const;

    std::filesystem::path root_;
    std::filesystem::path real_root_;
    std::filesystem::path staging_;
};

// A new file with a unique name in `dir`, opened for writing; -1 and a reason on failure.
int create_temp_file(const std::filesystem::path& dir, const std::string& prefix,
                     std::filesystem::path& path, std::string& error);

}  // namespace qserver
