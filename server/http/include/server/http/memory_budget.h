// The memory that the requests under way may hold together (bodies kept in memory, such as the
// text parts of upload forms), so that many clients each within their own limits cannot take
// the machine's memory between them. Thread-safe: held bytes are given back on worker threads.
#pragma once

#include <atomic>
#include <cstdint>

namespace qserver {
inline namespace http {

class MemoryBudget {
  public:
    explicit MemoryBudget(std::uint64_t limit) : limit_(limit) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // False, taking nothing, when `bytes` more would pass the limit.
    bool take(std::uint64_t bytes);
    void give(std::uint64_t bytes);
    // Request memory freed that was never taken (a body passing through a queue): counted only
    // towards the next trim.
    void freed(std::uint64_t bytes);
    std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }
    std::uint64_t limit() const { return limit_; }
    // After large amounts were given back, returns the free memory at the top of the heap and
    // in whole free pages to the system (the allocator keeps it otherwise). Called now and then
    // on one thread.
    void trim_after_large_frees();

  private:
    const std::uint64_t limit_;
    std::atomic<std::uint64_t> held_{0};
    std::atomic<std::uint64_t> given_since_trim_{0};
};

// Caps the allocator's arenas at a few for the whole process; called once at the start, before
// any thread. The allocator gives each new thread an arena of its own (up to eight per core), and
// the free memory at the top of any arena but the first goes back to the system only when that
// arena frees more: an upload's own thread ends and its arena keeps what it freed, up to megabytes
// each, so clients that stall in forms and leave would take the server's resident size up by tens
// of megabytes for good. With a few arenas shared by every thread, trim_after_large_frees() gives
// that memory back too.
void bound_allocator_arenas();

// Bytes of one request taken from the budget, given back when it ends.
class MemoryLease {
  public:
    explicit MemoryLease(MemoryBudget* budget = nullptr) : budget_(budget) {}
    ~MemoryLease() { release(); }
    MemoryLease(MemoryLease&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
        other.bytes_ = 0;
    }
    MemoryLease& operator=(MemoryLease&& other) noexcept {
        if (this != &other) {
            release();
            budget_ = other.budget_;
            bytes_ = other.bytes_;
            other.bytes_ = 0;
        }
        return *this;
    }
    // False when the budget cannot take `bytes` more; no budget takes everything.
    bool grow(std::uint64_t bytes) {
        if (budget_ && !budget_->take(bytes))
            return false;
        bytes_ += bytes;
        return true;
    }
    std::uint64_t bytes() const { return bytes_; }

  private:
    void release() {
        if (budget_ && bytes_)
            budget_->give(bytes_);
        bytes_ = 0;
    }
    MemoryBudget* budget_;
    std::uint64_t bytes_ = 0;
};

}  // namespace http
}  // namespace qserver
