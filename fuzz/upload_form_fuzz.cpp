// The upload form reader and its multipart parser: a boundary, a line feed, then the request body,
// read into a file store held in memory. The body is read twice, in one piece and in small pieces
// of varying size: a streaming reader must come to the same form, or the same refusal, however
// the bytes arrive.
#include "server/upload/upload_error.h"
#include "server/upload/upload_form.h"

#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

class MemoryStaged final : public qserver::StagedFile {
  public:
    base::Result<void> write(const void*, std::size_t size) override {
        bytes_ += size;
        return {};
    }
    base::Result<void> finish() override { return {}; }
    // Only the sizes are kept: nothing here reads a staged file back.
    base::Result<base::UniqueFd> open_bytes() override { return base::fail("not kept"); }
    std::size_t bytes_ = 0;
};

class MemoryStore final : public qserver::FileStore {
  public:
    base::Result<std::unique_ptr<qserver::StagedFile>> stage() override {
        return std::make_unique<MemoryStaged>();
    }
    base::Result<Published> publish(qserver::StagedFile&, const std::string&, const std::string&,
                                    std::string_view) override {
        return Published::stored;
    }
    void remove(const std::string&, const std::string&) override {}
    base::Result<void> erase(const std::string&, const std::string&) override { return {}; }
    base::Result<Published> link_or_copy(const std::string&, const qserver::StoredDigest&,
                                         const std::string&, const std::string&,
                                         std::string_view) override {
        return base::fail("not used");
    }
    base::Result<void> keep_for_snapshot(const std::string&, const qserver::StoredDigest&,
                                         const std::string&) override {
        return base::fail("not used");
    }
    base::Result<std::vector<std::string>> snapshot_area_names(const std::string&) override {
        return std::vector<std::string>{};
    }
    base::Result<void> drop_from_snapshot_area(const std::string&) override { return {}; }
    base::Result<std::optional<base::UniqueFd>> open_from_snapshot_area(
        const std::string&) override {
        return std::nullopt;
    }
    base::Result<qserver::StoredDigest> digest(const std::string&) override {
        return base::fail("not stored");
    }
    base::Result<std::optional<qserver::StoredDigest>> stored(const std::string&) override {
        return std::nullopt;
    }
    base::Result<std::optional<std::string>> companion_text(const std::string&,
                                                            std::size_t) override {
        return std::nullopt;
    }
    base::Result<void> write_companion(const std::string&, const std::string&,
                                       std::string_view) override {
        return {};
    }
    base::Result<void> walk(const std::function<void(const qserver::WalkEntry&)>&) override {
        return {};
    }
    base::Result<std::optional<base::UniqueFd>> open_object(const std::string&) override {
        return std::optional<base::UniqueFd>();
    }
};

// Reads `body` in pieces of the given sizes (cycled; 0 means the whole body at once).
// The kind of an upload's failure as a number for the messages; -1 for a failure of no upload
// kind.
int kind_of(const base::Error& e) {
    auto kind = e.kind.as<qserver::UploadFailure>();
    return kind ? static_cast<int>(*kind) : -1;
}

base::Result<qserver::UploadForm> read_form(const std::string& boundary, std::string_view body,
                                            std::string_view piece_sizes) {
    MemoryStore store;
    qserver::UploadFormReader reader(boundary, store);
    std::size_t i = 0;
    while (!body.empty()) {
        std::size_t n = body.size();
        if (!piece_sizes.empty())
            n = std::min<std::size_t>(
                n, 1 + static_cast<unsigned char>(piece_sizes[i++ % piece_sizes.size()]) % 97);
        if (auto r = reader.feed(body.substr(0, n)); !r)
            return std::unexpected(r.error());
        body.remove_prefix(n);
    }
    return reader.finish();
}

}  // namespace

// A GLib critical or warning is a misuse of a GLib function by the reader: a crash, not a message.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto split = input.find('\n');
    // The content type comes from a parsed request header: it never holds a line break.
    if (split == std::string_view::npos ||
        input.substr(0, split).find('\r') != std::string_view::npos)
        return 0;
    auto boundary = qserver::form_boundary("multipart/form-data; boundary=" +
                                           std::string(input.substr(0, split)));
    if (!boundary)
        return 0;
    std::string_view body = input.substr(split + 1);

    auto whole = read_form(*boundary, body, {});
    // A form is either read or refused with a kind of failure and a reason.
    if (!whole &&
        (!whole.error().kind.as<qserver::UploadFailure>() || whole.error().message.empty()))
        std::abort();
    if (whole && whole->has_file &&
        static_cast<MemoryStaged*>(whole->staged.get())->bytes_ != whole->file_digest.size)
        std::abort();

    auto pieces = read_form(*boundary, body, input.substr(0, split + 1));
    if (whole.has_value() != pieces.has_value()) {
        const auto& refused = whole ? pieces.error() : whole.error();
        std::fprintf(stderr, "read %s, refused %s: %d %s\n", whole ? "whole" : "in pieces",
                     whole ? "in pieces" : "whole", kind_of(refused), refused.message.c_str());
        std::abort();
    }
    if (!whole) {
        if (kind_of(whole.error()) != kind_of(pieces.error())) {
            std::fprintf(stderr, "refused differently:\n  whole:     %d %s\n  in pieces: %d %s\n",
                         kind_of(whole.error()), whole.error().message.c_str(),
                         kind_of(pieces.error()), pieces.error().message.c_str());
            std::abort();
        }
        return 0;
    }
    if (whole->fields != pieces->fields || whole->has_file != pieces->has_file ||
        whole->file_part_name != pieces->file_part_name ||
        whole->file_digest.sha256 != pieces->file_digest.sha256 ||
        whole->file_digest.size != pieces->file_digest.size ||
        whole->has_checksum != pieces->has_checksum ||
        whole->checksum_part_name != pieces->checksum_part_name ||
        whole->checksum_text != pieces->checksum_text)
        std::abort();
    return 0;
}
