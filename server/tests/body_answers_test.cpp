// The HTTP rules of answers with bodies: dates, validators, conditional requests and ranges, and
// the one rule that applies them to files and to bytes in memory alike.
#include "server/http/body_answers.h"
#include "http_date.h"
#include "server/http/conditional_rules.h"

#include "base/owner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace qserver;

namespace {

TEST(HttpBodyRules, HttpDatesRoundTripAndMalformedOnesAreRefused) {
    // One moment is checked in both directions, and 0 shows that the epoch is a valid date. That
    // is why a failed parse gives nullopt and not 0.
    EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"),
              std::optional<std::time_t>(784111777));
    // Spaces around the date are ignored, as they may surround a header value.
    EXPECT_EQ(parse_http_date(" Sun, 06 Nov 1994 08:49:37 GMT "),
              std::optional<std::time_t>(784111777));
    // The two obsolete HTTP forms, with a full weekday name or in asctime order, are refused as
    // well. The others each break one part of the accepted form: zone, month name, day 32, hour
    // 24, a one-digit day, a letter in the year, and text after GMT.
    for (const char* bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                            "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Xyz 1994 08:49:37 GMT",
                            "Sun, 32 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:49:37 GMT",
                            "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 19x4 08:49:37 GMT",
                            "Sun, 06 Nov 1994 08:49:37 GMTX"})
        EXPECT_EQ(parse_http_date(bad), std::nullopt) << bad;
}

TEST(HttpBodyRules, NotModified) {
    const std::string tag = etag_for_digest("ab12");
    // The same second as "Sun, 06 Nov 1994 08:49:37 GMT", so the dates in the table lie exactly on
    // it or one second to either side.
    const std::time_t modified = 784111777;
    struct Case {
        // An absent header is nullopt here and becomes a null pointer in the call, which keeps it
        // apart from a header with an empty value.
        std::optional<std::string> if_none_match, if_modified_since;
        bool expected;
    };
    // The expected value is true when the client's copy is still good. A date equal to or later
    // than the modification time (:37, :38) gives true, an earlier one (:36) false. A date that
    // cannot be parsed is ignored, which leads to the full answer.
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
        const std::string* inm = c.if_none_match ? &*c.if_none_match : nullptr;
        const std::string* ims = c.if_modified_since ? &*c.if_modified_since : nullptr;
        EXPECT_EQ(not_modified(inm, ims, tag, modified), c.expected)
            << c.if_none_match.value_or("-") << " | " << c.if_modified_since.value_or("-");
    }
}

TEST(HttpBodyRules, SingleRanges) {
    const std::string tag = etag_for_digest("ab12");
    const std::time_t modified = 784111777;
    using K = ByteRange::Kind;
    struct Case {
        std::optional<std::string> range, if_range;
        std::uint64_t size;
        K kind;
        // Compared only for partial ranges; the zeros in the other rows are fillers.
        std::uint64_t first, length;
    };
    // Both ends of a range are inclusive: 0-9 is 10 bytes, and 90-200 of 100 bytes ends at 99,
    // which leaves 10. A suffix counts from the end, so -10 starts at 90, and -500 takes all 100
    // bytes yet stays partial. A start at or past the size, or a suffix of zero, is unsatisfiable,
    // so an empty file can satisfy none. The 20-digit start does not fit in 64 bits and counts as
    // malformed, hence whole. If-Range needs a strong match: a weak tag or a date one second off
    // gives the whole file.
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
        // Names the row in a failure message, since all rows run through the same checks.
        const std::string what = c.range.value_or("-") + " | " + c.if_range.value_or("-") +
                                 " | size " + std::to_string(c.size);
        EXPECT_EQ(r.kind, c.kind) << what;
        if (c.kind == K::partial) {
            EXPECT_EQ(r.first, c.first) << what;
            EXPECT_EQ(r.length, c.length) << what;
        }
    }
}

// Puts the fields into the head directly, with no request parser in between; the tests below write
// the names in lower case.
RequestHead head_with(std::vector<std::pair<std::string, std::string>> fields) {
    RequestHead h;
    h.method = "GET";
    h.fields = std::move(fields);
    return h;
}

