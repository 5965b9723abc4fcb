/*
 * Checks the rules for names, checksum lines and version order, the escaping of JSON strings, and
 * the command line's parser with its help and manual text. Most tests walk a table of literal
 * inputs and expected results and put the failing input in the message. The version order is
 * checked twice: against a hand-written ascending list, and against a plain reference comparison
 * over all pairs of a generated set of short texts. The tests share no state, so they can run
 * alone or in any order.
 */
#include "base/json.h"
#include "server/names/names.h"
#include "server/top/options.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using qserver::check_component;
using qserver::compare_versions;
using qserver::parse_checksum_line;
using qserver::parse_options;

// Spaces, brackets and letters beyond ASCII are accepted; a leading dot, either kind of slash,
// control characters and malformed UTF-8 are not. The length limit is 255 bytes, tested on both
// sides.
TEST(Names, SafeComponents) {
    struct Case {
        std::string name;
        bool safe;
    };
    // The case with a NUL needs its explicit length 3: a plain literal would end at the NUL and
    // become "a", a good name. "\xc3" alone is the first byte of a two-byte character whose second
    // byte is absent.
    const Case cases[] = {
        {"kelbo-core", true},
        {"kelbo core 1.0 (beta)", true},
        {"pакет-ü", true},
        {"1.2.0~rc1", true},
        {"a.b", true},
        {std::string(255, 'x'), true},
        {std::string(256, 'x'), false},
        {"", false},
        {".", false},
        {"..", false},
        {".hidden", false},
        {"a/b", false},
        {"../etc", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
        {"a\nb", false},
        {"a\rb", false},
        {"tab\there", false},
        {"del\x7f", false},
        {"\xff\xfe", false},
        {"\xc3", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_component(c.name).has_value(), c.safe) << "name: " << c.name;
}

// The inputs are spelled as bytes so that an editor cannot normalise them unseen. For example, the
// six bytes of "cafe" with a combining acute become five, the "e" and the accent merging into c3
// a9. Text that is not UTF-8 comes back unchanged instead of failing.
TEST(Names, OneNormalForm) {
    const struct {
        std::string in, nfc;
    } cases[] = {
        {"caf\xc3\xa9", "caf\xc3\xa9"},                // already composed
        {"cafe\xcc\x81", "caf\xc3\xa9"},               // e + combining acute
        {"A\xcc\x8a", "\xc3\x85"},                     // A + ring above
        {"\xe2\x84\xab", "\xc3\x85"},                  // the Angstrom sign, a singleton
        {"\xef\xac\x81", "\xef\xac\x81"},              // the fi ligature: compatibility only
        {"\xe0\xa5\x98", "\xe0\xa4\x95\xe0\xa4\xbc"},  // excluded from composition
        {"app-1.0_amd64.deb", "app-1.0_amd64.deb"},    // ASCII
        {"bad\xff", "bad\xff"},                        // not UTF-8: left for the rules
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qserver::to_nfc(c.in), c.nfc) << c.in;
}

// The accepted form is that of sha256sum: 64 hex digits, a space, a second space or "*", the exact
// file name, and at most one newline. Upper-case digits are accepted and come back in lower case.
TEST(Names, ChecksumLines) {
    const std::string d(64, 'a');
    const std::string D(64, 'A');
    struct Case {
        std::string contents;
        std::optional<std::string> digest;
    };
    // Two lines for the same file are refused even when they agree. The cases with 63 digits and
    // with a "g" in the last place test length and alphabet apart, and "pkg.deb." shows that the
    // name must match whole, not as a prefix.
    const Case cases[] = {
        {d + "  pkg.deb\n", d},
        {d + "  pkg.deb", d},
        {d + " *pkg.deb\n", d},
        {D + "  pkg.deb\n", d},
        {d + "  other.deb\n", std::nullopt},
        {d + "  pkg.deb\n\n", std::nullopt},
        {d + "  pkg.deb\n" + d + "  pkg.deb\n", std::nullopt},
        {d + " pkg.deb\n", std::nullopt},
        {d + "\tpkg.deb\n", std::nullopt},
        {d.substr(1) + "  pkg.deb\n", std::nullopt},
        {std::string(63, 'a') + "g  pkg.deb\n", std::nullopt},
        {"", std::nullopt},
        {d + "  pkg.deb\r\n", std::nullopt},
        {d + "  pkg.deb.\n", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_checksum_line(c.contents, "pkg.deb");
        // Turns the result into an optional, so that a refusal compares equal to the table's
        // nullopt.
        EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.digest) << "contents: " << c.contents;
        if (!got) {
            EXPECT_FALSE(got.error().message.empty()) << "contents: " << c.contents;
        }
    }
}

TEST(Names, VersionOrder) {
    // Each version sorts strictly before the next.
    const std::vector<std::string> ascending = {"0.9",   "1.0~alpha", "1.0~rc1", "1.0",  "1.0a",
                                                "1.0.1", "1.2",       "1.9",     "1.10", "1.10.0",
                                                "2",     "2.0",       "10",      "100"};
    // Compares all pairs, not just neighbours, so a comparison that is not transitive or not
    // symmetric shows up; on the diagonal a text must equal itself.
    for (std::size_t i = 0; i < ascending.size(); ++i)
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            int want = i < j ? -1 : (i > j ? 1 : 0);
            int got = compare_versions(ascending[i], ascending[j]);
            // Reduces the result to its sign, since compare_versions may return any magnitude.
            EXPECT_EQ((got > 0) - (got < 0), want) << ascending[i] << " vs " << ascending[j];
        }
    // Numerically equal texts still have a fixed order, both ways round.
    EXPECT_EQ(compare_versions("1.00", "1.0"), -compare_versions("1.0", "1.00"));
    EXPECT_NE(compare_versions("1.00", "1.0"), 0);
    // The second number is larger than 64 bits can hold, so a comparison that parsed it into an
    // integer would overflow.
    EXPECT_LT(compare_versions("1.2.3", "18446744073709551616999"), 0);
}

// The version order written out rule by rule, character by character: the reference that the
// sort keys behind compare_versions are checked against.
static int reference_version_order(std::string_view a, std::string_view b) {
    // Checks the bound itself, so callers may pass a position at the end of the text.
    auto digit = [](std::string_view s, std::size_t i) {
        return i < s.size() && s[i] >= '0' && s[i] <= '9';
    };
    // Ranks "~" below the end of a run, the end below letters, and letters below other characters.
    // So "a" weighs 97 and "." weighs 46 + 256 = 302, which puts "1.0a" before "1.0.1".
    auto weight = [&](std::string_view s, std::size_t i) {
        if (i >= s.size() || digit(s, i))
            return 0;  // the run has ended
        char c = s[i];
        if (c == '~')
            return -1;
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // The cast matters for bytes above 0x7f: 0xe9 weighs 233 + 256 = 489, but as a signed char
        // it would give -23 + 256 = 233 and sort before ".".
        return static_cast<unsigned char>(c) + (letter ? 0 : 256);
    };
    std::size_t i = 0, j = 0;
    // Goes on until both texts are used up, so that what remains of the longer one is still
    // weighed against the end of the shorter.
    while (i < a.size() || j < b.size()) {
        while ((i < a.size() && !digit(a, i)) || (j < b.size() && !digit(b, j))) {
            if (int wa = weight(a, i), wb = weight(b, j); wa != wb)
                return wa < wb ? -1 : 1;
            // At least one text stands on a non-digit here, whose weight is not 0, so equal
            // weights mean the same byte in both and the two positions advance together.
            i += i < a.size() && !digit(a, i);
            j += j < b.size() && !digit(b, j);
        }
        // Moves `k` past the whole number but returns it without leading zeros: "007" gives "7",
        // while "0" and an absent number both give an empty view.
        auto number = [&](std::string_view s, std::size_t& k) {
            while (k < s.size() && s[k] == '0')
                ++k;
            std::size_t start = k;
            while (digit(s, k))
                ++k;
            return s.substr(start, k - start);
        };
        std::string_view na = number(a, i), nb = number(b, j);
        // With leading zeros gone, the number with more digits is the larger one, so nothing is
        // converted and no length can overflow. At equal length, comparing the digits as text
        // gives the numeric order.
        if (na.size() != nb.size())
            return na.size() < nb.size() ? -1 : 1;
        if (int c = na.compare(nb); c != 0)
            return c < 0 ? -1 : 1;
    }
    // Texts the rules call equal are ordered by their bytes, so 0 is left for identical texts:
    // "1.0" comes before "1.00".
    int c = a.compare(b);
    return (c > 0) - (c < 0);
}

TEST(Names, VersionOrderMatchesTheRulesOnEveryShortText) {
    // Every text of up to three characters from digits (with zeros), separators, "~", letters of
    // both cases, a byte above 0x7f and the empty text: each pair in both orders.
    const std::string alphabet = "019.~aZ-\xe9";
    std::vector<std::string> texts = {""};
    // Each pass extends the texts made by the pass before, which lie in [from, to). `to` is taken
    // first because the vector grows inside the loop. The nine characters give 9, 81 and 729
    // texts, 820 with the empty one.
    for (std::size_t n = 0, from = 0; n < 3; ++n) {
        std::size_t to = texts.size();
        for (std::size_t k = from; k < to; ++k)
            for (char c : alphabet)
                texts.push_back(texts[k] + c);
        from = to;
    }
    // Longer texts that three characters cannot reach: numbers of different length after "~rc",
    // one beyond 64 bits, and one with many leading zeros.
    texts.push_back("1.2.3~rc10");
    texts.push_back("1.2.3~rc9");
    texts.push_back("18446744073709551616999");
    texts.push_back("0000000000000000000001");
    int mismatches = 0;
    for (const auto& a : texts)
        for (const auto& b : texts) {
            int got = compare_versions(a, b);
            int want = reference_version_order(a, b);
            // The count goes up for each mismatch, but just the first ten are printed, so a broken
            // rule does not flood the output with hundreds of thousands of pairs.
            if ((got > 0) - (got < 0) != want && ++mismatches <= 10)
                ADD_FAILURE() << '"' << a << "\" vs \"" << b << "\": " << got << ", want " << want;
        }
    EXPECT_EQ(mismatches, 0);
}

TEST(Names, JsonQuote) {
    EXPECT_EQ(base::json_quote("a\"b\\c\n\x01<ü>"), "\"a\\\"b\\\\c\\n\\u0001<ü>\"");
}

TEST(Names, ListAnswerEscapesAtEveryPosition) {
    // Values are checked eight bytes at a time: a byte to escape must be found in every lane of
    // a word and in the tail, and bytes next to the escaped ranges must pass unchanged.
    const std::vector<std::pair<char, std::string>> cases = {
        {'"', "\\\""},     {'\\', "\\\\"},      {'\n', "\\n"},       {'\t', "\\t"},
        {'\0', "\\u0000"}, {'\x1f', "\\u001f"}, {'\x7f', "\\u007f"}, {' ', " "},
        {'!', "!"},        {'~', "~"},          {'\x80', "\x80"},    {'\xff', "\xff"},
    };
    for (const auto& [byte, escaped] : cases)
        for (std::size_t length : {1u, 7u, 8u, 9u, 17u})
            for (std::size_t at = 0; at < length; ++at) {
                std::string text(length, 'x');
                text[at] = byte;
                // Starts with a character already in place, to show that the function appends and
                // leaves earlier output alone.
                std::string out = "[";
                base::append_json_string(out, text);
                std::string want = "[\"" + std::string(at, 'x') + escaped +
                                   std::string(length - at - 1, 'x') + "\"";
                EXPECT_EQ(out, want) << "byte " << int(static_cast<unsigned char>(byte)) << " at "
                                     << at << " of " << length;
            }
}

TEST(Options, Defaults) {
    auto r = parse_options({});
    // An ASSERT, because the lines below read through `r`, which holds no options after a refusal.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->host, "127.0.0.1");
    EXPECT_EQ(r->port, 8080);
    EXPECT_EQ(r->allowed_origins, std::vector<std::string>{"quorvel://localhost"});
    // 4 GiB; the ull suffix is needed because 4 << 30 does not fit an int.
    EXPECT_EQ(r->max_upload_bytes, 4ull << 30);
    EXPECT_TRUE(r->root.empty());
}

TEST(Options, Accepted) {
    // Mixes the spellings "--name value" and "--name=value". The brackets of an IPv6 address are
    // not part of the host, and port 0 is allowed. Repeated origins add up in order, and the
    // default origin is gone once one is given.
    auto r = parse_options({"--listen", "[::1]:0", "--root=/tmp/x", "--allow-origin", "http://a:1",
                            "--allow-origin=*", "--max-upload-bytes", "10", "--seed-demo"});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->host, "::1");
    EXPECT_EQ(r->port, 0);
    EXPECT_EQ(r->root, "/tmp/x");
    EXPECT_EQ(r->allowed_origins, (std::vector<std::string>{"http://a:1", "*"}));
    EXPECT_EQ(r->max_upload_bytes, 10u);
    EXPECT_TRUE(r->seed_demo);
    EXPECT_TRUE(r->index.empty());
    EXPECT_TRUE(r->archive_key.empty());
    EXPECT_FALSE(r->print_archive_key);

    auto key = parse_options({"--archive-key=/k/secret.asc", "--print-archive-key"});
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(key->archive_key, "/k/secret.asc");
    EXPECT_TRUE(key->print_archive_key);

    auto shared = parse_options(
        {"--index", "postgresql://q@db:5432/repo?sslmode=require", "--instance-id=web-1"});
    ASSERT_TRUE(shared) << shared.error().message;
    EXPECT_EQ(shared->index, "postgresql://q@db:5432/repo?sslmode=require");
    EXPECT_EQ(shared->instance_id, "web-1");

    // Host names come back in lower case. Zero is accepted for the connections per peer, though it
    // is refused for the total number of connections.
    auto limits =
        parse_options({"--allow-host", "Repo.Example", "--allow-host=b.example", "--header-timeout",
                       "3", "--idle-timeout=4", "--body-timeout", "5", "--max-connections", "6",
                       "--max-connections-per-peer", "0", "--max-request-memory=4096"});
    ASSERT_TRUE(limits) << limits.error().message;
    EXPECT_EQ(limits->allowed_hosts, (std::vector<std::string>{"repo.example", "b.example"}));
    EXPECT_EQ(limits->header_timeout_s, 3u);
    EXPECT_EQ(limits->idle_timeout_s, 4u);
    EXPECT_EQ(limits->body_timeout_s, 5u);
    EXPECT_EQ(limits->max_connections, 6u);
    EXPECT_EQ(limits->max_connections_per_peer, 0u);
    EXPECT_EQ(limits->max_request_memory, 4096u);
}

