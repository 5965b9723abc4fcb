// The text of an APT repository's indexes for one release, made only from what the index and
// the packages' control files say, so that every server on one root makes the same bytes for
// the same state: Packages per architecture (sorted, each stanza the control file's fields plus
// Filename, Size and SHA256) and the Release file that lists them. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace qserver {
inline namespace publish {

struct AptEntry {
    std::string package, version, architecture;  // from the control file
    std::string fields;                          // the control file's fields, each line ending "\n"
    std::string filename;                        // relative to the repository's base address
    std::uint64_t size = 0;
    std::string sha256;
};

// What an index sorts a stanza by: views of its entry's strings or of its text.
struct StanzaKeys {
    std::string_view package, version, architecture, filename;
};

// The architectures that get a binary-ARCH index: each one found, sorted; "all" alone when every
// package is for all architectures.
std::vector<std::string> index_architectures(const std::vector<AptEntry>& entries);
std::vector<std::string> index_architectures(const std::vector<const AptEntry*>& entries);
std::vector<std::string> index_architectures(const std::vector<StanzaKeys>& keys);

// The Packages index of one architecture: its own packages and those for "all", sorted by name,
// version, architecture and file name.
std::string packages_index(const std::vector<AptEntry>& entries, const std::string& architecture);
// The same in parts: the entries of that index in its order, and the stanza of one entry (the
// index is the stanzas with a blank line between each two).
std::vector<const AptEntry*> packages_order(const std::vector<const AptEntry*>& entries,
                                            const std::string& architecture);
// The same order as positions in `keys`.
std::vector<std::size_t> packages_order(const std::vector<StanzaKeys>& keys,
                                        const std::string& architecture);
std::string stanza_text(const AptEntry& entry);

struct IndexFile {
    std::string path;  // relative to dists/RELEASE, e.g. "main/binary-amd64/Packages.xz"
    std::uint64_t size = 0;
    std::string sha256;
};

struct ReleaseInfo {
    std::string distro, release;
    std::time_t date = 0;  // the newest package's recording time
    std::vector<std::string> architectures;
    std::vector<IndexFile> files;
};

// The Release file (unsigned).
std::string release_file(const ReleaseInfo& info);

// "Sat, 01 Jan 2000 00:00:00 UTC", as Release files write dates.
std::string release_date(std::time_t t);

}  // namespace publish
}  // namespace qserver
