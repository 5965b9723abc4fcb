/*
 * Turns a file, a block of memory or mere facts about a body into an answer that honours the
 * request's conditional and range fields. Each entry point builds the full 200 answer and its
 * validators, then hands both to answer_conditionally, which may turn it into 304, 206 or 416. The
 * comparisons themselves are made by not_modified and select_range. The 304 test comes first, so a
 * range is looked at only when the body has to be sent.
 */
#include "server/http/body_answers.h"

#include "http_date.h"
#include "server/http/conditional_rules.h"

#include "base/sha256.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

namespace qserver {
inline namespace http {

namespace {

// What the request's conditionals and range are judged against.
struct Validators {
    std::string etag;
    std::optional<std::time_t> last_modified;  // sent as Last-Modified, and compared
    bool ranges = false;                       // "Accept-Ranges: bytes" and a Range answered
    std::uint64_t size = 0;
};

// The one rule: `a` is the whole answer (200, with its body and type); the request decides
// whether it stays so, or becomes 304, 206 or 416.
// With `chosen`, the bytes to send are put there instead of into the answer's file.
Answer answer_conditionally(const RequestHead& head, Answer a, const Validators& v,
                            ByteRange* chosen = nullptr) {
    // Assigned, not appended: headers already in the answer are lost here, so others must be added
    // after this call.
    a.headers = {{"ETag", v.etag}};
    if (v.last_modified)
        a.headers.emplace_back("Last-Modified", format_http_date(*v.last_modified));
    if (v.ranges)
        a.headers.emplace_back("Accept-Ranges", "bytes");
    // The 0 is only a filler when no date is known; If-Modified-Since is then withheld below, or
    // every date since 1970 would give a 304.
    const std::time_t modified = v.last_modified.value_or(0);
    if (not_modified(head.field("if-none-match"),
                     v.last_modified ? head.field("if-modified-since") : nullptr, v.etag,
                     modified)) {
        a.status = 304;
        a.file.reset();
        a.shared_body.reset();
        a.body.clear();
        return a;
    }
    if (!v.ranges)
        return a;
    ByteRange range =
        select_range(head.field("range"), head.field("if-range"), v.etag, modified, v.size);
    if (range.kind == ByteRange::Kind::unsatisfiable) {
        a.status = 416;
        a.file.reset();
        a.shared_body.reset();
        a.content_type.clear();
        a.body = "range not satisfiable: the file has " + std::to_string(v.size) + " bytes\n";
        a.headers.emplace_back("Content-Range", "bytes */" + std::to_string(v.size));
        return a;
    }
    // Written only once 304 and 416 are ruled out; on those two the caller's range stays as it
    // was.
    if (chosen)
        *chosen = range.kind == ByteRange::Kind::partial ? range : ByteRange{};
    // A partial answer needs a place for its range, either the file or `chosen`; a body in memory
    // is not cut here and would stay 200.
    if (range.kind == ByteRange::Kind::partial && (a.file || chosen)) {
        a.status = 206;
        if (a.file) {
            a.file->offset = range.first;
            a.file->length = range.length;
        }
        // The last position is inclusive, hence the -1: 100 bytes from 900 of a 1000-byte file
        // give "bytes 900-999/1000".
        a.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                    std::to_string(range.first + range.length - 1) +
                                                    "/" + std::to_string(v.size));
    }
    return a;
}

// The tag is built from size, modification time to the nanosecond and inode, in hexadecimal, so
// the contents need not be read. A size of 1000 appears as 3e8. The text has at most 71
// characters, which fits the buffer.
std::string etag_of_file(const struct stat& st) {
    char text[96];
    std::snprintf(
        text, sizeof text, "\"f-%llx-%llx.%lx-%llx\"", static_cast<unsigned long long>(st.st_size),
        static_cast<unsigned long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec),
        static_cast<unsigned long long>(st.st_ino));
    return text;
}

}  // namespace

Answer file_answer(const RequestHead& head, base::UniqueFd fd, std::string content_type,
                   const std::optional<std::string>& etag) {
    // The open descriptor is examined, not a path, so size, date and tag belong to the very file
    // that will be sent, even if its name now leads to another.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return plain_answer(404, "not found: not a regular file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    Answer a;
    a.cacheable = true;
    a.content_type = std::move(content_type);
    a.file = std::make_shared<Answer::FileBody>();
    a.file->fd = std::move(fd);
    a.file->length = size;
    return answer_conditionally(
        head, std::move(a),
        Validators{etag ? *etag : etag_of_file(st), st.st_mtim.tv_sec, true, size});
}

// For a body the caller sends by itself: the answer carries status and headers, and the result
// says which bytes to send.
ChosenBytes choose_bytes(const RequestHead& head, const BodyFacts& facts,
                         std::string content_type) {
    Answer a;
    a.cacheable = true;
    a.content_type = std::move(content_type);
    ByteRange range;
    ChosenBytes out;
    out.answer = answer_conditionally(
        head, std::move(a), Validators{facts.etag, facts.last_modified, true, facts.size}, &range);
    out.send = out.answer.status == 200 || out.answer.status == 206;
    if (out.answer.status == 206) {
        out.first = range.first;
        out.length = range.length;
    } else {
        // Set for 304 and 416 too, so `send` must be checked before the length is used.
        out.length = facts.size;
    }
    return out;
}

// `bytes` must not be null. The whole body is hashed on each call, even when the outcome is 304.
// With no date and no ranges, only If-None-Match can change the answer.
Answer bytes_answer(const RequestHead& head, std::shared_ptr<const std::string> bytes,
                    std::string content_type) {
    base::Sha256 digest;
    digest.update(bytes->data(), bytes->size());
    Answer a;
    a.content_type = std::move(content_type);
    // Taken before the pointer is moved into the answer.
    const std::uint64_t size = bytes->size();
    a.shared_body = std::move(bytes);
    return answer_conditionally(
        head, std::move(a), Validators{etag_for_digest(digest.hex()), std::nullopt, false, size});
}

}  // namespace http
}  // namespace qserver
