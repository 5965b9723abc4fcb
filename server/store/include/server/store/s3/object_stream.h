// A GET of an object's bytes read while they arrive, for an answer sent as they come: the bytes
// wait in a buffer of bounded size, and the transfer from the store is paused while it is full
// and goes on once the reader has taken some, so that a client that reads slowly (or not at all)
// holds at most the buffer. The transfers of one client run on one thread of their own (a curl
// multi handle); the reader takes bytes on its own thread.
//
// A transfer that fails after its head (the store's connection cut, also while it was paused
// for a slow reader) is taken up again from the first byte missing, by a ranged GET whose answer
// must carry the same ETag; once those attempts are spent, the stream fails.
#pragma once

#include "base/result.h"
#include "server/store/s3/s3_client.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qserver::s3 {

struct ByteSpan {
    std::uint64_t first = 0, length = 0;
};

class ObjectStream {
  public:
    struct Shared;  // what the transfer thread and the reader share
    explicit ObjectStream(std::shared_ptr<Shared> shared);
    // Stops the transfer (on its thread) and drops what is buffered.
    ~ObjectStream();
    ObjectStream(const ObjectStream&) = delete;
    ObjectStream& operator=(const ObjectStream&) = delete;

    // The answer's status and fields (the body too when the status is not 2xx).
    const Response& head() const;

    enum class State { open, ended, failed };
    // Bytes arrived and not yet taken (valid until the next take or peek); empty when none wait.
    // When none wait and the stream is open, `wake` is called once, from the transfer thread,
    // when more arrive, the answer ends or fails.
    std::string_view peek(std::function<void()> wake);
    void take(std::size_t n);
    // ended: every byte of the answer arrived (the reader may still have some to take).
    State state() const;
    std::string failure() const;

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace qserver::s3
