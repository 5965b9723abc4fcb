// The asset resolver: any request URI against a small table of real Brotli entries.
#include "runtime/assets/asset_resolver.h"
#include "runtime/assets/brotli_codec.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Owns the strings behind the asset entries: each entry points at data held in `bytes`, so that
// vector must stay unchanged once the entries are made. Four entries are Brotli streams and the
// last, /broken.js, is text that the encoder did not make.
struct Table {
    std::vector<std::string> keys, bytes;
    std::vector<runtime::core::AssetEntry> entries;
    Table() {
        const std::pair<const char*, const char*> files[] = {
            {"/index.html", "<!doctype html><title>x</title>"},
            {"/main.js", "const x = 1;"},
            {"/styles.css", "body { margin: 0 }"},
            {"/docs/index.html", "<p>docs</p>"},
        };
        for (const auto& [key, plain] : files) {
            keys.emplace_back(key);
            bytes.push_back(runtime::assets::brotli_encode(plain));
        }
        bytes.emplace_back("\x1b\xff\xff\xffnot brotli");
        keys.emplace_back("/broken.js");
        // Runs after both vectors are full: a push that reallocates would move short strings and
        // leave earlier pointers dangling.
        for (std::size_t i = 0; i < keys.size(); ++i)
            entries.push_back(
                {keys[i],
                 {reinterpret_cast<const std::uint8_t*>(bytes[i].data()), bytes[i].size()}});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built on the first call and kept, so the files are compressed once and not for every input.
    static const Table table;
    const runtime::core::AssetTable assets{table.entries, {}};
    std::string_view uri(reinterpret_cast<const char*>(data), size);
    runtime::assets::AssetResponse r =
        runtime::assets::resolve_asset(uri, "quorvel://localhost", assets);
    // The document is always there, so every request is answered from the table.
    if (r.status != 200 || r.served_key.empty() || !assets.find(r.served_key))
        std::abort();
    return 0;
}
