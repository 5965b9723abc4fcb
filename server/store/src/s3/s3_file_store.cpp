/*
 * Keeps a store's objects in an S3 bucket: bytes are staged first, then made visible by completing
 * a multipart upload on the condition that nothing is at the key. They wait either under a random
 * key, from where publish copies them on the store's side, or as parts of an uncompleted upload at
 * the final key; less than one part waits in memory. Staged files share the store's client and a
 * gauge that bounds their buffers. The checksum object follows only after the package has won its
 * key. Opening the store sweeps the leftovers of a crash.
 */
#include "server/store/s3/s3_file_store.h"

#include "base/sha256.h"
#include "server/names/names.h"
#include "server/store/tree_fd.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <system_error>

namespace qserver {

namespace {

// Written when an upload starts and read back by the HEAD in `stored`. S3 takes metadata only at
// the start of a multipart upload, so an upload begun before its digest is known cannot carry this
// field.
constexpr char kShaField[] = "x-amz-meta-quorvel-sha256";

// A hook for the tests of a crash mid-upload: with QUORVEL_SERVER_TEST_STAGED_FIFO naming a fifo,
// the first parts an upload has sent to the store are announced by writing one byte to it
// (waiting until the test reads it).
void announce_parts_staged_for_tests() {
    // Read from the environment once, at the first call; a later change of the variable has no
    // effect in this process.
    static const char* const fifo = std::getenv("QUORVEL_SERVER_TEST_STAGED_FIFO");
    if (!fifo)
        return;
    int fd = ::open(fifo, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)!::write(fd, "p", 1);
        ::close(fd);
    }
}
// Both the number of part requests sent at once and the number of full parts a staged file gathers
// before it sends: with parts of 8 MiB, a flush starts at 32 MiB buffered.
constexpr std::size_t kPartsInFlight = 4;
// The ranges a staged object is copied in on the store's side, several at once.
constexpr std::uint64_t kCopyRange = 64u << 20;
// Higher than for parts with bodies: a copied range passes no bytes through this process, so it
// costs no buffer here.
constexpr std::size_t kCopiesInFlight = 8;

// Twelve random bytes become 24 hex digits, high half first (0xa7 gives "a7"). The name needs no
// escaping in a key. When the random source does not deliver, the process id and the time stand in
// for it.
std::string random_name() {
    unsigned char r[12];
    if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
        return std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : r) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

// The failure of a request that got an answer it did not expect.
base::Error answer_error(const std::string& what, const s3::Response& r) {
    // Empty when the answer carries no error code, as a HEAD's answer has no body; the message
    // then ends with the status alone.
    std::string code = r.error_code();
    // 401/403: the credentials or the clock; 404 of the bucket: a wrong name. None goes away by
    // trying again, but all of them mean the store cannot be used now.
    const StoreFailure kind =
        (r.status == 403 || r.status == 401 || r.status >= 500) ? kStoreUnavailable : kStoreFailed;
    // The kind travels with the message, so callers decide on it and not on the text: 401, 403 and
    // 500 upwards give kStoreUnavailable, other statuses give kStoreFailed.
    return base::Error{what + ": the object store answered HTTP " + std::to_string(r.status) +
                           (code.empty() ? "" : " " + code),
                       kind};
}

// A request that got no answer. Whatever kind the client's error had is replaced by
// kStoreUnavailable, so that callers see an unreachable store the same way as one that answers
// with a 5xx.
base::Error transport_error(const base::Error& e) {
    return base::Error{e.message, kStoreUnavailable};
}

// The gate that package and checksum keys pass before they become object names: the key must split
// into at least one component, and `check_component` must accept every one of them. An empty list
// is refused first, since the loop alone would let it through.
bool safe_key(const std::string& key) {
    auto parts = split_key(key);
    if (parts.empty())
        return false;
    for (const auto& p : parts)
        if (!check_component(p))
            return false;
    return true;
}

// Needed for ETags, which come with their quotes: "abc" in quotes goes into the completion as
// &quot;abc&quot;. Each character is replaced on its own, so an ampersand produced here is not
// escaped a second time.
std::string xml_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// Writes until nothing is left, since one `write` may take fewer bytes than it is given. A signal
// before the first byte only repeats the call. A result of 0 counts as a failure, because
// repeating it could loop forever. Failures are reported as kStoreOutOfSpace, whatever errno says.
base::Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return base::fail(kStoreOutOfSpace, std::string("writing a temporary file failed: ") +
                                                    std::strerror(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The parts of a multipart upload: their numbers and ETags, for its completion.
std::string completion_body(const std::vector<std::string>& etags) {
    // The position in the vector gives the part number, counted from 1: etags[0] is part 1. The
    // vector must therefore be in the parts' order, not in the order in which they finished.
    std::string body = "<CompleteMultipartUpload>";
    for (std::size_t i = 0; i < etags.size(); ++i)
        body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" +
                xml_escape(etags[i]) + "</ETag></Part>";
    return body + "</CompleteMultipartUpload>";
}

}  // namespace

// The bytes that the staged files of one store hold in memory, against their limit.
struct StagingGauge {
    // Atomic because files staged by different threads share one gauge. Each file remembers its
    // own share in `held_`, and the sum of those shares is this count.
    std::atomic<std::size_t> held{0};
    std::size_t limit;
    explicit StagingGauge(std::size_t l) : limit(l) {}
    // Moves one holder's count from `from` to `to` bytes; false (nothing changed) when growing
    // would pass the limit.
    bool move(std::size_t from, std::size_t to) {
        // Giving memory back cannot fail, which is why destructors and `finish` may ignore the
        // result of a move to 0.
        if (to <= from) {
            held -= from - to;
            return true;
        }
        // The limit is checked against the same value that the exchange replaces. When another
        // thread changed the count in between, the exchange fails, loads the new value into `now`,
        // and the check runs again. With a limit of 100 and 90 held, move(10, 30) asks for 20
        // more, finds 110 and returns false.
        std::size_t now = held.load();
        do {
            if (now + (to - from) > limit)
                return false;
        } while (!held.compare_exchange_weak(now, now + (to - from)));
        return true;
    }
};

// The upload of one object's bytes in parts: started on the first full part, completed by
// finish. Without `complete`, the parts stay an incomplete upload (aborted by `abort`).
class MultipartUpload {
  public:
    MultipartUpload(s3::Client& client, std::string key) : client_(client), key_(std::move(key)) {}
    // Makes each early return of a caller clean up after itself: an upload that was started and
    // not completed is aborted. After a successful `complete` the id is empty and nothing is sent.
    ~MultipartUpload() { abort(); }
    MultipartUpload(const MultipartUpload&) = delete;
    MultipartUpload& operator=(const MultipartUpload&) = delete;

    // Starts the upload; `metadata` fields go with the object.
    base::Result<void> start(s3::Fields metadata) {
        // Only the `uploads` query makes this POST start an upload. The answer's id must then go
        // with each part, the completion and the abort.
        s3::Request r{"POST", key_, {{"uploads", ""}}, std::move(metadata)};
        auto sent = client_.send(r);
        if (!sent)
            return std::unexpected(transport_error(sent.error()));
        if (!sent->ok())
            return std::unexpected(answer_error("starting the upload of " + key_, *sent));
        // An empty id is refused along with a missing one, since an empty `upload_id_` is how this
        // class says that no upload is open.
        auto ids = s3::xml_texts(sent->body, "UploadId");
        if (!ids || ids->empty() || ids->front().empty())
            return base::fail("starting the upload of " + key_ + ": no upload id in the answer");
        upload_id_ = ids->front();
        return {};
    }
    // Parts given as bodies (`bodies`) or as copies of ranges of another object
    // (`copy_source` with "bytes=A-B" ranges), sent at once.
    base::Result<void> put_parts(const std::vector<std::string_view>& bodies) {
        // Numbers go on from the parts already stored: with 4 ETags held, the third body of this
        // batch (two requests before it) becomes part 7. Batches must therefore follow one
        // another, and the bytes behind the views must stay unchanged until this returns.
        std::vector<s3::Request> rs;
        for (auto body : bodies) {
            s3::Request r{"PUT", key_, part_query(etags_.size() + rs.size() + 1), {}, body};
            rs.push_back(std::move(r));
        }
        return send_parts(rs, false);
    }
    base::Result<void> copy_parts(const std::string& source,
                                  const std::vector<std::string>& ranges) {
        // Numbered as in `put_parts`, so copied ranges join up in the order of `ranges`. The
        // source is a bucket and an encoded key; the bytes move inside the store.
        std::vector<s3::Request> rs;
        for (const auto& range : ranges) {
            s3::Request r{"PUT",
                          key_,
                          part_query(etags_.size() + rs.size() + 1),
                          {{"x-amz-copy-source", source}, {"x-amz-copy-source-range", range}}};
            rs.push_back(std::move(r));
        }
        return send_parts(rs, true);
    }
    // Completes the upload; with `only_new`, only when nothing is at the key yet (false then).
    base::Result<bool> complete(bool only_new) {
        const std::string body = completion_body(etags_);
        s3::Request r{"POST", key_, {{"uploadId", upload_id_}}, {}, body};
        // The condition is judged at the completion, not at the start, so two uploads of one key
        // may run side by side and the first to complete wins.
        if (only_new)
            r.headers.emplace_back("If-None-Match", "*");
        // Repeating a conditional completion could answer 412 for this very upload's object.
        r.idempotent = !only_new;
        auto sent = client_.send(r);
        if (!sent)
            return std::unexpected(transport_error(sent.error()));
        // The id is kept on this path, as on the failures below: the parts are still held by the
        // store, and the destructor's abort is what frees them.
        if (only_new && sent->status == 412)
            return false;
        // A completion may fail after its 200 status: the error is then in the body.
        if (!sent->ok() || sent->body.find("<Error>") != std::string::npos)
            return std::unexpected(answer_error("completing the upload of " + key_, *sent));
        // Clearing the id turns the later `abort` into nothing. The ETags stay, and through them
        // `started` remains true after completion.
        upload_id_.clear();
        return true;
    }
    // May be called more than once. The store's answer is ignored, as destructors have nobody to
    // report it to, and the id is cleared either way.
    void abort() {
        if (upload_id_.empty())
            return;
        s3::Request r{"DELETE", key_, {{"uploadId", upload_id_}}};
        (void)client_.send(r);
        upload_id_.clear();
    }
    // Looks at both fields because each covers a different time: the id from the start to the
    // completion, the ETags from the first stored part onwards, also after the id was cleared.
    bool started() const { return !upload_id_.empty() || !etags_.empty(); }
    // One part of a given number sent on its own (from any thread, several at once): its ETag.
    // The ETags go to the upload with set_etags, in the parts' order, before complete.
    base::Result<std::string> put_part(std::size_t number, std::string_view body) const {
        // Reads the key and the upload id and changes no member, which is what lets several
        // threads call it together. The id must stay as it is while such calls run, so `complete`
        // and `abort` have to wait for them.
        auto sent = client_.send(s3::Request{"PUT", key_, part_query(number), {}, body});
        if (!sent)
            return std::unexpected(transport_error(sent.error()));
        if (!sent->ok())
            return std::unexpected(answer_error("storing a part of " + key_, *sent));
        auto etag = sent->header("etag");
        if (!etag)
            return base::fail("storing a part of " + key_ + ": no ETag in the answer");
        return *etag;
    }
    // Replaces the list instead of adding to it: parts sent through `put_part` are not recorded
    // here until the caller hands over their ETags.
    void set_etags(std::vector<std::string> etags) { etags_ = std::move(etags); }
    const std::string& upload_id() const { return upload_id_; }
    const std::string& key() const { return key_; }

  private:
    s3::Fields part_query(std::size_t number) const {
        return {{"partNumber", std::to_string(number)}, {"uploadId", upload_id_}};
    }
    // Sends the batch and returns when it is done. ETags are appended in the order of the
    // requests, which is the order of the part numbers; the first bad answer ends the loop with
    // its error.
    base::Result<void> send_parts(const std::vector<s3::Request>& rs, bool copies) {
        auto sent = client_.send_all(rs, copies ? kCopiesInFlight : kPartsInFlight);
        if (!sent)
            return std::unexpected(transport_error(sent.error()));
        for (const auto& answer : *sent) {
            if (!answer.ok())
                return std::unexpected(answer_error("storing a part of " + key_, answer));
            std::optional<std::string> etag;
            // The two kinds of part answer differently: a copied part has its ETag in the XML
            // body, a part sent with a body has it in a header.
            if (copies) {
                auto tags = s3::xml_texts(answer.body, "ETag");
                if (tags && !tags->empty())
                    etag = tags->front();
            } else {
                etag = answer.header("etag");
            }
            if (!etag)
                return base::fail("storing a part of " + key_ + ": no ETag in the answer");
            etags_.push_back(*etag);
        }
        return {};
    }

    s3::Client& client_;
    std::string key_;
    // Empty while no upload is open: before `start`, and after `complete` or `abort`.
    std::string upload_id_;
    std::vector<std::string> etags_;
};

namespace {

// A file staged without a known final key. Bytes gather in a buffer and go out as whole parts to a
// random staging key; `finish` completes that object, or leaves a small file in memory. Publishing
// then reads one or the other, chosen by `in_memory`.
class S3StagedFile final : public StagedFile {
  public:
    S3StagedFile(s3::Client& client, std::string staging_key, std::size_t part_bytes,
                 std::filesystem::path scratch, std::shared_ptr<StagingGauge> gauge)
        : gauge_(std::move(gauge)),
          client_(client),
          staging_key_(std::move(staging_key)),
          part_bytes_(part_bytes),
          scratch_(std::move(scratch)),
          upload_(client, staging_key_) {}
    // The staging key is in one of two states, an open upload or a finished object, and each has
    // its own cleanup. For a completed upload `abort` sends nothing and the DELETE removes the
    // object; otherwise `staged_object_` is false and only the abort counts.
    ~S3StagedFile() override {
        gauge_->move(held_, 0);
        upload_.abort();
        if (staged_object_)
            (void)client_.send(s3::Request{"DELETE", staging_key_});
    }

    base::Result<void> write(const void* data, std::size_t size) override {
        if (finished_)
            return base::fail("staged file is closed");
        // The memory the buffer will take, held against the store's limit before it is taken.
        const std::size_t needed = std::max(buffer_.capacity(), buffer_.size() + size);
        if (needed > held_) {
            // Refused before the digest, the size or the buffer change, so a refused write leaves
            // the file exactly as it was.
            if (!gauge_->move(held_, needed))
                return base::fail(kStoreUnavailable,
                                  "the uploads under way hold all the memory given to them (" +
                                      std::to_string(gauge_->limit >> 20) +
                                      " MiB): send it again later");
            held_ = needed;
        }
        sum_.update(data, size);
        size_ += size;
        buffer_.append(static_cast<const char*>(data), size);
        // Whole parts go out in pairs, sent at once; what is left waits for more.
        if (buffer_.size() >= kPartsInFlight * part_bytes_)
            return flush_parts(kPartsInFlight);
        return {};
    }
    base::Result<void> finish() override {
        if (finished_)
            return {};
        // Set before anything is sent, so no further byte can be added once the digest has been
        // taken.
        finished_ = true;
        sha256_ = sum_.hex();
        // Both conditions matter: a short buffer left over after earlier parts belongs to the
        // upload and must be sent, while a short buffer with no upload open never touches the
        // staging key.
        if (!upload_.started() && buffer_.size() < part_bytes_)
            return {};  // small: published straight from memory
        // With parts of 8 MiB and 20 MiB buffered, two whole parts go here and the remaining 4 MiB
        // below as the last part. S3 allows only the last part of an upload to be under its
        // minimum size.
        if (auto sent = flush_parts(buffer_.size() / part_bytes_); !sent)
            return sent;
        // Empty when the size is an exact multiple of the part size; the whole parts then make up
        // the object on their own.
        if (!buffer_.empty()) {
            std::vector<std::string_view> last{buffer_};
            if (auto sent = upload_.put_parts(last); !sent)
                return sent;
            part_sizes_.push_back(buffer_.size());
            buffer_.clear();
            // `clear` keeps the allocation; the memory has to be released before its share is
            // given back to the gauge.
            buffer_.shrink_to_fit();
            gauge_->move(held_, 0);
            held_ = 0;
        }
        // No condition is needed, as the staging key is a random name of this file. Being
        // unconditional, the completion may also be repeated by the client.
        auto done = upload_.complete(false);
        if (!done)
            return std::unexpected(done.error());
        staged_object_ = true;
        return {};
    }

    base::Result<base::UniqueFd> open_bytes() override {
        if (!finished_)
            return base::fail("staged file is not finished");
        // O_TMPFILE makes a file without a name, which vanishes when its descriptor is closed,
        // also after a crash. Each call makes a new one, and the offset is set back to the start
        // before it is handed out.
        base::UniqueFd fd(::open(scratch_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (!fd)
            return base::fail(kStoreFailed, "cannot make a temporary file in " + scratch_.string() +
                                                ": " + std::strerror(errno));
        if (!staged_object_) {
            if (auto written = write_all(fd.get(), buffer_); !written)
                return std::unexpected(written.error());
        } else {
            // The bytes were sent on while they arrived: fetched back to be read.
            bool failed = false;
            s3::Request r{"GET", staging_key_};
            // Streams the object to disk piece by piece instead of holding it in memory. Returning
            // false stops the transfer when the disk takes no more.
            r.sink = [&](std::string_view bytes) {
                failed = !write_all(fd.get(), bytes);
                return !failed;
            };
            auto got = client_.send(r);
            // Checked before the transfer's own result: stopping from the sink may make the
            // request look failed too, and the disk is the real cause.
            if (failed)
                return base::fail(kStoreOutOfSpace, "reading the staged upload back failed: " +
                                                        std::string(std::strerror(errno)));
            if (!got)
                return std::unexpected(transport_error(got.error()));
            if (!got->ok())
                return std::unexpected(answer_error("reading the staged upload back", *got));
        }
        ::lseek(fd.get(), 0, SEEK_SET);
        return fd;
    }

    bool in_memory() const { return !staged_object_; }
    const std::string& bytes() const { return buffer_; }
    const std::string& staging_key() const { return staging_key_; }
    const std::vector<std::uint64_t>& part_sizes() const { return part_sizes_; }
    const std::string& sha256() const { return sha256_; }
    std::uint64_t size() const { return size_; }
    // Once published, the staged object goes.
    void discard() {
        if (staged_object_)
            (void)client_.send(s3::Request{"DELETE", staging_key_});
        // Keeps the destructor from sending the DELETE again.
        staged_object_ = false;
    }

  private:
    // Sends the first `count` whole parts of the buffer and drops them from it. The buffer must
    // hold at least count * part_bytes_ bytes. A count of 0 returns before an upload is started.
    base::Result<void> flush_parts(std::size_t count) {
        if (count == 0)
            return {};
        // Started only now, so a file that never fills a part costs no request while it is staged.
        if (!upload_.started())
            if (auto started = upload_.start({}); !started)
                return started;
        std::vector<std::string_view> parts;
        // These are views into `buffer_`, so it must not change until the parts are sent; the
        // erase comes after that.
        for (std::size_t i = 0; i < count; ++i)
            parts.emplace_back(buffer_.data() + i * part_bytes_, part_bytes_);
        if (auto sent = upload_.put_parts(parts); !sent)
            return sent;
        for (std::size_t i = 0; i < count; ++i)
            part_sizes_.push_back(part_bytes_);
        buffer_.erase(0, count * part_bytes_);
        announce_parts_staged_for_tests();
        return {};
    }

    // Shared, not referred to: the gauge stays alive as long as a file still has a share to give
    // back.
    std::shared_ptr<StagingGauge> gauge_;
    std::size_t held_ = 0;  // bytes of the gauge this file holds
    s3::Client& client_;
    std::string staging_key_;
    std::size_t part_bytes_;
    std::filesystem::path scratch_;  // where open_bytes makes its temporary file
    // Declared after `client_` and `staging_key_`, because the constructor builds it from the
    // member `staging_key_`, and members are initialised in the order of their declaration.
    MultipartUpload upload_;
    std::string buffer_;
    std::vector<std::uint64_t> part_sizes_;
    base::Sha256 sum_;
    std::string sha256_;
    std::uint64_t size_ = 0;
    bool finished_ = false;
    bool staged_object_ = false;
};

}  // namespace

// An upload's bytes sent straight to a multipart upload of their own key while they arrive:
// parts of 8 MiB, each sent as soon as it is full, up to kDirectPartsInFlight at once (the form
// is read on meanwhile, and waits only when all of them are under way); kept also in an
// unlinked scratch file for the checks that read them (no second pass through the store).
// Published by completing that upload with If-None-Match: *, discarded by aborting it. A marker
// object in this instance's staging prefix names the upload from its start to its end, so that
// the sweep after a crash aborts it (a multipart upload never completed leaves no object).
class S3DirectFile final : public StagedFile {
  public:
    S3DirectFile(s3::Client& client, std::string key, std::string target, std::string marker_key,
                 std::size_t part_bytes, base::UniqueFd scratch,
                 std::shared_ptr<StagingGauge> gauge, std::shared_ptr<void> reservation)
        : gauge_(std::move(gauge)),
          reservation_(std::move(reservation)),
          client_(client),
          key_(std::move(key)),
          marker_key_(std::move(marker_key)),
          part_bytes_(part_bytes),
          scratch_(std::move(scratch)),
          upload_(client, std::move(target)) {}
    ~S3DirectFile() override {
        // Parts under way read the upload's id and their own bytes from other threads. They are
        // waited for before the abort, which clears that id, and before their buffers go; a part
        // arriving after the abort could also leave bytes behind.
        for (auto& p : in_flight_)
            (void)p.sent.get();
        in_flight_.clear();
        gauge_->move(held_, 0);
        // Aborted before the marker is deleted: if the process dies between the two, the marker
        // still leads the next sweep to the upload.
        upload_.abort();
        if (marked_)
            (void)client_.send(s3::Request{"DELETE", marker_key_});
    }

    base::Result<void> write(const void* data, std::size_t size) override {
        if (finished_)
            return base::fail("staged file is closed");
        // The scratch copy comes first, so it holds at least the bytes that go on to the store. It
        // has no name on disk and goes away with its descriptor.
        if (auto kept = write_all(scratch_.get(), {static_cast<const char*>(data), size}); !kept)
            return kept;
        // No digest here: the form digests the bytes as they arrive, and an upload sent in parts
        // has its digest in the checksum object; only one kept in memory needs its own (finish).
        size_ += size;
        auto bytes = static_cast<const char*>(data);
        // Cuts the input at part borders. With parts of 8 MiB and 6 MiB in the buffer, a write of
        // 5 MiB takes 2 MiB, sends the full part, then starts the next one with 3 MiB.
        while (size > 0) {
            const std::size_t take = std::min(size, part_bytes_ - buffer_.size());
            if (auto held = hold(buffer_.size() + take); !held)
                return held;
            buffer_.append(bytes, take);
            bytes += take;
            size -= take;
            if (buffer_.size() == part_bytes_)
                if (auto sent = send_part(); !sent)
                    return sent;
        }
        return {};
    }
    base::Result<void> finish() override {
        // The result is kept and given again, since `publish_direct` calls `finish` on a file that
        // may already be finished: a failure the first time stays a failure.
        if (finished_)
            return finish_result_;
        finished_ = true;
        // A file of exactly one part does not come here: `write` sent that part the moment it was
        // full. An empty file does, with the digest of no bytes.
        if (!upload_.started() && etags_.empty() && in_flight_.empty()) {
            // Less than one part: published from memory with its digest, as a staged file is.
            base::Sha256 sum;
            sum.update(buffer_.data(), buffer_.size());
            sha256_ = sum.hex();
            return {};
        }
        finish_result_ = send_rest();
        return finish_result_;
    }
    base::Result<base::UniqueFd> open_bytes() override {
        if (!finished_)
            return base::fail("staged file is not finished");
        // Opening the descriptor through /proc gives a new file description with its own offset at
        // 0. A duplicate would share the offset of `scratch_`, which stands at the end of what was
        // written, and readers would move each other.
        base::UniqueFd fd(::open(("/proc/self/fd/" + std::to_string(scratch_.get())).c_str(),
                                 O_RDONLY | O_CLOEXEC));
        if (!fd)
            return base::fail(kStoreFailed, std::string("cannot read the upload's bytes again: ") +
                                                std::strerror(errno));
        return fd;
    }
    // The final key is fixed when the upload starts and S3 cannot rename it, so the caller can
    // publish these bytes only here.
    std::string_view bound_key() const override { return key_; }

    bool in_memory() const { return !upload_.started(); }
    const std::string& bytes() const { return buffer_; }
    // The digest of the bytes kept in memory (in_memory() after finish).
    const std::string& sha256() const { return sha256_; }
    // Makes the object visible at the key, unless one is there (false).
    base::Result<bool> complete() {
        auto done = upload_.complete(true);
        // The marker goes only once the object is visible. When the key was taken or the
        // completion failed, it stays until the destructor has aborted the upload.
        if (done && *done && marked_) {
            (void)client_.send(s3::Request{"DELETE", marker_key_});
            marked_ = false;
        }
        return done;
    }

  private:
    // One part under way: its bytes and the future of its ETag. The bytes must outlive the
    // request, which sees them only through a view.
    struct Part {
        std::string bytes;
        std::future<base::Result<std::string>> sent;
    };

    // What this upload holds in memory: the parts under way and the one filling.
    std::size_t holding(std::size_t filling) const {
        // Each part under way counts as full: with parts of 8 MiB, two under way and 3 MiB filling
        // make 19 MiB.
        return filling + in_flight_.size() * part_bytes_;
    }
    // Takes memory from the gauge before the buffer grows. The share only rises to the highest
    // need so far; it is not lowered when a part is done, but given back at the end by `send_rest`
    // or the destructor.
    base::Result<void> hold(std::size_t filling) {
        const std::size_t needed = holding(filling);
        if (needed <= held_)
            return {};
        if (!gauge_->move(held_, needed))
            return base::fail(kStoreUnavailable,
                              "the uploads under way hold all the memory given to them (" +
                                  std::to_string(gauge_->limit >> 20) +
                                  " MiB): send it again later");
        held_ = needed;
        return {};
    }
    // The oldest part under way has been stored: its ETag.
    base::Result<void> wait_oldest() {
        // Takes the parts in the order they were sent, even if a later one finished earlier, so
        // `etags_` stays in the order of the part numbers. `get` blocks until this part is done.
        auto etag = in_flight_.front().sent.get();
        in_flight_.pop_front();
        if (!etag)
            return std::unexpected(etag.error());
        etags_.push_back(std::move(*etag));
        if (etags_.size() == 1)
            announce_parts_staged_for_tests();
        return {};
    }
    // Sends the buffer as the next part, in the background.
    base::Result<void> send_part() {
        // The first full part opens the upload. The marker can be written only after that, as it
        // holds the upload id, and it is written before the first part goes, so that no stored
        // part is without one.
        if (!upload_.started()) {
            if (auto started = upload_.start({}); !started)
                return started;
            // The body is the object name, a line break and the upload id; `check_and_sweep`
            // splits it at that first line break.
            auto marked = client_.send(s3::Request{
                "PUT", marker_key_, {}, {}, upload_.key() + "\n" + upload_.upload_id()});
            if (!marked || !marked->ok())
                return std::unexpected(marked ? answer_error("marking the upload", *marked)
                                              : transport_error(marked.error()));
            // Set only when the store confirmed the marker; otherwise neither `complete` nor the
            // destructor tries to delete one.
            marked_ = true;
        }
        // The limit on parts under way also slows the sender down: with eight running, the caller
        // waits here for the oldest.
        if (in_flight_.size() >= kDirectPartsInFlight)
            if (auto done = wait_oldest(); !done)
                return done;
        // Waiting above does not change this sum, as it moves one part from `in_flight_` to
        // `etags_`: 3 stored and 8 under way become 4 and 7, and the next number is 12 either way.
        const std::size_t number = etags_.size() + in_flight_.size() + 1;
        // The bytes move into the deque first, and the view is taken from there. A deque keeps its
        // elements in place when others are added at the back or removed at the front, so the view
        // stays valid while the part is sent.
        in_flight_.push_back(Part{std::move(buffer_), {}});
        buffer_ = std::string();
        buffer_.reserve(part_bytes_);
        Part& p = in_flight_.back();
        // `launch::async` makes the part run at once on a thread of its own; with the default
        // policy it could wait until `get` and the parts would go one by one.
        p.sent = std::async(std::launch::async, [this, number, body = std::string_view(p.bytes)] {
            return upload_.put_part(number, body);
        });
        return {};
    }
    base::Result<void> send_rest() {
        // The rest may be shorter than a part, which S3 allows for the last one. It is empty when
        // the size is a multiple of the part size.
        if (!buffer_.empty())
            if (auto sent = send_part(); !sent)
                return sent;
        while (!in_flight_.empty())
            if (auto done = wait_oldest(); !done)
                return done;
        // Handed over only after each part has been waited for, as the completion must name every
        // part. From here on `started` is true through the ETags too, so `in_memory` stays false
        // after the upload is completed.
        upload_.set_etags(etags_);
        buffer_ = std::string();
        gauge_->move(held_, 0);
        held_ = 0;
        return {};
    }

    static constexpr std::size_t kDirectPartsInFlight = 8;
    std::shared_ptr<StagingGauge> gauge_;
    std::size_t held_ = 0;
    // Never read here; holding it keeps the caller's reservation alive until this file is
    // destroyed.
    std::shared_ptr<void> reservation_;
    s3::Client& client_;
    std::string key_;
    std::string marker_key_;
    bool marked_ = false;
    std::size_t part_bytes_;
    base::UniqueFd scratch_;
    MultipartUpload upload_;
    std::string buffer_;  // the part filling
    std::deque<Part> in_flight_;
    // Together with `in_flight_` this gives the next part's number, so an entry may leave the
    // deque only as its ETag is added here.
    std::vector<std::string> etags_;  // of the parts stored, in order
    std::string sha256_;
    std::uint64_t size_ = 0;
    bool finished_ = false;
    base::Result<void> finish_result_;
};

// The initialisers read `config_`, not the parameter, which has been moved from by then. The
// staging prefix for prefix "pkgs" and instance "a" is "pkgs/.staging/a/"; with both empty it is
// ".staging/default/".
S3FileStore::S3FileStore(S3StoreConfig config)
    : config_(std::move(config)),
      client_(config_.location, config_.credentials),
      gauge_(std::make_shared<StagingGauge>(config_.max_buffered_bytes)) {
    staging_prefix_ = (config_.prefix.empty() ? "" : config_.prefix + "/") + ".staging/" +
                      (config_.instance.empty() ? "default" : config_.instance) + "/";
}

// The single place where a store key becomes an object name: "a/b.tgz" under the prefix "pkgs" is
// "pkgs/a/b.tgz", and without a prefix it stays as it is.
std::string S3FileStore::object_key(const std::string& key) const {
    return config_.prefix.empty() ? key : config_.prefix + "/" + key;
}

base::Result<std::unique_ptr<S3FileStore>> S3FileStore::open(S3StoreConfig config) {
    // The instance id becomes one component of the staging prefix, so it has to pass as one; an
    // empty id is allowed and means "default". Servers that share a bucket and prefix need
    // different ids, because opening a store deletes whatever lies under its own staging prefix.
    if (!config.instance.empty())
        if (auto safe = check_component(config.instance); !safe)
            return base::fail("invalid instance id \"" + config.instance +
                              "\": " + safe.error().message);
    std::unique_ptr<S3FileStore> store(new S3FileStore(std::move(config)));
    // A store is returned only if its bucket answered a listing as expected, so a wrong name or
    // wrong credentials show at the start and not at the first upload.
    if (auto ready = store->check_and_sweep(); !ready)
        return std::unexpected(ready.error());
    return store;
}

base::Result<void> S3FileStore::check_and_sweep() {
    const std::string shown =
        "bucket " + config_.location.bucket + " at " + config_.location.endpoint;
    // One listing of the staging prefix both proves the credentials and finds the leftovers.
    std::string token;
    std::vector<std::string> leftovers;
    // Each page is read before anything is deleted, so the deletions cannot disturb the
    // continuation tokens. The loop ends when an answer has no token for a next page.
    do {
        s3::Request r{"GET", "", {{"list-type", "2"}, {"prefix", staging_prefix_}}};
        if (!token.empty())
            r.query.emplace_back("continuation-token", token);
        auto sent = client_.send(r);
        if (!sent)
            return base::fail("cannot use the " + shown + ": " + sent.error().message);
        if (sent->status == 403 || sent->status == 401)
            return base::fail("the " + shown + " refuses these credentials (HTTP " +
                              std::to_string(sent->status) + " " + sent->error_code() +
                              "): check the access key and the secret, and the clock");
        if (sent->status == 404)
            return base::fail("the " + shown + " does not exist (" + sent->error_code() +
                              "): create it first");
        if (!sent->ok())
            return base::fail("cannot use the " + shown + ": HTTP " + std::to_string(sent->status) +
                              " " + sent->error_code());
        auto keys = s3::xml_texts(sent->body, "Key");
        if (!keys)
            return base::fail("cannot use the " + shown + ": its listing is not XML");
        // A store that does not read the bucket from the host name answers the list of the
        // account's buckets instead: every write would then fail.
        if (sent->body.find("<ListBucketResult") == std::string::npos)
            return base::fail(
                "cannot use the " + shown + ": it answered a listing of the bucket with " +
                (sent->body.find("<ListAllMyBucketsResult") != std::string::npos
                     ? std::string("its list of buckets")
                     : std::string("something else")) +
                (config_.location.virtual_host
                     ? ": it does not take the bucket in the host name (--s3-virtual-host); "
                       "leave that option out, or set the store's domain for such requests"
                     : ""));
        leftovers.insert(leftovers.end(), keys->begin(), keys->end());
        auto next = s3::xml_texts(sent->body, "NextContinuationToken");
        token = next && !next->empty() ? next->front() : "";
    } while (!token.empty());
    // From here on failures are ignored: the bucket is known to work, and a leftover that cannot
    // be removed must not keep the server from starting.
    for (const auto& key : leftovers) {
        // A marker of an upload sent straight to its key: that upload is aborted first.
        if (key.starts_with(staging_prefix_ + "uploads/")) {
            // The marker has to be read because such an upload belongs to a key outside the
            // staging prefix; the listing of uploads further down, limited to that prefix, would
            // not show it.
            auto marker = client_.send(s3::Request{"GET", key});
            if (marker && marker->ok()) {
                const auto nl = marker->body.find('\n');
                // Both halves must be there: for "pkgs/a.tgz", a line break and an id, the DELETE
                // aborts that upload. Without an id it would delete the object at the key instead.
                if (nl != std::string::npos && nl > 0 && nl + 1 < marker->body.size())
                    (void)client_.send(s3::Request{"DELETE",
                                                   marker->body.substr(0, nl),
                                                   {{"uploadId", marker->body.substr(nl + 1)}}});
            }
        }
        (void)client_.send(s3::Request{"DELETE", key});
    }
    // Uploads this instance never completed (a crash mid-upload).
    s3::Request r{"GET", "", {{"uploads", ""}, {"prefix", staging_prefix_}}};
    if (auto sent = client_.send(r); sent && sent->ok()) {
        auto keys = s3::xml_texts(sent->body, "Key");
        auto ids = s3::xml_texts(sent->body, "UploadId");
        // Keys and ids are two separate lists, paired by position; if their lengths differ the
        // pairs cannot be trusted and nothing is aborted.
        if (keys && ids && keys->size() == ids->size())
            for (std::size_t i = 0; i < keys->size(); ++i)
                (void)client_.send(s3::Request{"DELETE", (*keys)[i], {{"uploadId", (*ids)[i]}}});
    }
    return {};
}

// A cheap check of the store as it is now: one listing of at most one key. An empty optional means
// that it can be used, a text says why not.
std::optional<std::string> S3FileStore::unusable() {
    s3::Request r{"GET", "", {{"list-type", "2"}, {"max-keys", "1"}, {"prefix", staging_prefix_}}};
    r.idempotent = false;  // a probe answers now, without the retries' pauses
    auto sent = client_.send(r);
    if (!sent)
        return "the file store is unavailable: " + sent.error().message;
    if (!sent->ok())
        return "the file store is unavailable: " +
               answer_error("listing the bucket", *sent).message;
    return std::nullopt;
}

base::Result<std::unique_ptr<StagedFile>> S3FileStore::stage_at(const std::string& key,
                                                                std::shared_ptr<void> reservation) {
    // A key that cannot be an object name falls back to ordinary staging, so the bytes are still
    // taken in; `publish` refuses the key later. The reservation is not passed on and ends with
    // this call.
    if (!safe_key(key))
        return stage();
    base::UniqueFd scratch(::open(config_.scratch.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!scratch)
        return base::fail(kStoreFailed, "cannot make a temporary file in " +
                                            config_.scratch.string() + ": " + std::strerror(errno));
    // Sends nothing yet: the upload and its marker are made when the first part is full. The
    // marker lies under "uploads/" in the staging prefix, which is how the sweep tells markers
    // from staged objects.
    return std::make_unique<S3DirectFile>(
        client_, key, object_key(key), staging_prefix_ + "uploads/" + random_name(),
        config_.part_bytes, std::move(scratch), gauge_, std::move(reservation));
}

// Sends nothing either; the random key is used only if the file grows to at least one part.
base::Result<std::unique_ptr<StagedFile>> S3FileStore::stage() {
    return std::make_unique<S3StagedFile>(client_, staging_prefix_ + random_name(),
                                          config_.part_bytes, config_.scratch, gauge_);
}

base::Result<FileStore::Published> S3FileStore::publish(StagedFile& staged_base,
                                                        const std::string& key,
                                                        const std::string& sidecar_key,
                                                        std::string_view sidecar_text) {
    if (!safe_key(key) || !safe_key(sidecar_key))
        return base::fail("invalid stored path");
    // The type of the staged file decides the path. A file that is not an S3DirectFile is taken
    // for an S3StagedFile without a check, so it must come from `stage` or `stage_at`.
    if (auto* direct = dynamic_cast<S3DirectFile*>(&staged_base))
        return publish_direct(*direct, key, sidecar_key, sidecar_text);
    auto& staged = static_cast<S3StagedFile&>(staged_base);
    // Makes sure that the digest exists, as the upload below carries it from its start.
    if (auto finished = staged.finish(); !finished)
        return std::unexpected(finished.error());
    const std::string target = object_key(key);
    // Local on purpose: each return below without a completed upload lets the destructor abort it,
    // including the one where the key was already taken.
    MultipartUpload upload(client_, target);
    if (auto started = upload.start({{kShaField, staged.sha256()}}); !started)
        return std::unexpected(started.error());
    // A small file goes as an upload of a single part, so that both sources end in the same
    // conditional completion.
    if (staged.in_memory()) {
        std::vector<std::string_view> one{staged.bytes()};
        if (auto sent = upload.put_parts(one); !sent)
            return std::unexpected(sent.error());
    } else {
        std::vector<std::string> ranges;
        // The ends are inclusive, hence the -1. For 100 MiB in ranges of 64 MiB: bytes=0-67108863
        // and bytes=67108864-104857599.
        for (std::uint64_t at = 0; at < staged.size(); at += kCopyRange)
            ranges.push_back("bytes=" + std::to_string(at) + "-" +
                             std::to_string(std::min(staged.size(), at + kCopyRange) - 1));
        const std::string source =
            "/" + config_.location.bucket + "/" + s3::uri_encode(staged.staging_key(), true);
        if (auto sent = upload.copy_parts(source, ranges); !sent)
            return std::unexpected(sent.error());
    }
    auto completed = upload.complete(true);
    if (!completed)
        return std::unexpected(completed.error());
    // The staged object is left to the staged file's destructor here, and the object already at
    // the key and its checksum are not touched.
    if (!*completed)
        return Published::exists;
    staged.discard();
    return place_companion(key, sidecar_key, sidecar_text);
}

// Called only after the package has been completed at its key. The checksum is written without a
// condition, which is sound because only the upload that won the key gets this far.
base::Result<FileStore::Published> S3FileStore::place_companion(const std::string& key,
                                                                const std::string& sidecar_key,
                                                                std::string_view sidecar_text) {
    auto side = client_.send(s3::Request{
        "PUT", object_key(sidecar_key), {}, {{"Content-Type", "text/plain"}}, sidecar_text});
    if (!side || !side->ok()) {
        // The package is in place without its checksum object: it is taken back, so that the
        // failure leaves nothing (a caller may try again).
        (void)client_.send(s3::Request{"DELETE", object_key(key)});
        return std::unexpected(side ? answer_error("storing " + sidecar_key, *side)
                                    : transport_error(side.error()));
    }
    return Published::stored;
}

base::Result<FileStore::Published> S3FileStore::publish_direct(S3DirectFile& direct,
                                                               const std::string& key,
                                                               const std::string& sidecar_key,
                                                               std::string_view sidecar_text) {
    // Checked before anything is completed, since these bytes would otherwise appear at the key
    // they were started for.
    if (direct.bound_key() != key)
        return base::fail("the upload's bytes went to " + std::string(direct.bound_key()) +
                          ", not to " + key);
    if (auto finished = direct.finish(); !finished)
        return std::unexpected(finished.error());
    if (direct.in_memory()) {
        // Less than one part: one part from memory, with its digest beside it.
        MultipartUpload upload(client_, object_key(key));
        if (auto started = upload.start({{kShaField, direct.sha256()}}); !started)
            return std::unexpected(started.error());
        std::vector<std::string_view> one{direct.bytes()};
        if (auto sent = upload.put_parts(one); !sent)
            return std::unexpected(sent.error());
        auto completed = upload.complete(true);
        if (!completed)
            return std::unexpected(completed.error());
        if (!*completed)
            return Published::exists;
        return place_companion(key, sidecar_key, sidecar_text);
    }
    // The digest was not known when the upload began: the checksum object holds it (`stored`).
    auto completed = direct.complete();
    if (!completed)
        return std::unexpected(completed.error());
    if (!*completed)
        return Published::exists;
    return place_companion(key, sidecar_key, sidecar_text);
}

// Best effort: keys that are not valid are skipped and the answers ignored. `erase` is the one
// that reports failures.
void S3FileStore::remove(const std::string& key, const std::string& sidecar_key) {
    if (safe_key(key))
        (void)client_.send(s3::Request{"DELETE", object_key(key)});
    if (safe_key(sidecar_key))
        (void)client_.send(s3::Request{"DELETE", object_key(sidecar_key)});
}

base::Result<void> S3FileStore::erase(const std::string& key, const std::string& sidecar_key) {
    // The package goes before its checksum, and the first failure ends the loop. Trying again is
    // fine, as a key that is already gone counts as done.
    for (const auto* k : {&key, &sidecar_key}) {
        if (!safe_key(*k))
            return base::fail("invalid stored path");
        auto sent = client_.send(s3::Request{"DELETE", object_key(*k)});
        if (!sent)
            return std::unexpected(transport_error(sent.error()));
        // What is already gone counts as removed.
        if (!sent->ok() && sent->status != 404)
            return std::unexpected(answer_error("removing " + *k, *sent));
    }
    return {};
}

namespace {

// The keys of the snapshot area that a bucket holds: kept/SHA256 (the bytes of packages that left
// the store while a snapshot named them). Snapshots made by earlier versions never were in a
// bucket, so no other key is there.
bool kept_area_key(const std::string& key) {
    // The length test comes first and makes the rest exact: after the folder and its slash there
    // are exactly 64 characters, and the search from there finds none that is not a lowercase hex
    // digit.
    const std::string folder = std::string(kSnapshotKeptFolder) + "/";
    return key.size() == folder.size() + 64 && key.starts_with(folder) &&
           key.find_first_not_of("0123456789abcdef", folder.size()) == std::string::npos;
}

}  // namespace

std::string S3FileStore::snapshot_area_object(const std::string& key) const {
    // Hidden from walks and downloads by its first component, as the tree's .snapshots is.
    return object_key(".snapshots/" + key);
}

base::Result<bool> S3FileStore::copy_object(const std::string& from_key,
                                            const StoredDigest& expected,
                                            const std::string& to_object, bool only_new) {
    // A copy on the store's side, in ranges of 1 GiB (a copied part may be up to 5 GiB).
    MultipartUpload upload(client_, to_object);
    // The digest is set anew on the copy, so `stored` finds it by a HEAD even when the source was
    // sent straight to its key and has no such field.
    if (auto started = upload.start({{kShaField, expected.sha256}}); !started)
        return std::unexpected(started.error());
    // The ranges come from `expected.size`, not from the object, so callers compare the source
    // with `expected` first. 2.5 GiB give three ranges, the last being
    // bytes=2147483648-2684354559.
    constexpr std::uint64_t kRange = 1ull << 30;
    std::vector<std::string> ranges;
    for (std::uint64_t at = 0; at < expected.size; at += kRange)
        ranges.push_back("bytes=" + std::to_string(at) + "-" +
                         std::to_string(std::min(expected.size, at + kRange) - 1));
    // A range cannot name zero bytes, so an empty object is made from one empty part instead of a
    // copy.
    if (ranges.empty()) {
        std::vector<std::string_view> empty{std::string_view()};
        if (auto sent = upload.put_parts(empty); !sent)
            return std::unexpected(sent.error());
    } else {
        const std::string from =
            "/" + config_.location.bucket + "/" + s3::uri_encode(object_key(from_key), true);
        if (auto sent = upload.copy_parts(from, ranges); !sent)
            return std::unexpected(sent.error());
    }
    // False only with `only_new` and an object already at the target; without it the copy replaces
    // what is there.
    return upload.complete(only_new);
}

base::Result<void> S3FileStore::keep_for_snapshot(const std::string& from_key,
                                                  const StoredDigest& expected,
                                                  const std::string& kept_key) {
    if (!safe_key(from_key) || !kept_area_key(kept_key))
        return base::fail("invalid key to keep for snapshots: " + kept_key);
    const std::string target = snapshot_area_object(kept_key);
    auto there = client_.send(s3::Request{"HEAD", target});
    if (!there)
        return std::unexpected(transport_error(there.error()));
    if (there->ok()) {
        // Only the length is compared, without reading the object. With another length, or none in
        // the answer, the code goes on and writes the copy over it.
        auto length = there->header("content-length");
        if (length && *length == std::to_string(expected.size))
            return {};  // kept before (these bytes named at another path)
    } else if (there->status != 404) {
        return std::unexpected(answer_error("cannot keep " + kept_key, *there));
    }
    // The source is compared with the recorded digest and size before the copy, and the two ways
    // to fail have kinds of their own: kStoreSourceGone when nothing is there, kStoreSourceChanged
    // when other bytes are.
    auto source = stored(from_key);
    if (!source)
        return std::unexpected(source.error());
    if (!*source)
        return base::fail(kStoreSourceGone, "cannot keep " + from_key + ": it is not stored");
    if ((*source)->sha256 != expected.sha256 || (*source)->size != expected.size)
        return base::fail(kStoreSourceChanged,
                          "cannot keep " + from_key + ": its bytes are not the ones recorded");
    // The store's answer to the completion is its promise that the copy is there.
    auto copied = copy_object(from_key, expected, target, false);
    if (!copied)
        return std::unexpected(copied.error());
    return {};
}

base::Result<std::vector<std::string>> S3FileStore::snapshot_area_names(
    const std::string& folder_key) {
    // Other folders of the area are answered with an empty list and no request.
    if (folder_key != kSnapshotKeptFolder)
        return std::vector<std::string>{};
    const std::string prefix = snapshot_area_object(folder_key) + "/";
    std::vector<std::string> names;
    std::string token;
    do {
        s3::Request r{"GET", "", {{"list-type", "2"}, {"prefix", prefix}}};
        if (!token.empty())
            r.query.emplace_back("continuation-token", token);
        auto sent = client_.send(r);
        if (!sent)
            return std::unexpected(transport_error(sent.error()));
        if (!sent->ok())
            return std::unexpected(answer_error("listing the kept bytes", *sent));
        auto keys = s3::xml_texts(sent->body, "Key");
        if (!keys)
            return base::fail("listing the kept bytes: the answer is not XML");
        // Keeps direct children only and cuts off the prefix, so the names returned are relative
        // to the folder; a further slash after the prefix means a deeper object.
        for (const auto& full : *keys)
            if (full.starts_with(prefix) && full.find('/', prefix.size()) == std::string::npos)
                names.push_back(full.substr(prefix.size()));
        auto next = s3::xml_texts(sent->body, "NextContinuationToken");
        token = next && !next->empty() ? next->front() : "";
    } while (!token.empty());
    return names;
}

base::Result<void> S3FileStore::drop_from_snapshot_area(const std::string& key) {
    if (!kept_area_key(key))
        return {};  // nothing else of the area is ever in a bucket
    auto sent = client_.send(s3::Request{"DELETE", snapshot_area_object(key)});
    if (!sent)
        return std::unexpected(transport_error(sent.error()));
    // An object that is already gone counts as removed, so a repeated call succeeds.
    if (!sent->ok() && sent->status != 404)
        return std::unexpected(answer_error("removing " + key, *sent));
    return {};
}

base::Result<std::optional<base::UniqueFd>> S3FileStore::open_from_snapshot_area(
    const std::string& key) {
    if (!kept_area_key(key))
        return std::nullopt;
    // The object name is used for the request, the key only for messages.
    return fetch(snapshot_area_object(key), key);
}

base::Result<FileStore::Published> S3FileStore::link_or_copy(const std::string& from_key,
                                                             const StoredDigest& expected,
                                                             const std::string& to_key,
                                                             const std::string& to_sidecar_key,
                                                             std::string_view sidecar_text) {
    if (!safe_key(from_key) || !safe_key(to_key) || !safe_key(to_sidecar_key))
        return base::fail("invalid stored path");
    // The source must still hold the recorded bytes, as the copy is labelled with the expected
    // digest whatever its bytes are.
    auto source = stored(from_key);
    if (!source)
        return std::unexpected(source.error());
    if (!*source)
        return base::fail(kStoreSourceGone, "cannot copy " + from_key + ": it is not stored");
    if ((*source)->sha256 != expected.sha256 || (*source)->size != expected.size)
        return base::fail(kStoreSourceChanged,
                          "cannot copy " + from_key + ": its bytes are not the ones recorded");
    // Made visible with the same condition as a publish.
    auto completed = copy_object(from_key, expected, object_key(to_key), true);
    if (!completed)
        return std::unexpected(completed.error());
    if (!*completed)
        return Published::exists;
    // The checksum comes after the copy has won its key; if it cannot be written the copy is
    // deleted again, so a failure leaves no package without a checksum.
    if (auto side = write_companion(to_key, to_sidecar_key, sidecar_text); !side) {
        (void)client_.send(s3::Request{"DELETE", object_key(to_key)});
        return std::unexpected(side.error());
    }
    return Published::stored;
}

base::Result<std::optional<StoredDigest>> S3FileStore::stored(const std::string& key) {
    if (!safe_key(key))
        return base::fail(kStoreBlocked, "cannot use " + key + ": not a stored path");
    // The cheapest source of the digest is tried first: one HEAD for the metadata field, then the
    // checksum object, and last a read of the whole object. An empty optional means that nothing
    // is at the key.
    auto head = client_.send(s3::Request{"HEAD", object_key(key)});
    if (!head)
        return std::unexpected(transport_error(head.error()));
    if (head->status == 404)
        return std::nullopt;
    if (!head->ok())
        return std::unexpected(answer_error("cannot read " + key, *head));
    auto length = head->header("content-length");
    auto sha = head->header(kShaField);
    if (length && sha && sha->size() == 64)
        return StoredDigest{*sha, std::stoull(*length)};
    // Sent straight to its key (its digest unknown when its upload began): the digest is the
    // checksum object's, which the server writes beside it.
    if (length)
        if (auto side = companion_text(key + ".checksum", 4096); side && *side) {
            const std::string& line = **side;
            // The line must be 64 lowercase hex digits, two spaces and at least one more
            // character, hence more than 66. The size still comes from the HEAD, as the line has
            // none.
            if (line.size() > 66 && line.compare(64, 2, "  ") == 0 &&
                std::all_of(line.begin(), line.begin() + 64, [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                }))
                return StoredDigest{line.substr(0, 64), std::stoull(*length)};
        }
    // Not written by a server (put there by hand): read through SHA-256.
    auto d = digest(key);
    if (!d)
        return std::unexpected(d.error());
    return *d;
}

// Reads the whole object through the hash piece by piece, so memory does not grow with its size,
// but time does. A missing object is an error here, not an empty optional.
base::Result<StoredDigest> S3FileStore::digest(const std::string& key) {
    if (!safe_key(key))
        return base::fail("invalid stored path");
    base::Sha256 sum;
    StoredDigest d;
    s3::Request r{"GET", object_key(key)};
    r.sink = [&](std::string_view bytes) {
        sum.update(bytes.data(), bytes.size());
        d.size += bytes.size();
        return true;
    };
    auto got = client_.send(r);
    if (!got)
        return std::unexpected(transport_error(got.error()));
    if (!got->ok())
        return std::unexpected(answer_error("cannot read " + key, *got));
    d.sha256 = sum.hex();
    return d;
}

// For small texts only. An invalid key, a missing object and one over `max_bytes` give the same
// empty optional; errors are kept for a store that did not answer as expected.
base::Result<std::optional<std::string>> S3FileStore::companion_text(const std::string& key,
                                                                     std::size_t max_bytes) {
    if (!safe_key(key))
        return std::nullopt;
    std::string text;
    bool too_long = false;
    s3::Request r{"GET", object_key(key)};
    r.sink = [&](std::string_view bytes) {
        // Checked before the piece is added, so the text never grows past the bound; exactly
        // `max_bytes` is still accepted.
        if (text.size() + bytes.size() > max_bytes) {
            too_long = true;
            return false;
        }
        text.append(bytes);
        return true;
    };
    auto got = client_.send(r);
    // Looked at before `got`, since the stopped transfer may come back as a failed request, and a
    // text that is too long is not an error.
    if (too_long)
        return std::nullopt;
    if (!got)
        return std::unexpected(transport_error(got.error()));
    if (got->status == 404)
        return std::nullopt;
    if (!got->ok())
        return std::unexpected(answer_error("cannot read " + key, *got));
    return text;
}

base::Result<void> S3FileStore::write_companion(const std::string& key,
                                                const std::string& sidecar_key,
                                                std::string_view text) {
    // `key` is only checked; the text goes to `sidecar_key` and replaces what is there.
    if (!safe_key(key) || !safe_key(sidecar_key))
        return base::fail("invalid stored path");
    auto put = client_.send(
        s3::Request{"PUT", object_key(sidecar_key), {}, {{"Content-Type", "text/plain"}}, text});
    if (!put)
        return std::unexpected(transport_error(put.error()));
    if (!put->ok())
        return std::unexpected(answer_error("cannot store " + sidecar_key, *put));
    return {};
}

// Calls `visit` while the pages come in, so when a later page fails the caller has already seen
// the entries before it and must not take them for the whole store.
base::Result<void> S3FileStore::walk(const std::function<void(const WalkEntry&)>& visit) {
    const std::string prefix = config_.prefix.empty() ? "" : config_.prefix + "/";
    std::string token;
    do {
        s3::Request r{"GET", "", {{"list-type", "2"}, {"prefix", prefix}}};
        if (!token.empty())
            r.query.emplace_back("continuation-token", token);
        auto sent = client_.send(r);
        if (!sent)
            return std::unexpected(transport_error(sent.error()));
        if (!sent->ok())
            return std::unexpected(answer_error("listing the bucket", *sent));
        auto keys = s3::xml_texts(sent->body, "Key");
        if (!keys)
            return base::fail("listing the bucket: the answer is not XML");
        for (const auto& full : *keys) {
            if (!full.starts_with(prefix))
                continue;
            // Components are taken after the prefix: "pkgs/a/b.tgz" under "pkgs" gives "a" and
            // "b.tgz", while "pkgs/.staging/a/x" is dropped for its leading dot.
            WalkEntry e{split_key(full.substr(prefix.size())), true};
            // The store's own objects (staging, kept files) are hidden, as in the tree.
            if (e.components.empty() ||
                std::any_of(e.components.begin(), e.components.end(),
                            [](const std::string& c) { return c.empty() || c.front() == '.'; }))
                continue;
            visit(e);
        }
        auto next = s3::xml_texts(sent->body, "NextContinuationToken");
        token = next && !next->empty() ? next->front() : "";
    } while (!token.empty());
    return {};
}

base::Result<std::optional<base::UniqueFd>> S3FileStore::open_object(const std::string& key) {
    if (!safe_key(key))
        return std::nullopt;
    return fetch(object_key(key), key);
}

// Downloads an object into an unnamed temporary file and returns it set back to its start. A 404
// gives an empty optional. The whole object is on disk before the caller sees the first byte, so a
// transfer that breaks off is an error and not a short file.
base::Result<std::optional<base::UniqueFd>> S3FileStore::fetch(const std::string& object,
                                                               const std::string& key) {
    base::UniqueFd fd(::open(config_.scratch.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd)
        return base::fail("cannot make a temporary file in " + config_.scratch.string() + ": " +
                          std::strerror(errno));
    bool write_failed = false;
    s3::Request r{"GET", object};
    r.sink = [&](std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR)
                continue;
            // Remembered in a flag because the sink can only say stop; the check after `send`
            // turns it into the error about the disk.
            if (n <= 0) {
                write_failed = true;
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    };
    auto got = client_.send(r);
    if (write_failed)
        return base::fail(kStoreOutOfSpace, "fetching " + key +
                                                ": writing the temporary file "
                                                "failed: " +
                                                std::strerror(errno));
    if (!got)
        return std::unexpected(transport_error(got.error()));
    if (got->status == 404)
        return std::nullopt;
    if (!got->ok())
        return std::unexpected(answer_error("cannot read " + key, *got));
    ::lseek(fd.get(), 0, SEEK_SET);
    return std::optional<base::UniqueFd>(std::move(fd));
}

std::string S3FileStore::presigned_url(const std::string& key, std::chrono::seconds lifetime,
                                       const std::string& filename) const {
    s3::Fields query;
    // The store is asked to send this header with the bytes: for a.tgz, a browser saves the file
    // under that name and not the last part of the object name. An empty filename leaves the
    // header out.
    if (!filename.empty())
        query.emplace_back("response-content-disposition",
                           "attachment; filename=\"" + filename + "\"");
    return client_.presigned_get(object_key(key), lifetime, query);
}

}  // namespace qserver

namespace qserver {

namespace {

// The views' files are at keys of the store's hidden area: a first component beginning with ".",
// every component of letters, digits, ".", "-" and "_", none "." or "..".
bool view_file_key(const std::string& key) {
    if (!key.starts_with('.'))
        return false;
    // Walks the components from slash to slash. ".views/a.txt" passes; ".views//a" and ".views/"
    // fail on an empty component, and "." alone fails although it begins with a dot.
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(key.find('/', start), key.size());
        const std::string_view part = std::string_view(key).substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        for (char c : part)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
                return false;
        if (end == key.size())
            return true;
        start = end + 1;
    }
}

// The seconds since the epoch of a ListObjectsV2 LastModified ("2027-01-03T23:59:00.000Z").
std::optional<std::int64_t> listed_time(const std::string& text) {
    std::tm tm{};
    // Parsing stops after the seconds, so the fraction and the "Z" are not looked at. `timegm`
    // reads the fields as UTC whatever the server's time zone: 1970-01-02T00:00:00.000Z gives
    // 86400.
    const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (!end)
        return std::nullopt;
    return static_cast<std::int64_t>(::timegm(&tm));
}

// View files fetched by one batch of requests at once.
constexpr std::size_t kViewFilesInFlight = 16;

}  // namespace

base::Result<std::vector<std::optional<std::string>>> S3FileStore::view_files(
    const std::vector<std::string>& keys, std::size_t max_bytes) {
    // One entry for each key, in the keys' order. An entry stays empty for a key that is not
    // allowed, a missing object or one over the bound, so callers cannot tell these apart.
    std::vector<std::optional<std::string>> texts(keys.size());
    // Sized once and not resized afterwards, as the sinks hold references into these vectors.
    std::vector<std::string> bodies(keys.size());
    // One char for each key instead of vector<bool>, whose neighbouring bits share a byte and
    // could not be written from different threads.
    std::vector<char> too_long(keys.size(), 0);
    std::vector<s3::Request> requests;
    // Maps a request back to its key: if keys[0] is not allowed, `asked` is {1, 2} and the first
    // answer belongs to keys[1].
    std::vector<std::size_t> asked;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!view_file_key(keys[i]))
            continue;
        s3::Request r{"GET", object_key(keys[i])};
        // An object over the bound is read to its end and dropped: an aborted transfer would
        // fail the whole batch.
        r.sink = [&bodies, &too_long, i, max_bytes](std::string_view bytes) {
            // The flag is tested first: after the clear, a later small piece would fit again, and
            // the tail of a large object would pass for its text.
            if (too_long[i] || bodies[i].size() + bytes.size() > max_bytes) {
                too_long[i] = 1;
                bodies[i].clear();
                return true;
            }
            bodies[i].append(bytes);
            return true;
        };
        requests.push_back(std::move(r));
        asked.push_back(i);
    }
    // Saves sending an empty batch when no key was allowed; the result is then made of empty
    // entries.
    if (requests.empty())
        return texts;
    auto sent = client_.send_all(requests, kViewFilesInFlight);
    if (!sent)
        return std::unexpected(transport_error(sent.error()));
    for (std::size_t j = 0; j < asked.size(); ++j) {
        const std::size_t i = asked[j];
        const s3::Response& answer = (*sent)[j];
        if (too_long[i] || answer.status == 404)
            continue;
        // One unexpected answer fails the whole call, and texts already moved into place are lost
        // with it.
        if (!answer.ok())
            return std::unexpected(answer_error("cannot read " + keys[i], answer));
        texts[i] = std::move(bodies[i]);
    }
    return texts;
}

// Replaces the object at the key without a condition, so the last writer wins. Unlike
// `view_files`, which passes over such keys, this refuses a key outside the hidden area with an
// error.
base::Result<void> S3FileStore::write_view_file(const std::string& key, std::string_view text) {
    if (!view_file_key(key))
        return base::fail("not a key of the views' files: " + key);
    auto sent = client_.send(
        s3::Request{"PUT", object_key(key), {}, {{"Content-Type", "text/plain"}}, text});
    if (!sent)
        return std::unexpected(transport_error(sent.error()));
    if (!sent->ok())
        return std::unexpected(answer_error("cannot write " + key, *sent));
    return {};
}

base::Result<std::vector<ViewFileName>> S3FileStore::view_file_names(
    const std::string& folder_key) {
    if (!view_file_key(folder_key))
        return base::fail("not a folder of the views' files: " + folder_key);
    const std::string prefix = object_key(folder_key) + "/";
    std::vector<ViewFileName> names;
    std::string token;
    do {
        s3::Request r{"GET", "", {{"list-type", "2"}, {"prefix", prefix}}};
        if (!token.empty())
            r.query.emplace_back("continuation-token", token);
        auto sent = client_.send(r);
        if (!sent)
            return std::unexpected(transport_error(sent.error()));
        if (!sent->ok())
            return std::unexpected(answer_error("listing " + folder_key, *sent));
        auto keys = s3::xml_texts(sent->body, "Key");
        auto times = s3::xml_texts(sent->body, "LastModified");
        // Each listed object has one key and one time, paired by position, so lists of different
        // lengths cannot be matched and the answer is refused.
        if (!keys || !times || keys->size() != times->size())
            return base::fail("listing " + folder_key + ": the answer is not a listing");
        for (std::size_t i = 0; i < keys->size(); ++i) {
            const std::string& full = (*keys)[i];
            // Parsed before the filter below, so a time that cannot be read fails the listing even
            // if it belongs to a deeper object.
            auto written = listed_time((*times)[i]);
            if (!written)
                return base::fail("listing " + folder_key +
                                  ": a time that is not one: " + (*times)[i]);
            // Only files directly in the folder, named relative to it: for the folder ".views",
            // ".views/a" gives "a" and ".views/b/c" is left out.
            if (full.starts_with(prefix) && full.find('/', prefix.size()) == std::string::npos)
                names.push_back(ViewFileName{full.substr(prefix.size()), *written});
        }
        auto next = s3::xml_texts(sent->body, "NextContinuationToken");
        token = next && !next->empty() ? next->front() : "";
    } while (!token.empty());
    return names;
}

// Removing a file that is not there succeeds, so the call can be repeated after a failure.
base::Result<void> S3FileStore::remove_view_file(const std::string& key) {
    if (!view_file_key(key))
        return base::fail("not a key of the views' files: " + key);
    auto sent = client_.send(s3::Request{"DELETE", object_key(key)});
    if (!sent)
        return std::unexpected(transport_error(sent.error()));
    if (!sent->ok() && sent->status != 404)
        return std::unexpected(answer_error("cannot remove " + key, *sent));
    return {};
}

}  // namespace qserver
