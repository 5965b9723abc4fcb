#include "server/answers/list_cache.h"

#include <algorithm>

namespace qserver {
inline namespace answers {

std::string list_cache_key(const ListQuery& q) {
    // Each member as a presence mark and a length-prefixed value, so that no two queries share
    // a key whatever bytes their values hold.
    std::string key;
    auto put = [&](const std::string* v) {
        if (!v) {
            key += '-';
            return;
        }
        key += '+' + std::to_string(v->size()) + ':';
        key += *v;
    };
    put(&q.package);
    put(q.os ? &*q.os : nullptr);
    put(q.distro ? &*q.distro : nullptr);
    put(q.release ? &*q.release : nullptr);
    return key;
}

std::shared_ptr<const std::string> ListCache::find(const std::string& key, std::uint64_t counter,
                                                   std::string* reclaimed) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end())
        return nullptr;
    if (it->second.counter != counter) {
        if (it->second.counter < counter) {
            // Outdated for good: the counter only grows. Only this cache hands out references,
            // under this lock, so a count of one cannot grow meanwhile.
            if (reclaimed && it->second.body.use_count() == 1)
                *reclaimed = std::move(*it->second.body);
            drop(it);
        }
        return nullptr;
    }
    it->second.last_used = ++clock_;
    return it->second.body;
}

void ListCache::store(const std::string& key, std::uint64_t counter,
                      std::shared_ptr<std::string> body) {
    if (!body || body->size() > budget_)
        return;
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) {
        if (it->second.counter > counter)
            return;  // a newer answer was kept meanwhile
        drop(it);
    }
    while (bytes_ + body->size() > budget_ && !entries_.empty()) {
        auto oldest = std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
            return a.second.last_used < b.second.last_used;
        });
        drop(oldest);
    }
    const std::size_t size = body->size();
    bytes_ += size;
    entries_[key] = Entry{counter, std::move(body), ++clock_, size};
}

std::size_t ListCache::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

void ListCache::drop(std::map<std::string, Entry>::iterator it) {
    bytes_ -= it->second.bytes;
    entries_.erase(it);
}

}  // namespace answers
}  // namespace qserver
