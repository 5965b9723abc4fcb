// The list answer's body and the cache of answers, in process.
#include "server/answers/list_answer.h"
#include "base/json.h"
#include "server/answers/list_answer_pipeline.h"
#include "server/answers/list_cache.h"
#include "server/names/names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

using namespace qserver;

namespace {

// The answer written the plain way: records sorted through compare_versions (unless they come
// in order), then each value quoted by the core library's JSON quoting.
std::string reference_answer(std::vector<PackageRecord> records, bool in_order = false) {
    if (!in_order)
        std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
            // A positive result puts the first record ahead, so newer versions come first.
            if (int c = compare_versions(a.version, b.version); c != 0)
                return c > 0;
            // Ties go upwards by place and then filename. Records that still compared equal could
            // come out in either order, so the tests that shuffle need records that differ in one
            // of these keys.
            return std::tie(a.os, a.distro, a.release, a.filename) <
                   std::tie(b.os, b.distro, b.release, b.filename);
        });
    std::string out = "{\"packages\":[";
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        using base::json_quote;
        // The tests compare bytes, so the order of the fields matters as much as their values. The
        // size is a bare number, without quotes.
        out += std::string(i ? "," : "") + "{\"version\":" + json_quote(r.version) +
               ",\"filename\":" + json_quote(r.filename) +
               ",\"checksum_filename\":" + json_quote(r.checksum_filename) +
               ",\"stored_path\":" + json_quote(r.stored_path) +
               ",\"sha256\":" + json_quote(r.sha256) + ",\"size\":" + std::to_string(r.size) +
               ",\"os\":" + json_quote(r.os) + ",\"distro\":" + json_quote(r.distro) +
               ",\"release\":" + json_quote(r.release) + ",\"package\":" + json_quote(r.package) +
               "}";
    }
    return out + "]}";
}

// The views point into the caller's records, which outlive the builder, so this holds whether or
// not the builder copies. The storage is an old string whose room the answer may take over.
std::string built_answer(const std::vector<PackageRecord>& records, std::string storage = {}) {
    ListAnswerBuilder builder;
    for (const auto& r : records)
        builder.add(PackageRecordView{r.os, r.distro, r.release, r.package, r.version, r.filename,
                                      r.checksum_filename, r.stored_path, r.sha256, r.size});
    return builder.finish(std::move(storage));
}

}  // namespace

TEST(ListAnswer, TwoRecordsWrittenOut) {
    // Given oldest first, so the builder has to turn them round: 1.10 is newer than 1.9 because 10
    // is compared with 9 as a number, though as text it would sort lower. The second size is the
    // largest 64-bit value and must be written in full.
    std::vector<PackageRecord> records = {
        {"windows", "", "", "app", "1.9", "a.msi", "a.msi.checksum", "windows/app/1.9/a.msi",
         std::string(64, 'a'), 5},
        {"linux", "debian", "12", "app", "1.10", "a\"b.deb", "a\"b.deb.checksum",
         "linux/debian/12/app/1.10/a\"b.deb", std::string(64, 'b'), 18446744073709551615u},
    };
    // The bytes are spelled out here instead of coming from reference_answer, so a mistake shared
    // by the builder and the reference would still be caught. An empty distro or release is
    // written as "", not left out.
    EXPECT_EQ(built_answer(records),
              "{\"packages\":[{\"version\":\"1.10\",\"filename\":\"a\\\"b.deb\","
              "\"checksum_filename\":\"a\\\"b.deb.checksum\",\"stored_path\":\"linux/debian/12/"
              "app/1.10/a\\\"b.deb\",\"sha256\":\"" +
                  std::string(64, 'b') +
                  "\",\"size\":18446744073709551615,\"os\":\"linux\",\"distro\":\"debian\","
                  "\"release\":\"12\",\"package\":\"app\"},{\"version\":\"1.9\",\"filename\":"
                  "\"a.msi\",\"checksum_filename\":\"a.msi.checksum\",\"stored_path\":\"windows/"
                  "app/1.9/a.msi\",\"sha256\":\"" +
                  std::string(64, 'a') +
                  "\",\"size\":5,\"os\":\"windows\",\"distro\":\"\",\"release\":\"\","
                  "\"package\":\"app\"}]}");
    EXPECT_EQ(built_answer({}), "{\"packages\":[]}");
}

