// The compiled-in page files: each entry is one standard Brotli stream under its asset key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace runtime::core {

struct AssetEntry {
    std::string_view key;  // "/" followed by the file's path inside the page folder
    std::span<const std::uint8_t> compressed;
};

// A content-security-policy source expression computed when the program was built.
struct CspHash {
    enum class Kind { Script, Style };
    Kind kind;
    std::string_view source;  // e.g. 'sha256-...'
};

struct AssetTable {
    std::span<const AssetEntry> entries;
    std::span<const CspHash> global_hashes;  // the page's script files
    // Per-document hashes for inline scripts or styles are not used by the application's pages.

    const AssetEntry* find(std::string_view key) const {
        for (const auto& e : entries)
            if (e.key == key)
                return &e;
        return nullptr;
    }
};

}  // namespace runtime::core
