// Runs a function on a thread of its own with a stack of a given size and hands its result back.
#pragma once

#include <pthread.h>

#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"

namespace quorvel {

// Calls `work` on a new thread named `name` whose stack is `stack_bytes`, and joins it. While
// the thread runs, the calling thread does `meanwhile` (if given), which must share nothing
// with `work`. The outer result fails when the thread cannot be created (with the system's
// reason); the inner one is what `work` returned.
template <typename T>
base::Result<base::Result<T>> run_on_thread(const char* name, size_t stack_bytes,
                                            std::function<base::Result<T>()> work,
                                            const std::function<void()>& meanwhile = nullptr) {
    struct Job {
        std::function<base::Result<T>()> work;
        std::optional<base::Result<T>> result;
    } job{std::move(work), std::nullopt};

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread{};
    if (rc == 0)
        rc = pthread_create(
            &thread, &attr,
            [](void* p) -> void* {
                auto* j = static_cast<Job*>(p);
                // An exception leaving a thread ends the process; one that no part expects (out
                // of memory) becomes the thread's failure instead.
                try {
                    j->result.emplace(j->work());
                } catch (const std::exception& e) {
                    j->result.emplace(base::fail(e.what()));
                } catch (...) {
                    j->result.emplace(base::fail("unknown exception"));
                }
                return nullptr;
            },
            &job);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return base::fail(std::strerror(rc));
    pthread_setname_np(thread, name);
    if (meanwhile)
        meanwhile();
    pthread_join(thread, nullptr);
    return std::move(*job.result);
}

}  // namespace quorvel
