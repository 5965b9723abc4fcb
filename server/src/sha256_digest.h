// SHA-256 for the bytes of uploads and stored files, through nettle, which uses the processor's
// SHA instructions where present (about three times faster than GChecksum here; see
// scripts/bench-server).
#pragma once

#include <nettle/sha2.h>

#include <cstddef>
#include <string>

namespace qserver {

class Sha256Digest {
  public:
    Sha256Digest() { sha256_init(&ctx_); }
    void update(const void* data, std::size_t size) {
        sha256_update(&ctx_, size, static_cast<const std::uint8_t*>(data));
    }
    // 64 lower-case hexadecimal digits; resets the digest.
    std::string hex() {
        std::uint8_t d[SHA256_DIGEST_SIZE];
        sha256_digest(&ctx_, sizeof d, d);
        static constexpr char kHex[] = "0123456789abcdef";
        std::string out(2 * sizeof d, '0');
        for (std::size_t i = 0; i < sizeof d; ++i) {
            out[2 * i] = kHex[d[i] >> 4];
            out[2 * i + 1] = kHex[d[i] & 15];
        }
        return out;
    }

  private:
    sha256_ctx ctx_;
};

}  // namespace qserver
