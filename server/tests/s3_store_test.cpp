// The object store on a real S3 implementation: OpenStack Swift with its S3 layer, started on
// loopback by scripts/swift-store for this program.
#include "s3_test_store.h"
#include "server/store/s3/s3_file_store.h"

#include "base/sha256.h"

#include <gtest/gtest.h>

#include <ctime>

#include <filesystem>
#include <random>
#include <set>
#include <string>

namespace {

using namespace qserver;
using qtest::make_test_bucket;
using qtest::s3_test_store;

// Computes the digest on the test's side, so that what the store reports is compared with a value
// it had no part in.
std::string sha256_of(std::string_view bytes) {
    base::Sha256 s;
    s.update(bytes.data(), bytes.size());
    return s.hex();
}

// The same seed gives the same bytes again, so a failure can be repeated; each 32-bit output of
// the generator is cut to one char. A size of 0 gives an empty string.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out)
        c = static_cast<char>(gen());
    return out;
}

// Everything the store writes goes below "repo/" in the bucket. Requests sent through the store's
// raw client must spell out that prefix, while the store's own methods take keys without it. The
// instance decides whose staging area is used, so two stores on one bucket need different names.
S3StoreConfig config_for(const std::string& bucket, const std::string& instance = "one") {
    auto s = s3_test_store();
    S3StoreConfig c;
    c.location = {s.endpoint, bucket};
    c.prefix = "repo";
    c.credentials = {s.access_key, s.secret, ""};
    c.instance = instance;
    c.scratch = std::filesystem::temp_directory_path();
    return c;
}

// Throws instead of asserting, because ASSERT macros work only in functions that return void; the
// exception fails the calling test.
std::unique_ptr<S3FileStore> open_store(const std::string& bucket,
                                        const std::string& instance = "one") {
    auto store = S3FileStore::open(config_for(bucket, instance));
    if (!store)
        throw std::runtime_error(store.error().message);
    return std::move(*store);
}

// Stages `bytes` written in pieces of `piece` bytes.
std::unique_ptr<StagedFile> staged_with(FileStore& store, const std::string& bytes,
                                        std::size_t piece = 1 << 20) {
    auto staged = store.stage();
    if (!staged)
        throw std::runtime_error(staged.error().message);
    // Empty input makes no write at all and goes straight to finish(). `piece` must not be 0, or
    // the loop would never advance. With 17 MiB and 5 bytes in pieces of 3 MiB there are six
    // writes, the last of 2 MiB and 5 bytes.
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        auto w = (*staged)->write(bytes.data() + at, std::min(piece, bytes.size() - at));
        if (!w)
            throw std::runtime_error(w.error().message);
    }
    // The staged file is handed out only after finish(), ready for publish().
    if (auto f = (*staged)->finish(); !f)
        throw std::runtime_error(f.error().message);
    return std::move(*staged);
}

