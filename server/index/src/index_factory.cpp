/*
 * Chooses where the index is stored: an empty index string opens an SQLite file under the root,
 * and other text goes to PostgreSQL as its connection URI.
 */
#include "server/index/index_factory.h"

#include "postgres_index.h"
#include "sqlite_index.h"

namespace qserver {
inline namespace index {

base::Result<std::unique_ptr<PackageIndex>> open_index(const std::string& index,
                                                       const std::filesystem::path& root) {
    if (index.empty())
        return SqliteIndex::open(root / ".index.sqlite3");
    return PostgresIndex::open(index);
}

}  // namespace index
}  // namespace qserver
