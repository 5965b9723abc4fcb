// FileStore on an S3-compatible bucket (see server/store/README.md). Objects are at PREFIX/<key>;
// the store's own objects are hidden (a component beginning with "."): staged uploads under
// PREFIX/.staging/INSTANCE/, swept with their incomplete multipart uploads when the store opens.
//
// An upload of less than one part stays in memory and is published with one multipart upload to
// its key; a larger one is staged part by part while it arrives (parts of 8 MiB, four in flight)
// and published by copying those parts on the store's side. Either way the target's multipart
// upload is completed with If-None-Match: *, so a key already there is never replaced
// (`exists`). That condition is checked when a completion arrives, not when it commits: racing
// completions can both succeed, so callers decide which upload wins a key beforehand (the
// repository takes the index's lock on the path).
#pragma once

#include "server/store/file_store.h"
#include "server/store/object_reads.h"
#include "server/store/s3/s3_client.h"

#include <filesystem>
#include <memory>
#include <string>

namespace qserver {

struct StagingGauge;  // the memory held by a store's staged files
class S3DirectFile;   // bytes sent straight to their key

struct S3StoreConfig {
    s3::Location location;
    std::string prefix;  // "" or "some/prefix" (no slash at either end)
    s3::Credentials credentials;
    std::string instance;  // this server's staging folder below .staging
    std::size_t part_bytes = 8u << 20;
    // What the uploads under way may hold in memory together (their parts not yet sent, and the
    // uploads smaller than a part); an upload that would pass it fails as the store unavailable
    // (503: send it again later).
    std::size_t max_buffered_bytes = 256u << 20;
    // Where objects are fetched to for readers that need a descriptor (a temporary file there,
    // unlinked at once).
    std::filesystem::path scratch;
    // What one download read while it arrives may hold in memory before its client takes it.
    std::size_t stream_buffer_bytes = 2u << 20;
};

class S3FileStore final : public FileStore, public ObjectReads {
  public:
    // Checks that the bucket answers to these credentials (a one-line reason when not) and
    // sweeps this instance's staging prefix and incomplete uploads.
    static base::Result<std::unique_ptr<S3FileStore>> open(S3StoreConfig config);

    base::Result<std::unique_ptr<StagedFile>> stage() override;
    base::Result<std::unique_ptr<StagedFile>> stage_at(const std::string& key,
                                                       std::shared_ptr<void> reservation) override;
    bool stages_at_keys() const override { return true; }
    base::Result<Published> publish(StagedFile& staged, const std::string& key,
                                    const std::string& sidecar_key,
                                    std::string_view sidecar_text) override;
    void remove(const std::string& key, const std::string& sidecar_key) override;
    base::Result<void> erase(const std::string& key, const std::string& sidecar_key) override;
    base::Result<Published> link_or_copy(const std::string& from_key, const StoredDigest& expected,
                                         const std::string& to_key,
                                         const std::string& to_sidecar_key,
                                         std::string_view sidecar_text) override;
    // The snapshot area is PREFIX/.snapshots/ in the bucket: kept bytes are copied there on the
    // store's side before their object is deleted.
    base::Result<void> keep_for_snapshot(const std::string& from_key, const StoredDigest& expected,
                                         const std::string& kept_key) override;
    base::Result<std::vector<std::string>> snapshot_area_names(
        const std::string& folder_key) override;
    base::Result<void> drop_from_snapshot_area(const std::string& key) override;
    base::Result<std::optional<base::UniqueFd>> open_from_snapshot_area(
        const std::string& key) override;
    base::Result<StoredDigest> digest(const std::string& key) override;
    base::Result<std::optional<StoredDigest>> stored(const std::string& key) override;
    base::Result<std::optional<std::string>> companion_text(const std::string& key,
                                                            std::size_t max_bytes) override;
    base::Result<void> write_companion(const std::string& key, const std::string& sidecar_key,
                                       std::string_view text) override;
    base::Result<void> walk(const std::function<void(const WalkEntry&)>& visit) override;
    base::Result<std::optional<base::UniqueFd>> open_object(const std::string& key) override;
    // The views' files are at PREFIX/KEY (KEY's first component hidden: ".apt/controls/DIGEST").
    bool keeps_view_files() const override { return true; }
    base::Result<std::vector<std::optional<std::string>>> view_files(
        const std::vector<std::string>& keys, std::size_t max_bytes) override;
    base::Result<void> write_view_file(const std::string& key, std::string_view text) override;
    base::Result<std::vector<ViewFileName>> view_file_names(const std::string& folder_key) override;
    base::Result<void> remove_view_file(const std::string& key) override;
    bool settles_races() const override { return false; }
    ObjectReads* object_reads() override { return this; }
    base::Result<std::optional<ObjectFacts>> object_facts(const std::string& key) override;
    base::Result<std::unique_ptr<ObjectBytes>> read_object(const std::string& key,
                                                           const ObjectFacts& facts,
                                                           std::uint64_t first,
                                                           std::uint64_t length) override;

    // Why the bucket cannot be used now (one listing of this server's staging prefix): nullopt
    // while it answers.
    std::optional<std::string> unusable();
    // A URL that fetches `key` without credentials for `lifetime`.
    std::string presigned_url(const std::string& key, std::chrono::seconds lifetime,
                              const std::string& filename) const;
    s3::Client& client() { return client_; }
    // The full key of an object in the bucket.
    std::string object_key(const std::string& key) const;
    const std::string& staging_prefix() const { return staging_prefix_; }

  private:
    explicit S3FileStore(S3StoreConfig config);
    base::Result<Published> publish_direct(S3DirectFile& direct, const std::string& key,
                                           const std::string& sidecar_key,
                                           std::string_view sidecar_text);
    base::Result<Published> place_companion(const std::string& key, const std::string& sidecar_key,
                                            std::string_view sidecar_text);
    base::Result<void> check_and_sweep();
    // The bucket's object for a key of the snapshot area.
    std::string snapshot_area_object(const std::string& key) const;
    // Copies the object at `from_key` (holding `expected`) to the bucket's object `to_object` on
    // the store's side; with `only_new`, only when nothing is there yet (false then).
    base::Result<bool> copy_object(const std::string& from_key, const StoredDigest& expected,
                                   const std::string& to_object, bool only_new);
    // The bucket's object `object` fetched to a temporary file, nullopt when it is not there;
    // `key` names it in messages.
    base::Result<std::optional<base::UniqueFd>> fetch(const std::string& object,
                                                      const std::string& key);

    S3StoreConfig config_;
    s3::Client client_;
    std::shared_ptr<StagingGauge> gauge_;  // shared with the staged files
    std::string staging_prefix_;           // PREFIX/.staging/INSTANCE/
};

}  // namespace qserver
