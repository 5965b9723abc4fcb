// Owners for C handles: every value the program holds is released by a destructor, never by
// hand. `Owner<T, release>` owns a `T*` freed by `release`; `UniqueFd` owns a file descriptor.
#pragma once

#include <glib.h>

#include <memory>
#include <utility>

namespace base {

template <auto Release>
struct ReleaseWith {
    template <typename T>
    void operator()(T* p) const {
        Release(p);
    }
};

template <typename T, auto Release>
using Owner = std::unique_ptr<T, ReleaseWith<Release>>;

using GCharPtr = Owner<gchar, g_free>;
using GErrorPtr = Owner<GError, g_error_free>;
using GBytesPtr = Owner<GBytes, g_bytes_unref>;
using GVariantPtr = Owner<GVariant, g_variant_unref>;
using GStrvPtr = Owner<gchar*, g_strfreev>;
using GUriPtr = Owner<GUri, g_uri_unref>;
using GChecksumPtr = Owner<GChecksum, g_checksum_free>;
// A list whose elements belong to someone else; only the links are freed.
using GListPtr = Owner<GList, g_list_free>;
using GSListPtr = Owner<GSList, g_slist_free>;

// Out-parameter adaptor for GError: `GErrorPtr err; f(..., out(err));`
class GErrorOut {
  public:
    explicit GErrorOut(GErrorPtr& owner) : owner_(owner) {}
    ~GErrorOut() { owner_.reset(raw_); }
    GErrorOut(const GErrorOut&) = delete;
    GErrorOut& operator=(const GErrorOut&) = delete;
    operator GError**() { return &raw_; }

  private:
    GErrorPtr& owner_;
    GError* raw_ = nullptr;
};
inline GErrorOut out(GErrorPtr& owner) {
    return GErrorOut(owner);
}

// Owns one file descriptor; -1 means none.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

}  // namespace base
