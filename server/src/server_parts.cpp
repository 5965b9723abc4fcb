#include "server_parts.h"

#include "bucket_archive_key.h"

#include "server/index/index_factory.h"
#include "server/store/instance_id.h"
#include "server/store/s3/credentials.h"

#include "base/sha256.h"

#include <sys/prctl.h>

#include <chrono>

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
    repository.set_records_changed([&views] { views.changed(); });
}

// The bucket of --store, with its credentials; `root_id` and `root_shown` become the bucket's, to
// which the index then belongs rather than to any server's root.
base::Result<std::unique_ptr<S3FileStore>> open_objects(const Options& options,
                                                        const LocalFileStore& root,
                                                        const std::string& instance,
                                                        std::string& root_id,
                                                        std::string& root_shown) {
    auto credentials = options.s3_credentials.empty()
                           ? s3::take_environment_credentials()
                           : s3::read_credentials_file(options.s3_credentials);
    if (!credentials)
        return std::unexpected(credentials.error());
    // The secret is in this process's memory from now on: no core dump may hold it.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    S3StoreConfig config;
    config.location = {options.s3_endpoint, options.s3_bucket, options.s3_region,
                       options.s3_virtual_host};
    config.prefix = options.s3_prefix;
    config.credentials = std::move(*credentials);
    config.instance = instance;
    config.scratch = root.staging_dir();
    // The parts waiting in memory get as much as the requests' data does, besides it.
    config.max_buffered_bytes = options.max_request_memory;
    auto opened = S3FileStore::open(std::move(config));
    if (!opened)
        return std::unexpected(opened.error());
    base::Sha256 id;
    const std::string where = options.s3_endpoint + "\n" + options.store;
    id.update(where.data(), where.size());
    root_id = id.hex().substr(0, 32);
    root_shown = options.store + " at " + options.s3_endpoint;
    return opened;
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
    std::string root_id = parts->store->root_id(), root_shown = root.string();
    if (!options.store.empty()) {
        auto objects = open_objects(options, *parts->store, parts->instance, root_id, root_shown);
        if (!objects)
            return std::unexpected(objects.error());
        parts->objects = std::move(*objects);
    }
    auto index = open_index(options.index, root);
    if (!index)
        return std::unexpected(index.error());
    parts->index = std::move(*index);
    if (shared)
        if (auto claimed = parts->index->claim_root(root_id, root_shown); !claimed)
            return std::unexpected(claimed.error());
    auto archive_key = ArchiveKey::open(root.string(), options.archive_key);
    if (!archive_key)
        return std::unexpected(archive_key.error());
    parts->archive_key = std::move(*archive_key);
    // Without a key file of its own, a server on a bucket signs with the bucket's keys.
    if (parts->objects && options.archive_key.empty())
        if (auto taken = take_bucket_archive_keys(
                parts->objects->client(), options.s3_prefix,
                "bucket " + options.s3_bucket + " at " + options.s3_endpoint, *parts->index,
                *parts->archive_key, root.string());
            !taken)
            return std::unexpected(taken.error());

    const int root_fd = parts->store->root_fd();
    FileStore& packages = parts->objects ? static_cast<FileStore&>(*parts->objects)
                                         : static_cast<FileStore&>(*parts->store);
    parts->repository = std::make_unique<Repository>(packages, *parts->index);
    parts->repository->set_keep_versions(options.keep_versions);
    StoredObjects objects;
    if (parts->objects) {
        objects.store = parts->objects.get();
        if (options.s3_redirect_downloads)
            objects.redirect = [bucket = parts->objects.get()](const std::string& key,
                                                               const std::string& filename) {
                return bucket->presigned_url(key, std::chrono::minutes(15), filename);
            };
    }
    parts->downloads = std::make_unique<Downloads>(root_fd, parts->index.get(), std::move(objects));
    parts->views = std::make_unique<PackageViews>(root_fd, packages, *parts->index,
                                                  *parts->archive_key, *parts->downloads);
    connect_views(*parts->repository, *parts->views);
    parts->readiness =
        std::make_unique<Readiness>(*parts->index, root, parts->store->staging_dir());
    if (parts->objects)
        parts->readiness->set_store_probe(
            [bucket = parts->objects.get()] { return bucket->unusable(); });
    return parts;
}

}  // namespace top
}  // namespace qserver
