/*
 * Opens stored packages below the root for the views, and turns a failed state build or an open
 * content-named file into the HTTP answer.
 */
#include "published_releases.h"

#include "server/downloads/download_paths.h"
#include "server/http/conditional_rules.h"
#include "server/store/tree_fd.h"

namespace qserver {
inline namespace publish {

base::Result<base::UniqueFd> open_stored_package(int root_fd, const std::string& stored_path) {
    auto components = split_key(stored_path);
    // The last component is the file and those before it its folders, so the path must yield at
    // least one component.
    std::vector<std::string> folders(components.begin(), components.end() - 1);
    auto folder = open_folder_at(root_fd, folders, false);
    if (!folder)
        return std::unexpected(folder.error());
    return open_regular_file_at(folder->get(), components.back().c_str());
}

Answer unmade_state_answer(const base::Error& error, std::string_view making) {
    if (index_unavailable(error)) {
        Answer a = plain_answer(503, error.message);
        a.failed_part = "index";
        return a;
    }
    return plain_answer(500, "cannot make " + std::string(making) + ": " + error.message);
}

Answer content_named_file_answer(const RequestHead& head, base::UniqueFd file,
                                 const std::string& name) {
    // The entity tag comes from the 64 hex digits that begin the name, so no bytes are hashed
    // here; whatever follows them can affect only the content type.
    return file_answer(head, std::move(file), std::string(content_type_for(name)),
                       etag_for_digest(name.substr(0, 64)));
}

}  // namespace publish
}  // namespace qserver