TEST(ListAnswer, SameBytesAsTheReferenceForTrickyRecordsInAnyOrder) {
    // Versions equal but for zeros, "~" before the end, long numbers, keys alike for more than
    // their first 16 bytes; names needing escapes in every form; one version in several places
    // so that os, distro, release and filename break ties.
    const std::vector<std::string> versions = {"1.0",
                                               "1.00",
                                               "1.0~rc1",
                                               "1.0~~",
                                               "1.0~",
                                               "1.0a",
                                               "1.0A",
                                               "1.0.1",
                                               "01.0",
                                               "001",
                                               "1",
                                               "18446744073709551616999",
                                               "1.2.3~rc10",
                                               "1.2.3~rc9",
                                               "\xc3\xa9"
                                               "1",
                                               "1-2",
                                               "1_2",
                                               "~",
                                               "",
                                               "0",
                                               "00",
                                               "1.2.3.4.5.6.7.8.9.10.11.a",
                                               "1.2.3.4.5.6.7.8.9.10.11.b",
                                               "1.2.3.4.5.6.7.8.9.10.11",
                                               std::string(300, '9'),
                                               std::string(299, '9') + "8",
                                               "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1",
                                               "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.01",
                                               "v1",
                                               "V1",
                                               "2.0\x7f",
                                               "1.0\\x"};
    // The name with control characters is given a length because it holds a zero byte. One name
    // has its quote after exactly 8 plain bytes, and another is a long run with nothing to escape,
    // for code that looks at several bytes at a time.
    const std::vector<std::string> names = {"plain.deb",
                                            "quo\"te.deb",
                                            "back\\slash.deb",
                                            std::string("ctl\x01\x1f\0.deb", 9),
                                            "tab\there\r\n.deb",
                                            "\xc3\xbcnicode.deb",
                                            "12345678\"12345678.deb",
                                            std::string(70, 'x') + ".deb"};
    const std::vector<std::tuple<std::string, std::string, std::string>> places = {
        {"linux", "debian", "12"},
        {"linux", "debian", "11"},
        {"linux", "a\"b", "r\\1"},
        {"windows", "", ""},
        {"macos", "", ""}};
    std::vector<PackageRecord> records;
    // The seed is fixed and the generator's raw output is used, so the same records are picked on
    // each run. About a third of the 32 x 5 x 8 = 1280 combinations are kept, near 427, and their
    // sizes are multiples of 7919 that all differ, which shows if two records are mixed up.
    std::mt19937 random(11);
    for (const auto& v : versions)
        for (const auto& [os, distro, release] : places)
            for (const auto& name : names)
                if (random() % 3 == 0)
                    records.push_back({os, distro, release, "p\"kg", v, name, name + ".checksum",
                                       os + "/" + v + "/" + name, std::string(64, 'f'),
                                       records.size() * 7919});
    // Makes sure the sampling left enough records for the comparison to mean something.
    ASSERT_GT(records.size(), 300u);
    const std::string want = reference_answer(records);
    // The expected text is made once, before the shuffles, so each round asks for the same bytes
    // from another input order.
    for (int round = 0; round < 3; ++round) {
        std::shuffle(records.begin(), records.end(), random);
        EXPECT_EQ(built_answer(records), want) << "round " << round;
    }
}

