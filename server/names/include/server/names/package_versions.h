// The order of a package's versions as its own package manager sees them: Debian's through
// libapt-pkg, RPM's through librpm, so that "newest" means what apt-get and dnf would install.
// No I/O.
#pragma once

#include <string_view>

namespace qserver {
inline namespace names {

enum class VersionOrder {
    debian,       // .deb files: libapt-pkg's version comparison (epoch, upstream, revision, "~")
    rpm,          // .rpm files: librpm's [EPOCH:]VERSION[-RELEASE] comparison
    upload_time,  // any other file: the version recorded last is the newest
};

// The order that versions of a package stored under `filename` follow.
VersionOrder version_order_of(std::string_view filename);

// <0, 0 or >0 as `a` is older than, the same as or newer than `b`.
int compare_debian_versions(std::string_view a, std::string_view b);
int compare_rpm_versions(std::string_view a, std::string_view b);

}  // namespace names
}  // namespace qserver
