// The steps that uploads and syncs share: a package's record made to hold its file's digest, and
// its checksum file written again where it does not hold the package's line.
#include "server/repository/repository.h"

#include "checksum_files.h"
#include "server/names/names.h"

namespace qserver {
inline namespace repository {

base::Result<void> Repository::record_file(const PackageRecord& r) {
    // Each try fails only when another writer changed the path's record meanwhile.
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto found = index_.find(r.stored_path);
        if (!found)
            return std::unexpected(found.error());
        base::Result<bool> done = false;
        if (!*found)
            done = index_.insert(r);
        else if ((*found)->sha256 == r.sha256 && (*found)->size == r.size)
            return {};
        else
            done = index_.replace_digest(r.stored_path, (*found)->sha256, r.sha256, r.size);
        if (!done)
            return std::unexpected(done.error());
        if (*done)
            return {};
    }
    return base::fail("the record of the path kept changing");
}

base::Result<bool> Repository::restore_checksum(const PackageRecord& r) {
    const std::string sidecar = sidecar_of(r);
    // A line for a name of at most 246 bytes; anything longer is not a checksum file.
    auto current = store_.companion_text(sidecar, 4096);
    if (!current)
        return std::unexpected(current.error());
    if (*current) {
        auto claimed = parse_checksum_line(**current, r.filename);
        if (claimed && *claimed == r.sha256)
            return false;
    }
    if (auto written =
            store_.write_companion(r.stored_path, sidecar, checksum_line(r.sha256, r.filename));
        !written)
        return std::unexpected(written.error());
    return true;
}

}  // namespace repository
}  // namespace qserver
