/*
 * Turns a snapshot area key into an open file by trying one source after another. open asks the
 * index which package the snapshot names only when the area has no file of its own under the key,
 * then passes that record to open_in_release and falls back to the bytes kept by digest. Size is
 * compared on the open descriptor, while digests are compared only between records, so no file is
 * hashed here.
 */
#include "snapshot_files.h"

#include "server/store/tree_fd.h"

#include <sys/stat.h>

#include <cstdio>
#include <vector>

namespace qserver {
inline namespace publish {

namespace {

bool has_size(int fd, std::uint64_t size) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == size;
}

}  // namespace

base::Result<std::optional<base::UniqueFd>> SnapshotFiles::open(const std::string& key) {
    const std::vector<std::string> parts = split_key(key);
    if (parts.size() != 6 || parts[0] != "linux")
        return std::nullopt;
    auto own = store_.open_from_snapshot_area(key);
    if (!own)
        return std::unexpected(own.error());
    if (*own)
        return std::move(*own);
    // The last "@" splits, since a distribution may hold one itself: "a@b@may" gives distro "a@b"
    // and name "may".
    const std::size_t at = parts[1].rfind('@');
    if (at == std::string::npos)
        return std::nullopt;
    const std::string distro = parts[1].substr(0, at), name = parts[1].substr(at + 1);
    std::string stored_path = "linux/" + distro;
    // Starts at 2 to skip "linux" and "DISTRO@NAME": linux/debian@may/12/foo/1.0/f.deb becomes
    // linux/debian/12/foo/1.0/f.deb.
    for (std::size_t i = 2; i < parts.size(); ++i) {
        stored_path += '/';
        stored_path += parts[i];
    }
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
    auto kept = store_.open_from_snapshot_area(snapshot_kept_key((*named)->sha256));
    if (!kept)
        return std::unexpected(kept.error());
    if (*kept && has_size((*kept)->get(), (*named)->size))
        return std::move(*kept);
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
    // An error rather than nullopt, because the snapshot does name this package.
    return base::fail(kStoreGone, why);
}

base::Result<std::optional<base::UniqueFd>> SnapshotFiles::open_in_release(
    const PackageRecord& named) {
    // Opened first, judged after: a removal drops the record (noting it) before it keeps the
    // bytes and erases the file, so a file opened while either names these bytes holds them.
    auto opened = packages_.open_package(named.stored_path);
    // A failed open counts as no match here, so that open still tries the kept bytes.
    if (!opened || !*opened || !has_size((*opened)->get(), named.size))
        return std::nullopt;
    auto record = index_.find(named.stored_path);
    if (!record)
        return std::unexpected(record.error());
    if (*record && (*record)->sha256 == named.sha256)
        return std::move(*opened);
    // Read after the record: a removal that begins between the two reads is then still seen by its
    // note, where the reverse order could miss both.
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
