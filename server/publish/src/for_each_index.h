// Work over many packages on a few threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace qserver {
inline namespace publish {

inline constexpr std::size_t kMaxPublishThreads = 4;

// Runs fn(i) for i in [0, n), on up to kMaxPublishThreads threads when n is over `per_thread`.
template <typename Fn>
void for_each_index(std::size_t n, std::size_t per_thread, Fn fn) {
    const std::size_t threads = std::min(kMaxPublishThreads, (n + per_thread - 1) / per_thread);
    if (threads <= 1) {
        for (std::size_t i = 0; i < n; ++i)
            fn(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < n; i = next++)
            fn(i);
    };
    std::vector<std::thread> others;
    for (std::size_t t = 1; t < threads; ++t)
        others.emplace_back(work);
    work();
    for (auto& t : others)
        t.join();
}

}  // namespace publish
}  // namespace qserver
