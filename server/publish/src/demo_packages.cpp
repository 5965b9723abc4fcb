/*
 * Makes the bytes of a demo package from its record: the built-in RPM for its one file name, a
 * newly written package for names ending in ".deb", and nullopt for others.
 */
#include "server/publish/demo_packages.h"

#include "deb_writer.h"

#include "demo_rpm.h"

namespace qserver {
inline namespace publish {

std::optional<base::Result<std::string>> demo_package_bytes(const PackageRecord& r) {
    if (r.filename == kDemoRpmFile)
        return std::string(demo_rpm_bytes());
    if (!r.filename.ends_with(".deb"))
        return std::nullopt;
    const std::string stem = r.filename.substr(0, r.filename.size() - 4);
    // "x_1.0_amd64" gives "amd64". Without an underscore, npos + 1 wraps to 0 and the whole stem
    // is used.
    const std::string architecture = stem.substr(stem.rfind('_') + 1);
    DebSpec spec;
    spec.package = r.package;
    spec.version = r.version;
    spec.architecture = architecture;
    spec.description = "Quorvel demo package " + r.package;
    spec.files = {{"/usr/share/doc/" + r.package + "/README",
                   "Quorvel demo package " + r.package + " " + r.version + " for " + r.distro +
                       " " + r.release + ", installed from quorvel-server.\n"}};
    return write_deb(spec);
}

}  // namespace publish
}  // namespace qserver
