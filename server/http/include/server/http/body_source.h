// A body made while it is sent (an object that a store sends as it arrives): the HTTP layer
// takes what is ready whenever the socket can take more, and waits for the source's call when
// nothing is, so that the bytes held are the source's own bounded buffer however slowly the
// client reads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qserver {
inline namespace http {

class BodySource {
  public:
    virtual ~BodySource() = default;
    // The body's length (its Content-Length). A source that ends before it is a failure.
    virtual std::uint64_t length() const = 0;

    struct Ready {
        // Bytes to send now, valid until the next call of consume or ready; empty when none are.
        std::string_view bytes;
        // The body cannot be completed: the connection is cut, so that no client takes what
        // it got for the whole.
        bool failed = false;
    };
    // What is ready now. When nothing is (and the body is not complete), `wake` is called once,
    // from any thread, when more is ready or the source failed; a later call replaces it.
    virtual Ready ready(std::function<void()> wake) = 0;
    // `n` bytes of what ready gave were sent.
    virtual void consume(std::size_t n) = 0;
    // Why the body failed, for the log.
    virtual std::string failure() const = 0;
};

}  // namespace http
}  // namespace qserver