// Sorted, so that the tests do not depend on the order of the walk. A failed walk marks the test
// as failed and still returns the keys gathered so far.
std::vector<std::string> walked(FileStore& store) {
    std::vector<std::string> keys;
    auto w = store.walk([&](const WalkEntry& e) {
        std::string k;
        // The slash goes before every component but the first: windows, p, 1.0 becomes
        // "windows/p/1.0".
        for (const auto& c : e.components)
            k += (k.empty() ? "" : "/") + c;
        keys.push_back(k);
    });
    EXPECT_TRUE(w) << (w ? "" : w.error().message);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// What the bucket holds under a prefix, the server's own objects included.
std::vector<std::string> bucket_keys(S3FileStore& store, const std::string& prefix) {
    // A single listing request without continuation, so it sees one page at most (1000 keys). That
    // is enough for the few staged objects it is used on; counting more needs walked().
    auto listed =
        store.client().send(s3::Request{"GET", "", {{"list-type", "2"}, {"prefix", prefix}}});
    if (!listed || !listed->ok())
        throw std::runtime_error("listing failed");
    return *s3::xml_texts(listed->body, "Key");
}

// An upload that was started but neither completed nor aborted does not show in the listing of
// objects, so it has to be asked for separately. Upload ids are counted rather than keys, since
// one key can have several uploads under way.
std::size_t incomplete_uploads(S3FileStore& store, const std::string& prefix) {
    auto listed =
        store.client().send(s3::Request{"GET", "", {{"uploads", ""}, {"prefix", prefix}}});
    if (!listed || !listed->ok())
        throw std::runtime_error("listing the uploads failed");
    return s3::xml_texts(listed->body, "UploadId")->size();
}

// For each size a first file is published, then a second one at the same key. The second must be
// answered with `exists`, and every way of reading the key afterwards must still give the first
// file and its companion.
TEST(S3Store, PublishesOnceAndNeverReplaces) {
    // In memory (less than a part), and staged in parts and copied on the store's side: 8 MiB
    // parts, one of them short.
    struct Case {
        const char* name;
        std::size_t size;
    };
    // The last size splits into parts of 8 MiB, 8 MiB and 1 MiB plus 5 bytes. Written in pieces of
    // 3 MiB, it also has writes that cross a part's end: the third covers 6 to 9 MiB.
    const Case cases[] = {{"small", 3000}, {"empty", 0}, {"two parts and a bit", (17u << 20) + 5}};
    auto store = open_store(make_test_bucket());
    unsigned seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = std::string("linux/debian/12/p/1.0/") + c.name + ".deb";
        const std::string bytes = random_bytes(c.size, seed++);
        auto staged = staged_with(*store, bytes, 3 << 20);
        auto published = store->publish(*staged, key, key + ".checksum", "line\n");
        ASSERT_TRUE(published) << published.error().message;
        EXPECT_EQ(*published, FileStore::Published::stored);

        // One byte longer, so that the contents differ in the empty case too, where two files of
        // equal size would be the same.
        auto other = staged_with(*store, random_bytes(c.size + 1, seed++));
        auto again = store->publish(*other, key, key + ".checksum", "other\n");
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(*again, FileStore::Published::exists);

        auto there = store->stored(key);
        // Two questions in one: whether the request succeeded, and whether the object exists.
        ASSERT_TRUE(there && *there);
        EXPECT_EQ((*there)->sha256, sha256_of(bytes));
        EXPECT_EQ((*there)->size, bytes.size());
        auto read = store->digest(key);  // streamed through SHA-256, not the metadata
        ASSERT_TRUE(read);
        EXPECT_EQ(read->sha256, sha256_of(bytes));
        auto side = store->companion_text(key + ".checksum", 100);
        ASSERT_TRUE(side && *side);
        EXPECT_EQ(**side, "line\n");
        auto fd = store->open_object(key);
        ASSERT_TRUE(fd && *fd);
        // One byte more than expected, so that an object that is too long is noticed: `got` would
        // then exceed the size. With an exact buffer the surplus would stay unread and the test
        // would pass.
        std::string back(bytes.size() + 1, '\0');
        std::size_t got = 0;
        // read() may return less than asked for, so it is repeated until it gives 0. An error (-1)
        // ends the loop as well and shows up as a wrong count below.
        for (ssize_t n; (n = ::read((*fd)->get(), back.data() + got, back.size() - got)) > 0;)
            got += static_cast<std::size_t>(n);
        EXPECT_EQ(got, bytes.size());
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on failure, here
        // up to 17 MiB each.
        EXPECT_TRUE(back.substr(0, got) == bytes);
    }
    // Nothing staged is left: staged objects go once published, the losers' with their uploads.
    EXPECT_TRUE(bucket_keys(*store, store->staging_prefix()).empty());
    // The empty prefix covers the whole bucket, so an upload left at a package's own key would be
    // counted too.
    EXPECT_EQ(incomplete_uploads(*store, ""), 0u);
    // Three files and their companions, with the second publish of each case adding nothing. The
    // spaces in the last name must come back from the listing unchanged.
    EXPECT_EQ(walked(*store),
              (std::vector<std::string>{
                  "linux/debian/12/p/1.0/empty.deb", "linux/debian/12/p/1.0/empty.deb.checksum",
                  "linux/debian/12/p/1.0/small.deb", "linux/debian/12/p/1.0/small.deb.checksum",
                  "linux/debian/12/p/1.0/two parts and a bit.deb",
                  "linux/debian/12/p/1.0/two parts and a bit.deb.checksum"}));
}

