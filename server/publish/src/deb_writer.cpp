/*
 * Builds a Debian package wholly in memory, in two layers. tar_gz makes the two compressed tars,
 * and write_deb wraps them, after a format marker, in an ar archive. Both layers write members
 * through add and let libarchive deliver its output to append_to_string, which collects it in a
 * std::string. That string is complete only once the archive has been closed.
 */
#include "deb_writer.h"

#include "archive_error.h"

#include "base/owner.h"

#include <archive.h>
#include <archive_entry.h>

#include <set>

namespace qserver {
inline namespace publish {

namespace {

using Writer = base::Owner<archive, archive_write_free>;
using Entry = base::Owner<archive_entry, archive_entry_free>;

// A fixed time for every member: the same package bytes at every start.
constexpr time_t kStamp = 1700000000;

// out is the pointer given to archive_write_open2, here the address of the result string.
// Returning the full size tells libarchive that the block was taken whole.
la_ssize_t append_to_string(archive*, void* out, const void* data, size_t size) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
}

base::Result<void> add(archive* a, const std::string& name, const std::string& data, bool folder,
                       int mode) {
    Entry e(archive_entry_new());
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e.get(), static_cast<mode_t>(mode));
    // The size goes into the member's header, which is written before the data, so it must be set
    // first and match the bytes that follow.
    archive_entry_set_size(e.get(), folder ? 0 : static_cast<la_int64_t>(data.size()));
    archive_entry_set_mtime(e.get(), kStamp, 0);
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    archive_entry_set_uname(e.get(), "root");
    archive_entry_set_gname(e.get(), "root");
    if (archive_write_header(a, e.get()) != ARCHIVE_OK)
        return base::fail("cannot write " + name + ": " + error_of(a));
    // A short count is a failure too: the header has already promised data.size() bytes.
    if (!folder && !data.empty() &&
        archive_write_data(a, data.data(), data.size()) != static_cast<la_ssize_t>(data.size()))
        return base::fail("cannot write " + name + ": " + error_of(a));
    return {};
}

// A gzip-compressed tar of (name, data) members; names ending in "/" are folders.
base::Result<std::string> tar_gz(const std::vector<std::pair<std::string, std::string>>& members) {
    // Declared before the writer and so destroyed after it: on an early return, freeing the writer
    // may still close the archive and write its rest into this string.
    std::string out;
    Writer a(archive_write_new());
    archive_write_set_format_ustar(a.get());
    archive_write_add_filter_gzip(a.get());
    // No name or time in the gzip header.
    archive_write_set_filter_option(a.get(), "gzip", "timestamp", nullptr);
    // Ends the output where the data ends; by default libarchive pads the last block to its full
    // size.
    archive_write_set_bytes_in_last_block(a.get(), 1);
    if (archive_write_open2(a.get(), &out, nullptr, append_to_string, nullptr, nullptr) !=
        ARCHIVE_OK)
        return base::fail("cannot write a tar archive: " + error_of(a.get()));
    for (const auto& [name, data] : members) {
        const bool folder = name.ends_with("/");
        if (auto r = add(a.get(), name, data, folder, folder ? 0755 : 0644); !r)
            return std::unexpected(r.error());
    }
    // Closing writes the end of the tar and flushes the compressor, so it must succeed before out
    // is returned.
    if (archive_write_close(a.get()) != ARCHIVE_OK)
        return base::fail("cannot write a tar archive: " + error_of(a.get()));
    return out;
}

}  // namespace

// The strings of spec go into the control text as they are, so each must be a single line: a
// newline would start a new field or break the paragraph.
base::Result<std::string> write_deb(const DebSpec& spec) {
    const std::string control = "Package: " + spec.package + "\nVersion: " + spec.version +
                                "\nArchitecture: " + spec.architecture +
                                "\nMaintainer: Quorvel demo <demo@quorvel.invalid>"
                                "\nSection: misc\nPriority: optional\nDescription: " +
                                spec.description + "\n";
    auto control_tar = tar_gz({{"./", ""}, {"./control", control}});
    if (!control_tar)
        return control_tar;
    // The files with every folder on their way, each folder once, parents first.
    std::vector<std::pair<std::string, std::string>> data = {{"./", ""}};
    std::set<std::string> folders;
    for (const auto& [path, bytes] : spec.files) {
        // The search starts at 1 to pass the leading slash. "/usr/share/doc/x/README" yields
        // "./usr/", "./usr/share/", "./usr/share/doc/" and "./usr/share/doc/x/", then the file
        // itself.
        for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            std::string folder = ".";
            // Keeps the trailing slash, by which tar_gz tells a folder from a file.
            folder.append(path, 0, slash + 1);
            if (folders.insert(folder).second)
                data.emplace_back(folder, "");
        }
        data.emplace_back("." + path, bytes);
    }
    auto data_tar = tar_gz(data);
    if (!data_tar)
        return data_tar;

    std::string out;
    Writer a(archive_write_new());
    archive_write_set_format_ar_bsd(a.get());
    archive_write_set_bytes_in_last_block(a.get(), 1);
    if (archive_write_open2(a.get(), &out, nullptr, append_to_string, nullptr, nullptr) !=
        ARCHIVE_OK)
        return base::fail("cannot write a Debian package: " + error_of(a.get()));
    const std::string format = "2.0\n";
    // The order matters: dpkg expects debian-binary first, then the control archive, then the
    // data.
    const std::pair<const char*, const std::string*> members[] = {
        {"debian-binary", &format}, {"control.tar.gz", &*control_tar}, {"data.tar.gz", &*data_tar}};
    for (const auto& [name, bytes] : members)
        if (auto r = add(a.get(), name, *bytes, false, 0644); !r)
            return std::unexpected(r.error());
    if (archive_write_close(a.get()) != ARCHIVE_OK)
        return base::fail("cannot write a Debian package: " + error_of(a.get()));
    return out;
}

}  // namespace publish
}  // namespace qserver
