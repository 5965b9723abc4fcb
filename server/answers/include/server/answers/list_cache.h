// Rendered list answers kept for reuse while the index has not changed: the answer for 100,000
// records is some 35 MB of JSON that costs far more to build than to send. Each answer is kept
// with the index's change counter read before its records were; an answer whose counter is no
// longer the current one is never served. Safe to call from several threads.
#pragma once

#include "server/index/package_index.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qserver {
inline namespace answers {

// What kept list answers may take in all: room for two answers of 100,000 records.
inline constexpr std::size_t kListCacheBytes = 96u << 20;

// The cache key of a list query: every member that narrows the answer, unset apart from empty.
std::string list_cache_key(const ListQuery& query);

class ListCache {
  public:
    // Keeps answers up to `budget_bytes` in all; a larger answer is not kept.
    explicit ListCache(std::size_t budget_bytes) : budget_(budget_bytes) {}

    // The answer kept for this key at this counter, or null. An outdated one is dropped; when
    // nothing else holds it (no client is still reading it) and `reclaimed` is given, its
    // storage goes there, for the next answer to be written into pages already in use.
    std::shared_ptr<const std::string> find(const std::string& key, std::uint64_t counter,
                                            std::string* reclaimed = nullptr);
    // Keeps an answer built from records read after `counter` was; the least recently used
    // answers make room for it.
    void store(const std::string& key, std::uint64_t counter, std::shared_ptr<std::string> body);
    std::size_t bytes() const;

  private:
    struct Entry {
        std::uint64_t counter = 0;
        std::shared_ptr<std::string> body;  // written no more once kept
        std::uint64_t last_used = 0;
        std::size_t bytes = 0;
    };
    void drop(std::map<std::string, Entry>::iterator it);

    const std::size_t budget_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::size_t bytes_ = 0;
    std::uint64_t clock_ = 0;
};

}  // namespace answers
}  // namespace qserver