// Something absent is a successful answer with an empty optional, not an error; callers can thus
// tell "not there" from "could not ask".
TEST(S3Store, MissingObjectsAndRemoval) {
    auto store = open_store(make_test_bucket());
    const std::string key = "windows/p/1.0/p.msi";
    auto none = store->stored(key);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto no_fd = store->open_object(key);
    ASSERT_TRUE(no_fd);
    EXPECT_FALSE(*no_fd);
    auto no_text = store->companion_text(key + ".checksum", 100);
    ASSERT_TRUE(no_text);
    EXPECT_FALSE(*no_text);

    auto staged = staged_with(*store, "bytes");
    ASSERT_TRUE(store->publish(*staged, key, key + ".checksum", "x\n"));
    // Replaces the companion that publish() wrote, which the bytes of the package never allow. The
    // new text has 200 bytes, twice the bound of the read below.
    ASSERT_TRUE(store->write_companion(key, key + ".checksum", std::string(200, 'y')));
    auto long_text = store->companion_text(key + ".checksum", 100);
    ASSERT_TRUE(long_text);
    EXPECT_FALSE(*long_text);  // longer than asked for
    store->remove(key, key + ".checksum");
    EXPECT_TRUE(walked(*store).empty());
    // A key outside the rules is never sent to the store.
    auto bad = store->stored("../x");
    // Here the result itself is a failure, unlike the empty optional for a well-formed key that is
    // absent.
    EXPECT_FALSE(bad);
}

// Walking pages through more keys than one listing holds (1000).
TEST(S3Store, WalkPagesThroughTheListing) {
    auto store = open_store(make_test_bucket());
    // Put directly through the client, with the "repo/" prefix and no companions, as only the
    // number of keys matters: 1005 leaves 5 for a second page.
    std::vector<s3::Request> puts;
    for (int i = 0; i < 1005; ++i)
        puts.emplace_back("PUT", "repo/windows/p/" + std::to_string(i) + "/p.msi");
    ASSERT_TRUE(store->client().send_all(puts, 16));
    EXPECT_EQ(walked(*store).size(), 1005u);
}

// The views' files: written, listed with their time, fetched many at once (pages of the
// listing too), removed; hidden from the walk; no key outside the hidden area.
TEST(S3Store, ViewFilesOfTheHiddenArea) {
    auto store = open_store(make_test_bucket());
    // Taken before the first write, so that no file can rightly be older than this, apart from the
    // tolerance below.
    const std::time_t before = std::time(nullptr);
    ASSERT_TRUE(store->write_view_file(".apt/controls/aa", "first"));
    std::vector<s3::Request> puts;
    for (int i = 0; i < 1005; ++i)
        puts.emplace_back("PUT", "repo/.apt/controls/" + std::to_string(i), s3::Fields{},
                          s3::Fields{}, "x");
    ASSERT_TRUE(store->client().send_all(puts, 16));
    auto names = store->view_file_names(".apt/controls");
    ASSERT_TRUE(names) << names.error().message;
    // The 1005 files put directly and "aa"; a listing that stopped after its first page would give
    // 1000.
    ASSERT_EQ(names->size(), 1006u);
    for (const auto& n : *names)  // the listing's seconds; the clocks are the same machine's
        EXPECT_TRUE(n.written >= before - 5 && n.written <= std::time(nullptr) + 5) << n.name;
    EXPECT_EQ(walked(*store).size(), 0u);

    // The answers come in the order of the names, one for each. A missing file or a name outside
    // the hidden area gives an empty entry and does not fail the others. The bound of 16 leaves
    // room for the 5 bytes of "first".
    auto texts = store->view_files(
        {".apt/controls/aa", ".apt/controls/none", ".apt/controls/7", "linux/aa", ".apt/../aa"},
        16);
    ASSERT_TRUE(texts) << texts.error().message;
    const std::vector<std::optional<std::string>> expected = {"first", std::nullopt, "x",
                                                              std::nullopt, std::nullopt};
    EXPECT_EQ(*texts, expected);
    // "first" has 5 bytes and the bound is 3: the file is left out whole, not cut to "fir".
    auto short_bound = store->view_files({".apt/controls/aa"}, 3);
    ASSERT_TRUE(short_bound);
    EXPECT_EQ(short_bound->front(), std::nullopt) << "longer than the bound";

    // In turn: outside the hidden area, climbing out of it, an empty component, and a space. A
    // write reports these as errors, where the fetch above just returned nothing for them.
    for (const char* bad : {"linux/aa", ".apt/../x", ".apt//x", ".apt/x y"})
        EXPECT_FALSE(store->write_view_file(bad, "no")) << bad;
    ASSERT_TRUE(store->remove_view_file(".apt/controls/aa"));
    ASSERT_TRUE(store->remove_view_file(".apt/controls/aa")) << "gone counts as removed";
    auto after = store->view_files({".apt/controls/aa"}, 16);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->front(), std::nullopt);
}

