// The pure parts of the RPM view: package locations, the paths below /rpm/, the assembly of
// the metadata files and repomd.xml from kept pieces, the pins of clients to the state they were
// answered, and the format of the files kept in the root.
#include "client_pins.h"
#include "kept_files.h"
#include "rpm_metadata.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace qserver;

namespace {

// What may stand in the metadata's XML as it is, and what createrepo_c makes XML text of (it reads
// text that is not UTF-8 as Latin-1).
TEST(RpmRules, TextsThatXmlCanHold) {
    struct Case {
        std::string what, text;
        bool xml, made;
    };
    const std::vector<Case> cases = {
        {"plain", "hello, world", true, true},
        {"tab, line feed, carriage return", "a\tb\nc\rd", true, true},
        {"letters past ASCII", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true, true},
        {"U+FFFD", "\xef\xbf\xbd", true, true},
        {"a C0 control", "bad \x01", false, false},
        {"an escape", "\x1b[2J", false, false},
        {"a NUL", std::string("a\0b", 3), false, false},
        {"U+FFFE", "x\xef\xbf\xbe", false, false},
        {"U+FFFF", "\xef\xbf\xbfx", false, false},
        {"Latin-1", "caf\xe9", false, true},
        {"Latin-1 with a control", "caf\xe9\x02", false, false},
        {"C1 controls as UTF-8", "\xc2\x85", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_xml_text(c.text), c.xml) << c.what;
        EXPECT_EQ(makes_xml_text(c.text), c.made) << c.what;
    }
}

TEST(RpmRules, LocationsAreTheStoredPathsBelowPackages) {
    struct Case {
        std::string stored, location;
    };
    const std::vector<Case> cases = {
        {"linux/fedora/40/hello/1.0-1/hello-1.0-1.x86_64.rpm",
         "packages/hello/1.0-1/hello-1.0-1.x86_64.rpm"},
        {"linux/fedora/40/c++/2:1.0~rc1/c++-1.0~rc1-1.noarch.rpm",
         "packages/c++/2:1.0~rc1/c++-1.0~rc1-1.noarch.rpm"},
        // A path, not a URL: dnf encodes a blank, a query, a fragment or an escape itself.
        {"linux/fedora/40/a b/1?/x#y%z.rpm", "packages/a b/1?/x#y%z.rpm"},
        {"linux/fedora/40/caf\xc3\xa9/1/caf\xc3\xa9.rpm", "packages/caf\xc3\xa9/1/caf\xc3\xa9.rpm"},
        {"linux/open suse/15.6/a/1/a.rpm", "packages/a/1/a.rpm"},
    };
    for (const auto& c : cases) {
        const std::string distro = c.stored.substr(6, c.stored.find('/', 6) - 6);
        const std::size_t r = 7 + distro.size();
        const std::string release = c.stored.substr(r, c.stored.find('/', r) - r);
        EXPECT_EQ(rpm_location(c.stored, distro, release), c.location) << c.stored;
    }
}

TEST(RpmRules, PathsBelowRpm) {
    using K = RpmPath::Kind;
    const std::string digest(64, 'a');
    struct Case {
        std::vector<std::string> components;
        K kind;
    };
    const std::vector<Case> cases = {
        {{"fedora", "40", "repodata", "repomd.xml"}, K::repomd},
        {{"fedora", "40", "repodata", "repomd.xml.asc"}, K::signature},
        {{"fedora", "40", "repodata", digest + "-primary.xml.gz"}, K::metadata},
        {{"fedora", "40", "repodata", digest + "-filelists.xml.gz"}, K::metadata},
        {{"fedora", "40", "repodata", digest + "-other.xml.gz"}, K::metadata},
        {{"fedora", "40", "packages", "hello", "1.0", "hello-1.0.rpm"}, K::package},
        {{"fedora", "40", "repodata", "primary.xml.gz"}, K::none},
        {{"fedora", "40", "repodata", digest + "-updateinfo.xml.gz"}, K::none},
        {{"fedora", "40", "repodata", std::string(64, 'A') + "-primary.xml.gz"}, K::none},
        {{"fedora", "40", "repodata", digest.substr(1) + "-primary.xml.gz"}, K::none},
        {{"fedora", "40", "repodata", "repomd.xml", "x"}, K::none},
        {{"fedora", "40", "packages", "hello", "1.0"}, K::none},
        {{"fedora", "40", "packages", "hello", "1.0", "a", "b.rpm"}, K::none},
        {{"fedora", "40", "repomd.xml"}, K::none},
        {{"fedora", "40"}, K::none},
        {{}, K::none},
    };
    for (const auto& c : cases) {
        RpmPath p = parse_rpm_path(c.components);
        EXPECT_EQ(static_cast<int>(p.kind), static_cast<int>(c.kind))
            << ::testing::PrintToString(c.components);
        if (p.kind == K::package) {
            EXPECT_EQ(p.components, (std::vector<std::string>{"linux", "fedora", "40", "hello",
                                                              "1.0", "hello-1.0.rpm"}));
        }
    }
}

// Every gzip member of `bytes` inflated, one after the other, as gzip readers do.
std::string gunzip_all(const std::string& bytes) {
    std::string out;
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    char buffer[4096];
    while (z.avail_in > 0) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        int r = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
        if (r == Z_STREAM_END)
            inflateReset(&z);
        else if (r != Z_OK) {
            ADD_FAILURE() << "not gzip: " << r;
            break;
        }
    }
    inflateEnd(&z);
    return out;
}

