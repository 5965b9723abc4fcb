#include "deb_control.h"

#include "base/owner.h"

#include <apt-pkg/tagfile.h>
#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <vector>

namespace qserver {

namespace {

using Archive = base::Owner<archive, archive_read_free>;

constexpr la_int64_t kMaxControlMember = 64 << 20;  // control.tar.* of any sane package
constexpr la_int64_t kMaxControlFile = 1 << 20;

// The whole data of the current entry, at most `limit` bytes.
base::Result<std::string> read_entry(archive* a, la_int64_t limit, const std::string& what) {
    std::string out;
    char buffer[65536];
    while (true) {
        la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
        if (n < 0)
            return base::fail("cannot read " + what + ": " + archive_error_string(a));
        if (n == 0)
            return out;
        out.append(buffer, static_cast<std::size_t>(n));
        if (static_cast<la_int64_t>(out.size()) > limit)
            return base::fail(what + " is larger than " + std::to_string(limit) + " bytes");
    }
}

std::string error_of(archive* a) {
    const char* e = archive_error_string(a);
    return e ? e : "unknown error";
}

base::Result<std::string> control_from_tar(const std::string& member) {
    Archive a(archive_read_new());
    archive_read_support_format_tar(a.get());
    archive_read_support_filter_all(a.get());
    if (archive_read_open_memory(a.get(), member.data(), member.size()) != ARCHIVE_OK)
        return base::fail("the control member is not a tar archive: " + error_of(a.get()));
    archive_entry* entry = nullptr;
    while (true) {
        int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF)
            return base::fail("the control member holds no ./control file");
        if (r < ARCHIVE_WARN)
            return base::fail("the control member cannot be read: " + error_of(a.get()));
        const char* name = archive_entry_pathname(entry);
        std::string_view n = name ? name : "";
        if ((n == "./control" || n == "control") && archive_entry_filetype(entry) == AE_IFREG)
            return read_entry(a.get(), kMaxControlFile, "the control file");
    }
}

bool plain_word(std::string_view s, bool allow_upper) {
    if (s.empty())
        return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '+' || (allow_upper && ((c >= 'A' && c <= 'Z') || c == '~' || c == ':'));
        if (!ok)
            return false;
    }
    return true;
}

bool is_index_field(std::string_view tag) {
    for (const char* own :
         {"Filename", "Size", "MD5sum", "SHA1", "SHA256", "SHA512", "Description-md5"})
        if (tag.size() == std::strlen(own) && strncasecmp(tag.data(), own, tag.size()) == 0)
            return true;
    return false;
}

}  // namespace

base::Result<DebControl> parse_control(std::string_view text) {
    // The reader wants a stanza that ends in a blank line; a control file has none after it.
    std::string buffer(text);
    for (char c : buffer)
        if (c == '\0')
            return base::fail("the control file holds a NUL byte");
    while (!buffer.empty() && (buffer.front() == '\n' || buffer.front() == '\r'))
        buffer.erase(0, 1);
    buffer += "\n\n";
    pkgTagSection section;
    if (!section.Scan(buffer.data(), buffer.size()) || section.Count() == 0)
        return base::fail("the control file is not in Debian's control format");
    DebControl c;
    c.package = section.FindS("Package");
    c.version = section.FindS("Version");
    c.architecture = section.FindS("Architecture");
    if (c.package.empty() || c.version.empty() || c.architecture.empty())
        return base::fail("the control file lacks Package, Version or Architecture");
    if (!plain_word(c.package, false))
        return base::fail("the control file's Package is not a package name");
    if (!plain_word(c.version, true))
        return base::fail("the control file's Version is not a version");
    if (!plain_word(c.architecture, false) || c.architecture.find('.') != std::string::npos)
        return base::fail("the control file's Architecture is not one architecture");
    for (unsigned i = 0; i < section.Count(); ++i) {
        const char* start = nullptr;
        const char* stop = nullptr;
        section.Get(start, stop, i);
        std::string_view field(start, static_cast<std::size_t>(stop - start));
        std::string_view tag = field.substr(0, field.find(':'));
        if (is_index_field(tag))
            continue;
        // One line ending at a time: "\r\n" written as "\n", trailing line breaks dropped.
        while (!field.empty() && (field.back() == '\n' || field.back() == '\r'))
            field.remove_suffix(1);
        for (char ch : field)
            if (ch != '\r')
                c.fields.push_back(ch);
        c.fields.push_back('\n');
    }
    return c;
}

base::Result<DebControl> read_deb_control(int fd) {
    Archive a(archive_read_new());
    archive_read_support_format_ar(a.get());
    if (archive_read_open_fd(a.get(), fd, 65536) != ARCHIVE_OK)
        return base::fail("not a Debian package (an ar archive): " + error_of(a.get()));
    archive_entry* entry = nullptr;
    bool first = true;
    while (true) {
        int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF)
            return base::fail("not a Debian package: no control member");
        if (r < ARCHIVE_WARN)
            return base::fail("not a Debian package (an ar archive): " + error_of(a.get()));
        const char* raw = archive_entry_pathname(entry);
        std::string name = raw ? raw : "";
        if (first) {
            first = false;
            if (name != "debian-binary")
                return base::fail("not a Debian package: its first member is not debian-binary");
            auto version = read_entry(a.get(), 64, "debian-binary");
            if (!version || !version->starts_with("2."))
                return base::fail("not a Debian package of format 2.x");
            continue;
        }
        if (name == "control.tar" || name.starts_with("control.tar.")) {
            auto member = read_entry(a.get(), kMaxControlMember, name);
            if (!member)
                return std::unexpected(member.error());
            auto text = control_from_tar(*member);
            if (!text)
                return std::unexpected(text.error());
            return parse_control(*text);
        }
    }
}

}  // namespace qserver
