// How a request URI of the asset scheme becomes an answer.
#include "runtime/assets/asset_resolver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/assets/brotli_codec.h"
#include "runtime/assets/content_type.h"

namespace runtime::assets {
namespace {

constexpr const char* kOrigin = "quorvel://localhost";
// The leading doctype makes the content itself count as HTML, whatever the key's extension.
constexpr const char* kHtml = "<!doctype html>\n<title>x</title>";

// A table built at test time from plain texts; "corrupt" entries hold bytes that do not decode.
class TestTable {
  public:
    // Add every entry before calling table(): a later push_back may move the strings that an
    // earlier table points into.
    void add(std::string key, std::string plain) {
        store_.push_back({std::move(key), brotli_encode(plain)});
    }
    // These bytes bypass brotli_encode, so a lookup finds the key and only the decoding fails.
    void add_corrupt(std::string key) {
        store_.push_back({std::move(key), "\x1b\xff\xff\xffnot brotli"});
    }
    // The entries point at the bytes in store_ instead of copying them, so this object must
    // outlive the returned table and stay unchanged while it is in use.
    core::AssetTable table() {
        // Starting from empty keeps a second call from listing each entry twice.
        entries_.clear();
        for (const auto& [key, bytes] : store_)
            entries_.push_back(
                {key, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}});
        // The second member, the script hashes, stays empty because these tests look only at
        // entries.
        return {entries_, {}};
    }

