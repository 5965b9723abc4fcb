// The pure rules of downloads: paths, content types, dates, conditionals and ranges.
#include "server/store/download_rules.h"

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

TEST(DownloadRules, HttpDatesRoundTripAndMalformedOnesAreRefused) {
    // The day 06 and the hour 08 show that numbers are padded to two digits. The parser below
    // insists on the same width and refuses "6 Nov".
    EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"),
              std::optional<std::time_t>(784111777));
    // Blanks around the date are tolerated, while any other trailing text, such as the "GMTX"
    // below, is not.
    EXPECT_EQ(parse_http_date(" Sun, 06 Nov 1994 08:49:37 GMT "),
              std::optional<std::time_t>(784111777));
    // The first three rows after the empty one are the two obsolete HTTP date forms and a zone
    // other than GMT. The rest break one part each: month name, day range, hour range, digit
    // count, a letter in the year, and the end.
    for (const char* bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                            "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Xyz 1994 08:49:37 GMT",
                            "Sun, 32 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:49:37 GMT",
                            "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 19x4 08:49:37 GMT",
                            "Sun, 06 Nov 1994 08:49:37 GMTX"})
        EXPECT_EQ(parse_http_date(bad), std::nullopt) << bad;
}

TEST(DownloadRules, NotModified) {
    const std::string tag = etag_for_digest("ab12");
    const std::time_t modified = 784111777;
    struct Case {
        // nullopt stands for a header that the request does not carry, which differs from one with
        // an unusable value.
        std::optional<std::string> if_none_match, if_modified_since;
        bool expected;
    };
    // The dates lie around modified, which is 08:49:37. The same second or a later one means not
    // modified, one second earlier means modified, and a date that cannot be parsed counts as no
    // condition. Tags must match whole, so "ab1" does not match "ab12".
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, false},
        {"\"ab12\"", std::nullopt, true},
        {"W/\"ab12\"", std::nullopt, true},  // If-None-Match compares weakly
        {"\"x\", \"ab12\"", std::nullopt, true},
        {"\"x\",\"y\"", std::nullopt, false},
        {"*", std::nullopt, true},
        {"\"ab1\"", std::nullopt, false},
        {"ab12", std::nullopt, false},  // not a quoted tag
        // If-None-Match decides alone when present.
        {"\"other\"", "Sun, 06 Nov 1994 08:49:37 GMT", false},
        {std::nullopt, "Sun, 06 Nov 1994 08:49:37 GMT", true},
        {std::nullopt, "Sun, 06 Nov 1994 08:49:38 GMT", true},
        {std::nullopt, "Sun, 06 Nov 1994 08:49:36 GMT", false},
        {std::nullopt, "yesterday", false},
    };
    for (const auto& c : cases) {
        // not_modified takes a null pointer for an absent header. The pointers refer to strings
        // inside c, which outlives the call.
        const std::string* inm = c.if_none_match ? &*c.if_none_match : nullptr;
        const std::string* ims = c.if_modified_since ? &*c.if_modified_since : nullptr;
        EXPECT_EQ(not_modified(inm, ims, tag, modified), c.expected)
            << c.if_none_match.value_or("-") << " | " << c.if_modified_since.value_or("-");
    }
}

// select_range has three outcomes: the whole file, one partial range, or unsatisfiable. A range
// that is well formed but selects no byte is unsatisfiable, while one that is malformed or
// unsupported is ignored and the file is sent whole.
TEST(DownloadRules, SingleRanges) {
    const std::string tag = etag_for_digest("ab12");
    const std::time_t modified = 784111777;
    using K = ByteRange::Kind;
    struct Case {
        std::optional<std::string> range, if_range;
        std::uint64_t size;
        K kind;
        // These are compared for partial rows only; the zeros elsewhere are fillers and say
        // nothing about what select_range returns.
        std::uint64_t first, length;
    };
    // Both ends are inclusive, so "bytes=90-200" of 100 bytes is cut to 90-99 and has length 99 -
    // 90 + 1 = 10. A suffix counts from the end: "-10" starts at 100 - 10 = 90, and "-500" is
    // limited to the whole file instead of going below zero. The number with twenty digits exceeds
    // 64 bits and must be treated as malformed, not wrapped. If-Range is stricter than the
    // conditionals above: a weak tag or a later date does not match.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, 100, K::whole, 0, 0},
        {"bytes=0-9", std::nullopt, 100, K::partial, 0, 10},
        {"bytes=10-", std::nullopt, 100, K::partial, 10, 90},
        {"bytes=90-200", std::nullopt, 100, K::partial, 90, 10},  // the end is clipped
        {"bytes=99-99", std::nullopt, 100, K::partial, 99, 1},
        {"bytes=-10", std::nullopt, 100, K::partial, 90, 10},
        {"bytes=-500", std::nullopt, 100, K::partial, 0, 100},
        {"bytes= 5 - 6 ", std::nullopt, 100, K::partial, 5, 2},
        {"bytes=100-", std::nullopt, 100, K::unsatisfiable, 0, 0},
        {"bytes=100-200", std::nullopt, 100, K::unsatisfiable, 0, 0},
        {"bytes=-0", std::nullopt, 100, K::unsatisfiable, 0, 0},
        {"bytes=0-", std::nullopt, 0, K::unsatisfiable, 0, 0},
        {"bytes=-5", std::nullopt, 0, K::unsatisfiable, 0, 0},
        // Answered whole: several ranges, malformed ones, other units.
        {"bytes=0-1,5-6", std::nullopt, 100, K::whole, 0, 0},
        {"bytes=5-4", std::nullopt, 100, K::whole, 0, 0},
        {"bytes=-", std::nullopt, 100, K::whole, 0, 0},
        {"bytes=a-b", std::nullopt, 100, K::whole, 0, 0},
        {"bytes=-1-2", std::nullopt, 100, K::whole, 0, 0},
        {"bytes=+1-2", std::nullopt, 100, K::whole, 0, 0},
        {"bytes=99999999999999999999-", std::nullopt, 100, K::whole, 0, 0},
        {"items=0-1", std::nullopt, 100, K::whole, 0, 0},
        {"bytes0-1", std::nullopt, 100, K::whole, 0, 0},
        // If-Range: the range only while the file is the one the client has.
        {"bytes=0-9", "\"ab12\"", 100, K::partial, 0, 10},
        {"bytes=0-9", "\"other\"", 100, K::whole, 0, 0},
        {"bytes=0-9", "W/\"ab12\"", 100, K::whole, 0, 0},
        {"bytes=0-9", "Sun, 06 Nov 1994 08:49:37 GMT", 100, K::partial, 0, 10},
        {"bytes=0-9", "Sun, 06 Nov 1994 08:49:38 GMT", 100, K::whole, 0, 0},
    };
    for (const auto& c : cases) {
        const std::string* range = c.range ? &*c.range : nullptr;
        const std::string* if_range = c.if_range ? &*c.if_range : nullptr;
        ByteRange r = select_range(range, if_range, tag, modified, c.size);
        // The label includes If-Range and the size because several rows share the same range text.
        const std::string what = c.range.value_or("-") + " | " + c.if_range.value_or("-") +
                                 " | size " + std::to_string(c.size);
        EXPECT_EQ(r.kind, c.kind) << what;
        // Offsets have a meaning only for a partial answer. The test looks at the expected kind,
        // so a wrong kind is reported above and then also shows its offsets.
        if (c.kind == K::partial) {
            EXPECT_EQ(r.first, c.first) << what;
            EXPECT_EQ(r.length, c.length) << what;
        }
    }
}

}  // namespace
