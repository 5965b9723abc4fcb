// PackageIndex in an embedded SQLite database file (write-ahead log, full synchronous commits).
#pragma once

#include "package_index.h"

#include <filesystem>
#include <memory>
#include <mutex>

struct sqlite3;

namespace qserver {

class SqliteIndex final : public PackageIndex {
  public:
    // Opens or creates the database; throws IndexError with a one-line reason.
    explicit SqliteIndex(const std::filesystem::path& file);
    ~SqliteIndex() override;
    SqliteIndex(const SqliteIndex&) = delete;
    SqliteIndex& operator=(const SqliteIndex&) = delete;

    std::optional<PackageRecord> find(const std::string& stored_path) override;
    bool insert(const PackageRecord& record) override;
    FilterOptions filters(const FilterQuery& query) override;
    std::vector<PackageRecord> list(const ListQuery& query) override;
    std::uint64_t count() override;

  private:
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
};

}  // namespace qserver
