#include "hand_made_deb.h"

#include <archive.h>
#include <archive_entry.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace qtest {

namespace {

la_ssize_t append(archive*, void* out, const void* data, size_t size) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
}

void check(archive* a, int r, const char* what) {
    if (r < ARCHIVE_WARN)
        throw std::runtime_error(std::string(what) + ": " +
                                 (archive_error_string(a) ? archive_error_string(a) : "?"));
}

}  // namespace

std::string tar_member(const std::string& filter, const std::vector<TarEntry>& entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_gnutar(a);
    if (filter == "gzip")
        check(a, archive_write_add_filter_gzip(a), "gzip");
    else if (filter == "xz") {
        check(a, archive_write_add_filter_xz(a), "xz");
        check(a, archive_write_set_filter_option(a, "xz", "compression-level", "0"), "xz level");
    } else if (filter == "zstd")
        check(a, archive_write_add_filter_zstd(a), "zstd");
    else if (filter == "bzip2")
        check(a, archive_write_add_filter_bzip2(a), "bzip2");
    else if (filter != "none")
        throw std::runtime_error("no such filter " + filter);
    archive_write_set_bytes_in_last_block(a, 1);
    check(a, archive_write_open2(a, &out, nullptr, append, nullptr, nullptr), "open");
    const std::string zeros(1 << 20, '\0');
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size() + e.zeros));
        check(a, archive_write_header(a, entry), "header");
        archive_entry_free(entry);
        if (!e.data.empty())
            archive_write_data(a, e.data.data(), e.data.size());
        for (std::uint64_t left = e.zeros; left > 0;) {
            const std::size_t n =
                left < zeros.size() ? static_cast<std::size_t>(left) : zeros.size();
            archive_write_data(a, zeros.data(), n);
            left -= n;
        }
    }
    check(a, archive_write_close(a), "close");
    archive_write_free(a);
    return out;
}

std::string ar_archive(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string out = "!<arch>\n";
    for (const auto& [name, bytes] : members) {
        char head[61];
        std::snprintf(head, sizeof head, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name.c_str(), "0", "0",
                      "0", "100644", bytes.size());
        out.append(head, 60);
        out += bytes;
        if (bytes.size() % 2 != 0)
            out += '\n';
    }
    return out;
}

std::string deb_of_member(const std::string& name, const std::string& member) {
    return ar_archive(
        {{"debian-binary", "2.0\n"}, {name, member}, {"data.tar.gz", tar_member("gzip", {})}});
}

std::string deb_with_control(const std::string& control) {
    return deb_of_member("control.tar.gz", tar_member("gzip", {{"./control", control}}));
}

TempFile::TempFile(const std::string& bytes) : fd_(::memfd_create("deb", MFD_CLOEXEC)) {
    if (fd_ < 0 || ::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::lseek(fd_, 0, SEEK_SET) != 0)
        throw std::runtime_error("cannot write a temporary file");
}

TempFile::~TempFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

}  // namespace qtest
