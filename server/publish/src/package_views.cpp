#include "server/publish/package_views.h"

#include "apt_view.h"
#include "key_route.h"
#include "release_view_scope.h"
#include "rpm_view.h"
#include "snapshot_files.h"
#include "snapshot_index.h"

#include <algorithm>
#include <expected>
#include <string>
#include <vector>

namespace qserver {
inline namespace publish {

namespace {

// "DISTRO/snapshots/NAME/REST" (as percent-encoded in a target) as the snapshots' views take it,
// "DISTRO@NAME/REST"; nullopt for any other path. For RPM the release comes first:
// "DISTRO/RELEASE/snapshots/NAME/REST" becomes "DISTRO@NAME/RELEASE/REST".
std::optional<std::string> snapshot_rest(std::string_view rest, bool release_first) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0; parts.size() < (release_first ? 4u : 3u);) {
        const std::size_t slash = rest.find('/', at);
        if (slash == std::string_view::npos)
            return std::nullopt;
        parts.push_back(rest.substr(at, slash - at));
        at = slash + 1;
        if (parts.size() == (release_first ? 4u : 3u))
            rest = rest.substr(at);
    }
    const std::size_t word = release_first ? 2 : 1;
    if (parts[word] != "snapshots" || parts[word + 1].empty() ||
        parts[word + 1].find('@') != std::string_view::npos)
        return std::nullopt;
    std::string out = std::string(parts[0]) + "@" + std::string(parts[word + 1]) + "/";
    if (release_first)
        out += std::string(parts[1]) + "/";
    return out + std::string(rest);
}

// The request as the snapshots' views take it: a scoped token reads a snapshot of a release as it
// reads the release (the snapshot area's names are no stored paths it could name); else the
// refusal. `release_at` is the release's component in `snapshot` (APT's
// "DISTRO@NAME/dists/RELEASE/..." and ".../pool/RELEASE/...", RPM's "DISTRO@NAME/RELEASE/...").
std::expected<RequestHead, Answer> snapshot_head(const RequestHead& head,
                                                 const std::string& snapshot,
                                                 std::size_t release_at,
                                                 std::string_view not_found) {
    if (head.scope.everything())
        return head;
    std::vector<std::string_view> parts;
    for (std::size_t at = 0; at <= snapshot.size();) {
        const std::size_t slash = std::min(snapshot.find('/', at), snapshot.size());
        parts.push_back(std::string_view(snapshot).substr(at, slash - at));
        at = slash + 1;
    }
    if (parts.size() <= release_at)
        return std::unexpected(plain_answer(404, std::string(not_found)));
    const std::string_view distro = parts[0].substr(0, parts[0].rfind('@'));
    if (auto refused = release_view_refusal(head.scope, distro, parts[release_at], not_found))
        return std::unexpected(std::move(*refused));
    RequestHead reads = head;
    reads.scope = PathScope();
    return reads;
}

}  // namespace

struct PackageViews::Views {
    Views(int root_fd, FileStore& store, PackageIndex& index, ArchiveKey& archive_key,
          Downloads& downloads)
        : apt(root_fd, index, archive_key, downloads),
          rpm(root_fd, index, archive_key, downloads),
          key(archive_key),
          snapshot_index(index),
          snapshot_files(store, index, downloads),
          // Found where they are (see SnapshotFiles), never in the tree below the root as such:
          // the views see no package tree for them, so a snapshot lists what it names.
          snapshot_downloads(
              root_fd, nullptr,
              StoredObjects{nullptr,
                            {},
                            [this](const std::string& key) { return snapshot_files.open(key); }}),
          // What the views keep of each package (by its digest) and their by-hash files are
          // the root's, shared with the release views: a snapshot reads no package again.
          snapshot_apt(root_fd, snapshot_index, archive_key, snapshot_downloads, &apt),
          snapshot_rpm(root_fd, snapshot_index, archive_key, snapshot_downloads, &rpm) {}

    AptView apt;
    RpmView rpm;
    KeyRoute key;
    SnapshotIndex snapshot_index;
    SnapshotFiles snapshot_files;
    Downloads snapshot_downloads;
    AptView snapshot_apt;
    RpmView snapshot_rpm;
};

PackageViews::PackageViews(int root_fd, FileStore& store, PackageIndex& index, ArchiveKey& key,
                           Downloads& downloads)
    : views_(std::make_unique<Views>(root_fd, store, index, key, downloads)) {}

PackageViews::~PackageViews() = default;

Answer PackageViews::apt(const RequestHead& head, std::string_view rest) {
    if (auto snapshot = snapshot_rest(rest, false)) {
        auto reads =
            snapshot_head(head, *snapshot, 2, "not found: no such file in the APT repository");
        return reads ? views_->snapshot_apt.get(*reads, *snapshot) : std::move(reads.error());
    }
    return views_->apt.get(head, rest);
}

Answer PackageViews::rpm(const RequestHead& head, std::string_view rest) {
    if (auto snapshot = snapshot_rest(rest, true)) {
        auto reads =
            snapshot_head(head, *snapshot, 1, "not found: no such file in the RPM repository");
        return reads ? views_->snapshot_rpm.get(*reads, *snapshot) : std::move(reads.error());
    }
    return views_->rpm.get(head, rest);
}

Answer PackageViews::key(const RequestHead& head, std::string_view rest) {
    return views_->key.get(head, rest);
}

std::optional<std::string> PackageViews::unpublishable(const PackageRecord& record) {
    auto apt = views_->apt.unpublishable(record);
    auto rpm = views_->rpm.unpublishable(record);
    return apt ? apt : rpm;
}

void PackageViews::changed() {
    views_->apt.changed();
    views_->rpm.changed();
}

std::optional<std::string> PackageViews::refusal(const PackageRecord& record, int fd) {
    auto apt = views_->apt.refusal(record, fd);
    return apt ? apt : views_->rpm.refusal(record, fd);
}

void PackageViews::remove_kept_except(const std::vector<PackageRecord>& records) {
    views_->apt.remove_kept_except(records);
    views_->rpm.remove_kept_except(records);
}

ViewFigures PackageViews::apt_figures() {
    return views_->apt.figures();
}

ViewFigures PackageViews::rpm_figures() {
    return views_->rpm.figures();
}

}  // namespace publish
}  // namespace qserver