TEST(ListAnswer, ManyRecordsSpanSeveralBlocks) {
    // More than one block of records, and a record larger than a block; made newest first, then
    // shuffled.
    std::vector<PackageRecord> records;
    const int count = 16000;
    for (int i = 0; i < count; ++i) {
        // The first record is 1.16000 and the last 1.1, which is the answer's own order, newest
        // first.
        std::string v = "1." + std::to_string(count - i);
        records.push_back({"windows", "", "", "app", v, "app-" + v + ".msi", "c", "p" + v,
                           std::string(64, '0'), static_cast<std::uint64_t>(i)});
    }
    // Version "0" is below every "1." version, so this record belongs at the very end. Its
    // filename has 716800 plain bytes and then a quote, so escaping must still work after a very
    // long run.
    records.push_back({"windows", "", "", "app", "0", std::string(700u << 10, 'x') + "\"", "c", "p",
                       std::string(64, '0'), 1});
    // Made before the shuffle, while the records are in answer order. This spares the reference a
    // sort.
    const std::string want = reference_answer(records, true);
    std::shuffle(records.begin(), records.end(), std::mt19937(5));
    EXPECT_EQ(built_answer(records), want);
}

// The storage of an outdated answer is reused whatever its room: smaller, just as large or larger
// than the new answer, holding other bytes.
TEST(ListAnswer, AnyStorageGivesTheSameAnswer) {
    std::vector<PackageRecord> records;
    for (int i = 0; i < 300; ++i) {
        std::string v = "2." + std::to_string(i);
        records.push_back({"linux", "debian", "12", "app", v, "app_" + v + ".deb", "c",
                           "linux/debian/12/app/" + v, std::string(64, 'e'),
                           static_cast<std::uint64_t>(i)});
    }
    const std::string want = reference_answer(records);
    // The sizes lie around the answer's own length, where an error of one byte in the room needed
    // would show.
    for (std::size_t room : {std::size_t{0}, std::size_t{1}, want.size() / 2 + 1, want.size() - 1,
                             want.size(), want.size() + 1, want.size() * 3}) {
        // Filled with "z", so old bytes that were not overwritten, or a length that was not cut
        // back, would appear in the answer.
        std::string storage(room, 'z');
        EXPECT_EQ(built_answer(records, std::move(storage)), want) << room << " bytes of room";
    }
}

// Records handed to the pipeline from one buffer, rewritten after each: the answer is the same
// as written on one thread, for lists shorter than a batch, at its edges, and longer than all
// the batches that may wait for the worker at once.
TEST(ListAnswerPipeline, WritesTheSameAnswerAsOneThreadForEveryLength) {
    constexpr std::size_t batch = ListAnswerPipeline::kBatchRecords;
    // Three batches more than may wait at once, so the adding side can get ahead of the worker and
    // has to cope with a full queue. The 7 extra records leave the last batch partly filled.
    const std::size_t most = batch * (ListAnswerPipeline::kQueuedBatches + 3) + 7;
    std::vector<PackageRecord> all;
    for (std::size_t i = 0; i < most; ++i) {
        // The first number goes round every 97 records, so the input is far from the answer's
        // order: record 100 is "3.100" and record 97 is "1.97". The second number keeps the
        // versions distinct.
        std::string v = std::to_string(i % 97) + "." + std::to_string(i);
        all.push_back({i % 3 ? "linux" : "windows", i % 3 ? "debian" : "", i % 3 ? "12" : "", "app",
                       v, "app \"" + v + "\".bin", "app.bin.checksum", "p/" + v,
                       std::string(64, static_cast<char>('a' + i % 6)), i});
    }
    // Counts just below, at and just above one batch test when a batch is handed over. Zero
    // records must still give an answer with an empty list.
    for (std::size_t count :
         {std::size_t{0}, std::size_t{1}, batch - 1, batch, batch + 1, batch * 2, most}) {
        SCOPED_TRACE(count);
        const std::vector<PackageRecord> records(all.begin(), all.begin() + count);
        ListAnswerPipeline pipeline;
        PackageRecord buffer;
        for (const auto& r : records) {
            // Assigning to the same record each time means later views may refer to the same
            // memory as earlier ones.
            buffer = r;
            pipeline.add(PackageRecordView{buffer.os, buffer.distro, buffer.release, buffer.package,
                                           buffer.version, buffer.filename,
                                           buffer.checksum_filename, buffer.stored_path,
                                           buffer.sha256, buffer.size});
            // The characters are overwritten in place, with the lengths unchanged. If the pipeline
            // kept a view after add returned, "#" would turn up in the answer.
            for (std::string* field : {&buffer.os, &buffer.version, &buffer.filename,
                                       &buffer.stored_path, &buffer.sha256})
                std::fill(field->begin(), field->end(), '#');
        }
        EXPECT_EQ(pipeline.finish(), built_answer(records));
    }
}

