// Downloads read from the bucket while they arrive (object_reads.h): a HEAD for the object's
// facts, then a GET (ranged where a range is asked) streamed through a bounded buffer.
#include "server/store/s3/object_stream.h"
#include "server/store/s3/s3_file_store.h"

#include <curl/curl.h>

namespace qserver {

namespace {

constexpr char kShaField[] = "x-amz-meta-quorvel-sha256";

// Owns the stream and passes the calls on to it, so that callers of read_object see just
// ObjectBytes. The state is the one thing translated.
class StreamedObject final : public ObjectBytes {
  public:
    explicit StreamedObject(std::unique_ptr<s3::ObjectStream> s) : stream_(std::move(s)) {}
    std::string_view peek(std::function<void()> wake) override {
        return stream_->peek(std::move(wake));
    }
    void take(std::size_t n) override { stream_->take(n); }
    State state() const override {
        switch (stream_->state()) {
            case s3::ObjectStream::State::open:
                return State::open;
            case s3::ObjectStream::State::ended:
                return State::ended;
            // Leaves the switch for the return below, which also answers failed for a value
            // outside the enumerators.
            case s3::ObjectStream::State::failed:
                break;
        }
        return State::failed;
    }
    std::string failure() const override { return stream_->failure(); }

  private:
    std::unique_ptr<s3::ObjectStream> stream_;
};

// 401, 403 and 5xx become kStoreUnavailable, any other status, such as 400, kStoreFailed. The
// store's own error code is added when there is one: "HTTP 503 SlowDown".
base::Error store_error(const std::string& what, const s3::Response& r) {
    const std::string code = r.error_code();
    return base::Error{
        what + ": the object store answered HTTP " + std::to_string(r.status) +
            (code.empty() ? "" : " " + code),
        (r.status == 401 || r.status == 403 || r.status >= 500) ? kStoreUnavailable : kStoreFailed};
}

}  // namespace

base::Result<std::optional<ObjectFacts>> S3FileStore::object_facts(const std::string& key) {
    auto head = client_.send(s3::Request{"HEAD", object_key(key)});
    if (!head)
        return base::fail(kStoreUnavailable, head.error().message);
    // A missing object is an answer, not an error: the result holds an empty optional.
    if (head->status == 404)
        return std::nullopt;
    if (!head->ok())
        return std::unexpected(store_error("cannot read " + key, *head));
    ObjectFacts facts;
    auto length = head->header("content-length");
    char* end = nullptr;
    // The comma expression stores the size first and then tests where the digits ended: "120"
    // leaves end on the terminator, "120x" leaves it on the x and is refused. Empty text is caught
    // beforehand, since it would pass as 0.
    if (!length || length->empty() ||
        (facts.size = std::strtoull(length->c_str(), &end, 10), *end != '\0'))
        return base::fail("cannot read " + key + ": the object store gave no length");
    if (auto modified = head->header("last-modified")) {
        // curl_getdate gives -1 for a date it cannot read; 0 is stored then.
        const time_t t = curl_getdate(modified->c_str(), nullptr);
        facts.last_modified = t < 0 ? 0 : t;
    }
    if (auto sha = head->header(kShaField); sha && sha->size() == 64)
        facts.sha256 = *sha;
    // A missing tag becomes "", and read_object does the same with the tag it gets, so two answers
    // without one compare as equal.
    facts.tag = head->header("etag").value_or("");
    return facts;
}

base::Result<std::unique_ptr<ObjectBytes>> S3FileStore::read_object(const std::string& key,
                                                                    const ObjectFacts& facts,
                                                                    std::uint64_t first,
                                                                    std::uint64_t length) {
    std::optional<s3::ByteSpan> range;
    // With a size of 100, first 0 and length 100 ask for the whole object without a range; first 0
    // and length 50 set one.
    if (first != 0 || length != facts.size)
        range = s3::ByteSpan{first, length};
    auto opened = client_.stream(object_key(key), range, config_.stream_buffer_bytes);
    if (!opened)
        return base::fail(kStoreUnavailable, opened.error().message);
    const s3::Response& head = (*opened)->head();
    if (!head.ok())
        return std::unexpected(store_error("cannot read " + key, head));
    // The object read must be the one whose facts were told (a removal and a new upload may
    // have come in between).
    if (head.header("etag").value_or("") != facts.tag)
        return base::fail(kStoreFailed, "cannot read " + key + ": it changed while it was read");
    return std::make_unique<StreamedObject>(std::move(*opened));
}

}  // namespace qserver
