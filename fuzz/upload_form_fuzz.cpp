// The upload form reader: a boundary, a line feed, then the request body, read into a file store
// held in memory.
#include "upload_form.h"

#include <glib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

class MemoryStaged final : public qserver::StagedFile {
  public:
    bool write(const void*, std::size_t size, std::string&) override {
        bytes_ += size;
        return true;
    }
    bool finish(std::string&) override { return true; }
    std::size_t bytes_ = 0;
};

class MemoryStore final : public qserver::FileStore {
  public:
    std::unique_ptr<qserver::StagedFile> stage(std::string&) override {
        return std::make_unique<MemoryStaged>();
    }
    Publish publish(qserver::StagedFile&, const std::string&, const std::string&, std::string_view,
                    std::string&) override {
        return Publish::stored;
    }
    void remove(const std::string&, const std::string&) override {}
    std::optional<qserver::StoredDigest> digest(const std::string&, std::string&) override {
        return std::nullopt;
    }
    bool walk(const std::function<void(const qserver::WalkEntry&)>&, std::string&) override {
        return true;
    }
};

}  // namespace

// A GLib critical is a misuse of a GLib function by the reader: a crash, not a message. (The
// multipart reader's own assertions, in the "libsoup" domain, are the library's faults and stay
// messages here.)
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_log_set_fatal_mask("GLib",
                         static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto split = input.find('\n');
    // The content type comes from a parsed request header: it never holds a line break.
    if (split == std::string_view::npos ||
        input.substr(0, split).find('\r') != std::string_view::npos)
        return 0;
    std::string content_type =
        "multipart/form-data; boundary=" + std::string(input.substr(0, split));
    std::string_view body = input.substr(split + 1);

    static const int fd = ::memfd_create("upload-body", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, body.data(), body.size(), 0) != static_cast<ssize_t>(body.size()))
        std::abort();
    MemoryStore store;
    qserver::UploadForm form;
    qserver::FormError e =
        qserver::read_upload_form("/proc/self/fd/" + std::to_string(fd), content_type, store, form);
    // A form is either read or refused with a reason.
    if (e.status != 0 && e.reason.empty())
        std::abort();
    if (e.status == 0 && form.has_file &&
        static_cast<MemoryStaged*>(form.staged.get())->bytes_ != form.file_digest.size)
        std::abort();
    return 0;
}
