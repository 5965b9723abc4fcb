// The control file of a Debian binary package, read from the package's bytes with libarchive
// (the .deb is an ar archive whose control.tar[.gz|.xz|.zst] member holds ./control) and checked
// with apt's rules (control_paragraph.h, deb_field_rules.h): the stanza it contributes to a
// Packages index.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qserver {
inline namespace publish {

struct DebControl {
    std::string package, version, architecture;
    // The control file's fields, in their order, without the ones a Packages index sets itself
    // (Filename, Size and the digests); each line ends in "\n", no blank line.
    std::string fields;
    // Where the values of package, version and architecture are in `fields` (as written there),
    // so that a stanza made of them is sorted by views of its own text.
    std::size_t package_at = 0, version_at = 0, architecture_at = 0;
};

// The kinds of failure of read_deb_control, in base::Error::kind.
enum DebControlFailure : int {
    // Not an ar archive whose first member is debian-binary: no Debian package at all, a file
    // like any other to the server.
    kNotDebianPackage = 1,
    // A Debian package that apt or dpkg would misread or refuse: the reason says why.
    kInvalidDebianPackage = 2,
};

// The most that a package's control member (control.tar after its decompression) may hold: the
// bytes are counted as they leave the decompressor, so a member made to expand without end (a
// "bomb") costs no more than this much decompression. The largest real control members (the
// md5sums of packages of some 100,000 files) hold some 10 MiB.
inline constexpr std::uint64_t kMaxControlMemberBytes = std::uint64_t{64} << 20;
// The most the control file itself may hold.
inline constexpr std::uint64_t kMaxControlFileBytes = std::uint64_t{1} << 20;

// Reads the control file of the package open at `fd` (from its start). Fails with a one-line
// reason and a DebControlFailure: not an ar archive, no debian-binary member of version 2.x (not
// a Debian package); no control member, one compressed otherwise than its name says or than dpkg
// reads, one that expands past `max_member_bytes`, no ./control in it, a control file that
// breaks apt's rules (an invalid package).
base::Result<DebControl> read_deb_control(int fd,
                                          std::uint64_t max_member_bytes = kMaxControlMemberBytes);

// Checks the text of a control file and makes its stanza's fields (pure).
base::Result<DebControl> parse_control(std::string_view text);

}  // namespace publish
}  // namespace qserver
