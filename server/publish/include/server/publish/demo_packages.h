// The bytes of the demo repository's packages: real Debian packages for its .deb files, so that
// a walkthrough can end with `apt install` from the demo server.
#pragma once

#include "server/index/package_index.h"

#include "base/result.h"

#include <optional>
#include <string>

namespace qserver {

// A Debian package for a demo record whose file is a .deb ("NAME_VERSION_ARCH.deb"), holding a
// README; nullopt for other files.
std::optional<base::Result<std::string>> demo_package_bytes(const PackageRecord& record);

}  // namespace qserver
