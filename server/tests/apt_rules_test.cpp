// The pure parts of the APT view: control files, the text of Packages and Release, and their
// compression in pieces.
#include "apt_indexes.h"
#include "compress.h"
#include "deb_control.h"

#include <gtest/gtest.h>

#include <lzma.h>
#include <zlib.h>

#include <random>

#include <optional>
#include <string>
#include <vector>

using namespace qserver;

namespace {

TEST(AptRules, ControlFilesBecomeStanzas) {
    struct Case {
        std::string what, text;
        std::optional<std::string> fields;  // nullopt: refused
        std::string architecture = "amd64";
    };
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
        ASSERT_EQ(parsed.has_value(), c.fields.has_value())
            << c.what << ": " << (parsed ? parsed->fields : parsed.error().message);
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->fields, *c.fields) << c.what;
        EXPECT_EQ(parsed->architecture, c.architecture) << c.what;
    }
}

AptEntry entry(std::string package, std::string version, std::string arch) {
    std::string fields =
        "Package: " + package + "\nVersion: " + version + "\nArchitecture: " + arch + "\n";
    std::string filename =
        "pool/12/" + package + "/" + version + "/" + package + "_" + arch + ".deb";
    return AptEntry{package, version, arch, fields, filename, 10, std::string(64, 'a')};
}

TEST(AptRules, PackagesIndexesPerArchitectureInAStableOrder) {
    const std::vector<AptEntry> entries = {entry("b", "1.10", "amd64"), entry("b", "1.9", "amd64"),
                                           entry("a", "1", "arm64"), entry("c", "1", "all"),
                                           entry("a", "1", "amd64")};
    EXPECT_EQ(index_architectures(entries), (std::vector<std::string>{"amd64", "arm64"}));
    EXPECT_EQ(index_architectures({entry("c", "1", "all")}), (std::vector<std::string>{"all"}));

    const std::string amd64 = packages_index(entries, "amd64");
    // Names, then versions in package order (1.9 before 1.10); "all" in every architecture.
    std::vector<std::string> order;
    for (std::size_t at = amd64.find("Filename: "); at != std::string::npos;
         at = amd64.find("Filename: ", at + 1))
        order.push_back(amd64.substr(at + 10, amd64.find('\n', at) - at - 10));
    EXPECT_EQ(order,
              (std::vector<std::string>{"pool/12/a/1/a_amd64.deb", "pool/12/b/1.9/b_amd64.deb",
                                        "pool/12/b/1.10/b_amd64.deb", "pool/12/c/1/c_all.deb"}));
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
    ReleaseInfo info{"debian", "12", 946684800, {"amd64", "arm64"}, {}};
    info.files = {{"main/binary-arm64/Packages", 5, std::string(64, 'b')},
                  {"main/binary-amd64/Packages.xz", 7, std::string(64, 'c')}};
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
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data()));
    z.avail_in = static_cast<uInt>(file.size());
    char buffer[65536];
    int r = Z_OK;
    while (r == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        r = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    inflateEnd(&z);
    if (r != Z_STREAM_END || z.avail_in != 0)
        return "gzip error " + std::to_string(r) + ", " + std::to_string(z.avail_in) + " left";
    return out;
}

// What liblzma's reader of .xz files makes of one (checks, index and footer verified), or why not.
std::string unxz(const std::string& file) {
    lzma_stream z = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_stream_decoder(&z, UINT64_MAX, 0), LZMA_OK);
    std::string out;
    z.next_in = reinterpret_cast<const std::uint8_t*>(file.data());
    z.avail_in = file.size();
    std::uint8_t buffer[65536];
    lzma_ret r = LZMA_OK;
    while (r == LZMA_OK) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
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
    std::mt19937 random(7);
    std::string noise(300000, '\0');  // incompressible: stored rather than compressed
    for (char& c : noise)
        c = static_cast<char>(random());
    std::string stanzas;
    for (int i = 0; i < 3000; ++i)
        stanzas += "Package: p" + std::to_string(i) + "\nVersion: 1.0\nArchitecture: amd64\n\n";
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
            EXPECT_LT(gz_file.size(), whole.size() / 4);
            EXPECT_LT(xz_file->size(), whole.size() / 4);
        }
        // The same pieces, the same bytes.
        EXPECT_EQ(gzip_of_pieces(gz_pieces), gz_file);
        EXPECT_EQ(*xz_of_blocks(xz_blocks), *xz_file);
    }
}

}  // namespace
