// Reading a stored object while it arrives, for a store that keeps its objects away from the
// server (an object store): the downloads send the bytes on as they come instead of fetching the
// object to a file first. Only such stores offer it (FileStore::object_reads).
#pragma once

#include "base/result.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qserver {
inline namespace store {

// What the store tells of an object before any byte is read.
struct ObjectFacts {
    std::uint64_t size = 0;
    std::time_t last_modified = 0;
    // The SHA-256 the store keeps beside the object (written with it), "" when none.
    std::string sha256;
    // The store's own tag of the object's bytes (not a digest of them).
    std::string tag;
};

// An object's bytes (or a range of them) as they arrive, held in a buffer of bounded size: while
// it is full, nothing more is fetched. Thread-safe between the fetching and one reader.
class ObjectBytes {
  public:
    virtual ~ObjectBytes() = default;
    enum class State { open, ended, failed };
    // Bytes arrived and not yet taken (valid until the next take or peek), empty when none
    // wait; `wake` is then called once, from any thread, when more arrive, or the end, or a
    // failure.
    virtual std::string_view peek(std::function<void()> wake) = 0;
    virtual void take(std::size_t n) = 0;
    // ended: every byte asked for arrived.
    virtual State state() const = 0;
    virtual std::string failure() const = 0;
};

class ObjectReads {
  public:
    virtual ~ObjectReads() = default;
    // The facts of the object at `key`, nullopt when there is none. A store that cannot be
    // reached fails with kStoreUnavailable.
    virtual base::Result<std::optional<ObjectFacts>> object_facts(const std::string& key) = 0;
    // Starts reading `length` bytes from `first` of the object that `facts` describe (the same
    // object: a different one at the key fails the read); returns once the store has answered.
    virtual base::Result<std::unique_ptr<ObjectBytes>> read_object(const std::string& key,
                                                                   const ObjectFacts& facts,
                                                                   std::uint64_t first,
                                                                   std::uint64_t length) = 0;
};

}  // namespace store
}  // namespace qserver
