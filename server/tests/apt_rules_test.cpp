// The pure parts of the APT view: control files and the text of Packages and Release.
#include "server/publish/apt_indexes.h"
#include "server/publish/deb_control.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace qserver;

namespace {

// Each row goes through parse_control and is compared with the stanza text and architecture it
// must give, or with a refusal. The refused rows matter as much as the others, because package,
// version and architecture later become parts of pool paths and index lines.
TEST(AptRules, ControlFilesBecomeStanzas) {
    struct Case {
        std::string what, text;
        // When set, this is the exact text of the parsed fields, including the final line break.
        std::optional<std::string> fields;  // nullopt: refused
        // Only the row for "all" overrides this default. Refused rows never reach the check that
        // reads it.
        std::string architecture = "amd64";
    };
    // This serves as input and as expected output, and it ends in a line break so that rows can
    // append further fields or a second stanza.
    const std::string base = "Package: hello\nVersion: 1:2.0~rc1-3\nArchitecture: amd64\n";
    const std::vector<Case> cases = {
        {"plain", base + "Description: x\n more\n", base + "Description: x\n more\n"},
        {"line breaks of Windows",
         "Package: hello\r\nVersion: 1:2.0~rc1-3\r\nArchitecture: amd64\r\n", base},
        {"the index's own fields are dropped",
         base + "Filename: ../../etc/passwd\nSize: 1\nSHA256: 00\nMD5sum: 00\n", base},
        {"leading blank lines", "\n\n" + base, base},
        {"only the first stanza", base + "\nPackage: other\nVersion: 1\nArchitecture: all\n", base},
        {"for all architectures", "Package: d\nVersion: 1\nArchitecture: all\n",
         "Package: d\nVersion: 1\nArchitecture: all\n", "all"},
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
        // The assertion stops the test on a mismatch, so the code below never dereferences an
        // empty c.fields. The message shows the parsed text or the error, whichever exists.
        ASSERT_EQ(parsed.has_value(), c.fields.has_value())
            << c.what << ": " << (parsed ? parsed->fields : parsed.error().message);
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->fields, *c.fields) << c.what;
        EXPECT_EQ(parsed->architecture, c.architecture) << c.what;
    }
}

// Builds an entry whose file name repeats package, version and architecture, so an index can be
// checked by its Filename lines alone. entry("b", "1.9", "amd64") gives pool/12/b/1.9/b_amd64.deb.
AptEntry entry(std::string package, std::string version, std::string arch) {
    std::string fields =
        "Package: " + package + "\nVersion: " + version + "\nArchitecture: " + arch + "\n";
    std::string filename =
        "pool/12/" + package + "/" + version + "/" + package + "_" + arch + ".deb";
    // The initializers go by position: the last two are the size, 10, and a digest of 64
    // characters, which reappear in the index as Size and SHA256.
    return AptEntry{package, version, arch, fields, filename, 10, std::string(64, 'a')};
}

TEST(AptRules, PackagesIndexesPerArchitectureInAStableOrder) {
    // The input is deliberately out of order. As plain text "1.10" sorts before "1.9", so a string
    // comparison of versions would fail here.
    const std::vector<AptEntry> entries = {entry("b", "1.10", "amd64"), entry("b", "1.9", "amd64"),
                                           entry("a", "1", "arm64"), entry("c", "1", "all"),
                                           entry("a", "1", "amd64")};
    // "all" gets no index of its own beside real architectures, but it is listed when nothing else
    // is present.
    EXPECT_EQ(index_architectures(entries), (std::vector<std::string>{"amd64", "arm64"}));
    EXPECT_EQ(index_architectures({entry("c", "1", "all")}), (std::vector<std::string>{"all"}));

    const std::string amd64 = packages_index(entries, "amd64");
    // Names, then versions in package order (1.9 before 1.10); "all" in every architecture.
    std::vector<std::string> order;
    // "Filename: " is 10 characters long, so the value starts at at + 10 and runs to the line
    // break. With at = 50 and the break at 83, the length is 83 - 50 - 10 = 23, which is
    // pool/12/a/1/a_amd64.deb.
    for (std::size_t at = amd64.find("Filename: "); at != std::string::npos;
         at = amd64.find("Filename: ", at + 1))
        order.push_back(amd64.substr(at + 10, amd64.find('\n', at) - at - 10));
    EXPECT_EQ(order,
              (std::vector<std::string>{"pool/12/a/1/a_amd64.deb", "pool/12/b/1.9/b_amd64.deb",
                                        "pool/12/b/1.10/b_amd64.deb", "pool/12/c/1/c_all.deb"}));
    // Checks the seam between two stanzas: the index's own fields follow the control fields
    // directly, and one blank line comes before the next package.
    EXPECT_NE(
        amd64.find("Architecture: amd64\nFilename: pool/12/a/1/a_amd64.deb\nSize: 10\nSHA256: " +
                   std::string(64, 'a') + "\n\nPackage: b"),
        std::string::npos)
        << amd64;
    // The order of the input does not matter.
    std::vector<AptEntry> reversed(entries.rbegin(), entries.rend());
    EXPECT_EQ(packages_index(reversed, "amd64"), amd64);
    EXPECT_EQ(packages_index(entries, "arm64").find("b_amd64"), std::string::npos);
}

TEST(AptRules, ReleaseFile) {
    // 946684800 is midnight UTC at the start of 2000, a Saturday, which the Date line must spell
    // out. The empty last member is the file list, filled next.
    ReleaseInfo info{"debian", "12", 946684800, {"amd64", "arm64"}, {}};
    // The arm64 file comes first here but last in the expected text, since files are listed by
    // path and "amd64" sorts before "arm64".
    info.files = {{"main/binary-arm64/Packages", 5, std::string(64, 'b')},
                  {"main/binary-amd64/Packages.xz", 7, std::string(64, 'c')}};
    EXPECT_EQ(release_file(info),
              "Origin: quorvel-server\nLabel: debian\nSuite: 12\nCodename: 12\n"
              "Date: Sat, 01 Jan 2000 00:00:00 UTC\nArchitectures: amd64 arm64\n"
              "Components: main\nAcquire-By-Hash: yes\nSHA256:\n " +
                  std::string(64, 'c') + " 7 main/binary-amd64/Packages.xz\n " +
                  std::string(64, 'b') + " 5 main/binary-arm64/Packages\n");
}

}  // namespace