// A pipeline left unfinished, as when the index fails halfway through a list, stops its worker
// and goes, whatever the worker still holds.
TEST(ListAnswerPipeline, AnUnfinishedPipelineGoesWithItsWorker) {
    // There is nothing to compare: the test passes if the pipeline's destructor returns at the end
    // of each round. Ten records make a short list, and forty batches leave the worker plenty to
    // do when the pipeline goes.
    for (std::size_t count : {std::size_t{10}, ListAnswerPipeline::kBatchRecords * 40}) {
        ListAnswerPipeline pipeline;
        const std::string sha(64, 'f');
        for (std::size_t i = 0; i < count; ++i) {
            // The version string dies right after add, so the worker cannot lean on it later and
            // must have its own copy of the bytes.
            const std::string v = "1." + std::to_string(i);
            pipeline.add(PackageRecordView{"windows", "", "", "app", v, v, v, v, sha, i});
        }
    }
}

TEST(ListCache, AnAnswerIsServedOnlyAtItsCounter) {
    ListCache cache(1000);
    auto a = std::make_shared<std::string>("answer at 5");
    cache.store("k", 5, a);
    // Comparing the pointers shows that the cache hands out the very string it was given, not a
    // copy.
    EXPECT_EQ(cache.find("k", 5), a);
    EXPECT_EQ(cache.find("other", 5), nullptr);
    EXPECT_EQ(cache.find("k", 4), nullptr);  // read before a change the answer already holds
    EXPECT_EQ(cache.find("k", 5), a);
    EXPECT_EQ(cache.find("k", 6), nullptr);  // the index changed since
    EXPECT_EQ(cache.find("k", 5), nullptr);  // and the outdated answer is gone for good
    // The lookup at 6 took the entry's 11 bytes off the count as well, so the budget does not
    // leak.
    EXPECT_EQ(cache.bytes(), 0u);

    // An answer built from an older read does not replace a newer one.
    auto b = std::make_shared<std::string>("answer at 7");
    cache.store("k", 7, b);
    // Two requests may finish in another order than they read the index. Storing at 6 after 7 is
    // ignored, so the newer answer stays.
    cache.store("k", 6, a);
    EXPECT_EQ(cache.find("k", 7), b);
    EXPECT_EQ(cache.find("k", 6), nullptr);
}