// Names are compared exactly, case included. A missing header gives an empty string, which is how
// the table rows with an empty content_range check that no Content-Range was sent; of repeated
// headers the last one counts.
std::string header(const Answer& a, std::string_view name) {
    std::string value;
    for (const auto& [n, v] : a.headers)
        if (n == name)
            value = v;
    return value;
}

// Joins the names in their order with single spaces, so comparing the result with "ETag" proves
// that this header is there once and no other is.
std::string header_names(const Answer& a) {
    std::string names;
    for (const auto& [n, v] : a.headers)
        names += (names.empty() ? "" : " ") + n;
    return names;
}

// A file of 100 bytes modified at 784111777 ("Sun, 06 Nov 1994 08:49:37 GMT").
class BodyAnswers : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkstemp replaces the X characters in place, so it needs a writable array and the final
        // name can be copied only after the call.
        char name[] = "/tmp/body-answers-XXXXXX";
        const int fd = ::mkstemp(name);
        ASSERT_GE(fd, 0);
        path_ = name;
        const std::string bytes(100, 'x');
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), 100);
        // The first entry is the access time, the second the modification time. They are set after
        // the write, which would otherwise move the modification time to now and break each
        // expected date.
        const timespec times[2] = {{784111777, 0}, {784111777, 0}};
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
    }
    void TearDown() override { ::unlink(path_.c_str()); }
    // Opens the file anew for each call because the descriptor is moved into the answer. Passing
    // nullopt as etag stands for a file whose digest is not known.
    Answer file(const RequestHead& head, std::optional<std::string> etag = "\"ab12\"") {
        base::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        return file_answer(head, std::move(fd), "application/x-rpm", etag);
    }
    std::string path_;
};

