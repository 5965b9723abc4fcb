#include "snapshot_files.h"

#include "server/store/file_store.h"
#include "server/store/tree_fd.h"

#include <sys/stat.h>

#include <cstdio>
#include <vector>

namespace qserver {
inline namespace publish {

namespace {

// The regular file at `key` below `dir_fd`, nullopt when there is none.
std::optional<base::UniqueFd> open_below(int dir_fd, const std::vector<std::string>& parts) {
    auto folder = open_folder_at(dir_fd, {parts.begin(), parts.end() - 1}, false);
    if (!folder)
        return std::nullopt;
    auto file = open_regular_file_at(folder->get(), parts.back().c_str());
    if (!file)
        return std::nullopt;
    return std::move(*file);
}

bool has_size(int fd, std::uint64_t size) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == size;
}

}  // namespace

base::Result<std::optional<base::UniqueFd>> SnapshotFiles::open(const std::string& key) {
    const std::vector<std::string> parts = split_key(key);
    if (parts.size() != 6 || parts[0] != "linux")
        return std::nullopt;
    if (auto own = open_below(snapshots_fd_, parts))
        return std::optional<base::UniqueFd>(std::move(*own));
    const std::size_t at = parts[1].rfind('@');
    if (at == std::string::npos)
        return std::nullopt;
    const std::string distro = parts[1].substr(0, at), name = parts[1].substr(at + 1);
    std::string stored_path = "linux/" + distro;
    for (std::size_t i = 2; i < parts.size(); ++i)
        stored_path += "/" + parts[i];
    auto named = index_.snapshot_package(distro, parts[2], name, stored_path);
    if (!named)
        return std::unexpected(named.error());
    if (!*named)
        return std::nullopt;
    auto in_release = open_in_release(**named);
    if (!in_release)
        return std::unexpected(in_release.error());
    if (*in_release)
        return std::move(*in_release);
    if (auto kept = open_below(snapshots_fd_, split_key(snapshot_kept_key((*named)->sha256)));
        kept && has_size(kept->get(), (*named)->size))
        return std::optional<base::UniqueFd>(std::move(*kept));
    std::string why = stored_path;
    why += " (sha256 ";
    why += (*named)->sha256;
    why += "), which snapshot ";
    why += name;
    why += " of linux/";
    why += distro;
    why += "/";
    why += parts[2];
    why +=
        " names, left the tree without the server keeping its bytes (removed or replaced "
        "outside the server); the snapshot cannot serve it";
    std::fprintf(stderr, "snapshot %s: %s\n", name.c_str(), why.c_str());
    return base::fail(kStoreGone, why);
}

base::Result<std::optional<base::UniqueFd>> SnapshotFiles::open_in_release(
    const PackageRecord& named) {
    // Opened first, judged after: a removal drops the record (noting it) before it keeps the
    // bytes and erases the file, so a file opened while either names these bytes holds them.
    auto opened = packages_.open_package(named.stored_path);
    if (!opened || !*opened || !has_size((*opened)->get(), named.size))
        return std::nullopt;
    auto record = index_.find(named.stored_path);
    if (!record)
        return std::unexpected(record.error());
    if (*record && (*record)->sha256 == named.sha256)
        return std::move(*opened);
    auto pending = index_.pending_removals();
    if (!pending)
        return std::unexpected(pending.error());
    for (const PendingRemoval& p : *pending)
        if (p.stored_path == named.stored_path && p.sha256 == named.sha256)
            return std::move(*opened);
    return std::nullopt;
}

}  // namespace publish
}  // namespace qserver
