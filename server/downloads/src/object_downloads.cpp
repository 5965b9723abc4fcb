/*
 * Answers a download from an object store in two stages: object_answer() settles status,
 * validators and range from the store's facts about the object, and a BodySource then passes the
 * bytes on as they arrive. Where the index has a record, size and stored digest are compared
 * before anything is read, and a whole body is digested again on its way through. A mismatch found
 * early becomes a 502; one found while streaming can only end the body as failed, since the answer
 * has begun by then.
 */
#include "object_downloads.h"

#include "server/http/body_answers.h"
#include "server/http/body_source.h"
#include "server/http/conditional_rules.h"
#include "server/store/file_store.h"

#include "base/sha256.h"

#include <cstdio>

namespace qserver {
inline namespace downloads {

namespace {

// The body of a download from the store. With `expected_sha256`, every byte is digested as it
// first passes, and the piece that holds the last one is given out only when the digest is the
// expected one: a client never gets a wrong object whole.
class StoredObjectBody final : public BodySource {
  public:
    StoredObjectBody(std::unique_ptr<ObjectBytes> bytes, std::uint64_t length, std::string key,
                     std::string expected_sha256)
        : bytes_(std::move(bytes)),
          length_(length),
          key_(std::move(key)),
          expected_(std::move(expected_sha256)) {}

    std::uint64_t length() const override { return length_; }

    // Shows the bytes that can be sent now without removing them; consume() does that. An empty
    // view with false means nothing has arrived yet, and true means the body has failed, which
    // stays so for later calls.
    Ready ready(std::function<void()> wake) override {
        if (!failure_.empty())
            return {{}, true};
        std::string_view view = bytes_->peek(std::move(wake));
        if (view.empty()) {
            switch (bytes_->state()) {
                case ObjectBytes::State::open:
                    return {};
                case ObjectBytes::State::failed:
                    return fail(bytes_->failure());
                // Reaching the end with nothing left to show counts as a failure, so a caller has
                // to stop asking once it has consumed length() bytes.
                case ObjectBytes::State::ended:
                    return fail("the object store's answer ended after " + std::to_string(sent_) +
                                " of " + std::to_string(length_) + " bytes");
            }
        }
        if (!expected_.empty()) {
            const std::uint64_t seen = sent_ + view.size();
            // A view can show bytes again that an earlier call digested but consume() did not
            // take. With sent_ 100, digested_ 150 and a view of 80 bytes, seen is 180, and only
            // the 30 bytes from offset 50 of the view are added.
            if (seen > digested_) {
                sum_.update(view.data() + (digested_ - sent_), seen - digested_);
                digested_ = seen;
                if (digested_ == length_) {
                    const std::string actual = sum_.hex();
                    if (actual != expected_)
                        return fail("the object store returned other bytes for " + key_ +
                                    " than the index records (sha256 " + expected_ +
                                    ", the bytes sent have " + actual + ")");
                }
            }
        }
        return {view, false};
    }

    void consume(std::size_t n) override {
        bytes_->take(n);
        sent_ += n;
    }

    std::string failure() const override { return failure_; }

  private:
    Ready fail(std::string why) {
        failure_ = std::move(why);
        return {{}, true};
    }

    std::unique_ptr<ObjectBytes> bytes_;
    std::uint64_t length_;
    std::string key_;
    std::string expected_;
    base::Sha256 sum_;
    // Both count from the first byte of this body, not of the object, so for a range they start at
    // 0 as well.
    std::uint64_t sent_ = 0, digested_ = 0;
    std::string failure_;
};

// The length of a HEAD answer's body, which is never sent.
class UnsentBody final : public BodySource {
  public:
    explicit UnsentBody(std::uint64_t length) : length_(length) {}
    std::uint64_t length() const override { return length_; }
    // Reports failure at once, so that an attempt to send this body ends instead of waiting for
    // bytes.
    Ready ready(std::function<void()>) override { return {{}, true}; }
    void consume(std::size_t) override {}
    std::string failure() const override { return "a HEAD answer has no body"; }

  private:
    std::uint64_t length_;
};

Answer store_failure(const std::string& key, const base::Error& e) {
    if (e.kind == kStoreUnavailable)
        return plain_answer(503, "the file store is unavailable: " + e.message);
    return plain_answer(500, "reading " + key + " failed: " + e.message);
}

// The log gets the exact difference, while the client is told only which digest the index records.
Answer other_bytes(const std::string& key, const PackageRecord& record, const std::string& why) {
    std::fprintf(stderr, "quorvel-server: %s: the object store holds %s than the index records\n",
                 key.c_str(), why.c_str());
    return plain_answer(502, "the object store returned other bytes for " + key +
                                 " than the index records (sha256 " + record.sha256 + ")");
}

std::string empty_sha256() {
    base::Sha256 sum;
    return sum.hex();
}

}  // namespace

Answer object_answer(const RequestHead& head, ObjectReads& reads, const std::string& key,
                     const std::optional<PackageRecord>& record, std::string content_type) {
    auto facts = reads.object_facts(key);
    if (!facts)
        return store_failure(key, facts.error());
    // No error but no facts either: the object is absent, which is kept apart from a store that
    // could not be asked.
    if (!*facts)
        return plain_answer(404, "not found: " + key);
    const ObjectFacts& f = **facts;
    std::string etag;
    if (record) {
        // What the store tells of the object before a byte is read is checked first: its
        // length, and the digest written beside it.
        if (f.size != record->size)
            return other_bytes(key, *record,
                               "an object of " + std::to_string(f.size) + " bytes instead of " +
                                   std::to_string(record->size));
        // An empty digest means the store told none. A whole answer is still checked as it
        // streams, but a range then rests on the size comparison alone.
        if (!f.sha256.empty() && f.sha256 != record->sha256)
            return other_bytes(key, *record, "an object of sha256 " + f.sha256);
        // Downloads::serve() makes its tag for a tree file from the recorded digest in the same
        // way, so equal content has an equal tag in either place.
        etag = etag_for_digest(record->sha256);
    } else {
        // Not recorded (a checksum file, an object put there by hand): the store's own tag.
        etag = f.tag.starts_with('"') ? f.tag : "\"" + f.tag + "\"";
    }
    ChosenBytes chosen =
        choose_bytes(head, BodyFacts{etag, f.last_modified, f.size}, std::move(content_type));
    if (!chosen.send)
        return std::move(chosen.answer);
    Answer a = std::move(chosen.answer);
    // Decided before read_object(), so a HEAD request opens no read at the store.
    if (head.method == "HEAD") {
        a.stream = std::make_shared<UnsentBody>(chosen.length);
        return a;
    }
    // The recorded digest covers the entire file, so the bytes of a partial answer cannot be
    // compared with it and get no expected digest below.
    const bool whole = a.status == 200;
    // Without bytes there is no stream to do the digest check, so the record is compared here with
    // the SHA-256 of no input.
    if (chosen.length == 0) {
        if (record && whole && record->sha256 != empty_sha256())
            return other_bytes(key, *record, "an empty object");
        return a;
    }
    auto bytes = reads.read_object(key, f, chosen.first, chosen.length);
    if (!bytes)
        return store_failure(key, bytes.error());
    a.stream = std::make_shared<StoredObjectBody>(std::move(*bytes), chosen.length, key,
                                                  record && whole ? record->sha256 : "");
    return a;
}

}  // namespace downloads
}  // namespace qserver
