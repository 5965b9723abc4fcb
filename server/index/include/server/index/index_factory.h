// Picks the index implementation named on the command line.
#pragma once

#include "server/index/package_index.h"

#include <filesystem>
#include <memory>
#include <string>

namespace qserver {
inline namespace index {

// An empty `index` opens SQLite in the root (ROOT/.index.sqlite3); a postgresql:// connection URI
// opens PostgreSQL. Fails with a one-line reason.
base::Result<std::unique_ptr<PackageIndex>> open_index(const std::string& index,
                                                       const std::filesystem::path& root);

// Whether several servers may serve one root with this index: only a database server's index is
// shared; an SQLite file in the root belongs to one server.
inline bool index_is_shared(const std::string& index) {
    return !index.empty();
}

}  // namespace index
}  // namespace qserver