TEST(Options, Refused) {
    // The faulty instance ids come with a valid --index, so that the id itself is what gets
    // refused. Several numbers sit just outside their range, such as port 65536 and 1000001
    // connections per peer; "::1:80" is refused because an IPv6 host needs its brackets.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"extra"},
        {"--listen"},
        {"--listen", "8080"},
        {"--listen", ":8080"},
        {"--listen", "127.0.0.1:65536"},
        {"--listen", "127.0.0.1:-1"},
        {"--listen", "127.0.0.1:80x"},
        {"--listen", "::1:80"},
        {"--listen", "[::1]80"},
        {"--root"},
        {"--root="},
        {"--allow-origin", "quorvel://localhost/"},
        {"--allow-origin", "localhost"},
        {"--allow-origin", ""},
        {"--allow-origin", "http://a b"},
        {"--max-upload-bytes", "0"},
        {"--max-upload-bytes", "-5"},
        {"--max-upload-bytes", "1e9"},
        {"--max-upload-bytes", "99999999999999999999999"},
        {"--help=yes"},
        {"--index"},
        {"--index", ""},
        {"--index", "/var/lib/index.sqlite3"},
        {"--index", "host=db dbname=repo"},
        {"--instance-id", "a"},
        {"--index", "postgresql://db/repo", "--instance-id", ".hidden"},
        {"--index", "postgresql://db/repo", "--instance-id", "a/b"},
        {"--index", "postgresql://db/repo", "--instance-id", "a\nb"},
        {"--allow-host", ""},
        {"--allow-host", "evil.example:80"},
        {"--allow-host", "a/b"},
        {"--header-timeout", "0"},
        {"--idle-timeout", "-1"},
        {"--body-timeout", "1.5"},
        {"--max-connections", "0"},
        {"--max-connections"},
        {"--max-connections-per-peer", "-1"},
        {"--max-connections-per-peer", "1000001"},
        {"--max-request-memory", "0"},
        {"--max-request-memory", "1k"},
    };
    for (const auto& c : cases) {
        auto r = parse_options(c);
        std::string joined;
        for (const auto& a : c)
            joined += a + " ";
        ASSERT_FALSE(r) << joined;
        EXPECT_FALSE(r.error().message.empty()) << joined;
        // The message must stay on one line even when the refused value contains a newline, as the
        // instance id "a\nb" does.
        EXPECT_EQ(r.error().message.find('\n'), std::string::npos) << joined;
    }
}

