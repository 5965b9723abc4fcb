#include "server/names/package_versions.h"

#include "base/owner.h"

#include <apt-pkg/debversion.h>
#include <rpm/rpmver.h>

#include <string>
#include <type_traits>

namespace qserver {
inline namespace names {

namespace {

using RpmVersion = base::Owner<std::remove_pointer_t<rpmver>, rpmverFree>;

int sign(int n) {
    return (n > 0) - (n < 0);
}

}  // namespace

VersionOrder version_order_of(std::string_view filename) {
    if (filename.ends_with(".deb"))
        return VersionOrder::debian;
    if (filename.ends_with(".rpm"))
        return VersionOrder::rpm;
    return VersionOrder::upload_time;
}

int compare_debian_versions(std::string_view a, std::string_view b) {
    return sign(debVS.CmpVersion(std::string(a), std::string(b)));
}

int compare_rpm_versions(std::string_view a, std::string_view b) {
    const std::string at(a), bt(b);
    RpmVersion va(rpmverParse(at.c_str()));
    RpmVersion vb(rpmverParse(bt.c_str()));
    // A text that is no [EPOCH:]VERSION[-RELEASE] (two colons, an epoch that is no number) is
    // compared whole, segment by segment, as rpm compares a version alone.
    if (!va || !vb)
        return sign(rpmvercmp(at.c_str(), bt.c_str()));
    return sign(rpmverCmp(va.get(), vb.get()));
}

}  // namespace names
}  // namespace qserver
