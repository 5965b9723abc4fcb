// The Packages.diff of an index, checked with apt's own patcher: for every recent state the Index
// names, the state's text has the digest and size the History gives, and apt's rred turns it, with
// the patch, into the current index byte for byte.
#include "packages_diffs.h"

#include "base/sha256.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace qserver;
namespace fs = std::filesystem;

const char* const kRred = "/usr/lib/apt/methods/rred";

std::string gunzip(const std::string& gz) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
    // format.
    inflateInit2(&z, 16 + MAX_WBITS);
    // A single call has to inflate everything, so 1 MiB is the limit: a longer script would stop
    // short of Z_STREAM_END and fail the check below.
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    EXPECT_EQ(status, Z_STREAM_END);
    return out;
}

void write(const fs::path& path, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the patcher starts.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read(const fs::path& path) {
    // A missing file reads as an empty string, so a patcher that wrote nothing shows up as a
    // difference from the index.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Package {
    std::string name;
    std::int64_t recorded;
};

// A stanza has seven lines and no blank line after them. Its " ." line starts with a space, so it
// is not the lone "." that ends inserted text in an ed script.
std::string stanza_of(const std::string& name) {
    return "Package: " + name + "\nVersion: 1.0\nDescription: " + name +
           "\n a second line\n .\n and a third\nSHA256: " + base::sha256_hex(name) + "\n";
}

// The index of the packages recorded at or before `until`, in the order given.
std::string text_until(const std::vector<Package>& packages, std::int64_t until) {
    std::string out;
    // A blank line stands between stanzas but not after the last, so a stanza added at the end
    // brings the separator before it. With nothing recorded by `until` the text is empty.
    for (const auto& p : packages)
        if (p.recorded <= until)
            out += (out.empty() ? "" : "\n") + stanza_of(p.name);
    return out;
}

// The lines of a field of the Index ("SHA256-History") as (digest, size, name).
std::vector<std::vector<std::string>> field_lines(const std::string& index,
                                                  const std::string& field) {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(index.substr(index.find(field + ":\n") + field.size() + 2));
    std::string line;
    // The first line without a leading space belongs to the next field and ends this one.
    while (std::getline(in, line) && line.starts_with(" ")) {
        std::istringstream words(line);
        std::string a, b, c;
        words >> a >> b >> c;
        out.push_back({a, b, c});
    }
    return out;
}

struct Case {
    const char* what;
    std::vector<Package> packages;  // in the index's order
    std::size_t patches;            // the recent states that get one
};

TEST(PackagesDiffs, EachRecentStateBecomesTheIndexThroughAptsPatcher) {
    // Checked first because the command below discards the patcher's output, and a missing program
    // would look like a bad patch.
    ASSERT_EQ(::access(kRred, X_OK), 0) << kRred << " is apt's (scripts/setup installs apt)";
    // Seconds 10 to 13 give three patches, for the states before 11, 12 and 13; the empty state
    // before 10 gets none. In the last case a stanza has 143 bytes and the index 1583, so a
    // quarter is about 395: adding y and z takes some 290 bytes and is kept, adding x, y and z
    // takes over 430 and is left out.
    const std::vector<Case> cases = {
        {"one second only: no earlier state", {{"a", 10}, {"b", 10}, {"c", 10}}, 0},
        {"added at the start", {{"a", 12}, {"b", 10}, {"c", 10}, {"d", 10}, {"e", 10}}, 1},
        {"added at the end", {{"a", 10}, {"b", 10}, {"c", 10}, {"d", 10}, {"z", 11}}, 1},
        {"added in the middle and at both ends, over three seconds",
         {{"a", 13},
          {"b", 10},
          {"c", 10},
          {"c2", 12},
          {"c3", 11},
          {"d", 10},
          {"e", 10},
          {"f", 10},
          {"g", 10},
          {"h", 10},
          {"i", 10},
          {"j", 10},
          {"k", 10},
          {"l", 10},
          {"m", 10},
          {"n", 10},
          {"o", 10},
          {"p", 10},
          {"z", 13}},
         3},
        {"a patch larger than a quarter of the index is left out",
         {{"a", 10},
          {"b", 10},
          {"c", 10},
          {"d", 10},
          {"e", 10},
          {"f", 10},
          {"g", 10},
          {"h", 10},
          {"x", 11},
          {"y", 12},
          {"z", 12}},
         1},
    };
    const fs::path dir = fs::temp_directory_path() / ("packages-diffs-" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> texts;
        for (const auto& p : c.packages)
            texts.push_back(stanza_of(p.name));
        std::vector<DiffStanza> stanzas;
        // The last member is the stanza's number of lines, counted by its newlines: 7 here,
        // without the blank separator.
        for (std::size_t i = 0; i < c.packages.size(); ++i)
            stanzas.push_back(DiffStanza{
                texts[i], c.packages[i].recorded, digest_tag(base::sha256_hex(texts[i])),
                static_cast<std::size_t>(std::count(texts[i].begin(), texts[i].end(), '\n'))});
        // 1 << 30 lies past every second used in the cases, so this is the whole index.
        const std::string current = text_until(c.packages, 1 << 30);
        auto diffs = packages_diffs(stanzas, base::sha256_hex(current), current.size(), {});
        ASSERT_TRUE(diffs) << diffs.error().message;
        // This must stop the test on a mismatch, since the loop below indexes the patches up to
        // the expected count.
        ASSERT_EQ(diffs->patches.size(), c.patches) << diffs->index;
        if (c.patches == 0) {
            EXPECT_EQ(diffs->index, "");
            continue;
        }
        EXPECT_TRUE(diffs->index.starts_with("SHA256-Current: " + base::sha256_hex(current) + " " +
                                             std::to_string(current.size()) + "\n"))
            << diffs->index;
        EXPECT_TRUE(diffs->index.ends_with("X-Patch-Precedence: merged\n")) << diffs->index;
        // Row i of each field belongs to patches[i]: History describes the old state, Patches the
        // unzipped script and Download the compressed bytes.
        const auto history = field_lines(diffs->index, "SHA256-History");
        const auto patches = field_lines(diffs->index, "SHA256-Patches");
        const auto downloads = field_lines(diffs->index, "SHA256-Download");
        ASSERT_EQ(history.size(), c.patches);
        ASSERT_EQ(patches.size(), c.patches);
        ASSERT_EQ(downloads.size(), c.patches);
        // Each recent state: the texts before each second, newest first.
        std::map<std::string, std::string> state_of_digest;
        // Packages of the same second yield the same earlier text, so they fall on one key of the
        // map.
        for (const auto& p : c.packages) {
            const std::string old = text_until(c.packages, p.recorded - 1);
            state_of_digest[base::sha256_hex(old)] = old;
        }
        for (std::size_t i = 0; i < c.patches; ++i) {
            const auto& patch = diffs->patches[i];
            SCOPED_TRACE(patch.name);
            EXPECT_EQ(history[i][2], patch.name);
            EXPECT_EQ(downloads[i][2], patch.name + ".gz");
            EXPECT_EQ(downloads[i][0], base::sha256_hex(patch.gz));
            EXPECT_EQ(downloads[i][1], std::to_string(patch.gz.size()));
            const std::string script = gunzip(patch.gz);
            EXPECT_EQ(patches[i][0], base::sha256_hex(script));
            EXPECT_EQ(patches[i][1], std::to_string(script.size()));
            // The old state is found by the digest the History claims, so a digest of any other
            // text fails here before the patcher runs.
            auto old = state_of_digest.find(history[i][0]);
            ASSERT_NE(old, state_of_digest.end()) << "no recent state has that digest";
            EXPECT_EQ(history[i][1], std::to_string(old->second.size()));
            // Each patch starts from its own old state, not from the result of another patch, and
            // must reach the current index in one step.
            write(dir / "old", old->second);
            write(dir / "patch", script);
            // Without this, the output of the previous patch could pass for the output of this
            // one.
            fs::remove(dir / "new");
            const std::string command = std::string(kRred) + " -t '" + (dir / "old").string() +
                                        "' '" + (dir / "new").string() + "' '" +
                                        (dir / "patch").string() + "' >/dev/null 2>&1";
            EXPECT_EQ(std::system(command.c_str()), 0) << script;
            EXPECT_EQ(read(dir / "new"), current) << script;
        }
    }
    fs::remove_all(dir);
}

// A record dropped or changed after the newest stanza's second (the release's date past it): a
// list made before the change holds what it took out, so no earlier state is any client's and none
// gets a patch; a change within that second leaves the earlier states.
TEST(PackagesDiffs, NoEarlierStateAfterARemovalPastTheNewestSecond) {
    const std::vector<Package> packages = {{"a", 10}, {"b", 10}, {"c", 10}, {"d", 10}, {"e", 10},
                                           {"f", 10}, {"g", 10}, {"h", 10}, {"x", 11}, {"y", 12}};
    std::vector<std::string> texts;
    for (const auto& p : packages)
        texts.push_back(stanza_of(p.name));
    std::vector<DiffStanza> stanzas;
    for (std::size_t i = 0; i < packages.size(); ++i)
        stanzas.push_back(DiffStanza{
            texts[i], packages[i].recorded, digest_tag(base::sha256_hex(texts[i])),
            static_cast<std::size_t>(std::count(texts[i].begin(), texts[i].end(), '\n'))});
    const std::string current = text_until(packages, 1 << 30);
    // The newest stanza is of second 12. Dates 0 and 12 do not lie past it, so the states before
    // 11 and before 12 both keep their patches; 13 is one second past it and leaves none.
    for (auto [date, patches] : {std::pair{std::int64_t{0}, 2u}, std::pair{std::int64_t{12}, 2u},
                                 std::pair{std::int64_t{13}, 0u}}) {
        SCOPED_TRACE(date);
        auto diffs = packages_diffs(stanzas, base::sha256_hex(current), current.size(), {},
                                    kKeptPastStates, date);
        ASSERT_TRUE(diffs) << diffs.error().message;
        EXPECT_EQ(diffs->patches.size(), patches);
        EXPECT_EQ(diffs->index.empty(), patches == 0);
    }
}

}  // namespace
