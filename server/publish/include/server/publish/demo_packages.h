// The bytes of the demo repository's packages: real Debian packages for its .deb files and a real
// RPM package for its .rpm, so that a walkthrough can end with `apt install` or `dnf install`
// from the demo server.
#pragma once

#include "server/index/package_index.h"

#include "base/result.h"

#include <optional>
#include <string>

namespace qserver {
inline namespace publish {

// The file name of the demo's RPM package (built from server/publish/demo/kelbo-core.recipe).
inline constexpr const char* kDemoRpmFile = "kelbo-core-1.10.0-1.fc40.x86_64.rpm";

// A Debian package for a demo record whose file is a .deb ("NAME_VERSION_ARCH.deb"), holding a
// README; the RPM package for the record of kDemoRpmFile; nullopt for other files.
std::optional<base::Result<std::string>> demo_package_bytes(const PackageRecord& record);

}  // namespace publish
}  // namespace qserver
