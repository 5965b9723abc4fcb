// Where the bytes of a snapshot's package are read from. A snapshot names its packages by stored
// path and digest and copies nothing; the file of the snapshot area's key
// linux/DISTRO@NAME/RELEASE/PACKAGE/VERSION/FILE is, in this order:
//  1. that file of the snapshot area itself, for a snapshot made by an earlier version (which
//     linked every package there);
//  2. the release's own file linux/DISTRO/RELEASE/..., while the index holds it with the digest
//     the snapshot names: as its record, or as the note of a removal under way (whose file is
//     erased only after its bytes were kept, so what was opened is those bytes either way);
//  3. the bytes kept under their digest (kept/SHA256) once the package left the tree.
// Else the bytes are lost (the package left the tree by other means than the server's: deleted
// or replaced by hand before a sync): kStoreGone, which the download answers 410, and a log line
// says which.
#pragma once

#include "server/downloads/downloads.h"
#include "server/index/package_index.h"
#include "server/store/file_store.h"

#include "base/owner.h"
#include "base/result.h"

#include <optional>
#include <string>

namespace qserver {
inline namespace publish {

class SnapshotFiles {
  public:
    // The snapshot area of `store`; the releases' files through `packages`.
    SnapshotFiles(FileStore& store, PackageIndex& index, Downloads& packages)
        : store_(store), index_(index), packages_(packages) {}

    // The bytes of the snapshot area's `key` from their first one; nullopt when no snapshot
    // names such a file.
    base::Result<std::optional<base::UniqueFd>> open(const std::string& key);

  private:
    // The release's file at `stored_path` when it holds `named`'s bytes, else nullopt.
    base::Result<std::optional<base::UniqueFd>> open_in_release(const PackageRecord& named);

    FileStore& store_;
    PackageIndex& index_;
    Downloads& packages_;
};

}  // namespace publish
}  // namespace qserver
