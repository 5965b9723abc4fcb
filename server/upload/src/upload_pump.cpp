#include "server/upload/upload_pump.h"

#include "server/upload/upload_error.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace qserver {
inline namespace upload {

namespace {

// Bytes queued for the thread before the connection stops being read.
constexpr std::size_t kMaxQueuedBytes = 1 << 20;
// A write taking longer than this is taken for a stalled file system.
constexpr auto kStalledAfter = std::chrono::milliseconds(100);
// How long an abandoned upload's staged file is waited for, at most.
constexpr auto kDiscardWait = std::chrono::seconds(1);

}  // namespace

struct UploadPump::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> queue;
    std::size_t queued = 0;
    bool reading = false;  // the thread is feeding a piece to the reader
    std::uint64_t pieces_read = 0;
    std::chrono::steady_clock::time_point reading_since;
    bool abandoned = false;
    bool discarded = false;  // the thread has let go of the reader and what it staged
    std::optional<base::Error> failure;
    std::function<void()> wake;
    std::unique_ptr<UploadFormReader> reader;
    MemoryBudget* budget = nullptr;
};

UploadPump::UploadPump(std::unique_ptr<UploadFormReader> reader, MemoryBudget* budget)
    : state_(std::make_shared<State>()) {
    state_->reader = std::move(reader);
    state_->budget = budget;
    try {
        std::thread(run, state_).detach();
    } catch (const std::system_error& e) {
        // No thread to be had (too many at once): the upload is refused as the server being busy;
        // nothing has been staged yet.
        state_->failure = base::Error{std::string("cannot read the upload now: ") + e.what(),
                                      UploadFailure::unavailable};
        state_->discarded = true;
    }
}

UploadPump::~UploadPump() {
    std::unique_lock lock(state_->mutex);
    state_->abandoned = true;
    state_->changed.notify_all();
    // The staged file is normally gone before the refusal of the upload goes out; but when the
    // file system already holds the thread up, nobody waits for it.
    const auto now = std::chrono::steady_clock::now();
    if (state_->reading && now - state_->reading_since > kStalledAfter)
        return;
    state_->changed.wait_until(lock, now + kDiscardWait, [&] { return state_->discarded; });
}

void UploadPump::run(std::shared_ptr<State> s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
        s->changed.wait(lock, [&] { return s->abandoned || !s->queue.empty(); });
        if (s->abandoned)
            break;
        std::string piece = std::move(s->queue.front());
        s->queue.pop_front();
        const bool failed = s->failure.has_value();
        s->reading = true;
        s->reading_since = std::chrono::steady_clock::now();
        lock.unlock();
        base::Result<void> fed;
        if (!failed)
            fed = s->reader->feed(piece);
        if (!fed)
            s->reader.reset();  // what it staged goes before the failure is reported
        lock.lock();
        s->reading = false;
        ++s->pieces_read;
        if (!fed && !s->failure)
            s->failure = fed.error();
        s->queued -= piece.size();
        if (s->budget)
            s->budget->freed(piece.size());
        std::function<void()> wake;
        if (s->wake && s->queued <= kMaxQueuedBytes / 2)
            wake = std::exchange(s->wake, nullptr);
        s->changed.notify_all();
        if (wake) {
            lock.unlock();
            wake();
            lock.lock();
        }
    }
    // What the reader staged is removed here, off the main thread.
    std::unique_ptr<UploadFormReader> reader = std::move(s->reader);
    lock.unlock();
    reader.reset();
    lock.lock();
    s->discarded = true;
    s->changed.notify_all();
}

base::Result<void> UploadPump::push(std::string_view bytes) {
    std::lock_guard lock(state_->mutex);
    if (state_->failure)
        return std::unexpected(*state_->failure);
    state_->queue.emplace_back(bytes);
    state_->queued += bytes.size();
    state_->changed.notify_all();
    return {};
}

bool UploadPump::has_room(std::function<void()> wake) {
    std::lock_guard lock(state_->mutex);
    if (state_->queued <= kMaxQueuedBytes || state_->failure)
        return true;
    state_->wake = std::move(wake);
    return false;
}

base::Result<UploadForm> UploadPump::finish(std::chrono::seconds stall_bound) {
    std::unique_lock lock(state_->mutex);
    auto drained = [&] { return state_->queue.empty() && !state_->reading; };
    for (;;) {
        const std::uint64_t before = state_->pieces_read;
        if (state_->changed.wait_for(lock, stall_bound, drained))
            break;
        if (state_->pieces_read == before)
            return std::unexpected(
                base::Error{"the file store did not take the upload's bytes in " +
                                std::to_string(stall_bound.count()) + " s",
                            UploadFailure::stalled});
    }
    if (state_->failure)
        return std::unexpected(*state_->failure);
    return state_->reader->finish();
}

std::optional<base::Result<UploadForm>> UploadPump::finish_if_idle() {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty() || state_->reading)
        return std::nullopt;
    if (state_->failure)
        return std::unexpected(*state_->failure);
    return state_->reader->finish();
}

}  // namespace upload
}  // namespace qserver
