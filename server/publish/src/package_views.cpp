#include "server/publish/package_views.h"

#include "apt_view.h"
#include "key_route.h"
#include "rpm_view.h"

namespace qserver {
inline namespace publish {

struct PackageViews::Views {
    Views(int root_fd, PackageIndex& index, ArchiveKey& archive_key, Downloads& downloads)
        : apt(root_fd, index, archive_key, downloads),
          rpm(root_fd, index, archive_key, downloads),
          key(archive_key) {}

    AptView apt;
    RpmView rpm;
    KeyRoute key;
};

PackageViews::PackageViews(int root_fd, PackageIndex& index, ArchiveKey& key, Downloads& downloads)
    : views_(std::make_unique<Views>(root_fd, index, key, downloads)) {}

PackageViews::~PackageViews() = default;

Answer PackageViews::apt(const RequestHead& head, std::string_view rest) {
    return views_->apt.get(head, rest);
}

Answer PackageViews::rpm(const RequestHead& head, std::string_view rest) {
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