TEST(ListCache, AnOutdatedAnswerStillBeingSentIsLeftAlone) {
    ListCache cache(1000);
    auto held = std::make_shared<std::string>("old answer, a client still reads it");
    // The test keeps its own pointer next to the cache's, standing in for a response still being
    // written.
    cache.store("k", 1, held);
    std::string storage;
    // The outdated entry is dropped from the cache, but its string has another owner and must not
    // be emptied. The storage therefore stays empty and the caller has to allocate.
    EXPECT_EQ(cache.find("k", 2, &storage), nullptr);
    EXPECT_EQ(*held, "old answer, a client still reads it");
    EXPECT_TRUE(storage.empty());
    EXPECT_EQ(cache.bytes(), 0u);

    // Held by nothing else, its storage is handed on; the count of kept bytes stays right.
    cache.store("k", 2, std::make_shared<std::string>(300, 'x'));
    cache.store("j", 2, std::make_shared<std::string>(100, 'y'));
    // Now the cache is the only owner, so the string is moved out to the caller. Of the 400 bytes
    // kept, 100 remain: "j" is just as old, but a lookup drops only the key it asks for.
    EXPECT_EQ(cache.find("k", 3, &storage), nullptr);
    EXPECT_EQ(storage, std::string(300, 'x'));
    EXPECT_EQ(cache.bytes(), 100u);

    // An answer written into reused storage is the same answer.
    std::vector<PackageRecord> records = {{"windows", "", "", "app", "1", "a.msi", "a.c",
                                           "windows/app/1/a.msi", std::string(64, 'a'), 1}};
    ListAnswerBuilder builder;
    for (const auto& r : records)
        builder.add(PackageRecordView{r.os, r.distro, r.release, r.package, r.version, r.filename,
                                      r.checksum_filename, r.stored_path, r.sha256, r.size});
    // The storage still holds 300 "x" characters from the old answer, and none of them may show in
    // the new one.
    EXPECT_EQ(builder.finish(std::move(storage)), reference_answer(records));
}

TEST(ListCache, StaysWithinItsBudgetDroppingTheLeastRecentlyUsed) {
    // Two bodies of 40 bytes fit in 100, and a third would make 120, so storing it must push out
    // exactly one.
    ListCache cache(100);
    auto body = [](char c) { return std::make_shared<std::string>(40, c); };
    cache.store("a", 1, body('a'));
    cache.store("b", 1, body('b'));
    // A find counts as a use. Without this one "a", stored first, would be dropped instead of "b".
    ASSERT_NE(cache.find("a", 1), nullptr);  // "b" is now the least recently used
    cache.store("c", 1, body('c'));
    EXPECT_NE(cache.find("a", 1), nullptr);
    EXPECT_EQ(cache.find("b", 1), nullptr);
    EXPECT_NE(cache.find("c", 1), nullptr);
    // Two bodies of 40 make exactly 80: the keys are not counted.
    EXPECT_EQ(cache.bytes(), 80u);
    // An answer larger than the whole budget is not kept, and takes nothing from the others.
    cache.store("big", 1, std::make_shared<std::string>(101, 'x'));
    EXPECT_EQ(cache.find("big", 1), nullptr);
    EXPECT_EQ(cache.bytes(), 80u);
}

TEST(ListCache, QueriesThatDifferHaveDifferentKeys) {
    // An omitted filter or {} means that the query did not name the field, which is not the same
    // as naming it with an empty value.
    auto q = [](std::string package, std::optional<std::string> os,
                std::optional<std::string> distro = {}, std::optional<std::string> release = {}) {
        return ListQuery{std::move(package), std::move(os), std::move(distro), std::move(release)};
    };
    // The pairs to tell apart are an absent and an empty filter, the same word as distro or as
    // release, and values holding characters such as "+", ":" and "-" that might serve as marks
    // inside a key. If two of them shared a key, one query would be served the other's answer.
    const std::vector<ListQuery> queries = {
        q("a", {}),
        q("a", ""),
        q("a", "linux"),
        q("a", "linux", ""),
        q("a", "linux", {}, ""),
        q("a", "linux", "debian"),
        q("a", "linux", {}, "debian"),
        q("a", "linux", "debian", "12"),
        q("a+1:b", {}),
        q("a", "b"),
        q("a-", {}),
        q("a", "-"),
    };
    // All 144 ordered pairs are compared. The pairs with i equal to j check that the same query
    // gives the same key again, without which the cache would never find anything.
    for (std::size_t i = 0; i < queries.size(); ++i)
        for (std::size_t j = 0; j < queries.size(); ++j)
            EXPECT_EQ(list_cache_key(queries[i]) == list_cache_key(queries[j]), i == j)
                << i << " and " << j;
}
