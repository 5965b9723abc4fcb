// The body of a list answer: records arrive in any order as they are read from the index, each is
// written as JSON once, and the objects are put in the answer's order, newest version first
// (compare_versions), then by os, distro, release and filename.
#pragma once

#include "server/index/package_index.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qserver {
inline namespace answers {

class ListAnswerBuilder {
  public:
    ListAnswerBuilder() = default;
    ~ListAnswerBuilder();
    ListAnswerBuilder(const ListAnswerBuilder&) = delete;
    ListAnswerBuilder& operator=(const ListAnswerBuilder&) = delete;

    void add(const PackageRecordView& r);
    // The whole answer: {"packages":[...]}, written into `storage` (its bytes dropped, its room
    // used when large enough).
    std::string finish(std::string storage = {});

  private:
    // What the sort needs of a record, and where its JSON is: all in one block, one after
    // another: the version key, the version, os, distro, release, filename, then the JSON.
    // The first 16 bytes of the version key are kept in the entry too (big-endian, zero-padded):
    // they decide almost every comparison of the sort without reaching into the blocks.
    struct Entry {
        std::uint64_t key_head[2];
        const char* at;
        std::uint32_t lengths[7];
    };
    // Room for `bound` more bytes in the current block, starting a new one when it is full:
    // blocks never grow, so what was written stays where it is and is never copied.
    std::string& room(std::size_t bound);

    std::vector<std::string> blocks_;
    std::vector<Entry> entries_;
    std::size_t json_bytes_ = 0;
};

}  // namespace answers
}  // namespace qserver
