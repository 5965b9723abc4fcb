// The records of the snapshots as the views read a release's: the snapshot NAME of
// linux/DISTRO/RELEASE is the release RELEASE of the distribution "DISTRO@NAME", its packages'
// stored paths those of the store's snapshot area (linux/DISTRO@NAME/RELEASE/...), where their
// bytes are kept. A snapshot never changes, so the views that read through this build each
// snapshot's repository once (and see it go when it is deleted, as any change of the index).
// Only what the views read is answered; the rest fails.
#pragma once

#include "server/index/package_index.h"

namespace qserver {
inline namespace publish {

class SnapshotIndex final : public PackageIndex {
  public:
    explicit SnapshotIndex(PackageIndex& index) : index_(index) {}

    base::Result<std::vector<PackageRecord>> release_records(const std::string& distro,
                                                             const std::string& release,
                                                             std::int64_t& newest) override;

    // The index's own: a snapshot made or deleted is a change like any other.
    base::Result<std::optional<std::uint64_t>> change_counter() override {
        return index_.change_counter();
    }

    base::Result<std::optional<PackageRecord>> find(const std::string&) override {
        return std::nullopt;
    }
    base::Result<bool> insert(const PackageRecord&) override { return unused(); }
    base::Result<bool> replace_digest(const std::string&, const std::string&, const std::string&,
                                      std::uint64_t) override {
        return unused();
    }
    base::Result<bool> remove(const std::string&, const std::string&) override { return unused(); }
    base::Result<bool> begin_removal(const std::string&, const std::string&) override {
        return unused();
    }
    base::Result<void> end_removal(const std::string&) override { return unused(); }
    base::Result<std::vector<PendingRemoval>> pending_removals() override { return unused(); }
    base::Result<std::vector<PackageRecord>> all() override { return unused(); }
    base::Result<std::vector<DatedRecord>> dated_records(const RecordScope&) override {
        return unused();
    }
    base::Result<FilterOptions> filters(const FilterQuery&) override { return unused(); }
    base::Result<std::vector<PackageRecord>> list(const ListQuery&) override { return unused(); }
    base::Result<std::uint64_t> count() override { return unused(); }
    base::Result<std::optional<std::uint64_t>> create_snapshot(const std::string&,
                                                               const std::string&,
                                                               const std::string&) override {
        return unused();
    }
    base::Result<std::optional<PackageRecord>> snapshot_package(const std::string&,
                                                                const std::string&,
                                                                const std::string&,
                                                                const std::string&) override {
        return unused();
    }
    base::Result<bool> digest_in_snapshots(const std::string&) override { return unused(); }
    base::Result<std::vector<SnapshotInfo>> snapshots(const std::string&,
                                                      const std::string&) override {
        return unused();
    }
    base::Result<std::optional<std::vector<PackageRecord>>> snapshot_records(
        const std::string&, const std::string&, const std::string&, std::int64_t&) override {
        return unused();
    }
    base::Result<bool> delete_snapshot(const std::string&, const std::string&,
                                       const std::string&) override {
        return unused();
    }

  private:
    static std::unexpected<base::Error> unused() {
        return base::fail("internal error: the snapshots' views read only their releases");
    }
    PackageIndex& index_;
};

}  // namespace publish
}  // namespace qserver
