// Which files a prune removes: for each package, the files of all but its newest versions, newest
// by the order of the package's own format (see package_versions.h). Pure.
#pragma once

#include "server/index/package_index.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qserver {
inline namespace repository {

struct Retention {
    std::vector<PackageRecord> removed;  // sorted by stored path
    std::uint64_t kept = 0;              // package files kept
};

// A package is one name in one place (os, and for "linux" distro and release); its versions
// follow Debian's order when all its files are .deb, RPM's when all are .rpm, else the time of
// their newest upload. Versions that the order holds equal are told apart by their text, so the
// choice never depends on the order of `records`. `keep` is at least 1.
Retention select_retention(const std::vector<DatedRecord>& records, std::size_t keep);

}  // namespace repository
}  // namespace qserver
