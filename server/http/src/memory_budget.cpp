#include "server/http/memory_budget.h"

#include <malloc.h>

namespace qserver {
inline namespace http {

namespace {

// What must have been given back before a trim is worth its walk over the heap.
constexpr std::uint64_t kTrimAfterBytes = 8ull << 20;
// Arenas for all threads: enough that the workers rarely wait for one another's allocations.
constexpr int kAllocatorArenas = 4;

}  // namespace

void bound_allocator_arenas() {
    ::mallopt(M_ARENA_MAX, kAllocatorArenas);
}

bool MemoryBudget::take(std::uint64_t bytes) {
    std::uint64_t held = held_.load(std::memory_order_relaxed);
    do {
        // Compared by subtraction because held + bytes could wrap; the left test keeps limit_ -
        // bytes from wrapping too. With a limit of 100 and 70 held, 30 passes and 31 fails.
        if (bytes > limit_ || held > limit_ - bytes)
            return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
}

void MemoryBudget::give(std::uint64_t bytes) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    given_since_trim_.fetch_add(bytes, std::memory_order_relaxed);
}

void MemoryBudget::freed(std::uint64_t bytes) {
    given_since_trim_.fetch_add(bytes, std::memory_order_relaxed);
}

void MemoryBudget::trim_after_large_frees() {
    if (given_since_trim_.load(std::memory_order_relaxed) < kTrimAfterBytes)
        return;
    given_since_trim_.store(0, std::memory_order_relaxed);
    ::malloc_trim(0);
}

}  // namespace http
}  // namespace qserver
