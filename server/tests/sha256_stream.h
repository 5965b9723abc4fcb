// Incremental SHA-256 for the tests.
#pragma once

#include <glib.h>

#include <memory>
#include <string>

namespace qtest {

class Sha256Stream {
  public:
    Sha256Stream() : sum_(g_checksum_new(G_CHECKSUM_SHA256)) {}
    void update(const void* data, std::size_t size) {
        // GLib reads a negative length as NUL-terminated data, so `size` must fit in gssize.
        g_checksum_update(sum_.get(), static_cast<const guchar*>(data), static_cast<gssize>(size));
    }
    // Getting the string closes the checksum: hex() can be repeated, but GLib refuses any update()
    // after it.
    std::string hex() const { return g_checksum_get_string(sum_.get()); }

  private:
    struct Free {
        void operator()(GChecksum* c) const { g_checksum_free(c); }
    };
    std::unique_ptr<GChecksum, Free> sum_;
};

}  // namespace qtest
