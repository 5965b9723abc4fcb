// Incremental SHA-256 through nettle, which uses the processor's SHA instructions where present
// (about three times faster than GLib's GChecksum here; see scripts/bench-server).
#pragma once

#include <nettle/sha2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

class Sha256 {
  public:
    Sha256() { sha256_init(&ctx_); }
    void update(const void* data, std::size_t size) {
        sha256_update(&ctx_, size, static_cast<const std::uint8_t*>(data));
    }
    // The 32 bytes of the digest; the state starts over afterwards.
    std::string digest() {
        std::uint8_t d[SHA256_DIGEST_SIZE];
        sha256_digest(&ctx_, sizeof d, d);
        return std::string(reinterpret_cast<const char*>(d), sizeof d);
    }
    // 64 lower-case hexadecimal digits; the state starts over afterwards.
    std::string hex() {
        static constexpr char kHex[] = "0123456789abcdef";
        const std::string d = digest();
        std::string out(2 * d.size(), '0');
        for (std::size_t i = 0; i < d.size(); ++i) {
            auto b = static_cast<unsigned char>(d[i]);
            out[2 * i] = kHex[b >> 4];
            out[2 * i + 1] = kHex[b & 15];
        }
        return out;
    }

  private:
    sha256_ctx ctx_;
};

// The 64 lower-case hexadecimal digits of the SHA-256 of `bytes`.
inline std::string sha256_hex(std::string_view bytes) {
    Sha256 sum;
    sum.update(bytes.data(), bytes.size());
    return sum.hex();
}

}  // namespace base
