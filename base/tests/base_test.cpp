#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/gobject_ptr.h"
#include "base/json.h"
#include "base/owner.h"
#include "base/result.h"
#include "base/sha256.h"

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
        for (std::size_t at = 0, n = 1; at < c.input.size(); at += n, n = n * 3 + 1)
            pieces.update(c.input.data() + at, std::min(n, c.input.size() - at));
        EXPECT_EQ(pieces.hex(), c.hex) << c.input.size() << " bytes in pieces";
    }
}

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
        std::string appended = "[";
        base::append_json_string(appended, c.text);
        EXPECT_EQ(appended, "[" + c.quoted);
    }
}

TEST(Json, QuotedTextParsesBackToTheSameString) {
    const std::string text = "x\"\\\n\x01\x7fy";
    const std::string doc = "[" + base::json_quote(text) + "]";
    auto parser = base::GObjectPtr<JsonParser>::adopt(json_parser_new());
    ASSERT_TRUE(json_parser_load_from_data(parser.get(), doc.c_str(), -1, nullptr)) << doc;
    JsonArray* array = json_node_get_array(json_parser_get_root(parser.get()));
    EXPECT_EQ(json_array_get_string_element(array, 0), text);
}

TEST(Json, BuildersMakeCompactText) {
    std::vector<std::pair<std::string, base::JsonNodePtr>> members;
    members.emplace_back("a", base::json_int(1));
    members.emplace_back("b", base::json_string("x\"y"));
    std::vector<base::JsonNodePtr> items;
    items.push_back(base::json_bool(true));
    items.push_back(base::json_null());
    members.emplace_back("c", base::json_array(std::move(items)));
    EXPECT_EQ(base::json_text(base::json_object(std::move(members)).get()),
              "{\"a\":1,\"b\":\"x\\\"y\",\"c\":[true,null]}");
}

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
    EXPECT_FALSE(fd);
    EXPECT_TRUE(is_open(raw)) << "a move hands the descriptor over without closing it";
    moved.reset();
    EXPECT_FALSE(is_open(raw));

    raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
    base::UniqueFd kept(raw);
    EXPECT_EQ(kept.release(), raw);
    EXPECT_TRUE(is_open(raw)) << "released descriptors are the caller's";
    close(raw);
}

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

}  // namespace