RpmEntry entry(int i) {
    RpmEntry e;
    e.name = "p" + std::to_string(i);
    e.arch = "noarch";
    // Digests that begin with "00" end a segment: every seventh one here.
    e.sha256 = (i % 7 == 0 ? "00" : "ab") + std::string(62, static_cast<char>('0' + i % 10));
    e.key = "linux/fedora/40/p/" + std::to_string(i) + "\n" + e.sha256;
    e.primary = "<package>primary " + std::to_string(i) + "</package>\n";
    e.filelists = "<package>files " + std::to_string(i) + "</package>\n";
    e.other = "<package>other " + std::to_string(i) + "</package>\n";
    return e;
}

std::vector<const RpmEntry*> pointers(const std::vector<RpmEntry>& v) {
    std::vector<const RpmEntry*> out;
    for (const auto& e : v)
        out.push_back(&e);
    return out;
}

TEST(RpmRules, TheFilesHoldEveryPieceAndRepomdDescribesThem) {
    std::vector<RpmEntry> entries;
    for (int i = 0; i < 40; ++i)
        entries.push_back(entry(i));
    RpmSegmentCache cache;
    auto made = make_rpm_repodata(pointers(entries), 1700000000, cache);
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_EQ(made->files.size(), 3u);
    for (const auto& f : made->files) {
        const std::string text = gunzip_all(*f.bytes);
        const std::string root = f.type == "primary"     ? "metadata"
                                 : f.type == "filelists" ? "filelists"
                                                         : "otherdata";
        EXPECT_TRUE(
            text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + " xmlns="))
            << text.substr(0, 200);
        EXPECT_NE(text.find(" packages=\"40\">\n"), std::string::npos);
        EXPECT_TRUE(text.ends_with("</" + root + ">")) << f.type;
        std::string pieces;
        for (const auto& e : entries)
            pieces += f.type == "primary"     ? e.primary
                      : f.type == "filelists" ? e.filelists
                                              : e.other;
        EXPECT_NE(text.find(pieces), std::string::npos) << f.type << ": in order, each once";
        // The name is the digest of the compressed bytes, as repomd.xml says with the sizes.
        EXPECT_TRUE(is_metadata_name(f.name)) << f.name;
        EXPECT_EQ(f.name.substr(64), "-" + f.type + ".xml.gz");
        const std::regex record("<data type=\"" + f.type +
                                "\">\\s*<checksum type=\"sha256\">([0-9a-f]{64})</checksum>\\s*"
                                "<open-checksum type=\"sha256\">[0-9a-f]{64}</open-checksum>\\s*"
                                "<location href=\"repodata/([^\"]+)\"/>\\s*"
                                "<timestamp>1700000000</timestamp>\\s*<size>(\\d+)</size>\\s*"
                                "<open-size>(\\d+)</open-size>");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(made->repomd, m, record)) << made->repomd;
        EXPECT_EQ(m[1].str(), f.name.substr(0, 64));
        EXPECT_EQ(m[2].str(), f.name);
        EXPECT_EQ(m[3].str(), std::to_string(f.bytes->size()));
        EXPECT_EQ(m[4].str(), std::to_string(text.size()));
    }
    EXPECT_NE(made->repomd.find("<revision>1700000000</revision>"), std::string::npos)
        << made->repomd;
}

