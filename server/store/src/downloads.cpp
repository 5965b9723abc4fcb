/*
 * Turns a request for a stored path into an answer: a status, header fields and, on success, an
 * open file with the span of bytes to send. The path is decoded and split first, then opened
 * either through the object store, when one is set, or in the tree below the root's descriptor.
 * Both roads end in the same function, which settles conditional and range requests from the open
 * descriptor. The index adds the recorded SHA-256 that serves as ETag; without it, a tag is made
 * from the file's metadata.
 */
#include "server/store/downloads.h"

#include "server/store/download_rules.h"
#include "server/store/tree_fd.h"

#include "base/sha256.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace qserver {

namespace {

Answer text_answer(int status, std::string body) {
    return Answer{status, std::move(body) + "\n", false};
}

// The tag when no digest is known: size, modification time and inode in hexadecimal, so a file of
// 16 bytes gives a tag beginning "f-10-. Four numbers of up to 16 digits, seven fixed characters
// and the terminator need at most 72 of the 96 bytes.
std::string fallback_etag(const struct stat& st) {
    char text[96];
    std::snprintf(
        text, sizeof text, "\"f-%llx-%llx.%lx-%llx\"", static_cast<unsigned long long>(st.st_size),
        static_cast<unsigned long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec),
        static_cast<unsigned long long>(st.st_ino));
    return text;
}

std::string joined(const std::vector<std::string>& components) {
    std::string key;
    for (const auto& c : components)
        key += (key.empty() ? "" : "/") + c;
    return key;
}

}  // namespace

// Takes over `fd`: it moves into the answer for 200 and 206, and is closed on return for the
// others. The conditional fields are settled before the range, so a request whose If-None-Match
// matches gets 304 even when it also asks for a range.
Answer file_answer(const RequestHead& head, base::UniqueFd fd, std::string_view filename,
                   const std::optional<std::string>& sha256) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return text_answer(404, "not found: not a regular file");
    // Size and time come from the open descriptor, not from the path, so they describe the file
    // that is sent even when another one is put at the path meanwhile.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::time_t modified = st.st_mtim.tv_sec;
    const std::string etag = sha256 ? etag_for_digest(*sha256) : fallback_etag(st);

    Answer a;
    a.cacheable = true;
    a.content_type = std::string(content_type_for(filename));
    a.headers = {
        {"ETag", etag}, {"Last-Modified", format_http_date(modified)}, {"Accept-Ranges", "bytes"}};
    if (not_modified(head.field("if-none-match"), head.field("if-modified-since"), etag,
                     modified)) {
        a.status = 304;
        return a;
    }
    ByteRange range =
        select_range(head.field("range"), head.field("if-range"), etag, modified, size);
    if (range.kind == ByteRange::Kind::unsatisfiable) {
        a.status = 416;
        a.content_type.clear();
        a.body = "range not satisfiable: the file has " + std::to_string(size) + " bytes\n";
        a.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return a;
    }
    // The body is shared, so the descriptor stays open until the last copy of the answer is gone.
    auto body = std::make_shared<Answer::FileBody>();
    body->fd = std::move(fd);
    if (range.kind == ByteRange::Kind::partial) {
        a.status = 206;
        body->offset = range.first;
        body->length = range.length;
        // The last position is inclusive, hence the -1: first 100 and length 50 of a 1000-byte
        // file give "bytes 100-149/1000".
        a.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                    std::to_string(range.first + range.length - 1) +
                                                    "/" + std::to_string(size));
    } else {
        body->length = size;
    }
    a.file = std::move(body);
    return a;
}

Answer Downloads::get(const RequestHead& head, std::string_view rest) {
    auto components = decode_file_path(rest);
    if (!components)
        return text_answer(404, "not found: not a stored path");
    return serve(head, *components);
}