// The sweep happens while a store is opened, so the leftovers are made after both stores are open
// and looked for after a third opening.
TEST(S3Store, OpeningSweepsTheInstancesLeftovers) {
    const std::string bucket = make_test_bucket();
    auto first = open_store(bucket, "one");
    auto other = open_store(bucket, "two");
    // As a crash leaves them: a staged object, an upload never completed; another instance's
    // staged object stays.
    auto& client = first->client();
    ASSERT_TRUE(client.send(s3::Request{"PUT", first->staging_prefix() + "left"}));
    // Only starts the upload. Its id is dropped, so nothing in the test can complete or abort it.
    auto started =
        client.send(s3::Request{"POST", first->staging_prefix() + "part", {{"uploads", ""}}});
    ASSERT_TRUE(started && started->ok());
    ASSERT_TRUE(client.send(s3::Request{"PUT", other->staging_prefix() + "busy"}));
    // Proves that the leftover is really there; without this the zero after reopening would show
    // nothing.
    ASSERT_EQ(incomplete_uploads(*first, first->staging_prefix()), 1u);

    // The same instance name as `first`, hence the same staging prefix: its object and its upload
    // go, while the one object of "two" stays.
    auto reopened = open_store(bucket, "one");
    EXPECT_TRUE(bucket_keys(*reopened, reopened->staging_prefix()).empty());
    EXPECT_EQ(incomplete_uploads(*reopened, reopened->staging_prefix()), 0u);
    EXPECT_EQ(bucket_keys(*reopened, other->staging_prefix()).size(), 1u);
}

// The parts waiting in memory, of all uploads together, stay below the store's limit: an upload
// that would pass it fails (503), and the memory comes back when an upload ends.
TEST(S3Store, UploadsInMemoryStayWithinTheirLimit) {
    // Small limits keep the test quick: parts of 1 MiB, 3 MiB for all uploads together, and writes
    // of half a MiB.
    auto config = config_for(make_test_bucket());
    config.part_bytes = 1 << 20;
    config.max_buffered_bytes = 3 << 20;
    auto opened = S3FileStore::open(config);
    ASSERT_TRUE(opened) << opened.error().message;
    auto& store = **opened;
    const std::string piece(1 << 19, 'm');
    auto first = store.stage();
    auto second = store.stage();
    ASSERT_TRUE(first && second);
    ASSERT_TRUE((*first)->write(piece.data(), piece.size()));   // 0.5 MiB held
    ASSERT_TRUE((*second)->write(piece.data(), piece.size()));  // 1 MiB
    ASSERT_TRUE((*second)->write(piece.data(), piece.size()));  // 1.5 MiB
    ASSERT_TRUE((*second)->write(piece.data(), piece.size()));  // two parts: sent on
    ASSERT_TRUE((*second)->write(piece.data(), piece.size()));
    base::Result<void> refused;
    // Stops at the first refusal, and after 8 writes (4 MiB) at the latest. Which write is refused
    // is left open. The loop starts only because a default Result<void> counts as a success.
    for (int i = 0; i < 8 && refused; ++i)
        refused = (*first)->write(piece.data(), piece.size());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, kStoreUnavailable);
    EXPECT_NE(refused.error().message.find("send it again later"), std::string::npos);
    // Resets the unique_ptr inside the result and so destroys the staged file, as when a client
    // goes away in the middle of an upload. `second` stays open, so the write below must find its
    // room in what `first` gave back.
    first->reset();
    auto third = store.stage();
    ASSERT_TRUE(third);
    EXPECT_TRUE((*third)->write(piece.data(), piece.size()));
}

// All three mistakes must show when the store is opened, not at the first upload, and each with a
// message that tells it from the others.
TEST(S3Store, RefusesWrongCredentialsAndMissingBuckets) {
    auto wrong = config_for(make_test_bucket());
    wrong.credentials.secret_key = "not-the-secret";
    auto refused = S3FileStore::open(wrong);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("refuses these credentials"), std::string::npos)
        << refused.error().message;

    // The credentials are right here, so only the bucket can be the reason.
    auto missing = S3FileStore::open(config_for("no-such-bucket-here"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("does not exist"), std::string::npos)
        << missing.error().message;

    auto nowhere = config_for("b");
    // Nothing normally listens on port 1 of loopback, so connecting fails at once. The bucket's
    // name does not matter, as no request gets that far.
    nowhere.location.endpoint = "http://127.0.0.1:1";
    auto unreachable = S3FileStore::open(nowhere);
    ASSERT_FALSE(unreachable);
    EXPECT_NE(unreachable.error().message.find("cannot be reached"), std::string::npos)
        << unreachable.error().message;
}

}  // namespace
