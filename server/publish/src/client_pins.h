// Which state of a repository each client was last answered, for a short while. A client reads a
// repository's description and its signature (or the files it names) in separate requests; when
// the repository changes between them, the second request must still answer the state the first
// one did, or the client sees a signature of other bytes. A view pins the state it answers with
// a description to the client and release, and answers that client's next requests of the
// release from the pinned state while it lasts.
//
// Bounded: a pin lasts `keep_us` after the answer that set it, and of more than `max_pins` the
// oldest is dropped (that client then gets the current state, as one that never asked). Safe to
// share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qserver {

template <typename State>
class ClientPins {
  public:
    static constexpr std::int64_t kDefaultKeepUs = 60 * std::int64_t{1000000};
    static constexpr std::size_t kDefaultMaxPins = 4096;

    explicit ClientPins(std::int64_t keep_us = kDefaultKeepUs,
                        std::size_t max_pins = kDefaultMaxPins)
        : keep_us_(keep_us), max_pins_(max_pins) {}

    // Remembers that `client` was answered `state` of `release` at `now_us`. An empty client
    // (a request that did not come over a connection) is not pinned.
    void pin(const std::string& client, const std::string& release,
             std::shared_ptr<const State> state, std::int64_t now_us) {
        if (client.empty() || max_pins_ == 0)
            return;
        const std::string key = client + '\0' + release;
        std::lock_guard lock(mutex_);
        drop_expired(now_us);
        if (auto it = pins_.find(key); it != pins_.end()) {
            order_.erase(it->second.place);
            pins_.erase(it);
        }
        order_.push_back(key);
        pins_.emplace(key, Pin{std::move(state), now_us, std::prev(order_.end())});
        while (pins_.size() > max_pins_) {
            pins_.erase(order_.front());
            order_.pop_front();
        }
    }

    // The state pinned to `client` for `release`, if its pin still holds at `now_us`.
    std::shared_ptr<const State> pinned(const std::string& client, const std::string& release,
                                        std::int64_t now_us) {
        if (client.empty())
            return nullptr;
        std::lock_guard lock(mutex_);
        drop_expired(now_us);
        auto it = pins_.find(client + '\0' + release);
        return it == pins_.end() ? nullptr : it->second.state;
    }

    std::size_t size() {
        std::lock_guard lock(mutex_);
        return pins_.size();
    }

  private:
    struct Pin {
        std::shared_ptr<const State> state;
        std::int64_t at_us;
        std::list<std::string>::iterator place;  // in order_
    };
    // The oldest pins are first in order_: expired ones are dropped from the front.
    void drop_expired(std::int64_t now_us) {
        while (!order_.empty()) {
            auto it = pins_.find(order_.front());
            if (now_us - it->second.at_us < keep_us_)
                return;
            pins_.erase(it);
            order_.pop_front();
        }
    }

    std::int64_t keep_us_;
    std::size_t max_pins_;
    std::mutex mutex_;
    std::map<std::string, Pin> pins_;
    std::list<std::string> order_;  // keys of pins_, oldest pin first
};

}  // namespace qserver
