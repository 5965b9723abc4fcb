// The parts of a running server, opened on one root and wired to each other: the store, the
// index, the archive key, the repository, the downloads and the package managers' views.
#pragma once

#include "server/downloads/downloads.h"
#include "server/index/package_index.h"
#include "server/publish/archive_key.h"
#include "server/publish/package_views.h"
#include "server/repository/repository.h"
#include "server/store/local_file_store.h"
#include "server/store/s3/s3_file_store.h"
#include "server/top/options.h"
#include "server/top/routes.h"

#include "base/result.h"

#include <filesystem>
#include <memory>
#include <string>

namespace qserver {
inline namespace top {

struct ServerParts {
    std::string instance;  // the server's instance id; empty unless the index is shared
    std::unique_ptr<LocalFileStore> store;
    // With --store: the bucket holding the packages; `store` (the root) then keeps only what any
    // server rebuilds (the views' files, fetched objects).
    std::unique_ptr<S3FileStore> objects;
    std::unique_ptr<PackageIndex> index;
    std::unique_ptr<ArchiveKey> archive_key;
    std::unique_ptr<Repository> repository;
    std::unique_ptr<Downloads> downloads;
    std::unique_ptr<PackageViews> views;
    std::unique_ptr<Readiness> readiness;

    RouteTargets route_targets() {
        return RouteTargets{*repository, *downloads, *views, *readiness};
    }
};

// Opens the parts on `root` as the options say: the store locks the root (shared when the index
// is) and the instance's staging folder, the index is claimed for the root, and the views learn
// of every package the repository stores or syncs. Fails with the reason a server may not start.
base::Result<std::unique_ptr<ServerParts>> open_server_parts(const std::filesystem::path& root,
                                                             const Options& options);

}  // namespace top
}  // namespace qserver
