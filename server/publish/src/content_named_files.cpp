/*
 * Keeps write-once files in one folder below a root descriptor, where a name stands for its
 * content. Writing, opening and collecting each look the folder up through the root again, and
 * collecting deletes old files that the caller no longer names. The time of the last collection is
 * the only state that changes, and it lives in memory.
 */
#include "content_named_files.h"

#include "kept_files.h"

#include <glib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ctime>

namespace qserver {
inline namespace publish {

base::Result<void> ContentNamedFiles::write(const std::string& name,
                                            const std::string& bytes) const {
    auto folder = open_folder_at(root_fd_, folder_, true);
    if (!folder)
        return base::fail("cannot write " + what_ + ": " + folder.error().message);
    if (entry_kind_at(folder->get(), name.c_str()) == EntryKind::regular_file)
        return {};  // the same bytes, by their name
    if (auto w = write_file_at(folder->get(), name, bytes, true); !w)
        return base::fail("cannot write " + what_ + ": " + w.error().message);
    return {};
}

base::Result<base::UniqueFd> ContentNamedFiles::open(const std::string& name) const {
    auto folder = open_folder_at(root_fd_, folder_, false);
    if (!folder)
        return std::unexpected(folder.error());
    return open_regular_file_at(folder->get(), name.c_str());
}

bool ContentNamedFiles::collect(const std::function<std::set<std::string>()>& in_use,
                                std::int64_t keep_seconds) {
    const std::int64_t now = g_get_monotonic_time();
    if (last_collect_us_ != 0 && now - last_collect_us_ < 60 * G_USEC_PER_SEC)
        return false;
    // Set before the folder is read, so a pass that fails also waits a minute for the next one.
    last_collect_us_ = now;
    auto folder = open_folder_at(root_fd_, folder_, false);
    if (!folder)
        return true;
    auto names = folder_names(folder->get());
    if (!names)
        return true;
    // Asked after the listing, so a file that came into use in between is kept.
    const std::set<std::string> named = in_use();
    // With 3600 seconds to keep, a file modified 3599 seconds ago stays and one modified 3600
    // seconds ago may go.
    const std::time_t cutoff = std::time(nullptr) - keep_seconds;
    for (const auto& name : *names) {
        struct stat st {};
        if (named.contains(name) ||
            ::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            st.st_mtime > cutoff)
            continue;
        ::unlinkat(folder->get(), name.c_str(), 0);
    }
    return true;
}

}  // namespace publish
}  // namespace qserver