// The kept segments change nothing: whatever was assembled before with a cache, the files are
// those of a fresh assembly; and the same entries and time give the same bytes.
TEST(RpmRules, TheSameEntriesGiveTheSameBytesWhateverTheCacheHolds) {
    std::vector<RpmEntry> all;
    for (int i = 0; i < 60; ++i)
        all.push_back(entry(i));
    auto without = [&](std::initializer_list<int> left_out) {
        std::vector<RpmEntry> v;
        for (int i = 0; i < 60; ++i)
            if (std::find(left_out.begin(), left_out.end(), i) == left_out.end())
                v.push_back(all[static_cast<std::size_t>(i)]);
        return v;
    };
    const std::vector<std::vector<RpmEntry>> states = {
        without({}), without({30}), without({14}), without({0, 59}), without({}), all};
    RpmSegmentCache kept;
    for (const auto& state : states) {
        RpmSegmentCache fresh;
        auto a = make_rpm_repodata(pointers(state), 42, kept);
        kept.collect();
        auto b = make_rpm_repodata(pointers(state), 42, fresh);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->repomd, b->repomd);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(*a->files[i].bytes, *b->files[i].bytes) << a->files[i].type;
    }
    // Another package's piece under the same key is not another package: a changed piece with a
    // changed key gives other bytes.
    auto changed = without({});
    changed[3].primary = "<package>changed</package>\n";
    changed[3].key += "x";
    RpmSegmentCache fresh;
    auto before = make_rpm_repodata(pointers(without({})), 42, kept);
    auto after = make_rpm_repodata(pointers(changed), 42, kept);
    ASSERT_TRUE(before && after);
    EXPECT_NE(*before->files[0].bytes, *after->files[0].bytes);
    EXPECT_NE(gunzip_all(*after->files[0].bytes).find("changed"), std::string::npos);
    // A different time is a different repomd.xml.
    auto later = make_rpm_repodata(pointers(without({})), 43, fresh);
    ASSERT_TRUE(later);
    EXPECT_NE(later->repomd, before->repomd);
}

TEST(RpmRules, AFileThatIsNoRpmPackageIsRefusedWithAReason) {
    char name[] = "/tmp/quorvel-rpm-rules-XXXXXX";
    int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::unlink(name);
    // The reason is librpm's where it says one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "librpm finds no RPM lead in it"},
        {"not an rpm package", "librpm finds no RPM lead in it"},
        {std::string("\xed\xab\xee\xdb", 4) + std::string(200, 'x'), "illegal signature type"},
    };
    for (const auto& [bytes, reason] : cases) {
        ASSERT_EQ(::ftruncate(fd, 0), 0);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        auto e = read_rpm_entry(fd, "linux/fedora/40/a/1/a.rpm", "packages/a/1/a.rpm",
                                std::string(64, '0'), bytes.size());
        ASSERT_FALSE(e) << bytes;
        EXPECT_EQ(e.error().message, "not a readable RPM package: " + reason);
    }
    ::close(fd);
}

// A pin holds for its time after the answer that set it, per client and release; a newer answer
// replaces it; past the bound the oldest pin goes first.
TEST(RpmRules, ClientPinsLastAWhileAndTheOldestGoFirst) {
    auto state = [](int n) { return std::make_shared<const int>(n); };
    auto value = [](const std::shared_ptr<const int>& p) { return p ? *p : -1; };
    ClientPins<int> pins(/*keep_us=*/100, /*max_pins=*/2);
    pins.pin("a", "fedora/40", state(1), 0);
    pins.pin("", "fedora/40", state(9), 0);  // no client: nothing to pin
    EXPECT_EQ(value(pins.pinned("a", "fedora/40", 99)), 1);
    EXPECT_EQ(value(pins.pinned("a", "fedora/41", 99)), -1);
    EXPECT_EQ(value(pins.pinned("b", "fedora/40", 99)), -1);
    EXPECT_EQ(value(pins.pinned("", "fedora/40", 99)), -1);
    EXPECT_EQ(value(pins.pinned("a", "fedora/40", 100)), -1) << "expired";
    EXPECT_EQ(pins.size(), 0u);

    pins.pin("a", "fedora/40", state(1), 200);
    pins.pin("b", "fedora/40", state(2), 210);
    pins.pin("a", "fedora/40", state(3), 220);  // replaces a's pin, now the newest
    pins.pin("c", "fedora/40", state(4), 230);  // over the bound: b's, the oldest, goes
    EXPECT_EQ(pins.size(), 2u);
    EXPECT_EQ(value(pins.pinned("a", "fedora/40", 230)), 3);
    EXPECT_EQ(value(pins.pinned("b", "fedora/40", 230)), -1);
    EXPECT_EQ(value(pins.pinned("c", "fedora/40", 230)), 4);
    EXPECT_EQ(value(pins.pinned("a", "fedora/40", 320)), -1);
    EXPECT_EQ(value(pins.pinned("c", "fedora/40", 320)), 4);
}