// The first faulty argument is the one reported, in the words the manual page and scripts see.
TEST(Options, TheFirstFaultIsReportedInItsOwnWords) {
    // The first two cases hold the same two faults in opposite order, which shows that the order
    // of the arguments decides and not the kind of fault. An unknown long option is reported
    // without its value, "--bogus" for "--bogus=1", but "-h=1" is reported whole.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--bogus=1", "--listen", "bad"}, "unknown option '--bogus'"},
        {{"--listen", "bad", "--bogus"}, "bad --listen 'bad': expected HOST:PORT"},
        {{"extra", "--root="}, "unexpected argument 'extra'"},
        {{"--root=", "extra"}, "--root must not be empty"},
        {{"--seed-demo", "--help=yes"}, "option '--help' takes no value"},
        {{"-h=1"}, "unknown option '-h=1'"},
        {{"--"}, "unknown option '--'"},
        {{"-"}, "unknown option '-'"},
        {{"--root", "/x", "--max-connections"}, "option '--max-connections' needs a value N"},
        {{"--index"}, "option '--index' needs a value postgresql://..."},
        {{"--idle-timeout=0"}, "bad --idle-timeout '0': expected a whole number from 1 to 1000000"},
        {{"--instance-id", "a"}, "--instance-id needs a shared index (--index postgresql://...)"},
        {{"--archive-key"}, "option '--archive-key' needs a value FILE"},
        {{"--archive-key="}, "--archive-key must not be empty"},
        {{"--print-archive-key=yes"}, "option '--print-archive-key' takes no value"},
    };
    for (const auto& c : cases) {
        auto r = parse_options(c.args);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message, c.message);
    }
    // A value may begin with "-"; "=" splits only the first "=".
    auto dashed = parse_options({"--root", "-x", "--allow-origin=http://a=b", "-h"});
    ASSERT_TRUE(dashed) << dashed.error().message;
    EXPECT_EQ(dashed->root, "-x");
    EXPECT_EQ(dashed->allowed_origins, std::vector<std::string>{"http://a=b"});
    // The final "-h" is still read as an option, because the argument before it already carries
    // its value; "-x" was taken as a value because it follows --root.
    EXPECT_TRUE(dashed->help);
}

