// Owner types for GLib and GObject values: every reference and every g_malloc'ed block
// the program holds is released by a destructor, never by hand.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace runtime {

struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
struct GErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GBytesDeleter {
    void operator()(GBytes* b) const { g_bytes_unref(b); }
};

using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;

// Holds one strong reference to a GObject.
template <typename T>
class GObjectPtr {
  public:
    GObjectPtr() = default;
    // Takes over a reference the caller already owns (a "transfer full" return value).
    static GObjectPtr adopt(T* p) {
        GObjectPtr r;
        r.p_ = p;
        return r;
    }
    // Adds a reference of its own; floating references are sunk.
    static GObjectPtr ref(T* p) {
        GObjectPtr r;
        r.p_ = p ? reinterpret_cast<T*>(g_object_ref_sink(G_OBJECT(p))) : nullptr;
        return r;
    }
    GObjectPtr(const GObjectPtr& o)
        : p_(o.p_ ? reinterpret_cast<T*>(g_object_ref(o.p_)) : nullptr) {}
    GObjectPtr(GObjectPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~GObjectPtr() { reset(); }

    void reset() {
        if (p_)
            g_object_unref(std::exchange(p_, nullptr));
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    T* p_ = nullptr;
};

// Out-parameter adaptor: `GErrorPtr err; f(..., out(err));`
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

}  // namespace runtime
