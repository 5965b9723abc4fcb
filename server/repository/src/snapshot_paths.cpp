/*
 * Builds the paths under which a snapshot's packages are addressed and checks the name a snapshot
 * may have. A snapshot reads as a distribution called DISTRO@NAME; a valid name has no "@", so the
 * last one separates the two.
 */
#include "server/repository/snapshot_paths.h"

namespace qserver {
inline namespace repository {

std::string snapshot_distro(std::string_view distro, std::string_view name) {
    return std::string(distro) + "@" + std::string(name);
}

std::string snapshot_key(const PackageRecord& r, std::string_view name) {
    // The stored path is linux/DISTRO/RELEASE/...: its distribution folder changes.
    const std::string prefix = "linux/" + r.distro + "/";
    // With the name june, linux/debian/12/... becomes linux/debian@june/12/... The stored path
    // must begin with the prefix, which is cut by length and not compared.
    return "linux/" + snapshot_distro(r.distro, name) + "/" + r.stored_path.substr(prefix.size());
}

std::optional<std::string> bad_snapshot_name(std::string_view name) {
    if (name.empty() || name.size() > 64)
        return "a snapshot's name has 1 to 64 characters";
    if (name.front() == '.')
        return "a snapshot's name does not begin with a dot";
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-'))
            return "a snapshot's name holds only A-Z, a-z, 0-9, \".\", \"_\" and \"-\"";
    return std::nullopt;
}

}  // namespace repository
}  // namespace qserver
