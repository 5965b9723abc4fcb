// Downloads: GET and HEAD /files/STORED_PATH serve a stored file (or its checksum file) from the
// tree, opened from the root's descriptor without following links, and only regular files with
// safe names (never the server's hidden files, so never a partial upload). The bytes go from the
// page cache to the socket; conditional and single-range requests are answered by the HTTP
// layer's rule (server/http/body_answers.h).
#pragma once

#include "server/http/answer.h"
#include "server/http/http_request.h"
#include "server/index/package_index.h"
#include "server/store/file_store.h"

#include "base/owner.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qserver {
inline namespace downloads {

// How downloads reach an object store's packages instead of the tree: fetched through the
// store (checked against the index's digest), or, with `redirect`, answered 302 to a URL of the
// store that `redirect` makes for a key and a file name.
struct StoredObjects {
    FileStore* store = nullptr;
    std::function<std::string(const std::string& key, const std::string& filename)> redirect;
    // Opens the files in place of `store` when set (the snapshots' files, found where they are
    // kept); kStoreGone answers 410.
    std::function<base::Result<std::optional<base::UniqueFd>>(const std::string& key)> open;
};

class Downloads {
  public:
    // `index` (may be null) gives the stored SHA-256 of a package for its ETag.
    Downloads(int root_fd, PackageIndex* index) : root_fd_(root_fd), index_(index) {}
    // Packages in an object store (`objects.store` set), not in the tree below `root_fd`.
    Downloads(int root_fd, PackageIndex* index, StoredObjects objects)
        : root_fd_(root_fd), index_(index), objects_(std::move(objects)) {}

    // The tree the packages are in, for readers that look at them there; -1 when they are in an
    // object store (then the index's records stand for them).
    int package_tree_fd() const { return in_objects() ? -1 : root_fd_; }
    // The object store the packages are in, null for the tree (or the snapshots' files).
    FileStore* object_store() const { return objects_.store; }
    // A stored package's bytes from its first one, nullopt when it is not there.
    base::Result<std::optional<base::UniqueFd>> open_package(const std::string& key);

    Answer get(const RequestHead& head, std::string_view rest);
    // The file at these components below the root (already checked to be safe names).
    Answer serve(const RequestHead& head, const std::vector<std::string>& components);

  private:
    bool in_objects() const { return objects_.store || objects_.open; }
    base::Result<std::optional<base::UniqueFd>> open_object(const std::string& key) {
        return objects_.open ? objects_.open(key) : objects_.store->open_object(key);
    }
    Answer serve_object(const RequestHead& head, const std::vector<std::string>& components);

    int root_fd_;
    PackageIndex* index_;
    StoredObjects objects_;
};

}  // namespace downloads
}  // namespace qserver
