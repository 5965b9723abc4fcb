// Where a snapshot's files are kept in the store's snapshot area, and the rules of its name.
// Pure.
#pragma once

#include "server/index/package_index.h"

#include <optional>
#include <string>
#include <string_view>

namespace qserver {
inline namespace repository {

// The distribution folder of the snapshot area that holds the snapshots NAME of DISTRO's
// releases: "DISTRO@NAME" (a snapshot's name never holds "@", nor does it begin with a dot).
std::string snapshot_distro(std::string_view distro, std::string_view name);

// The key in the snapshot area of a package file of linux/DISTRO/RELEASE kept for snapshot NAME:
// linux/DISTRO@NAME/RELEASE/PACKAGE/VERSION/FILE.
std::string snapshot_key(const PackageRecord& record, std::string_view name);

// Why `name` cannot name a snapshot (nullopt: it can): 1 to 64 of A-Z, a-z, 0-9, ".", "_" and
// "-", not beginning with a dot.
std::optional<std::string> bad_snapshot_name(std::string_view name);

}  // namespace repository
}  // namespace qserver
