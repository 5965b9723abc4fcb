// Which state of a repository each client was last answered, for a short while. A client reads a
// repository's description and its signature (or the files it names) in separate requests; when
// the repository changes between them, the second request must still answer the state the first
// one did, or the client sees a signature of other bytes. A view pins the state it answers with
// a description to the client and release, and answers that client's next requests of the
// release from the pinned state while it lasts.
//
// Pins share the states they name: each state is held once, by reference, however many clients
// are pinned to it. Bounded three ways, so that clients (or one client with many addresses)
// cannot make the server hold states without end:
//   - a pin lasts `keep_us` after the answer that set it;
//   - clients are counted by the key their address is counted under (an IPv6 address by its /64,
//     as the limit on failing peers counts them): one key, one pin per release;
//   - of more than `max_pins` pins, or when the states the pins hold would together measure more
//     than `max_bytes`, the oldest pins are dropped (their clients then get the current state, as
//     ones that never asked); a state larger than `max_bytes` alone is not pinned.
// A pin that lapses lets go of its state at once when start_lapsing() was called (a thread of the
// pins' own wakes at the next lapse), else at the next pin or look-up; whenever that frees states
// of 8 MiB or more, their memory is given back to the system. Safe to share between threads.
#pragma once

#include "server/http/forwarded_for.h"

