// What a sync makes of one entry of the tree: a checksum file is ignored; a package file at its
// place with safe names becomes a record (without its digest, which the store reads); anything
// else is skipped with a reason. Pure.
#pragma once

#include "server/index/package_index.h"
#include "server/store/file_store.h"

#include <string>

namespace qserver {
inline namespace repository {

struct SyncEntry {
    enum class Kind { ignored, skipped, package };
    Kind kind = Kind::skipped;
    std::string key;  // the entry's stored path
    std::string reason;
    PackageRecord record;
};
SyncEntry classify_sync_entry(const WalkEntry& entry);

}  // namespace repository
}  // namespace qserver
