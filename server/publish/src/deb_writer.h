// Small Debian binary packages written with libarchive (an ar archive of debian-binary,
// control.tar.gz and data.tar.gz), the same bytes for the same input: the demo repository's
// packages, which apt can install.
#pragma once

#include "base/result.h"

#include <string>
#include <utility>
#include <vector>

namespace qserver {
inline namespace publish {

struct DebSpec {
    std::string package, version, architecture;
    std::string description;  // one line
    // Regular files of the package: absolute paths below "/" ("/usr/share/doc/x/README").
    std::vector<std::pair<std::string, std::string>> files;
};

base::Result<std::string> write_deb(const DebSpec& spec);

}  // namespace publish
}  // namespace qserver
