#include "server/downloads/downloads.h"

#include "object_downloads.h"
#include "server/downloads/download_paths.h"
#include "server/http/body_answers.h"
#include "server/http/conditional_rules.h"
#include "server/store/tree_fd.h"

#include "base/sha256.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace qserver {
inline namespace downloads {

namespace {

std::string joined(const std::vector<std::string>& components) {
    std::string key;
    for (const auto& c : components)
        key += (key.empty() ? "" : "/") + c;
    return key;
}

}  // namespace

Answer Downloads::get(const RequestHead& head, std::string_view rest) {
    auto components = decode_file_path(rest);
    if (!components)
        return plain_answer(404, "not found: not a stored path");
    return serve(head, *components);
}

base::Result<std::optional<base::UniqueFd>> Downloads::open_package(const std::string& key) {
    if (in_objects())
        return open_object(key);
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

Answer Downloads::serve_object(const RequestHead& head,
                               const std::vector<std::string>& components) {
    const std::string key = joined(components);
    // Outside a scoped token's scopes a file is as absent as one never stored.
    if (!head.scope.holds(key))
        return plain_answer(404, "not found: " + key);
    std::optional<PackageRecord> record;
    if (index_) {
        auto found = index_->find(key);
        if (found && *found)
            record = **found;
    }
    if (objects_.redirect && record) {
        // Only recorded packages (never a checksum object or a key the index does not know).
        Answer a = plain_answer(302, "found: " + key);
        a.headers.emplace_back("Location", objects_.redirect(key, components.back()));
        return a;
    }
    if (ObjectReads* reads = objects_.store ? objects_.store->object_reads() : nullptr)
        return object_answer(head, *reads, key, record,
                             std::string(content_type_for(components.back())));
    auto opened = open_object(key);
    if (!opened) {
        if (opened.error().kind == kStoreGone)
            return plain_answer(410, "gone: " + opened.error().message);
        if (opened.error().kind == kStoreUnavailable)
            return plain_answer(503, "the file store is unavailable: " + opened.error().message);
        return plain_answer(500, "reading " + key + " failed: " + opened.error().message);
    }
    if (!*opened)
        return plain_answer(404, "not found: " + key);
    base::UniqueFd fd = std::move(**opened);
    std::optional<std::string> etag;
    if (record) {
        // Passing through the server, the bytes are checked against the index's digest: the
        // store's own checks end at its side of the connection.
        auto actual = sha256_of_fd(fd.get());
        if (!actual || *actual != record->sha256)
            return plain_answer(502, "the object store returned other bytes for " + key +
                                         " than the index records (sha256 " + record->sha256 + ")");
        etag = etag_for_digest(record->sha256);
    }
    return file_answer(head, std::move(fd), std::string(content_type_for(components.back())), etag);
}

Answer Downloads::serve(const RequestHead& head, const std::vector<std::string>& components) {
    if (in_objects())
        return serve_object(head, components);
    std::vector<std::string> folders(components.begin(), components.end() - 1);
    const std::string key = joined(components);
    // Outside a scoped token's scopes a file is as absent as one never stored.
    if (!head.scope.holds(key))
        return plain_answer(404, "not found: " + key);
    auto folder = open_folder_at(root_fd_, folders, false);
    if (!folder)
        return plain_answer(404, "not found: " + key);
    auto file = open_regular_file_at(folder->get(), components.back().c_str());
    if (!file)
        return plain_answer(404, "not found: " + key);
    std::optional<std::string> etag;
    if (index_) {
        // The index's digest names the bytes only while the file is the one recorded; a failing
        // index costs the strong tag, not the download.
        auto record = index_->find(key);
        struct stat st {};
        if (record && *record && ::fstat(file->get(), &st) == 0 &&
            (*record)->size == static_cast<std::uint64_t>(st.st_size))
            etag = etag_for_digest((*record)->sha256);
    }
    return file_answer(head, std::move(*file), std::string(content_type_for(components.back())),
                       etag);
}

}  // namespace downloads
}  // namespace qserver
