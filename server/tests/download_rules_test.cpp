// The pure rules of downloads: which stored file a path names, its content type.
#include "server/downloads/download_paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace qserver;

namespace {

// Puts every decoded component in brackets so that a test sees where the path was split: "a%20b/x"
// becomes "[a b][x]". Without them, a slash decoded inside a component would look like a
// separator.
std::optional<std::string> joined(std::string_view encoded) {
    auto c = decode_file_path(encoded);
    // A refusal stays nullopt, so it cannot be confused with a path that decoded to some text.
    if (!c)
        return std::nullopt;
    std::string s;
    for (const auto& part : *c)
        s += "[" + part + "]";
    return s;
}

// The names are judged after decoding: "a/%2e%2e/b" is refused just like "a/../b", and
// "a/%2ehidden" just like "a/.hidden". A change that checks only the encoded text would fail on
// these rows.
TEST(DownloadRules, FilePathsAreDecodedPerComponentAndOnlySafeNamesPass) {
    struct Case {
        std::string encoded;
        std::optional<std::string> components;
    };
    // Accepted rows cover blanks, a plus sign and UTF-8. Refused rows cover empty components,
    // parent folders, leading dots, control characters, backslashes and broken percent escapes,
    // which are cut short as in "b%4" or not hexadecimal as in "b%zz".
    const std::vector<Case> cases = {
        {"linux/debian/12/p/1.0/p_1.0_amd64.deb", "[linux][debian][12][p][1.0][p_1.0_amd64.deb]"},
        {"windows/a%20b/1%2B2/x.msi", "[windows][a b][1+2][x.msi]"},
        {"windows/caf%C3%A9/1/x", "[windows][café][1][x]"},
        {"x.deb.checksum", "[x.deb.checksum]"},
        {"", std::nullopt},
        {"a//b", std::nullopt},
        {"a/b/", std::nullopt},
        {"/a", std::nullopt},
        {"a/../b", std::nullopt},
        {"a/%2e%2e/b", std::nullopt},
        {"a/%2E%2E", std::nullopt},
        {"a%2Fb", std::nullopt},           // a slash inside one component
        {".index.sqlite3", std::nullopt},  // the server's own files
        {".staging/x", std::nullopt},
        {"a/.hidden", std::nullopt},
        {"a/%2ehidden", std::nullopt},
        {"a/b%00c", std::nullopt},
        {"a/b%0Ac", std::nullopt},
        {"a/b%", std::nullopt},
        {"a/b%4", std::nullopt},
        {"a/b%zz", std::nullopt},
        {"a/%ff%fe", std::nullopt},  // not UTF-8
        {"a\\b", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(joined(c.encoded), c.components) << c.encoded;
}

TEST(DownloadRules, ContentTypeByKind) {
    struct Case {
        std::string name, type;
    };
    // Only the final extension counts, so "p_1.0_amd64.deb.checksum" is not a Debian package, and
    // the bare name "deb" has no extension at all. Everything unrecognised falls back to the
    // general binary type.
    const std::vector<Case> cases = {
        {"p_1.0_amd64.deb", "application/vnd.debian.binary-package"},
        {"p-1.0.x86_64.rpm", "application/x-rpm"},
        {"p_1.0_amd64.deb.checksum", "application/octet-stream"},
        {"p.msi", "application/octet-stream"},
        {"deb", "application/octet-stream"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(content_type_for(c.name), c.type) << c.name;
}

}  // namespace
