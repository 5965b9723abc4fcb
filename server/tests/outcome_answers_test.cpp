// The answers of the repository's outcomes: the status and text of each, and the JSON of the
// small answers.
#include "server/top/outcome_answers.h"

#include "base/json.h"

#include <gtest/gtest.h>

using namespace qserver;

namespace {

// Each row becomes an UploadOutcome for answer_of and its sentence is compared whole, so a changed
// word, path or digest fails here just as a changed status does.
TEST(OutcomeAnswers, EachUploadOutcomeHasItsStatusAndText) {
    // The error's code picks the status where an outcome can fail in several ways: IndexFailed
    // gives 503 for kIndexUnavailable, 507 for kIndexFull and 500 for plain, which is made without
    // a code.
    const base::Error plain{"it broke"}, blocked{"x is a link", kStoreBlocked},
        no_space{"write failed: No space left on device", kStoreOutOfSpace},
        unavailable{"the server is down", kIndexUnavailable}, full{"disk full", kIndexFull};
    // The two digests differ so that ChecksumMismatch naming them in the wrong order would not
    // match its row.
    const std::string sha(64, 'a'), other(64, 'b');
    // The failed step decides what stands before an error: no_space is 507 each time, but
    // StagingFailed says "storing the upload failed", PublishFailed names the path and StoreFailed
    // gives the message alone. A blocked store keeps its bare message and 409 under both
    // PublishFailed and StoreFailed.
    const struct {
        UploadOutcome outcome;
        int status;
        std::string text;
    } cases[] = {
        {Stored{"w/p/1/f"}, 201, "stored w/p/1/f"},
        {AlreadyStored{"w/p/1/f"}, 200, "already stored: w/p/1/f"},
        {Conflict{"w/p/1/f", sha}, 409,
         "a different file is already stored at w/p/1/f (sha256 " + sha + ")"},
        {InvalidForm{"missing field \"os\""}, 400, "missing field \"os\""},
        {InvalidPackage{"the control file's Depends is not a list"}, 422,
         "invalid package: the control file's Depends is not a list"},
        {ChecksumMismatch{sha, other}, 422,
         "checksum mismatch: the checksum file says " + sha + ", the received file has " + other},
        {StagingFailed{plain}, 500, "storing the upload failed: it broke"},
        {StagingFailed{no_space}, 507,
         "storing the upload failed: write failed: No space left on device"},
        {PublishFailed{"w/p/1/f", blocked}, 409, "x is a link"},
        {PublishFailed{"w/p/1/f", no_space}, 507,
         "storing w/p/1/f failed: write failed: No space left on device"},
        {PublishFailed{"w/p/1/f", plain}, 500, "storing w/p/1/f failed: it broke"},
        {RemovedMeanwhile{"w/p/1/f"}, 500, "storing w/p/1/f failed: it was removed meanwhile"},
        {ChecksumFileFailed{"w/p/1/f", plain}, 500,
         "storing the checksum file of w/p/1/f failed: it broke"},
        {StoredUnrecorded{"w/p/1/f", unavailable}, 503,
         "stored w/p/1/f but the index is unavailable: the server is down; send the same file "
         "again to record it"},
        {RecordFailed{"w/p/1/f", full}, 507,
         "recording w/p/1/f failed, the disk is full: disk full"},
        {RecordFailed{"w/p/1/f", plain}, 500, "recording w/p/1/f failed: it broke"},
        {NotKept{"w/p/1/f", "p", 2}, 409,
         "not kept: w/p/1/f is older than the 2 newest versions of p kept here (--keep-versions "
         "2)"},
        {IndexFailed{unavailable}, 503, "the index is unavailable: the server is down"},
        {IndexFailed{full}, 507, "the disk of the index is full: disk full"},
        {IndexFailed{plain}, 500, "internal error: it broke"},
        {StoreFailed{blocked}, 409, "x is a link"},
        {StoreFailed{no_space}, 507, "write failed: No space left on device"},
        {StoreFailed{plain}, 500, "it broke"},
    };
    for (const auto& c : cases) {
        Answer a = answer_of(c.outcome);
        EXPECT_EQ(a.status, c.status) << c.text;
        // The rows leave out the closing newline, so Stored{"w/p/1/f"} must give "stored
        // w/p/1/f\n".
        EXPECT_EQ(a.body, c.text + "\n");
        EXPECT_FALSE(a.json) << c.text;
    }
}

// The outcome types share alternatives, such as NotRecorded for removals and promotions, so each
// row names its outcome type to tell answer_of which request it answers.
TEST(OutcomeAnswers, RemovalsPrunesAndPromotions) {
    // A promotion meets both gone and changed as SourceUnavailable: the first is a 404 with the
    // advice to sync, the second a 409 with the bare message.
    const base::Error plain{"it broke"}, unavailable{"down", kIndexUnavailable},
        gone{"cannot read l/d/r/p/1/f: No such file or directory", kStoreSourceGone},
        changed{"the file at l/d/r/p/1/f holds other bytes than recorded", kStoreSourceChanged};
    const std::string sha(64, 'a');
    const std::string path = "linux/debian/12/p/1/f.deb";
    struct Case {
        // The answer is made while the table is built, because rows of different outcome types
        // could not share one outcome field.
        Answer answer;
        int status;
        bool json;
        std::string body;
    };
    // Of these answers the Pruned ones are JSON and have no closing newline. Their paths keep the
    // order of the list, an empty list is still written as [], and the flag set in the second
    // Pruned row leaves no trace in the text.
    const Case cases[] = {
        {answer_of(RemoveOutcome(Removed{path})), 200, false, "removed " + path + "\n"},
        {answer_of(RemoveOutcome(NotRecorded{path})), 404, false,
         "not found: no package is recorded at " + path + "\n"},
        {answer_of(RemoveOutcome(NotAPackagePath{path + ".checksum", "a checksum file"})), 400,
         false, path + ".checksum is a checksum file\n"},
        {answer_of(RemoveOutcome(RemovedRecordOnly{path, plain})), 500, false,
         "removed the record of " + path +
             ", but not its file (the next sync removes it): it broke\n"},
        {answer_of(RemoveOutcome(IndexFailed{unavailable})), 503, false,
         "the index is unavailable: down\n"},
        {answer_of(PruneOutcome(Pruned{{path, "w/p/1/f"}, 3, false})), 200, true,
         "{\"removed\":[\"" + path + "\",\"w/p/1/f\"],\"kept\":3}"},
        {answer_of(PruneOutcome(Pruned{{}, 0, true})), 200, true, "{\"removed\":[],\"kept\":0}"},
        {answer_of(PromoteOutcome(Promoted{path})), 201, false, "stored " + path + "\n"},
        {answer_of(PromoteOutcome(AlreadyPromoted{path})), 200, false,
         "already stored " + path + "\n"},
        {answer_of(PromoteOutcome(PromotionConflict{path, sha})), 409, false,
         "a different file is already stored at " + path + " (sha256 " + sha + ")\n"},
        {answer_of(PromoteOutcome(NotRecorded{path})), 404, false,
         "not found: no package is recorded at " + path + "\n"},
        {answer_of(PromoteOutcome(InvalidPromotion{"a target is required"})), 400, false,
         "a target is required\n"},
        {answer_of(PromoteOutcome(SourceUnavailable{path, gone})), 404, false,
         gone.message + " (send the sync request to drop its record)\n"},
        {answer_of(PromoteOutcome(SourceUnavailable{path, changed})), 409, false,
         changed.message + "\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.answer.status, c.status) << c.body;
        EXPECT_EQ(c.answer.json, c.json) << c.body;
        EXPECT_EQ(c.answer.body_text(), c.body);
    }
}

// The status depends on the request as well as the error: kIndexFull is 507 for a list or a sync
// but 500 for the filters, and an error without a code is 500 for a list but 503 for a sync. One
// mapping shared by them all would break these rows.
TEST(OutcomeAnswers, FiltersListsAndSyncs) {
    const base::Error unavailable{"down", kIndexUnavailable}, full{"disk full", kIndexFull},
        plain{"it broke"};
    struct Case {
        Answer answer;
        int status;
        bool json;
        std::string body;
    };
    // Listed holds its document behind a shared pointer, and its row expects those bytes back
    // unchanged, with no newline added.
    const Case cases[] = {
        {answer_of(FiltersOutcome(InvalidQuery{"query values must be UTF-8"})), 400, true,
         "{\"error\":\"query values must be UTF-8\"}"},
        {answer_of(FiltersOutcome(IndexFailed{unavailable})), 503, true,
         "{\"error\":\"the index is unavailable: down\"}"},
        {answer_of(FiltersOutcome(IndexFailed{full})), 500, false, "internal error: disk full\n"},
        {answer_of(ListOutcome(InvalidQuery{"package is required"})), 400, false,
         "package is required\n"},
        {answer_of(ListOutcome(Listed{std::make_shared<const std::string>("{}")})), 200, true,
         "{}"},
        {answer_of(ListOutcome(IndexFailed{full})), 507, false,
         "the disk of the index is full: disk full\n"},
        {answer_of(ListOutcome(IndexFailed{plain})), 500, false, "internal error: it broke\n"},
        {answer_of(SyncOutcome(IndexFailed{full})), 507, false,
         "the sync stopped, the disk is full: disk full\n"},
        {answer_of(SyncOutcome(IndexFailed{plain})), 503, false,
         "the index is unavailable: it broke\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.answer.status, c.status) << c.body;
        EXPECT_EQ(c.answer.json, c.json) << c.body;
        EXPECT_EQ(c.answer.body_text(), c.body);
    }
}

// The small answers are built as JSON nodes; their text keeps the escapes of every answer
// (json-glib's own generator would write "\b" and leave U+001F unescaped).
TEST(Answers, SmallAnswersQuoteEveryCharacterAsTheListDoes) {
    // The length must match the literal, whose escapes count as one byte each and whose UTF-8
    // letter counts as two, 12 in all. A smaller number would cut the string and a larger one
    // would take in its closing zero.
    const std::string odd = std::string("q\"b\\s\b\f\x1f\x7f\xc3\xbc<", 12);
    FilterOptions f;
    f.os_options = {"linux", odd};
    f.package_options = {"app"};
    EXPECT_EQ(to_json(f), "{\"os_options\":[\"linux\"," + base::json_quote(odd) +
                              "],\"distro_options\":[],\"release_options\":[],"
                              "\"package_options\":[\"app\"]}");
    EXPECT_EQ(base::json_quote(odd), "\"q\\\"b\\\\s\\u0008\\u000c\\u001f\\u007f\xc3\xbc<\"");

    SyncReport r;
    // The shift leaves 9223372036854775807, the largest signed 64-bit value, which must come out
    // digit for digit.
    r.scanned = 18446744073709551615ull >> 1;
    // The 0x01 in a path comes out as ?, while an error text keeps such bytes as escapes. An entry
    // with an empty path is still listed.
    r.failed = {{"windows/a\x01/1.0/x", odd}, {"", "cannot read"}};
    r.unpublishable = 3;
    EXPECT_EQ(to_json(r),
              "{\"scanned_packages\":9223372036854775807,\"inserted_packages\":0,"
              "\"skipped_files\":0,\"missing_packages\":0,\"changed_packages\":0,"
              "\"restored_checksum_files\":0,\"failed_files\":[{\"path\":\"windows/a?/1.0/x\","
              "\"error\":" +
                  base::json_quote(odd) +
                  "},{\"path\":\"\",\"error\":\"cannot read\"}],\"unpublishable_packages\":3}");
}

}  // namespace