  private:
    // Owns the keys and the compressed bytes.
    std::vector<std::pair<std::string, std::string>> store_;
    std::vector<core::AssetEntry> entries_;
};

// served_key is the table key that really answered, which differs from the requested path when a
// fallback was used.
struct Case {
    std::string uri;
    int status;
    std::string served_key;
    std::string type;
};

// A path that names no entry is still answered with 200 and a page. For "/docs" the candidates are
// "/docs", "/docs.html" and "/docs/index.html", and the third exists; for "/upload" none does, so
// "/index.html" is served.
TEST(AssetResolver, ResolvesEachRequestToAnEntryAndType) {
    TestTable t;
    t.add("/styles.css", "body { margin: 0 }");
    t.add("/main.js", "const x = 1;");
    t.add("/index.html", kHtml);
    t.add("/about.html", kHtml);
    t.add("/docs/index.html", kHtml);
    t.add("/data.json", "{\"a\": 1}");
    t.add_corrupt("/broken.js");
    t.add("/notes", "plain words");
    // Taken after the last add, so that its pointers stay valid for all rows.
    core::AssetTable table = t.table();

    // Escapes are decoded before the lookup: "%6Dain.js" becomes "main.js", and "%2Fmain.js"
    // yields a second leading slash that does not prevent the match. Query, fragment and trailing
    // slash are dropped first, so "/main.js/" finds "/main.js".
    const Case cases[] = {
        {"quorvel://localhost", 200, "/index.html", "text/html"},
        {"quorvel://localhost/", 200, "/index.html", "text/html"},
        {"quorvel://localhost/index.html", 200, "/index.html", "text/html"},
        {"quorvel://localhost/styles.css?v=2", 200, "/styles.css", "text/css"},
        {"quorvel://localhost/main.js#top", 200, "/main.js", "text/javascript"},
        {"quorvel://localhost/%6Dain.js", 200, "/main.js", "text/javascript"},
        {"quorvel://localhost/main.js/", 200, "/main.js", "text/javascript"},
        {"quorvel://localhost/%2Fmain.js", 200, "/main.js", "text/javascript"},
        {"quorvel://localhost/data.json", 200, "/data.json", "application/json"},
        // Fallbacks: ".html", "/index.html", then the document.
        {"quorvel://localhost/about", 200, "/about.html", "text/html"},
        {"quorvel://localhost/docs", 200, "/docs/index.html", "text/html"},
        {"quorvel://localhost/docs/", 200, "/docs/index.html", "text/html"},
        {"quorvel://localhost/upload", 200, "/index.html", "text/html"},
        {"quorvel://localhost/nothing/", 200, "/index.html", "text/html"},
        {"quorvel://localhost/missing.js", 200, "/index.html", "text/html"},
        {"quorvel://localhost/%FF%FE.css", 200, "/index.html", "text/html"},
        // A NUL does not end the path: the whole text names no entry.
        {"quorvel://localhost/main.js%00/../x.css", 200, "/index.html", "text/html"},
        {"quorvel://localhost/data.json%00", 200, "/index.html", "text/html"},
        // An entry that does not decode counts as absent.
        {"quorvel://localhost/broken.js", 200, "/index.html", "text/html"},
        // A file without extension that is not HTML is still typed by its path.
        {"quorvel://localhost/notes", 200, "/notes", "text/html"},
        // Another host of the scheme, or a query that looks like a path, gets the document.
        {"quorvel://otherhost/main.js", 200, "/index.html", "text/html"},
        {"quorvel://localhost?/main.js", 200, "/index.html", "text/html"},
        {"quorvel://localhost#/main.js", 200, "/index.html", "text/html"},
        {"", 200, "/index.html", "text/html"},
    };
    for (const Case& c : cases) {
        AssetResponse r = resolve_asset(c.uri, kOrigin, table);
        EXPECT_EQ(r.status, c.status) << c.uri;
        // The status is 200 in every row and the type is often the same, so this check is what
        // tells a direct hit from a fallback.
        EXPECT_EQ(r.served_key, c.served_key) << c.uri;
        EXPECT_EQ(r.content_type, c.type) << c.uri;
    }
}

// Checks the body, which must be the plain text and not the stored brotli bytes, and the record of
// candidates that were passed over.
TEST(AssetResolver, ServesTheDecodedBytesAndNamesEachFallback) {
    TestTable t;
    t.add("/index.html", kHtml);
    t.add("/main.js", "const x = 1;");
    core::AssetTable table = t.table();

    AssetResponse js = resolve_asset("quorvel://localhost/main.js", kOrigin, table);
    EXPECT_EQ(js.body, "const x = 1;");
    // A direct hit records no fallback.
    EXPECT_TRUE(js.fallbacks.empty());

    AssetResponse doc = resolve_asset("quorvel://localhost/upload", kOrigin, table);
    EXPECT_EQ(doc.body, kHtml);
    // "/upload" goes through three steps: to the ".html" name, to the folder's index and to the
    // document. The size must be asserted before elements 0 and 2 are read.
    ASSERT_EQ(doc.fallbacks.size(), 3u);
    EXPECT_NE(doc.fallbacks[0].find("/upload"), std::string::npos);
    EXPECT_NE(doc.fallbacks[2].find("/index.html"), std::string::npos);
}

// The document is the last candidate, so only when it cannot be served does a request end in 500.
// The message names the path that was asked for, not the document that was tried last.
TEST(AssetResolver, FailsOnlyWhenTheDocumentItselfIsMissingOrBroken) {
    TestTable without_index;
    without_index.add("/main.js", "const x = 1;");
    core::AssetTable table = without_index.table();
    // The path appears without its leading slash, and an empty path reads as "index.html". The
    // byte FF is not valid UTF-8, so the message carries the replacement character U+FFFD, which
    // is EF BF BD in UTF-8.
    const std::pair<std::string, std::string> cases[] = {
        {"quorvel://localhost/upload", "asset not found: upload"},
        {"quorvel://localhost", "asset not found: index.html"},
        {"quorvel://localhost/%FF", "asset not found: \xEF\xBF\xBD"},
    };
    for (const auto& [uri, body] : cases) {
        AssetResponse r = resolve_asset(uri, kOrigin, table);
        EXPECT_EQ(r.status, 500) << uri;
        EXPECT_EQ(r.content_type, "text/plain") << uri;
        EXPECT_EQ(r.body, body) << uri;
        EXPECT_TRUE(r.served_key.empty()) << uri;
    }
    // The same table still serves an entry it does hold; the absent document affects only requests
    // that fall back to it.
    EXPECT_EQ(resolve_asset("quorvel://localhost/main.js", kOrigin, table).status, 200);

    TestTable broken_index;
    // The key exists but does not decode, which counts as absent, and no candidate is left after
    // it.
    broken_index.add_corrupt("/index.html");
    core::AssetTable broken = broken_index.table();
    EXPECT_EQ(resolve_asset("quorvel://localhost", kOrigin, broken).status, 500);
}

// For "/a/b/?q#f" the query and fragment are cut and the outer slashes trimmed, which leaves
// "a/b". One slash or none means the document, while two slashes give an empty path. A URI that
// does not start with the origin also gives "index.html".
TEST(AssetResolver, RequestedPathIsCutTrimmedAndDecoded) {
    const std::pair<std::string, std::string> cases[] = {
        {"quorvel://localhost", "index.html"},
        {"quorvel://localhost/", "index.html"},
        {"quorvel://localhost//", ""},
        {"quorvel://localhost/a/b/?q#f", "a/b"},
        {"quorvel://localhost/a%20b%C3%A9", "a b\xC3\xA9"},
        {"quorvel://localhost/%C3", "\xEF\xBF\xBD"},  // a cut-off UTF-8 sequence
        {"quorvel://localhost/100%", "100%"},         // a broken escape stays as written
        {"quorvel://localhost/%zz.js", "%zz.js"},
        {"quorvel://localhost.evil/x", "evil/x"},  // never leaves the table
        {"quorvel://otherhost/main.js", "index.html"},
    };
    for (const auto& [uri, path] : cases)
        EXPECT_EQ(requested_path(uri, kOrigin), path) << uri;
}

// HTML content wins over the extension, so "x.js" with a doctype is text/html. The marker must
// open the text, after optional blanks, and be a whole tag: "<htmlfoo" does not count. Otherwise
// the part after the last dot of the file name decides, in lower case only; unknown or absent
// extensions, such as "gz" or the one in "dir.v2/file", give text/html.
TEST(ContentType, HtmlByContentOthersByExtension) {
    struct TypeCase {
        std::string path, body, type;
    };
    const TypeCase cases[] = {
        {"index.html", "<!doctype html><p>", "text/html"},
        {"x.js", "<!DOCTYPE HTML>\n<p>", "text/html"},
        {"x.css", "  <html lang=en>", "text/html"},
        {"x.css", "body { color: red }", "text/css"},
        {"x.js", "document.write('<html>')", "text/javascript"},
        {"x.css", "<htmlfoo", "text/css"},
        {"x.js", "", "text/javascript"},
        {"dir.v2/file", "text", "text/html"},
        {"archive.tar.gz", "bytes", "text/html"},
        {"x.JS", "code", "text/html"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(content_type_for(c.path, c.body), c.type) << c.path << " / " << c.body;
}

TEST(BrotliCodec, RoundTripsAndRefusesDamagedStreams) {
    std::string big(300000, 'a');
    // Every seventh byte varies from 0 to 250, so the input holds NUL bytes and bytes above 127
    // between the runs of 'a' and cannot pass if it is handled as C text.
    for (size_t i = 0; i < big.size(); i += 7)
        big[i] = static_cast<char>(i % 251);
    for (const std::string& plain : {std::string(), std::string("x"), big}) {
        std::string packed = brotli_encode(plain);
        auto span = std::span(reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size());
        ASSERT_EQ(brotli_decode(span), plain);
        // Half of a one- or two-byte stream is at most one byte, so the damage checks are kept to
        // longer ones.
        if (packed.size() > 2) {
            EXPECT_EQ(brotli_decode(span.first(packed.size() / 2)), std::nullopt);  // truncated
            // Bytes after a complete stream are refused too: the input must be exactly one stream.
            std::string extra = packed + "junk";
            EXPECT_EQ(brotli_decode(std::span(reinterpret_cast<const std::uint8_t*>(extra.data()),
                                              extra.size())),
                      std::nullopt);
        }
    }
}

}  // namespace
}  // namespace runtime::assets
