/*
 * Picks the package index backend: an empty setting gives an SQLite file inside the root, other
 * text goes to PostgreSQL unchanged.
 */
#include "index_factory.h"

#include "postgres_index.h"
#include "sqlite_index.h"

namespace qserver {

std::unique_ptr<PackageIndex> open_index(const std::string& index,
                                         const std::filesystem::path& root) {
    if (index.empty())
        return std::make_unique<SqliteIndex>(root / ".index.sqlite3");
    return std::make_unique<PostgresIndex>(index);
}

}  // namespace qserver