#include <glib.h>
#include <malloc.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qserver {
inline namespace publish {

template <typename State>
class ClientPins {
  public:
    static constexpr std::int64_t kDefaultKeepUs = 60 * std::int64_t{1000000};
    static constexpr std::size_t kDefaultMaxPins = 4096;
    static constexpr std::size_t kDefaultMaxBytes = std::size_t{64} << 20;
    // What a state holds in memory, counted once for all the pins that name it.
    using Measure = std::function<std::size_t(const State&)>;

    explicit ClientPins(std::int64_t keep_us = kDefaultKeepUs,
                        std::size_t max_pins = kDefaultMaxPins,
                        std::size_t max_bytes = kDefaultMaxBytes, Measure measure = {})
        : keep_us_(keep_us),
          max_pins_(max_pins),
          max_bytes_(max_bytes),
          measure_(std::move(measure)) {}
    ~ClientPins() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (lapsing_.joinable())
            lapsing_.join();
    }
    ClientPins(const ClientPins&) = delete;
    ClientPins& operator=(const ClientPins&) = delete;

    // From now on a thread lets go of each pin's state when the pin lapses (the times given to
    // pin() are then g_get_monotonic_time()'s).
    void start_lapsing() {
        std::lock_guard lock(mutex_);
        if (!lapsing_.joinable())
            lapsing_ = std::thread([this] { lapse_in_time(); });
    }

    // Remembers that `client` was answered `state` of `release` at `now_us`. An empty client
    // (a request that did not come over a connection) is not pinned.
    void pin(const std::string& client, const std::string& release,
             std::shared_ptr<const State> state, std::int64_t now_us) {
        if (client.empty() || max_pins_ == 0 || !state)
            return;
        const std::size_t bytes = measure_ ? measure_(*state) : 0;
        if (bytes > max_bytes_)
            return;
        const std::string key = pin_key(client, release);
        std::vector<std::shared_ptr<const State>> let_go;  // freed outside the lock
        {
            std::lock_guard lock(mutex_);
            drop_expired(now_us, let_go);
            if (auto it = pins_.find(key); it != pins_.end())
                drop(it, let_go);
            // Room for the pin, and for the state when no pin holds it yet: the oldest pins go
            // first.
            auto no_room = [&] {
                return pins_.size() >= max_pins_ ||
                       (holders_.count(state.get()) == 0 && held_bytes_ + bytes > max_bytes_);
            };
            while (!order_.empty() && no_room())
                drop(pins_.find(order_.front()), let_go);
            auto& holder = holders_[state.get()];
            if (holder.pins++ == 0) {
                holder.bytes = bytes;
                held_bytes_ += bytes;
            }
            order_.push_back(key);
            const bool first = pins_.empty();
            pins_.emplace(key, Pin{std::move(state), now_us, std::prev(order_.end())});
            if (first)
                changed_.notify_all();  // the lapsing thread has a pin to wait for
        }
        give_back(let_go);
    }

    // The state pinned to `client` for `release`, if its pin still holds at `now_us`.
    std::shared_ptr<const State> pinned(const std::string& client, const std::string& release,
                                        std::int64_t now_us) {
        if (client.empty())
            return nullptr;
        std::vector<std::shared_ptr<const State>> let_go;
        std::shared_ptr<const State> found;
        {
            std::lock_guard lock(mutex_);
            drop_expired(now_us, let_go);
            auto it = pins_.find(pin_key(client, release));
            if (it != pins_.end())
                found = it->second.state;
        }
        give_back(let_go);
        return found;
    }

    // Lets go of the pins that have lapsed at `now_us`.
    void lapse(std::int64_t now_us) {
        std::vector<std::shared_ptr<const State>> let_go;
        {
            std::lock_guard lock(mutex_);
            drop_expired(now_us, let_go);
        }
        give_back(let_go);
    }

    std::size_t size() {
        std::lock_guard lock(mutex_);
        return pins_.size();
    }
    // The states the pins hold, each once, and what they measure together.
    std::size_t held_states() {
        std::lock_guard lock(mutex_);
        return holders_.size();
    }
    std::size_t held_bytes() {
        std::lock_guard lock(mutex_);
        return held_bytes_;
    }

  private:
    // Freed states of this much or more are worth a trim of the allocator's free memory.
    static constexpr std::size_t kTrimAfterBytes = std::size_t{8} << 20;

    struct Pin {
        std::shared_ptr<const State> state;
        std::int64_t at_us;
        std::list<std::string>::iterator place;  // in order_
    };
    struct Holder {
        std::size_t pins = 0;
        std::size_t bytes = 0;
    };
    using Pins = std::map<std::string, Pin>;

    static std::string pin_key(const std::string& client, const std::string& release) {
        return address_counting_key(client) + '\0' + release;
    }

    // Removes a pin; its state goes to `let_go` when it was the last pin holding it.
    void drop(typename Pins::iterator it, std::vector<std::shared_ptr<const State>>& let_go) {
        auto holder = holders_.find(it->second.state.get());
        if (--holder->second.pins == 0) {
            held_bytes_ -= holder->second.bytes;
            holders_.erase(holder);
            let_go.push_back(std::move(it->second.state));
        }
        order_.erase(it->second.place);
        pins_.erase(it);
    }

    // The oldest pins are first in order_: expired ones are dropped from the front.
    void drop_expired(std::int64_t now_us, std::vector<std::shared_ptr<const State>>& let_go) {
        while (!order_.empty()) {
            auto it = pins_.find(order_.front());
            if (now_us - it->second.at_us < keep_us_)
                return;
            drop(it, let_go);
        }
    }

    // Frees the states no pin holds any more (unless the view still holds them) and, once a few
    // MiB of them were freed or the last pin has gone, gives the memory back: the allocator keeps
    // freed memory otherwise.
    void give_back(std::vector<std::shared_ptr<const State>>& let_go) {
        if (let_go.empty())
            return;
        std::size_t freed = 0;
        for (auto& s : let_go) {
            if (s.use_count() == 1)
                freed += measure_ ? measure_(*s) : 0;
            s.reset();
        }
        bool trim = false;
        {
            std::lock_guard lock(mutex_);
            freed_since_trim_ += freed;
            if (freed_since_trim_ >= kTrimAfterBytes || (pins_.empty() && freed_since_trim_ > 0)) {
                freed_since_trim_ = 0;
                trim = true;
            }
        }
        if (trim)
            ::malloc_trim(0);
    }

    void lapse_in_time() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (order_.empty()) {
                changed_.wait(lock);
                continue;
            }
            const std::int64_t due = pins_.find(order_.front())->second.at_us + keep_us_;
            const std::int64_t wait_us = due - g_get_monotonic_time();
            if (wait_us > 0) {
                changed_.wait_for(lock, std::chrono::microseconds(wait_us));
                continue;
            }
            std::vector<std::shared_ptr<const State>> let_go;
            drop_expired(g_get_monotonic_time(), let_go);
            lock.unlock();
            give_back(let_go);
            lock.lock();
        }
    }

    std::int64_t keep_us_;
    std::size_t max_pins_;
    std::size_t max_bytes_;
    Measure measure_;
    std::mutex mutex_;
    Pins pins_;
    std::list<std::string> order_;  // keys of pins_, oldest pin first
    std::map<const State*, Holder> holders_;
    std::size_t held_bytes_ = 0;
    std::size_t freed_since_trim_ = 0;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::thread lapsing_;
};

}  // namespace publish
}  // namespace qserver
