// The metadata of an RPM repository (what dnf and zypper read), made with createrepo_c's library:
// each package's header is read with it (librpm underneath) and dumped as its three pieces of XML
// (primary, filelists, other), and repomd.xml is made with its cr_Repomd. The pieces are kept per
// package by the caller, so that a repository of many packages is assembled again without reading
// any package but the new ones.
//
// The three files are gzip, each made of gzip members (one for the opening line, one per segment
// of packages, one for the closing line; a reader of gzip reads them as one stream). A segment ends
// after each package whose digest begins with "00" (one in 256 on average), so one more package
// changes one segment only, and only that segment is compressed again: the other members are the
// same bytes as before (kept in an RpmSegmentCache). Everything depends only on the packages and
// the given time: the same packages give the same bytes on every server.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qserver {
inline namespace publish {

// One package as the repository shows it.
struct RpmEntry {
    std::string name, arch;  // from its header, for the log
    // [EPOCH:]VERSION and RELEASE from its header, as rpm prints them (set when the package is
    // read, not kept).
    std::string epoch_version, release;
    std::string key;  // its stored path and digest: the same key, the same XML
    std::string sha256;
    std::string primary, filelists, other;  // the XML of the package, as createrepo_c dumps it
};

// The kinds of failure of read_rpm_entry, in base::Error::kind.
enum RpmEntryFailure : int {
    // librpm reads no RPM package in it: a file like any other to the server.
    kNotRpmPackage = 1,
    // An RPM package that the metadata cannot describe soundly: the reason names the header tag.
    kInvalidRpmPackage = 2,
};

// Whether `text` can stand in XML 1.0 as it is: valid UTF-8 of characters XML can hold (no C0
// control character but tab, line feed and carriage return; no U+FFFE or U+FFFF).
bool is_xml_text(std::string_view text);
// Whether createrepo_c, which reads text that is not valid UTF-8 as Latin-1, makes XML text of
// `text`: no C0 control character but tab, line feed and carriage return, and no U+FFFE or U+FFFF
// when it is UTF-8.
bool makes_xml_text(std::string_view text);

// Reads the RPM package open at `fd` (its size and SHA-256 as the index holds them) and makes its
// entry, located at `location_href` below the repository's URL. The package's checksum in the
// metadata is `sha256` (so the file is not read whole again); its time of file is its build time
// (so that the XML depends on the package's bytes alone). Fails with a one-line reason and an
// RpmEntryFailure when the file is no readable RPM package, or when a text of its header holds
// characters that XML cannot (the reason names the tag), or its XML would not be well-formed. Safe
// to call from several threads (they take turns).
base::Result<RpmEntry> read_rpm_entry(int fd, const std::string& stored_path,
                                      const std::string& location_href, const std::string& sha256,
                                      std::uint64_t size);

// Where the repository of linux/DISTRO/RELEASE (at /rpm/DISTRO/RELEASE/) has the stored file
// linux/DISTRO/RELEASE/PACKAGE/VERSION/FILE: "packages/PACKAGE/VERSION/FILE", as it is (a
// location is a path: clients such as dnf percent-encode it in the URL they make of it).
std::string rpm_location(std::string_view stored_path, std::string_view distro,
                         std::string_view release);

// What a path below /rpm/ asks for, its components already percent-decoded.
struct RpmPath {
    enum class Kind { none, repomd, signature, metadata, package };
    Kind kind = Kind::none;
    std::string distro, release;
    std::string file;                     // metadata: "DIGEST-TYPE.xml.gz"
    std::vector<std::string> components;  // package: the stored file's, from "linux"
};
RpmPath parse_rpm_path(const std::vector<std::string>& components);

// A metadata file's name, "DIGEST-TYPE.xml.gz" (TYPE primary, filelists or other), as createrepo_c
// names them: a name never stands for two different contents.
bool is_metadata_name(std::string_view name);

// Compressed segments by the keys of their packages, kept from one assembly to the next; those
// the last assembly did not use are dropped by the next one. Safe to share between threads.
class RpmSegmentCache {
  public:
    std::shared_ptr<const std::string> find(const std::string& id);
    void keep(const std::string& id, std::shared_ptr<const std::string> bytes);
    // Drops every segment not found or kept since the last call.
    void collect();

  private:
    struct Item {
        std::shared_ptr<const std::string> bytes;
        bool used = true;
    };
    std::mutex mutex_;
    std::map<std::string, Item> items_;
};

struct RpmMetadataFile {
    std::string type;  // primary, filelists, other
    std::string name;  // DIGEST-TYPE.xml.gz, below repodata/
    std::shared_ptr<const std::string> bytes;
};

struct RpmRepodata {
    std::string repomd;  // repomd.xml
    std::vector<RpmMetadataFile> files;
};

// The repository of `entries` (in the order given: sorted by the caller), dated `timestamp` (the
// repomd's revision and every record's time).
base::Result<RpmRepodata> make_rpm_repodata(const std::vector<const RpmEntry*>& entries,
                                            std::int64_t timestamp, RpmSegmentCache& cache);

}  // namespace publish
}  // namespace qserver
