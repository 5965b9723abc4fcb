// Incremental SHA-256 over GLib's GChecksum, owned by RAII.
#pragma once

#include <glib.h>

#include <cstddef>
#include <memory>
#include <string>

namespace runtime {

class Sha256 {
  public:
    Sha256() : sum_(g_checksum_new(G_CHECKSUM_SHA256)) {}
    void update(const void* data, std::size_t size) {
        // GChecksum takes a signed length: feed very large blocks in pieces.
        auto* p = static_cast<const guchar*>(data);
        while (size > 0) {
            std::size_t n = size > (1u << 30) ? (1u << 30) : size;
            g_checksum_update(sum_.get(), p, static_cast<gssize>(n));
            p += n;
            size -= n;
        }
    }
    // 64 lower-case hexadecimal digits; no update may follow.
    std::string hex() const { return g_checksum_get_string(sum_.get()); }
    // The 32 bytes of the digest; no update may follow.
    std::string digest() const {
        guint8 bytes[32];
        gsize length = sizeof bytes;
        g_checksum_get_digest(sum_.get(), bytes, &length);
        return std::string(reinterpret_cast<const char*>(bytes), length);
    }

  private:
    struct Free {
        void operator()(GChecksum* c) const { g_checksum_free(c); }
    };
    std::unique_ptr<GChecksum, Free> sum_;
};

}  // namespace runtime
