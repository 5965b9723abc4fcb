// A transaction on one connection of an index: begun, then committed; rolled back when it ends
// without a commit (a failure, an early return). `run_sql(handle, sql)` runs one statement of the
// index's database and returns base::Result<void>.
#pragma once

#include "base/result.h"

#include <cstdio>
#include <string>
#include <utility>

namespace qserver {
inline namespace index {

template <typename Handle, auto run_sql>
class Transaction {
  public:
    static base::Result<Transaction> begin(Handle handle, const char* begin_sql = "BEGIN") {
        if (auto begun = run_sql(handle, begin_sql); !begun)
            return std::unexpected(begun.error());
        return Transaction(handle);
    }
    Transaction(Transaction&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction() {
        if (!handle_)
            return;
        // The caller's own failure is what it answers with; a rollback that fails as well (the
        // connection lost, the disk gone) is said here so that it is not lost.
        if (auto undone = rollback(); !undone)
            std::fprintf(stderr, "quorvel-server: index: rollback failed: %s\n",
                         undone.error().message.c_str());
    }

    // Makes the changes durable; on failure the transaction is still open and is rolled back
    // when it ends.
    base::Result<void> commit() {
        auto done = run_sql(handle_, "COMMIT");
        if (done)
            handle_ = nullptr;
        return done;
    }
    // Ends the transaction without its changes.
    base::Result<void> rollback() { return run_sql(std::exchange(handle_, nullptr), "ROLLBACK"); }

  private:
    explicit Transaction(Handle handle) : handle_(handle) {}
    Handle handle_;
};

}  // namespace index
}  // namespace qserver
