// The context thread: what the work returns reaches the caller, a thread that cannot start says
// why, the stack has the size asked for and the caller's own work runs meanwhile.
#include "context_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

constexpr size_t kStack = 8 * 1024 * 1024;

// "value <n>", "failed: <message>" or "not started: <message>".
std::string outcome(const base::Result<base::Result<int>>& joined) {
    if (!joined)
        return "not started: " + joined.error().message;
    if (!*joined)
        return "failed: " + joined->error().message;
    return "value " + std::to_string(**joined);
}

TEST(ContextThread, TheWorksResultOrWhyTheThreadDidNotStart) {
    struct Case {
        const char* what;
        size_t stack;
        std::function<base::Result<int>()> work;
        const char* expected;
    } cases[] = {
        {"a value", kStack, [] { return base::Result<int>(7); }, "value 7"},
        {"a failure", kStack, []() -> base::Result<int> { return base::fail("no version"); },
         "failed: no version"},
        {"an exception nothing expects", kStack,
         []() -> base::Result<int> { throw std::runtime_error("out of memory"); },
         "failed: out of memory"},
        {"a stack too small to start", 1, [] { return base::Result<int>(7); },
         "not started: Invalid argument"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(quorvel::run_on_thread<int>("ctx-test", c.stack, c.work)), c.expected)
            << c.what;
}

TEST(ContextThread, TheStackHasTheSizeAskedFor) {
    auto joined = quorvel::run_on_thread<size_t>("ctx-test", kStack, [] {
        pthread_attr_t attr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) != 0)
            return base::Result<size_t>(base::fail("no attributes"));
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        return base::Result<size_t>(size);
    });
    ASSERT_TRUE(joined && *joined);
    EXPECT_EQ(**joined, kStack);
}

TEST(ContextThread, TheCallerWorksWhileTheThreadRuns) {
    std::mutex mutex;
    std::condition_variable changed;
    bool caller_ran = false;
    // The thread ends only once the caller's work has run, so that work cannot wait for the join.
    auto joined = quorvel::run_on_thread<int>(
        "ctx-test", kStack,
        [&] {
            std::unique_lock lock(mutex);
            const bool seen =
                changed.wait_for(lock, std::chrono::seconds(30), [&] { return caller_ran; });
            return seen ? base::Result<int>(1) : base::Result<int>(base::fail("caller never ran"));
        },
        [&] {
            std::lock_guard lock(mutex);
            caller_ran = true;
            changed.notify_all();
        });
    EXPECT_EQ(outcome(joined), "value 1");
}

}  // namespace