TEST_F(BodyAnswers, AFileIsAnsweredByItsValidatorsAndTheRequestedRange) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        int status;
        // What part of the file is sent, not what was asked for: "bytes=-5" of 100 bytes is offset
        // 95, length 5, and "bytes 95-99/100" in Content-Range, whose last number is inclusive.
        std::uint64_t offset, length;  // of the file sent; none for 304 and 416
        std::string content_range;
    };
    // The rows also fix the order of the rules: If-None-Match outranks If-Modified-Since, a 304
    // comes before any range, and a failed If-Range turns a range request into a plain 200.
    const std::vector<Case> cases = {
        {{}, 200, 0, 100, ""},
        {{{"if-none-match", "\"ab12\""}}, 304, 0, 0, ""},
        {{{"if-none-match", "\"other\""}, {"if-modified-since", "Sun, 06 Nov 1994 08:49:37 GMT"}},
         200,
         0,
         100,
         ""},
        {{{"if-modified-since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 304, 0, 0, ""},
        {{{"if-modified-since", "Sun, 06 Nov 1994 08:49:36 GMT"}}, 200, 0, 100, ""},
        {{{"range", "bytes=10-19"}}, 206, 10, 10, "bytes 10-19/100"},
        {{{"range", "bytes=-5"}}, 206, 95, 5, "bytes 95-99/100"},
        {{{"range", "bytes=100-"}}, 416, 0, 0, "bytes */100"},
        {{{"range", "bytes=0-9"}, {"if-range", "\"other\""}}, 200, 0, 100, ""},
        // A client that holds the file gets 304 before any range.
        {{{"range", "bytes=0-9"}, {"if-none-match", "\"ab12\""}}, 304, 0, 0, ""},
    };
    for (const auto& c : cases) {
        const Answer a = file(head_with(c.fields));
        const std::string what =
            c.fields.empty() ? "-" : c.fields[0].first + " " + c.fields[0].second;
        EXPECT_EQ(a.status, c.status) << what;
        // These checks stand outside the branches on purpose: the validators and Accept-Ranges are
        // expected on a 304 and a 416 as much as on a 200.
        EXPECT_TRUE(a.cacheable) << what;
        EXPECT_EQ(header(a, "ETag"), "\"ab12\"") << what;
        EXPECT_EQ(header(a, "Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT") << what;
        EXPECT_EQ(header(a, "Accept-Ranges"), "bytes") << what;
        EXPECT_EQ(header(a, "Content-Range"), c.content_range) << what;
        // Only 200 and 206 carry a file. The ASSERT guards the dereferences after it.
        if (c.status == 200 || c.status == 206) {
            ASSERT_TRUE(a.file) << what;
            EXPECT_EQ(a.file->offset, c.offset) << what;
            EXPECT_EQ(a.file->length, c.length) << what;
            EXPECT_EQ(a.content_type, "application/x-rpm") << what;
        } else {
            EXPECT_FALSE(a.file) << what;
        }
        if (c.status == 416) {
            // The 416 explains itself in a short text, so it must not be labelled with the file's
            // content type.
            EXPECT_EQ(a.body, "range not satisfiable: the file has 100 bytes\n");
            EXPECT_EQ(a.content_type, "");
        }
    }
}

TEST_F(BodyAnswers, AFileWithoutADigestIsTaggedByItsSizeTimeAndInode) {
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    char expected[96];
    // The size and time are in hexadecimal: 100 bytes is 64, and 784111777 is 2ebc98a1. The inode
    // differs from run to run, so it is read from the file itself.
    std::snprintf(expected, sizeof expected, "\"f-64-2ebc98a1.0-%llx\"",
                  static_cast<unsigned long long>(st.st_ino));
    EXPECT_EQ(header(file(head_with({}), std::nullopt), "ETag"), expected);
    // The tag made from the file's state must also work when the client sends it back; the request
    // opens the file again, so this shows the tag is stable between two answers.
    EXPECT_EQ(file(head_with({{"if-none-match", expected}}), std::nullopt).status, 304);
}

TEST(HttpBodyRules, NotAFileIsNotFound) {
    // Opening a folder for reading succeeds, so a valid descriptor reaches file_answer and the
    // refusal has to come from its check of the file type.
    base::UniqueFd folder(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const Answer a = file_answer(head_with({}), std::move(folder), "text/plain", std::nullopt);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "not found: not a regular file\n");
}

// Bytes in memory (the views' indexes) have a tag but no date, and are never sent in ranges.
TEST(HttpBodyRules, BytesInMemoryAreTaggedByTheirDigestAndSentWhole) {
    auto bytes = std::make_shared<const std::string>("abc");
    // The SHA-256 of the three bytes "abc" in hexadecimal, in the quotes that belong to an entity
    // tag.
    const std::string tag = "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"";
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        int status;
    };
    // The last three rows would come out differently for a file: the future date would give 304,
    // 0-0 a 206, and 9-, past the end of three bytes, a 416. Here all are ignored and the answer
    // is 200.
    const std::vector<Case> cases = {
        {{}, 200},
        {{{"if-none-match", tag}}, 304},
        {{{"if-none-match", "W/" + tag}}, 304},
        {{{"if-none-match", "\"other\""}}, 200},
        {{{"if-modified-since", "Sun, 06 Nov 2094 08:49:37 GMT"}}, 200},
        {{{"range", "bytes=0-0"}}, 200},
        {{{"range", "bytes=9-"}}, 200},
    };
    for (const auto& c : cases) {
        const Answer a = bytes_answer(head_with(c.fields), bytes, "text/plain; charset=utf-8");
        const std::string what =
            c.fields.empty() ? "-" : c.fields[0].first + " " + c.fields[0].second;
        EXPECT_EQ(a.status, c.status) << what;
        // ETag as the only header shows that neither Last-Modified nor Accept-Ranges is offered,
        // which fits the ignored dates and ranges.
        EXPECT_EQ(header_names(a), "ETag") << what;
        EXPECT_EQ(header(a, "ETag"), tag) << what;
        EXPECT_FALSE(a.cacheable) << what;
        EXPECT_EQ(a.content_type, "text/plain; charset=utf-8") << what;
        // A 304 must have no body, though the tag and content type are still set.
        EXPECT_EQ(a.body_text(), c.status == 200 ? "abc" : "") << what;
    }
}

}  // namespace
