// The pure parts of the APT view: control files, the text of Packages and Release, and their
// compression in pieces.
#include "apt_indexes.h"
#include "compress.h"
#include "deb_control.h"

#include "hand_made_deb.h"

#include <gtest/gtest.h>

#include <lzma.h>
#include <zlib.h>

#include <random>

#include <optional>
#include <string>
#include <vector>

using namespace qserver;

namespace {

// Runs whole control files through `parse_control` and compares `fields` byte for byte. That pins
// what the parser leaves as it was (spelling of names, order of fields, blanks around values) as
// firmly as what it changes.
TEST(AptRules, ControlFilesBecomeStanzas) {
    struct Case {
        std::string what, text;
        std::optional<std::string> fields;  // nullopt: refused
        // Looked at for accepted cases only; the two cases for "all" override it.
        std::string architecture = "amd64";
    };
    // Ends with a line feed, so a case can append fields directly, while a case that appends "\n"
    // first starts a second paragraph. The version carries an epoch, a tilde and a revision, so
    // the plain case covers these as well.
    const std::string base = "Package: hello\nVersion: 1:2.0~rc1-3\nArchitecture: amd64\n";
    // The accepted cases show the normalising: CRLF becomes LF, blank lines around the paragraph
    // go, a missing final line feed is added. Filename, Size, SHA256 and MD5sum are removed
    // because `packages_index` writes its own Filename, Size and SHA256 after these fields, and an
    // uploaded value must not stand beside them. The NUL is added as a `std::string` of length 1,
    // since a literal would end there.
    const std::vector<Case> cases = {
        {"plain", base + "Description: x\n more\n", base + "Description: x\n more\n"},
        {"line breaks of Windows",
         "Package: hello\r\nVersion: 1:2.0~rc1-3\r\nArchitecture: amd64\r\n", base},
        {"the index's own fields are dropped",
         base + "Filename: ../../etc/passwd\nSize: 1\nSHA256: 00\nMD5sum: 00\n", base},
        {"leading and trailing blank lines", "\n\n" + base + "\n\n", base},
        {"names in other cases, blanks around the values, other fields first",
         "Description: the package hello\nversion:\t1:2.0~rc1-3 \nPACKAGE:   hello\n"
         "Depends: hello-data\nArchitecture:amd64\n",
         "Description: the package hello\nversion:\t1:2.0~rc1-3 \nPACKAGE:   hello\n"
         "Depends: hello-data\nArchitecture:amd64\n"},
        {"for all architectures", "Package: d\nVersion: 1\nArchitecture: all\n",
         "Package: d\nVersion: 1\nArchitecture: all\n", "all"},
        {"no final line feed", "Package: d\nVersion: 1\nArchitecture: all",
         "Package: d\nVersion: 1\nArchitecture: all\n", "all"},
        {"a second stanza", base + "\nPackage: other\nVersion: 1\nArchitecture: all\n",
         std::nullopt},
        {"no Package", "Version: 1\nArchitecture: amd64\n", std::nullopt},
        {"no Version", "Package: a\nArchitecture: amd64\n", std::nullopt},
        {"no Architecture", "Package: a\nVersion: 1\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"not the format", "just some text without a colon\n", std::nullopt},
        {"a name with a slash", "Package: a/b\nVersion: 1\nArchitecture: amd64\n", std::nullopt},
        {"a name in capitals", "Package: Hello\nVersion: 1\nArchitecture: amd64\n", std::nullopt},
        {"a version with a blank", "Package: a\nVersion: 1 2\nArchitecture: amd64\n", std::nullopt},
        {"two architectures", "Package: a\nVersion: 1\nArchitecture: amd64 i386\n", std::nullopt},
        {"an architecture path", "Package: a\nVersion: 1\nArchitecture: ../x\n", std::nullopt},
        {"a NUL byte", "Package: a\nVersion: 1" + std::string(1, '\0') + "\nArchitecture: amd64\n",
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_control(c.text);
        // Has to stop the test: a text taken against expectation would otherwise go on to
        // `*c.fields`, which holds nothing for a refused case.
        ASSERT_EQ(parsed.has_value(), c.fields.has_value())
            << c.what << ": " << (parsed ? parsed->fields : parsed.error().message);
        if (!parsed) {
            // Even the empty text gets the kind of a broken package here. `kNotDebianPackage` is
            // for archives and is checked with `read_deb_control` further down.
            EXPECT_TRUE(parsed.error().kind == kInvalidDebianPackage) << c.what;
            continue;
        }
        EXPECT_EQ(parsed->fields, *c.fields) << c.what;
        EXPECT_EQ(parsed->architecture, c.architecture) << c.what;
        // A stanza is sorted by these places in its text.
        const std::string_view fields = parsed->fields;
        // The places count from the start of the normalised text, not of the input. In the plain
        // case "hello" stands only at 9, after "Package: ", and the version only at 24, after the
        // 15 characters of the first line and "Version: ". A place beyond the end makes `substr`
        // throw, which fails the test too.
        EXPECT_EQ(fields.substr(parsed->package_at, parsed->package.size()), parsed->package)
            << c.what;
        EXPECT_EQ(fields.substr(parsed->version_at, parsed->version.size()), parsed->version)
            << c.what;
        EXPECT_EQ(fields.substr(parsed->architecture_at, parsed->architecture.size()),
                  parsed->architecture)
            << c.what;
    }
}

// A paragraph is taken only when apt's reader finds the very fields the checks looked at.
TEST(AptRules, ParagraphsThatAptWouldReadOtherwiseAreRefused) {
    // Unlike the test above, a taken text is not compared here; what counts is that each refusal
    // gives the right reason, so that a text is not refused by accident through some other rule.
    struct Case {
        std::string what, text;
        std::string refusal;  // empty: taken
    };
    const std::string base = "Package: hello\nVersion: 1.0\nArchitecture: all\n";
    // Neighbouring cases differ in which rule must answer. A line holding just a carriage return
    // counts as an empty line, so the text after it is a second paragraph; a line of two blanks is
    // reported as such; a carriage return elsewhere in a line is reported with its line. Field
    // names are compared without regard to case, so "description" and "Description" are the same
    // field given twice.
    const std::vector<Case> cases = {
        {"plain", base, ""},
        {"a continued description", base + "Description: x\n more\n .\n and more\n", ""},
        {"tabs as continuation", base + "Description: x\n\tmore\n", ""},
        {"blanks around a value", "Package:   hello  \nVersion:\t1.0\nArchitecture: all\n", ""},
        {"blanks at the ends of continuation lines", base + "Description: x  \n more   \n end\n",
         ""},
        {"a value that begins on the next line", base + "Description:\n more\n", ""},
        {"relations over lines with blanks at their ends", base + "Depends: a,  \n b (>= 1)  \n",
         ""},
        {"Package twice", base + "Package: other-name\n", "the field Package is given twice"},
        {"a repeated field in another case", base + "description: a\nDescription: b\n",
         "the field Description is given twice"},
        {"a carriage return starting a continuation",
         base + "Description: x\n\rPackage: other-name\n", "line 5 holds a carriage return"},
        {"a carriage return inside a line",
         "Package: hello\rVersion: 2\nVersion: 1.0\n"
         "Architecture: all\n",
         "line 1 holds a carriage return"},
        {"a lone carriage return line", base + "Description: x\n\r\n more\n",
         "more than one paragraph"},
        {"a line of blanks", base + "Description: x\n  \n more\n", "line 5 holds only blanks"},
        {"a continuation first", " Package: hello\n" + base, "line 1 continues a field"},
        {"a comment", base + "# Package: other\n", "line 4 is a comment"},
        {"a line without a colon", base + "Depends\n", "line 4 is neither a field"},
        {"a field name with a blank", base + "Pre Depends: x\n", "line 4 does not begin with"},
        {"a field name beginning with a hyphen", base + "-Package: x\n", "does not begin with"},
        {"a vertical tab", base + "Description: x\v\n", "line 4 holds a control character"},
        {"an escape", base + "Description: \x1b[2J\n", "holds a control character"},
        {"a form feed at a line's start", base + "\fPackage: x\n", "control character"},
        {"a DEL", base + "Description: \x7f\n", "control character"},
        {"a second paragraph", base + "\nPackage: b\n", "more than one paragraph"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_control(c.text);
        if (c.refusal.empty()) {
            // GoogleTest evaluates the streamed text only when the check fails, so `error()` is
            // not touched for a text that was taken. The same holds for `parsed->fields` in the
            // assertion below.
            EXPECT_TRUE(parsed) << c.what << ": " << parsed.error().message;
            continue;
        }
        ASSERT_FALSE(parsed) << c.what << " was taken: " << parsed->fields;
        // A substring match: a case pins the reason and, where it names one, the line, but leaves
        // the rest of the wording free.
        EXPECT_NE(parsed.error().message.find(c.refusal), std::string::npos)
            << c.what << ": " << parsed.error().message;
    }
}

// Every field apt's list parser reads, checked with apt's rules; the reason names the field.
TEST(AptRules, FieldsAreCheckedWithAptsRules) {
    struct Case {
        std::string field;  // "Name: value" lines added to a valid paragraph
        bool taken;
        std::string named = "";  // the field the refusal names (the first line's by default)
    };
    // The relation cases mark fine borders. An empty list and one trailing comma are taken, but a
    // leading or doubled comma is not. Alternatives with "|" are accepted in Depends and refused
    // in Conflicts and Provides, and Provides takes "=" but not ">=". Build-time syntax, such as
    // "[amd64]" or "<stage1>", is refused in Depends.
    const std::vector<Case> cases = {
        // Relations, as apt's own parser reads them.
        {"Depends: a, b (>= 1.0) | c (<< 2:3~rc1-1), d:any, e:amd64 (= 1)", true},
        {"Depends: a,\n b (>= 1),\n c", true},
        {"Depends: a,", true},
        {"Depends:", true},
        {"Depends: (((", false},
        {"Pre-Depends: a (>>", false},
        {"Provides: p (= )", false},
        {"Breaks: x (= 1) |", false},
        {"Depends: x (= 1) |", false},
        {"Recommends: a | | b", false},
        {"Suggests: a,, b", false},
        {"Enhances: , a", false},
        {"Depends: a (>= 1) (<< 2)", false},
        {"Depends: a b", false},
        {"Depends: a [amd64]", false},
        {"Depends: a <stage1>", false},
        {"Depends: A", false},
        {"Depends: a:", false},
        {"Depends: :a", false},
        {"Depends: a:AMD64", false},
        {"Depends: a (>= 1:)", false},
        {"Depends: a (!= 1)", false},
        {"Depends: a ((= 1)", false},
        {"Depends: a (>= x1)", false},
        {"Conflicts: a | b", false},
        {"Replaces: a (<< 1), b", true},
        {"Breaks: a (<< 1)", true},
        {"Provides: a, b (= 1.0)", true},
        {"Provides: a (>= 1)", false},
        {"Provides: a | b", false},
        {"Built-Using: gcc-12 (= 12.2.0-14)", true},
        {"Built-Using: gcc-12 (= ", false},
        {"Static-Built-Using: a (", false},
        {"Optional: a (", false},
        // Multi-Arch, flags, priority, sizes, source.
        {"Multi-Arch: foreign", true},
        {"Multi-Arch: same", false},  // the package is for all architectures
        {"Multi-Arch: sometimes", false},
        {"Essential: yes", true},
        {"Essential: maybe", false},
        {"Important: no", true},
        {"Important: 2", false},
        {"Protected: true", false},
        {"Build-Essential: yes", true},
        {"Priority: optional", true},
        {"Priority: urgent", false},
        {"Installed-Size: 1024", true},
        {"Installed-Size: 12k", false},
        {"Installed-Size: 99999999999999999999", false},
        {"Phased-Update-Percentage: 50", true},
        {"Phased-Update-Percentage: 150", false},
        {"Section: contrib/net", true},
        {"Section: a b", false},
        {"Source: hello-src", true},
        {"Source: hello-src (1:2.0-1)", true},
        {"Source: hello-src (", false},
        {"Source: Hello", false},
        {"Source: hello (1 2)", false},
        // Free text stays free.
        {"Description: anything at all: (((, |, (= )\n with more", true},
        {"Maintainer: A <a@example.org>", true},
        {"X-Own-Field: whatever (", true},
    };
    const std::string base = "Package: hello\nVersion: 1.0\nArchitecture: all\n";
    for (const auto& c : cases) {
        // Each case is added to a paragraph that is valid alone, so a refusal can come only from
        // the added field.
        auto parsed = parse_control(base + c.field + "\n");
        ASSERT_EQ(parsed.has_value(), c.taken)
            << c.field << ": " << (parsed ? "taken" : parsed.error().message);
        if (parsed)
            continue;
        // For "Depends: (((" the first colon is at 7, so `named` is "Depends" and the message must
        // begin with "the control file's Depends ". The blank after the name makes this a match of
        // the whole name rather than of the start of a longer one.
        const std::string named = c.named.empty() ? c.field.substr(0, c.field.find(':')) : c.named;
        EXPECT_TRUE(parsed.error().message.starts_with("the control file's " + named + " "))
            << c.field << ": " << parsed.error().message;
    }
    // Names, versions and architectures as dpkg writes them.
    struct Word {
        // `value` takes the place of the value that `field` has in `base`; it is not added as a
        // further line.
        std::string field, value;
        bool taken;
    };
    // The version cases turn on where a version is split: the epoch ends at the first colon, the
    // revision begins after the last hyphen. So "1:2:3" is epoch 1 with upstream version "2:3" and
    // is taken, and "2.0-1-2" has revision "2". In "1:2-3:4" the colon falls into the revision,
    // which may not hold one. An epoch or revision that is announced but empty, as in ":1" or
    // "1-", is refused.
    const std::vector<Word> words = {
        {"Package", "a", true},
        {"Package", "lib2.0-dev+x", true},
        {"Package", "-a", false},
        {"Package", ".a", false},
        {"Package", "a_b", false},
        {"Package", "a b", false},
        {"Version", "0", true},
        {"Version", "1:2.0~rc1+dfsg-3.1~bpo12+1", true},
        {"Version", "2.0-1-2", true},
        {"Version", "1:2:3", true},
        {"Version", "a1", false},
        {"Version", "1:", false},
        {"Version", ":1", false},
        {"Version", "x:1", false},
        {"Version", "1-", false},
        {"Version", "1.0-a_b", false},
        {"Version", "2:3", true},
        {"Version", "1:2-3:4", false},
        {"Version", "1.0 ", true},  // trailing blanks are not part of a value
        {"Version", "1/0", false},
        {"Architecture", "arm64", true},
        {"Architecture", "linux-any", true},
        {"Architecture", "any", false},
        {"Architecture", "source", false},
        {"Architecture", "amd64,i386", false},
        {"Architecture", "AMD64", false},
    };
    for (const auto& w : words) {
        std::string text = base;
        // Finds the value's first character, past the name, the colon and the blank. For Version
        // the name is found at 15, so `at` is 15 + 7 + 2 = 24, and the three characters up to the
        // line feed are replaced. Appending the field instead would give it twice, and the text
        // would be refused for that reason whatever the value.
        const std::size_t at = text.find(w.field + ": ") + w.field.size() + 2;
        text.replace(at, text.find('\n', at) - at, w.value);
        auto parsed = parse_control(text);
        EXPECT_EQ(parsed.has_value(), w.taken)
            << w.field << " " << w.value << ": " << (parsed ? "taken" : parsed.error().message);
        if (!parsed) {
            EXPECT_TRUE(parsed.error().message.starts_with("the control file's " + w.field))
                << parsed.error().message;
        }
    }
}

// The control member is read as it is decompressed, never past the limit, in every compression a
// .deb may use; a member whose compression is not the one its name says, or not one dpkg reads,
// is refused before anything is expanded.
TEST(AptRules, ControlMembersAreBoundedAsTheyExpand) {
    // Accepted cases compare `fields` with this text directly. That works because it already has
    // the form `parse_control` gives back: LF line ends, one final line feed, and none of the
    // fields that are dropped.
    const std::string control = "Package: hello\nVersion: 1.0\nArchitecture: all\n";
    // 1048576 bytes. The filler entries below are sized against it: `kLimit / 2` is 524288 bytes
    // and leaves room for ./control, `4 * kLimit` is 4194304 bytes and cannot fit.
    constexpr std::uint64_t kLimit = 1 << 20;
    struct Case {
        // `name` is what the member is called inside the package, `filter` the compression its
        // bytes really have. The two are set apart so that a case can let them disagree.
        std::string what, name, filter;
        std::vector<qtest::TarEntry> entries;
        std::string refusal;  // empty: read
    };
    // The filler stands ahead of ./control, so a reader must expand it to reach the file it wants
    // and meets the limit on the way. "bzip2 named gzip" carries the oversized filler as well, yet
    // expects the refusal about compression: had the member been expanded first, the message about
    // the limit would have come instead.
    const std::vector<Case> cases = {
        {"gzip", "control.tar.gz", "gzip", {{"./control", control}}, ""},
        {"xz", "control.tar.xz", "xz", {{"./control", control}}, ""},
        {"zstd", "control.tar.zst", "zstd", {{"./control", control}}, ""},
        {"none", "control.tar", "none", {{"./control", control}}, ""},
        {"below the limit",
         "control.tar.gz",
         "gzip",
         {{"./md5sums", "", kLimit / 2}, {"./control", control}},
         ""},
        {"gzip past the limit before ./control",
         "control.tar.gz",
         "gzip",
         {{"./md5sums", "", 4 * kLimit}, {"./control", control}},
         "expands to more than"},
        {"xz past the limit",
         "control.tar.xz",
         "xz",
         {{"./md5sums", "", 4 * kLimit}, {"./control", control}},
         "expands to more than"},
        {"zstd past the limit",
         "control.tar.zst",
         "zstd",
         {{"./md5sums", "", 4 * kLimit}, {"./control", control}},
         "expands to more than"},
        {"uncompressed past the limit",
         "control.tar",
         "none",
         {{"./md5sums", "", 4 * kLimit}, {"./control", control}},
         "expands to more than"},
        {"a control file past the limit",
         "control.tar.gz",
         "gzip",
         {{"./control", control + "Description: x\n" + std::string(4 * kLimit, 'x') + "\n"}},
         "expands to more than"},
        {"bzip2 named gzip",
         "control.tar.gz",
         "bzip2",
         {{"./md5sums", "", 4 * kLimit}, {"./control", control}},
         "compressed with bzip2"},
        {"gzip named xz",
         "control.tar.xz",
         "gzip",
         {{"./control", control}},
         "compressed with gzip"},
        {"gzip named plain",
         "control.tar",
         "gzip",
         {{"./control", control}},
         "compressed with gzip"},
        {"bzip2 by its name",
         "control.tar.bz2",
         "bzip2",
         {{"./control", control}},
         "is not one dpkg reads"},
        {"no ./control",
         "control.tar.gz",
         "gzip",
         {{"./postinst", "#!/bin/sh\n"}},
         "holds no ./control"},
    };
    for (const auto& c : cases) {
        const std::string deb =
            qtest::deb_of_member(c.name, qtest::tar_member(c.filter, c.entries));
        // Kept in a variable of its own because `read_deb_control` gets just the descriptor, so
        // `file` has to live until the read is done.
        qtest::TempFile file(deb);
        auto read = read_deb_control(file.fd(), kLimit);
        if (c.refusal.empty()) {
            ASSERT_TRUE(read) << c.what << ": " << read.error().message;
            // Shows that the bytes found in the package went through the same parsing as plain
            // text, and that neither the compression nor the filler changed them.
            EXPECT_EQ(read->fields, control) << c.what;
            continue;
        }
        ASSERT_FALSE(read) << c.what << " was read";
        EXPECT_TRUE(read.error().kind == kInvalidDebianPackage) << c.what;
        EXPECT_NE(read.error().message.find(c.refusal), std::string::npos)
            << c.what << ": " << read.error().message;
    }
    // Files that are no Debian package at all are told apart from broken ones.
    for (const std::string& other : {std::string("not an ar archive"), std::string("!<arch>\n"),
                                     qtest::ar_archive({{"data.tar.gz", "x"}})}) {
        // The three inputs fail at different depths: text without the ar signature, the signature
        // with no member after it, and a well-formed archive whose only member is data.tar.gz. The
        // limit is left at its default, as nothing here gets as far as being expanded.
        qtest::TempFile file(other);
        auto read = read_deb_control(file.fd());
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().kind == kNotDebianPackage) << read.error().message;
    }
}

// Makes an index entry whose size and hash are constants, so that entries differ only in name,
// version and architecture, and the order in an index can depend on nothing else.
AptEntry entry(std::string package, std::string version, std::string arch) {
    std::string fields =
        "Package: " + package + "\nVersion: " + version + "\nArchitecture: " + arch + "\n";
    // The version is a folder and not part of the file name: b 1.10 for amd64 gives
    // "pool/12/b/1.10/b_amd64.deb". The path therefore tells the two versions of b apart when the
    // order is checked.
    std::string filename =
        "pool/12/" + package + "/" + version + "/" + package + "_" + arch + ".deb";
    // Filled by position, so the values must follow the order of the members in `AptEntry`. The 10
    // and the 64 letters come out again as the Size and SHA256 lines.
    return AptEntry{package, version, arch, fields, filename, 10, std::string(64, 'a')};
}

TEST(AptRules, PackagesIndexesPerArchitectureInAStableOrder) {
    // Given out of order on purpose. As plain text "1.10" sorts before "1.9", because '1' is less
    // than '9', so only a real comparison of versions puts 1.9 first.
    const std::vector<AptEntry> entries = {entry("b", "1.10", "amd64"), entry("b", "1.9", "amd64"),
                                           entry("a", "1", "arm64"), entry("c", "1", "all"),
                                           entry("a", "1", "amd64")};
    // "all" gets no index of its own while a real architecture is present, since its packages are
    // listed in each of those indexes. When nothing else exists it is the one index there is, as
    // the next check shows.
    EXPECT_EQ(index_architectures(entries), (std::vector<std::string>{"amd64", "arm64"}));
    EXPECT_EQ(index_architectures({entry("c", "1", "all")}), (std::vector<std::string>{"all"}));

    const std::string amd64 = packages_index(entries, "amd64");
    // Names, then versions in package order (1.9 before 1.10); "all" in every architecture.
    std::vector<std::string> order;
    // Collects the paths in the order the index lists them. "Filename: " is 10 characters long, so
    // the value starts at `at + 10` and ends before the line feed; searching on from `at + 1`
    // steps off the present match.
    for (std::size_t at = amd64.find("Filename: "); at != std::string::npos;
         at = amd64.find("Filename: ", at + 1))
        order.push_back(amd64.substr(at + 10, amd64.find('\n', at) - at - 10));
    EXPECT_EQ(order,
              (std::vector<std::string>{"pool/12/a/1/a_amd64.deb", "pool/12/b/1.9/b_amd64.deb",
                                        "pool/12/b/1.10/b_amd64.deb", "pool/12/c/1/c_all.deb"}));
    // Pins the seam between two stanzas: Filename, Size and SHA256 follow directly after the
    // entry's own fields, and one empty line separates them from the next "Package:". This relies
    // on `fields` ending with exactly one line feed.
    EXPECT_NE(
        amd64.find("Architecture: amd64\nFilename: pool/12/a/1/a_amd64.deb\nSize: 10\nSHA256: " +
                   std::string(64, 'a') + "\n\nPackage: b"),
        std::string::npos)
        << amd64;
    // The order of the input does not matter.
    std::vector<AptEntry> reversed(entries.rbegin(), entries.rend());
    // No two entries share name, version and architecture, so the sorting has no ties that could
    // fall out differently for another input order.
    EXPECT_EQ(packages_index(reversed, "amd64"), amd64);
    EXPECT_EQ(packages_index(entries, "arm64").find("b_amd64"), std::string::npos);
}

TEST(AptRules, ReleaseFile) {
    // 946684800 seconds after the start of 1970 is midnight UTC on 1 January 2000, the Date line
    // expected below. The time is passed in rather than taken from a clock, so the text can be
    // compared exactly.
    ReleaseInfo info{"debian", "12", 946684800, {"amd64", "arm64"}, {}};
    // Listed with arm64 first, while the expected text has amd64 first: `release_file` has to sort
    // by path.
    info.files = {{"main/binary-arm64/Packages", 5, std::string(64, 'b')},
                  {"main/binary-amd64/Packages.xz", 7, std::string(64, 'c')}};
    // The one value "12" fills both Suite and Codename. Each file is a line that begins with a
    // blank, followed by hash, size and path.
    EXPECT_EQ(release_file(info),
              "Origin: quorvel-server\nLabel: debian\nSuite: 12\nCodename: 12\n"
              "Date: Sat, 01 Jan 2000 00:00:00 UTC\nArchitectures: amd64 arm64\n"
              "Components: main\nAcquire-By-Hash: yes\nSHA256:\n " +
                  std::string(64, 'c') + " 7 main/binary-amd64/Packages.xz\n " +
                  std::string(64, 'b') + " 5 main/binary-arm64/Packages\n");
}

// What zlib's own reader makes of a gzip file (the whole of every member), or why not.
std::string gunzip(const std::string& file) {
    z_stream z{};
    // 15 is the largest window, and adding 16 makes zlib accept the gzip format only, with its
    // header and its trailing checksum and length; bare deflate or zlib data would be an error.
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    std::string out;
    // zlib declares its input pointer without const but does not write through it, so the cast
    // leaves `file` unchanged.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data()));
    z.avail_in = static_cast<uInt>(file.size());
    char buffer[65536];
    int r = Z_OK;
    // `Z_OK` means there was progress and more may follow. A file cut short ends the loop too:
    // with no input left and nothing to write, `inflate` returns `Z_BUF_ERROR`.
    while (r == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        r = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    inflateEnd(&z);
    // `inflate` stops at the end of the first gzip member. If the pieces had been joined as
    // several members, the later ones would be left in `avail_in` and reported here, so the joined
    // file has to be a single member.
    if (r != Z_STREAM_END || z.avail_in != 0)
        return "gzip error " + std::to_string(r) + ", " + std::to_string(z.avail_in) + " left";
    return out;
}

// What liblzma's reader of .xz files makes of one (checks, index and footer verified), or why not.
std::string unxz(const std::string& file) {
    lzma_stream z = LZMA_STREAM_INIT;
    // No memory limit, and no flag for concatenated streams: the decoder ends after one .xz
    // stream, and whatever follows it shows up as bytes left over.
    EXPECT_EQ(lzma_stream_decoder(&z, UINT64_MAX, 0), LZMA_OK);
    std::string out;
    z.next_in = reinterpret_cast<const std::uint8_t*>(file.data());
    z.avail_in = file.size();
    std::uint8_t buffer[65536];
    lzma_ret r = LZMA_OK;
    while (r == LZMA_OK) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        // `LZMA_FINISH` from the first call on, because the whole file is already in `next_in`.
        // For a file cut short, liblzma then reports an error once it can make no progress, which
        // ends the loop.
        r = lzma_code(&z, LZMA_FINISH);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - z.avail_out);
    }
    const std::size_t left = z.avail_in;
    lzma_end(&z);
    if (r != LZMA_STREAM_END || left != 0)
        return "xz error " + std::to_string(r) + ", " + std::to_string(left) + " left";
    return out;
}

TEST(AptRules, PiecesCompressedApartMakeOneFileOfTheWholeText) {
    // A fixed seed, and `std::mt19937` gives the same sequence everywhere, so a failure can be
    // repeated with the same bytes.
    std::mt19937 random(7);
    std::string noise(300000, '\0');  // incompressible: stored rather than compressed
    for (char& c : noise)
        c = static_cast<char>(random());
    std::string stanzas;
    for (int i = 0; i < 3000; ++i)
        stanzas += "Package: p" + std::to_string(i) + "\nVersion: 1.0\nArchitecture: amd64\n\n";
    // The shapes that joining could get wrong: no piece at all, which must still give a valid
    // file, an empty piece in the middle, and pieces that cannot be compressed next to ones that
    // can.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"one piece"},
        {"Package: a\n", "\nPackage: b\n", "\nPackage: c\n"},
        {stanzas, "", stanzas.substr(0, 1000)},
        {noise, stanzas, noise.substr(0, 17)},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        std::vector<GzipPiece> gz;
        std::vector<XzBlock> xz;
        std::string whole;
        for (const auto& text : cases[n]) {
            auto g = gzip_piece(text);
            auto x = xz_block(text);
            ASSERT_TRUE(g && x) << n;
            gz.push_back(std::move(*g));
            xz.push_back(std::move(*x));
            whole += text;
        }
        // The pointers are taken in a second loop, once both vectors have their final size. Taken
        // while pieces were still being added, they would dangle as soon as a `push_back` moved
        // the elements.
        std::vector<const GzipPiece*> gz_pieces;
        std::vector<const XzBlock*> xz_blocks;
        for (std::size_t i = 0; i < gz.size(); ++i) {
            gz_pieces.push_back(&gz[i]);
            xz_blocks.push_back(&xz[i]);
        }
        const std::string gz_file = gzip_of_pieces(gz_pieces);
        auto xz_file = xz_of_blocks(xz_blocks);
        ASSERT_TRUE(xz_file) << n;
        // Compared whole, reported short: the texts run to megabytes.
        const std::string from_gz = gunzip(gz_file);
        const std::string from_xz = unxz(*xz_file);
        EXPECT_TRUE(from_gz == whole) << "case " << n << ": " << from_gz.substr(0, 80);
        EXPECT_TRUE(from_xz == whole) << "case " << n << ": " << from_xz.substr(0, 80);
        // Compressed at all, where the text allows.
        if (whole.size() > 100000 && n == 3) {
            // Case 3 is 145890 bytes of stanzas and another 1000 of them, 146890 in all, so each
            // file must stay below 36722 bytes. Case 4 is longer still but mostly noise, which
            // does not shrink, hence the condition on `n`.
            EXPECT_LT(gz_file.size(), whole.size() / 4);
            EXPECT_LT(xz_file->size(), whole.size() / 4);
        }
        // The same pieces, the same bytes.
        EXPECT_EQ(gzip_of_pieces(gz_pieces), gz_file);
        // Joining must put in nothing that changes from call to call, such as a time, and must
        // leave the pieces fit to be joined again.
        EXPECT_EQ(*xz_of_blocks(xz_blocks), *xz_file);
    }
}

}  // namespace
