// Runs a function on a thread of its own with a stack of a given size and hands its result back.
#pragma once

#include <pthread.h>

#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace quorvel {

struct ThreadOutcome {
    bool started = false;
    std::string start_error;  // why the thread could not be created
    std::string failure;      // the thread's own failure report when it ended abnormally
};

// Calls `work` on a new thread named `name` whose stack is `stack_bytes`, and joins it. While
// the thread runs, the calling thread does `meanwhile` (if given), which must share nothing
// with `work`.
template <typename T>
std::optional<T> run_on_thread(const char* name, size_t stack_bytes, std::function<T()> work,
                               ThreadOutcome& outcome,
                               const std::function<void()>& meanwhile = nullptr) {
    struct Job {
        std::function<T()> work;
        std::optional<T> result;
        std::string failure;
    } job{std::move(work), std::nullopt, {}};

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread{};
    if (rc == 0)
        rc = pthread_create(
            &thread, &attr,
            [](void* p) -> void* {
                auto* j = static_cast<Job*>(p);
                try {
                    j->result.emplace(j->work());
                } catch (const std::exception& e) {
                    j->failure = e.what();
                } catch (...) {
                    j->failure = "unknown exception";
                }
                return nullptr;
            },
            &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        outcome.start_error = std::strerror(rc);
        return std::nullopt;
    }
    pthread_setname_np(thread, name);
    if (meanwhile)
        meanwhile();
    pthread_join(thread, nullptr);
    outcome.started = true;
    outcome.failure = job.failure;
    return std::move(job.result);
}

}  // namespace quorvel
