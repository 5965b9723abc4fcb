// Test support: Debian packages made by hand with libarchive, as no tool would make them (a
// control file that dpkg-deb would refuse, a control member that expands without end, members
// in other compressions than their names say).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qtest {

struct TarEntry {
    std::string name;
    std::string data;
    std::uint64_t zeros = 0;  // this many zero bytes after `data` (written as they go)
};

// A tar archive of `entries` compressed with `filter`: "none", "gzip", "xz", "zstd" or "bzip2".
std::string tar_member(const std::string& filter, const std::vector<TarEntry>& entries);

// An ar archive of (name, bytes) members, in order.
std::string ar_archive(const std::vector<std::pair<std::string, std::string>>& members);

// A .deb of debian-binary "2.0", the control member `name` holding `member`, and an empty
// data.tar.gz.
std::string deb_of_member(const std::string& name, const std::string& member);

// A .deb whose control.tar.gz holds ./control with `control` as it is.
std::string deb_with_control(const std::string& control);

// `bytes` in an anonymous file, open for reading from its start.
class TempFile {
  public:
    explicit TempFile(const std::string& bytes);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

}  // namespace qtest
