#include "server/answers/list_answer.h"

#include "base/json.h"
#include "server/names/names.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <tuple>

namespace qserver {
inline namespace answers {

namespace {

constexpr std::size_t kBlockBytes = 4u << 20;
constexpr std::size_t kPooledBlocks = 12;  // 48 MiB: the blocks of an answer of 100,000 records

// Blocks of finished answers, kept for the next one: fresh pages cost a fault and a clearing
// each. Never destroyed, so that a list still being built while the program exits finds it.
struct BlockPool {
    std::mutex mutex;
    std::vector<std::string> blocks;
};
BlockPool& pool() {
    static auto* p = new BlockPool;
    return *p;
}

std::string take_block() {
    {
        std::lock_guard lock(pool().mutex);
        if (!pool().blocks.empty()) {
            std::string block = std::move(pool().blocks.back());
            pool().blocks.pop_back();
            return block;
        }
    }
    std::string block;
    block.reserve(kBlockBytes);
    return block;
}

void give_block(std::string block) {
    if (block.capacity() != kBlockBytes)
        return;
    block.clear();
    std::lock_guard lock(pool().mutex);
    if (pool().blocks.size() < kPooledBlocks)
        pool().blocks.push_back(std::move(block));
}

}  // namespace

ListAnswerBuilder::~ListAnswerBuilder() {
    for (auto& block : blocks_)
        give_block(std::move(block));
}

namespace {

char* put(char* out, std::string_view text) {
    return std::copy(text.begin(), text.end(), out);
}

// The most bytes write_record_json writes for a record.
std::size_t record_json_bound(const PackageRecordView& r) {
    const std::size_t text = r.os.size() + r.distro.size() + r.release.size() + r.package.size() +
                             r.version.size() + r.filename.size() + r.checksum_filename.size() +
                             r.stored_path.size() + r.sha256.size();
    // Member names and the size fit in 256.
    return base::json_string_bound(text) + 256;
}

// One record's JSON object at `out`; returns its end.
char* write_record_json(char* out, const PackageRecordView& r) {
    auto member = [&](std::string_view name, std::string_view value) {
        out = base::write_json_string(put(out, name), value);
    };
    member("{\"version\":", r.version);
    member(",\"filename\":", r.filename);
    member(",\"checksum_filename\":", r.checksum_filename);
    member(",\"stored_path\":", r.stored_path);
    member(",\"sha256\":", r.sha256);
    out = put(out, ",\"size\":");
    out = std::to_chars(out, out + 20, r.size).ptr;
    member(",\"os\":", r.os);
    member(",\"distro\":", r.distro);
    member(",\"release\":", r.release);
    member(",\"package\":", r.package);
    *out++ = '}';
    return out;
}

}  // namespace

std::string& ListAnswerBuilder::room(std::size_t bound) {
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < bound) {
        if (bound <= kBlockBytes) {
            blocks_.push_back(take_block());
        } else {
            blocks_.emplace_back();
            blocks_.back().reserve(bound);
        }
    }
    return blocks_.back();
}

void ListAnswerBuilder::add(const PackageRecordView& r) {
    const std::array<std::string_view, 5> sort_fields = {r.version, r.os, r.distro, r.release,
                                                         r.filename};
    std::size_t bound = version_key_bound(r.version.size()) + record_json_bound(r);
    for (std::string_view field : sort_fields)
        bound += field.size();
    // Written through a pointer into room made once: a record is some thirty pieces, each too
    // small for a string's own bookkeeping to be worth its cost.
    std::string& block = room(bound);
    Entry e{};
    const std::size_t used = block.size();
    block.resize_and_overwrite(used + bound, [&](char* data, std::size_t) {
        char* const begin = data + used;
        char* out = write_version_key(begin, r.version);
        e.at = begin;
        e.lengths[0] = static_cast<std::uint32_t>(out - begin);
        int n = 1;
        for (std::string_view field : sort_fields) {
            out = put(out, field);
            e.lengths[n++] = static_cast<std::uint32_t>(field.size());
        }
        char* const json = out;
        out = write_record_json(json, r);
        e.lengths[6] = static_cast<std::uint32_t>(out - json);
        return static_cast<std::size_t>(out - data);
    });
    for (std::size_t i = 0; i < 16 && i < e.lengths[0]; ++i)
        e.key_head[i / 8] |= std::uint64_t{static_cast<unsigned char>(e.at[i])}
                             << (56 - 8 * (i % 8));
    json_bytes_ += e.lengths[6];
    entries_.push_back(e);
}

std::string ListAnswerBuilder::finish(std::string storage) {
    // The parts of an entry, in the order of `lengths`.
    auto parts = [](const Entry& e) {
        std::array<std::string_view, 7> p;
        const char* at = e.at;
        for (std::size_t i = 0; i < p.size(); ++i) {
            p[i] = std::string_view(at, e.lengths[i]);
            at += e.lengths[i];
        }
        return p;
    };
    std::sort(entries_.begin(), entries_.end(), [&](const Entry& x, const Entry& y) {
        // Newest first, by the version key and then (versions equal but for zeros) bytewise, as
        // compare_versions orders them; then by os, distro, release and filename.
        if (x.key_head[0] != y.key_head[0])
            return x.key_head[0] > y.key_head[0];
        if (x.key_head[1] != y.key_head[1])
            return x.key_head[1] > y.key_head[1];
        auto a = parts(x), b = parts(y);
        if (int c = a[0].compare(b[0]); c != 0)
            return c > 0;
        if (int c = a[1].compare(b[1]); c != 0)
            return c > 0;
        return std::tie(a[2], a[3], a[4], a[5]) < std::tie(b[2], b[3], b[4], b[5]);
    });
    constexpr std::string_view kHead = "{\"packages\":[", kTail = "]}";
    const std::size_t commas = entries_.empty() ? 0 : entries_.size() - 1;
    std::string body = std::move(storage);
    body.clear();
    // Every writer returns the length written, never the size it is handed: GCC 12's library
    // hands the grown capacity instead.
    body.resize_and_overwrite(kHead.size() + json_bytes_ + commas + kTail.size(),
                              [&](char* data, std::size_t) {
                                  char* out = put(data, kHead);
                                  for (std::size_t i = 0; i < entries_.size(); ++i) {
                                      if (i)
                                          *out++ = ',';
                                      out = put(out, parts(entries_[i])[6]);
                                  }
                                  return static_cast<std::size_t>(put(out, kTail) - data);
                              });
    return body;
}

}  // namespace answers
}  // namespace qserver
