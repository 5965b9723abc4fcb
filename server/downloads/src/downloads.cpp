#include "server/downloads/downloads.h"

#include "server/downloads/download_paths.h"
#include "server/http/body_answers.h"
#include "server/http/conditional_rules.h"
#include "server/store/tree_fd.h"

#include <sys/stat.h>

#include <optional>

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

Answer Downloads::serve(const RequestHead& head, const std::vector<std::string>& components) {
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
