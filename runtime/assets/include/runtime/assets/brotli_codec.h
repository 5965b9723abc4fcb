// Brotli streams of the asset table: decoded when served, encoded when the program is built.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace runtime::assets {

// Decodes one complete Brotli stream; nullopt when the stream is corrupt or truncated.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> compressed);

// Encodes bytes as one standard Brotli stream at the highest quality.
std::string brotli_encode(std::string_view plain);

}  // namespace runtime::assets
