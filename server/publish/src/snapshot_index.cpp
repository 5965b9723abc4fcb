#include "snapshot_index.h"

namespace qserver {
inline namespace publish {

base::Result<std::vector<PackageRecord>> SnapshotIndex::release_records(const std::string& distro,
                                                                        const std::string& release,
                                                                        std::int64_t& newest) {
    newest = 0;
    // A snapshot's name never holds "@"; a distribution's may.
    const auto at = distro.rfind('@');
    if (at == std::string::npos)
        return std::vector<PackageRecord>{};
    const std::string real = distro.substr(0, at), name = distro.substr(at + 1);
    std::int64_t created = 0;
    auto records = index_.snapshot_records(real, release, name, created);
    if (!records)
        return std::unexpected(records.error());
    if (!*records)
        return std::vector<PackageRecord>{};
    // Dated by the snapshot: its indexes are the same bytes whenever they are made.
    newest = created;
    const std::string prefix = "linux/" + real + "/";
    for (PackageRecord& r : **records) {
        r.distro = distro;
        r.stored_path = "linux/" + distro + "/" + r.stored_path.substr(prefix.size());
    }
    return std::move(**records);
}

}  // namespace publish
}  // namespace qserver
