// The control file of a Debian binary package, read from the package's bytes with libarchive
// (the .deb is an ar archive whose control.tar[.gz|.xz|.zst] member holds ./control) and parsed
// with libapt-pkg's reader of Debian's control format: the stanza it contributes to a Packages
// index.
#pragma once

#include "base/result.h"

#include <string>
#include <string_view>

namespace qserver {

struct DebControl {
    std::string package, version, architecture;
    // The control file's fields, in their order, without the ones a Packages index sets itself
    // (Filename, Size and the digests); each line ends in "\n", no blank line.
    std::string fields;
};

// Reads the control file of the package open at `fd` (from its start). Fails with a one-line
// reason: not an ar archive, no debian-binary member of version 2.x, no control member, no
// ./control in it, a control file that is malformed or lacks Package, Version or Architecture,
// or an architecture that is not a plain name.
base::Result<DebControl> read_deb_control(int fd);

// Parses the text of a control file (pure).
base::Result<DebControl> parse_control(std::string_view text);

}  // namespace qserver
