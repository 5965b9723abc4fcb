#include "server_parts.h"

#include "server/index/index_factory.h"
#include "server/store/instance_id.h"

namespace qserver {
inline namespace top {

namespace {

// The views look at every package (and learn of the change), and one they would refuse is not
// stored. At the end of a sync, the views drop what they keep for packages gone.
void connect_views(Repository& repository, PackageViews& views) {
    repository.set_package_check(
        [&views](const PackageRecord& r) { return views.unpublishable(r); });
    // A package either view would publish is judged before it is stored.
    repository.set_staged_check(
        [&views](const PackageRecord& r, int fd) { return views.refusal(r, fd); });
    repository.set_after_sync(
        [&views](const std::vector<PackageRecord>& all) { views.remove_kept_except(all); });
}

}  // namespace

base::Result<std::unique_ptr<ServerParts>> open_server_parts(const std::filesystem::path& root,
                                                             const Options& options) {
    auto parts = std::make_unique<ServerParts>();
    const bool shared = index_is_shared(options.index);
    if (shared)
        parts->instance = options.instance_id.empty() ? default_instance_id() : options.instance_id;
    // Opening the store locks the root (shared when the index is) and the instance's staging
    // folder: a server that may not join stops here.
    auto store = LocalFileStore::open(root, parts->instance);
    if (!store)
        return std::unexpected(store.error());
    parts->store = std::move(*store);
    auto index = open_index(options.index, root);
    if (!index)
        return std::unexpected(index.error());
    parts->index = std::move(*index);
    if (shared)
        if (auto claimed = parts->index->claim_root(parts->store->root_id(), root.string());
            !claimed)
            return std::unexpected(claimed.error());
    auto archive_key = ArchiveKey::open(root.string(), options.archive_key);
    if (!archive_key)
        return std::unexpected(archive_key.error());
    parts->archive_key = std::move(*archive_key);

    const int root_fd = parts->store->root_fd();
    parts->repository = std::make_unique<Repository>(*parts->store, *parts->index);
    parts->repository->set_keep_versions(options.keep_versions);
    parts->downloads = std::make_unique<Downloads>(root_fd, parts->index.get());
    parts->views = std::make_unique<PackageViews>(root_fd, *parts->index, *parts->archive_key,
                                                  *parts->downloads);
    connect_views(*parts->repository, *parts->views);
    parts->readiness =
        std::make_unique<Readiness>(*parts->index, root, parts->store->staging_dir());
    return parts;
}

}  // namespace top
}  // namespace qserver
