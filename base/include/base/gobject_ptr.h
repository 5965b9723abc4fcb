// The owner of one strong reference to a GObject.
#pragma once

#include <glib-object.h>

#include "base/owner.h"

#include <memory>
#include <utility>

namespace base {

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

}  // namespace base