// --help and the manual page are written from one table: both name every flag.
TEST(Options, UsageAndManualNameEveryFlag) {
    const std::string usage = qserver::usage_text();
    const std::string manual = qserver::man_options();
    for (const std::string flag :
         {"listen", "root", "allow-origin", "allow-host", "max-upload-bytes", "max-connections",
          "max-connections-per-peer", "max-request-memory", "header-timeout", "idle-timeout",
          "body-timeout", "seed-demo", "index", "instance-id", "help", "version"}) {
        EXPECT_NE(usage.find("--" + flag), std::string::npos) << flag;
        // Builds the flag as roff spells it, with a backslash before each minus: "--allow-host" is
        // looked up as "\-\-allow\-host".
        std::string escaped = "\\-\\-";
        for (char c : flag)
            escaped += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_NE(manual.find(escaped), std::string::npos) << flag;
    }
}

// The usage fits a terminal of 80 columns.
TEST(Options, UsageFitsEightyColumns) {
    std::istringstream usage(qserver::usage_text());
    // getline drops the newline, so the size is the text alone; the limit of 79 leaves the last
    // column free.
    for (std::string line; std::getline(usage, line);)
        EXPECT_LE(line.size(), 79u) << line;
}

// The manual's entries are roff that shows the table's text as it is: each line is a macro of
// the entry or text that begins with no control character, and every "-" and "\\" is escaped
// (roff would print a bare "-" as a hyphen, which a reader cannot paste into a shell).
TEST(Options, ManualEntriesAreLiteralRoff) {
    std::istringstream manual(qserver::man_options());
    int entries = 0;
    for (std::string line; std::getline(manual, line);) {
        ASSERT_FALSE(line.empty());
        if (line == ".TP") {
            ++entries;
            continue;
        }
        std::string text = line;
        // The space in each macro name keeps ".B " from matching a ".BI " line. Testing `line` and
        // not `text` means that at most one macro is taken off.
        for (const char* macro : {".BI ", ".BR ", ".B "})
            if (line.starts_with(macro))
                text = line.substr(std::string(macro).size());
        // A macro outside the list keeps its leading dot and so fails here.
        EXPECT_TRUE(text.front() != '.' && text.front() != '\'') << line;
        // Steps over a backslash together with the character after it: in "\-x" the minus is
        // skipped and the walk goes on at "x", while a minus met on its own is an error.
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '\\')
                EXPECT_NE(text[i], '-') << "a bare minus in: " << line;
            else
                ++i;  // the escaped character
        }
    }
    // Without this, an empty manual would pass, since the loop would have checked nothing.
    EXPECT_GT(entries, 0);
}

}  // namespace
