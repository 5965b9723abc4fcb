#include "server/store/downloads.h"

#include "server/store/download_rules.h"
#include "server/store/tree_fd.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace qserver {

namespace {

Answer text_answer(int status, std::string body) {
    return Answer{status, std::move(body) + "\n", false};
}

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

Answer file_answer(const RequestHead& head, base::UniqueFd fd, std::string_view filename,
                   const std::optional<std::string>& sha256) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return text_answer(404, "not found: not a regular file");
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
    auto body = std::make_shared<Answer::FileBody>();
    body->fd = std::move(fd);
    if (range.kind == ByteRange::Kind::partial) {
        a.status = 206;
        body->offset = range.first;
        body->length = range.length;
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

Answer Downloads::serve(const RequestHead& head, const std::vector<std::string>& components) {
    std::vector<std::string> folders(components.begin(), components.end() - 1);
    const std::string key = joined(components);
    // Outside a scoped token's scopes a file is as absent as one never stored.
    if (!head.scope.holds(key))
        return text_answer(404, "not found: " + key);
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
        if (record && *record && ::fstat(file->get(), &st) == 0 &&
            (*record)->size == static_cast<std::uint64_t>(st.st_size))
            sha256 = (*record)->sha256;
    }
    return file_answer(head, std::move(*file), components.back(), sha256);
}

}  // namespace qserver
