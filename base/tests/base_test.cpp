/*
 * Checks the base helpers against fixed answers and against independent references: a plain
 * byte-by-byte quoter and json-glib's own parser. The descriptor and write tests work on real
 * descriptors, /dev/null and a pipe, and ask the system what became of them. No test depends on
 * another; within one, ASSERT_ guards what the following lines build on, while EXPECT_ lets the
 * remaining cases run.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/gobject_ptr.h"
#include "base/json.h"
#include "base/owner.h"
#include "base/result.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/write_all.h"

namespace {

TEST(Sha256, KnownVectors) {
    struct Case {
        std::string input;
        const char* hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        base::Sha256 whole;
        whole.update(c.input.data(), c.input.size());
        EXPECT_EQ(whole.hex(), c.hex) << c.input.size() << " bytes";
        // The same bytes in uneven pieces give the same digest.
        base::Sha256 pieces;
        // The pieces grow as 1, 4, 13, 40, 121 bytes and so start at 0, 1, 5, 18, 58, crossing the
        // hash's 64-byte blocks at uneven places. The step adds the old n to `at` before n grows;
        // the other order would skip bytes. The last piece is cut to what is left: "abc" goes in
        // as "a" and "bc", and the empty input gets no update at all.
        for (std::size_t at = 0, n = 1; at < c.input.size(); at += n, n = n * 3 + 1)
            pieces.update(c.input.data() + at, std::min(n, c.input.size() - at));
        EXPECT_EQ(pieces.hex(), c.hex) << c.input.size() << " bytes in pieces";
    }
}

// The control-character case passes its length, 4, because a plain C string would end at its
// leading NUL.
TEST(Json, QuotingEscapesExactlyWhatJsonNeeds) {
    struct Case {
        std::string text, quoted;
    } cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\r\t", "\"\\n\\r\\t\""},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\\u007f\""},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // UTF-8 kept as it is
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::json_quote(c.text), c.quoted);
        // Starts with text already in place, to show that appending keeps it.
        std::string appended = "[";
        base::append_json_string(appended, c.text);
        EXPECT_EQ(appended, "[" + c.quoted);
    }
}

// Values are checked for bytes to escape many at a time: an escape is found wherever it stands
// (first, last, either side of a sixteen-byte boundary) in values of every length around those
// boundaries, and no other byte (blank, "~", bytes of UTF-8) is taken for one. Written into a
// buffer, a value takes exactly the size told for it.
TEST(Json, EveryByteToEscapeIsFoundWhereverItStands) {
    // The reference answer, built one byte at a time with no sixteen-byte shortcut. The loop takes
    // unsigned char: as a signed char, a UTF-8 byte such as 0xc3 would be negative and pass for a
    // control character.
    auto one_by_one = [](const std::string& text) {
        std::string out = "\"";
        for (unsigned char c : text) {
            if (c == '"' || c == '\\')
                out += std::string("\\") + static_cast<char>(c);
            else if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else if (c == '\t')
                out += "\\t";
            else if (c < 0x20 || c == 0x7f) {
                // Six characters and the terminating NUL fit in the eight bytes.
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else
                out += static_cast<char>(c);
        }
        return out + "\"";
    };
    std::vector<std::string> texts;
    // Blank (0x20) and "~" (0x7e) sit right beside the escaped ranges, and the bytes from 0x80 up
    // would show a signed comparison.
    const std::string fillers[] = {"a", " ", "~", "\xc3\xa9", "\x80", "\xff"};
    // Lengths under 16 take the padded path, multiples of 16 end on a whole block, and the others
    // have their tail checked by a block that overlaps the one before: at 17, bytes 0 to 15 and
    // then 1 to 16.
    for (std::size_t length : {1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 49, 70}) {
        for (const auto& filler : fillers) {
            std::string plain;
            while (plain.size() < length)
                plain += filler;
            // The two-byte filler overshoots odd lengths: for 7 it reaches 8 and is cut back,
            // leaving half a character, which must be copied unchanged too.
            plain.resize(length);
            texts.push_back(plain);
            for (char special : {'"', '\\', '\n', '\x01', '\x1f', '\x7f', '\0'})
                for (std::size_t at : {std::size_t{0}, length / 2, length - 1, std::size_t{15},
                                       std::size_t{16}, std::size_t{31}, std::size_t{32}})
                    if (at < length) {
                        std::string t = plain;
                        t[at] = special;
                        texts.push_back(t);
                    }
        }
    }
    for (const auto& text : texts) {
        const std::string want = one_by_one(text);
        EXPECT_EQ(base::json_quote(text), want);
        ASSERT_EQ(base::json_string_size(text), want.size());
        // One byte more than the bound, so that a "#" remains even when every byte takes six: for
        // "\x01" the literal fills 8 of the 9 bytes.
        std::string buffer(base::json_string_bound(text.size()) + 1, '#');
        char* end = base::write_json_string(buffer.data(), text);
        ASSERT_EQ(std::string(buffer.data(), end), want);
        // A write past the literal's end would have replaced one of the "#" that follow it.
        EXPECT_EQ(buffer.find_first_not_of('#', want.size()), std::string::npos);
    }
}

TEST(Json, QuotedTextParsesBackToTheSameString) {
    const std::string text = "x\"\\\n\x01\x7fy";
    const std::string doc = "[" + base::json_quote(text) + "]";
    // json_parser_new returns a reference the caller owns, so it is adopted; ref() would add a
    // second one that nobody releases.
    auto parser = base::GObjectPtr<JsonParser>::adopt(json_parser_new());
    ASSERT_TRUE(json_parser_load_from_data(parser.get(), doc.c_str(), -1, nullptr)) << doc;
    // Root and array are borrowed from the parser, which must outlive them.
    JsonArray* array = json_node_get_array(json_parser_get_root(parser.get()));
    EXPECT_EQ(json_array_get_string_element(array, 0), text);
}

TEST(Json, BuildersMakeCompactText) {
    std::vector<std::pair<std::string, base::JsonNodePtr>> members;
    members.emplace_back("a", base::json_int(1));
    members.emplace_back("b", base::json_string("x\"y"));
    // Filled by push_back because the nodes have a single owner and an initializer list would need
    // to copy them.
    std::vector<base::JsonNodePtr> items;
    items.push_back(base::json_bool(true));
    items.push_back(base::json_null());
    members.emplace_back("c", base::json_array(std::move(items)));
    EXPECT_EQ(base::json_text(base::json_object(std::move(members)).get()),
              "{\"a\":1,\"b\":\"x\\\"y\",\"c\":[true,null]}");
}

// F_GETFD fails on a closed descriptor and changes nothing. It sees only the number, so a
// descriptor opened in between could reuse it and look like the old one.
bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesOnDestructionAndResetButNotAfterRelease) {
    int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    { base::UniqueFd fd(raw); }
    EXPECT_FALSE(is_open(raw)) << "closed when its owner went away";

    raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
    base::UniqueFd fd(raw);
    base::UniqueFd moved = std::move(fd);
    // The moved-from owner holds -1, so its destructor closes nothing.
    EXPECT_FALSE(fd);
    EXPECT_TRUE(is_open(raw)) << "a move hands the descriptor over without closing it";
    moved.reset();
    EXPECT_FALSE(is_open(raw));

    raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
    base::UniqueFd kept(raw);
    EXPECT_EQ(kept.release(), raw);
    EXPECT_TRUE(is_open(raw)) << "released descriptors are the caller's";
    // No owner is left to close it after release().
    close(raw);
}

// Odd negative numbers fail too, since their remainder is -1, not 0.
base::Result<int> half(int n) {
    if (n % 2)
        return base::fail("odd: " + std::to_string(n));
    return n / 2;
}

TEST(Result, CarriesAValueOrTheErrorMessage) {
    EXPECT_EQ(half(4).value(), 2);
    ASSERT_FALSE(half(3));
    EXPECT_EQ(half(3).error().message, "odd: 3");
}

// Two layers whose kinds share their numbers: each failure answers only to its own layer's kinds.
enum StoreKind : int { store_failed = 0, store_blocked = 1 };
enum class IndexKind { failed = 0, unavailable = 1 };

TEST(Result, AKindIsReadOnlyWithItsOwnLayersKinds) {
    const base::Error blocked{"x", store_blocked};
    EXPECT_TRUE(blocked.kind == store_blocked);
    EXPECT_FALSE(blocked.kind == store_failed);
    EXPECT_FALSE(blocked.kind == IndexKind::unavailable);  // the same number, another layer
    EXPECT_EQ(blocked.kind.as<StoreKind>(), store_blocked);
    EXPECT_EQ(blocked.kind.as<IndexKind>(), std::nullopt);

    auto unavailable = base::fail(IndexKind::unavailable, "down");
    EXPECT_TRUE(unavailable.error().kind == IndexKind::unavailable);
    EXPECT_FALSE(unavailable.error().kind == store_blocked);
    EXPECT_EQ(unavailable.error().message, "down");

    // Its stored number is 0, the same as both first enumerators, but without an enum's tag it
    // equals neither.
    const base::Error plain = half(3).error();  // no kind: not even a layer's first enumerator
    EXPECT_FALSE(plain.kind == store_failed);
    EXPECT_FALSE(plain.kind == IndexKind::failed);
    EXPECT_EQ(plain.kind.as<StoreKind>(), std::nullopt);
}

// Line ends stay unless they are listed: "a\r" is kept whole with blank and tab, while "a \r \r"
// loses its last four characters once "\r" is added. Blanks between other characters stay, and a
// value of blanks alone becomes empty.
TEST(Text, TrimTakesOnlyTheGivenBlanksAtEitherEnd) {
    const struct {
        std::string_view in, blanks, out;
    } cases[] = {
        {" \t a b \t", " \t", "a b"}, {"", " \t", ""},           {" \t ", " \t", ""},
        {"a\r", " \t", "a\r"},        {"a \r \r", " \t\r", "a"}, {"\na\n", " \t", "\na\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base::trim(c.in, c.blanks), c.out) << c.in;
    EXPECT_EQ(base::trim_start("  a  "), "a  ");
    EXPECT_EQ(base::trim_end("  a  "), "  a");
}

TEST(WriteAll, WritesEveryByteOrFailsWithTheErrno) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    base::UniqueFd read_end(fds[0]), write_end(fds[1]);
    ASSERT_TRUE(base::write_all(write_end.get(), "abc"));
    // The fourth byte stays zero and ends the string for the comparison below.
    char got[4] = {};
    ASSERT_EQ(::read(read_end.get(), got, 3), 3);
    EXPECT_STREQ(got, "abc");
    auto failed = base::write_all(read_end.get(), "x");  // the reading end takes no write
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().kind == std::errc::bad_file_descriptor);
    EXPECT_FALSE(failed.error().message.empty());
}

}  // namespace