// Pins share the states they name (one copy of each, counted once), the states they hold are
// bounded in memory as a whole (the oldest pins go first; a state over the bound alone is not
// pinned), an IPv6 client is counted by its /64, and a lapsed pin lets go of its state.
TEST(RpmRules, ClientPinsShareStatesBoundedTogetherAndCountAnIpv6ClientByItsPrefix) {
    // A state here is its size in bytes.
    ClientPins<int> pins(/*keep_us=*/100, /*max_pins=*/100, /*max_bytes=*/10,
                         [](const int& bytes) { return static_cast<std::size_t>(bytes); });
    std::map<std::string, std::shared_ptr<const int>> states;
    std::map<std::string, std::weak_ptr<const int>> watched;
    auto state = [&](const std::string& name, int bytes) {
        auto s = std::make_shared<const int>(bytes);
        watched[name] = s;
        return states[name] = s;
    };
    auto let_go = [&](const std::string& name) { states.erase(name); };  // only pins hold it
    struct Step {
        std::string client;
        std::string state;  // pinned to it
        std::size_t held_states, held_bytes;
    };
    for (const auto& [name, bytes] :
         {std::pair{"S1", 4}, std::pair{"S2", 4}, std::pair{"S3", 4}, std::pair{"big", 11}})
        state(name, bytes);
    const Step steps[] = {
        {"192.0.2.1", "S1", 1, 4},
        {"192.0.2.2", "S1", 1, 4},  // shared: counted once
        {"192.0.2.3", "S2", 2, 8},
        // 12 bytes would be over the bound: the two oldest pins go, and S1 with the second.
        {"192.0.2.4", "S3", 2, 8},
        {"192.0.2.5", "big", 2, 8},  // over the bound alone: not pinned
        // The same /64 is one client: its pin is replaced.
        {"2001:db8:1:2::1", "S2", 2, 8},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "S3", 2, 8},
    };
    for (const Step& step : steps) {
        pins.pin(step.client, "debian/12", states.at(step.state), 10);
        EXPECT_EQ(pins.held_states(), step.held_states) << step.client;
        EXPECT_EQ(pins.held_bytes(), step.held_bytes) << step.client;
    }
    auto pinned_to = [&](const std::string& client) -> std::string {
        auto p = pins.pinned(client, "debian/12", 20);
        for (const auto& [name, s] : states)
            if (p == s)
                return name;
        return p ? "another" : "none";
    };
    EXPECT_EQ(pinned_to("192.0.2.1"), "none");
    EXPECT_EQ(pinned_to("192.0.2.2"), "none");
    EXPECT_EQ(pinned_to("192.0.2.3"), "S2");
    EXPECT_EQ(pinned_to("192.0.2.4"), "S3");
    EXPECT_EQ(pinned_to("192.0.2.5"), "none");
    EXPECT_EQ(pinned_to("2001:db8:1:2::abcd"), "S3");
    EXPECT_EQ(pinned_to("2001:db8:1:3::1"), "none");
    EXPECT_EQ(pins.size(), 3u);
    // The view lets go of its states: once the pins lapse, nothing holds them.
    for (const char* name : {"S1", "S2", "S3", "big"})
        let_go(name);
    EXPECT_TRUE(watched["S1"].expired());
    EXPECT_FALSE(watched["S2"].expired());
    pins.lapse(110);
    EXPECT_EQ(pins.size(), 0u);
    EXPECT_EQ(pins.held_bytes(), 0u);
    for (const char* name : {"S2", "S3"})
        EXPECT_TRUE(watched[name].expired()) << name;
}

// With lapsing started, a pin lets go of its state when its time is over, with no request to
// notice it.
TEST(RpmRules, ALapsedPinLetsGoOfItsStateWithoutARequest) {
    struct State {
        explicit State(std::promise<void>* f) : freed(f) {}
        ~State() { freed->set_value(); }
        std::promise<void>* freed;
    };
    std::promise<void> freed;
    ClientPins<State> pins(/*keep_us=*/20000);
    pins.start_lapsing();
    pins.pin("192.0.2.1", "debian/12", std::make_shared<const State>(&freed),
             g_get_monotonic_time());
    EXPECT_EQ(freed.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(pins.size(), 0u);
}

// A kept file's text is taken back only when whole and of its format.
TEST(RpmRules, KeptFilesAreTakenBackOnlyWhenWhole) {
    const std::string text = KeptFiles::text_of("quorvel-rpm 1", "some\ncontent");
    EXPECT_EQ(KeptFiles::content_of("quorvel-rpm 1", text), "some\ncontent");
    EXPECT_EQ(KeptFiles::content_of("quorvel-rpm 1", KeptFiles::text_of("quorvel-rpm 1", "")), "");
    std::string flipped = text;
    flipped.back() = 'T';
    for (const std::string& bad :
         {flipped, text.substr(0, text.size() - 1), text + "x", std::string(), text.substr(0, 20),
          "quorvel-rpm 1" + text.substr(14), KeptFiles::text_of("quorvel-rpm 2", "some\ncontent"),
          KeptFiles::text_of("quorvel-rpm 10", "some\ncontent")})
        EXPECT_EQ(KeptFiles::content_of("quorvel-rpm 1", bad), std::nullopt) << bad;
}

}  // namespace
