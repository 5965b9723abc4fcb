// The asset table and icon that the build compiled in, checked against the page folder.
#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "asset_data.h"
#include "base/gobject_ptr.h"
#include "runtime/assets/brotli_codec.h"

namespace {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string and no error, so callers have to check for that where it matters.
std::string read_page_file(const std::string& name) {
    std::ifstream in(std::string(QUORVEL_FRONTEND_DIR) + "/" + name, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(CompiledAssetTable, HoldsEveryPageFileInOrderAsOneBrotliStream) {
    runtime::core::AssetTable table = quorvel::asset_table();
    const char* expected[] = {"/styles.css",          "/main.js",
                              "/checksum-worker.js",  "/checksum-reader.js",
                              "/hash-wasm-sha256.js", "/index.html"};
    // Stops the test before the loop could index past the end of expected.
    ASSERT_EQ(table.entries.size(), std::size(expected));
    for (size_t i = 0; i < table.entries.size(); ++i) {
        const runtime::core::AssetEntry& e = table.entries[i];
        EXPECT_EQ(e.key, expected[i]);
        // Keys start with a slash and file names do not: "/main.js" is read as "main.js".
        std::string plain = read_page_file(std::string(e.key.substr(1)));
        // An empty text would mean the file was not read, and comparing against it would prove
        // nothing.
        ASSERT_FALSE(plain.empty()) << e.key;
        // A stream that does not decode gives nullopt, which never equals the text, so this covers
        // both validity and content.
        EXPECT_EQ(runtime::assets::brotli_decode(e.compressed), plain) << e.key;
    }
}

// Recomputes each hash from the page folder with GLib. The hashes follow the order of the entries,
// leaving out the style sheet and the HTML page.
TEST(CompiledAssetTable, ScriptHashesAreTheSha256OfEachScriptInOrder) {
    runtime::core::AssetTable table = quorvel::asset_table();
    const char* scripts[] = {"main.js", "checksum-worker.js", "checksum-reader.js",
                             "hash-wasm-sha256.js"};
    ASSERT_EQ(table.global_hashes.size(), std::size(scripts));
    for (size_t i = 0; i < std::size(scripts); ++i) {
        std::string script = read_page_file(scripts[i]);
        base::GCharPtr b64;
        {
            GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
            g_checksum_update(sum, reinterpret_cast<const guchar*>(script.data()), script.size());
            guint8 digest[32];
            // Goes in as the buffer's size and comes back as the number of digest bytes written,
            // which is what the base64 call needs.
            gsize len = sizeof digest;
            g_checksum_get_digest(sum, digest, &len);
            g_checksum_free(sum);
            // b64 takes ownership of the string that g_base64_encode allocates and frees it.
            b64.reset(g_base64_encode(digest, len));
        }
        EXPECT_EQ(table.global_hashes[i].kind, runtime::core::CspHash::Kind::Script) << scripts[i];
        EXPECT_EQ(table.global_hashes[i].source, std::string("'sha256-") + b64.get() + "'");
        // 32 digest bytes make 44 base64 characters with padding; "sha256-" adds 7 and the two
        // quotes 2, which gives 53.
        EXPECT_EQ(table.global_hashes[i].source.size(), 53u);
    }
}

TEST(CompiledIcon, IsRaw256By256Rgba) {
    runtime::core::RgbaImage icon = quorvel::default_window_icon();
    EXPECT_EQ(icon.width, 256u);
    EXPECT_EQ(icon.height, 256u);
    // 256 * 256 pixels of 4 bytes are 262144. It is asserted because alpha() indexes without a
    // bounds check.
    ASSERT_EQ(icon.rgba.size(), 262144u);
    // Rows are stored one after another and alpha is the fourth byte of a pixel: (128, 128) is at
    // (128 * 256 + 128) * 4 + 3 = 131587.
    auto alpha = [&](int x, int y) {
        return icon.rgba[(static_cast<size_t>(y) * 256 + x) * 4 + 3];
    };
    EXPECT_EQ(alpha(0, 0), 0);        // transparent corner
    EXPECT_EQ(alpha(128, 128), 255);  // opaque middle
}

}  // namespace