// On the local tree a missing folder or file is an error, and nullopt comes back only for a key
// without components; with an object store, its own result is passed on unchanged.
base::Result<std::optional<base::UniqueFd>> Downloads::open_package(const std::string& key) {
    if (objects_.store)
        return objects_.store->open_object(key);
    auto components = split_key(key);
    if (components.empty())
        return std::nullopt;
    auto folder = open_folder_at(root_fd_, {components.begin(), components.end() - 1}, false);
    if (!folder)
        return base::fail(folder.error().message);
    auto file = open_regular_file_at(folder->get(), components.back().c_str());
    if (!file)
        return base::fail(file.error().message);
    return std::optional<base::UniqueFd>(std::move(*file));
}

namespace {

// The SHA-256 of an open file's bytes, read from its start; the offset is put back.
std::optional<std::string> sha256_of_fd(int fd) {
    // Returns nullopt when a read fails. The file goes through a 1 MiB buffer on the heap, so its
    // size does not matter for memory.
    base::Sha256 sum;
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        sum.update(buf.data(), static_cast<std::size_t>(n));
    }
    ::lseek(fd, 0, SEEK_SET);
    return sum.hex();
}

}  // namespace

// Looks the key up, then redirects, or fetches, compares and serves. An index that fails counts
// like a key it does not know: no redirect, no comparison, and the tag made from metadata. Expects
// at least one component.
Answer Downloads::serve_object(const RequestHead& head,
                               const std::vector<std::string>& components) {
    const std::string key = joined(components);
    std::optional<PackageRecord> record;
    if (index_) {
        auto found = index_->find(key);
        if (found && *found)
            record = **found;
    }
    if (objects_.redirect && record) {
        // Only recorded packages (never a checksum object or a key the index does not know).
        Answer a = text_answer(302, "found: " + key);
        a.headers.emplace_back("Location", objects_.redirect(key, components.back()));
        return a;
    }
    // Two levels to tell apart: an error means the store could not answer, an empty optional
    // inside a good result means that the object is not there.
    auto opened = objects_.store->open_object(key);
    if (!opened) {
        if (opened.error().code == kStoreUnavailable)
            return text_answer(503, "the file store is unavailable: " + opened.error().message);
        return text_answer(500, "reading " + key + " failed: " + opened.error().message);
    }
    if (!*opened)
        return text_answer(404, "not found: " + key);
    base::UniqueFd fd = std::move(**opened);
    std::optional<std::string> sha256;
    if (record) {
        // Passing through the server, the bytes are checked against the index's digest: the
        // store's own checks end at its side of the connection.
        auto actual = sha256_of_fd(fd.get());
        // The whole object is read here before the first byte is answered, also for a range
        // request or one that ends in 304. A failed read counts as a mismatch.
        if (!actual || *actual != record->sha256)
            return text_answer(502, "the object store returned other bytes for " + key +
                                        " than the index records (sha256 " + record->sha256 + ")");
        sha256 = record->sha256;
    }
    return file_answer(head, std::move(fd), components.back(), sha256);
}

// Expects at least one component, since the last one is split off as the file's name. On the local
// tree each failure to open answers 404, whether the entry is missing, a link or no regular file.
Answer Downloads::serve(const RequestHead& head, const std::vector<std::string>& components) {
    if (objects_.store)
        return serve_object(head, components);
    std::vector<std::string> folders(components.begin(), components.end() - 1);
    const std::string key = joined(components);
    auto folder = open_folder_at(root_fd_, folders, false);
    if (!folder)
        return text_answer(404, "not found: " + key);
    auto file = open_regular_file_at(folder->get(), components.back().c_str());
    if (!file)
        return text_answer(404, "not found: " + key);
    std::optional<std::string> sha256;
    if (index_) {
        // The index's digest names the bytes only while the file is the one recorded; a failing
        // index costs the strong tag, not the download.
        auto record = index_->find(key);
        struct stat st {};
        // The size is taken from the descriptor being served: a record of 1000 bytes against a
        // file of 1001 drops the digest, and the tag comes from metadata instead.
        if (record && *record && ::fstat(file->get(), &st) == 0 &&
            (*record)->size == static_cast<std::uint64_t>(st.st_size))
            sha256 = (*record)->sha256;
    }
    return file_answer(head, std::move(*file), components.back(), sha256);
}

}  // namespace qserver
