// The checksum file stored beside each package: its name and its one line.
#pragma once

#include "server/index/package_index.h"

#include <string>
#include <string_view>

namespace qserver {
inline namespace repository {

inline constexpr std::string_view kChecksumSuffix = ".checksum";

inline bool ends_with(std::string_view s, std::string_view suffix) {
    return s.ends_with(suffix);
}

inline std::string checksum_line(const std::string& sha256, const std::string& filename) {
    return sha256 + "  " + filename + "\n";
}

inline std::string sidecar_of(const PackageRecord& r) {
    return r.stored_path + std::string(kChecksumSuffix);
}

}  // namespace repository
}  // namespace qserver
