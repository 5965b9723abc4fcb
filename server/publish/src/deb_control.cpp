/*
 * Reads the control file out of a Debian package in memory and turns it into the fields of a
 * stanza. One libarchive reader walks the ar members, a second decompresses the control member and
 * a third reads the tar archive inside, each pulling bytes from the one before through pipe_read.
 * The text then passes the paragraph split and the field rules before a DebControl is filled. A
 * failure carries a kind: up to the name of the first member the file may be no Debian package,
 * after that it is an invalid one.
 */
#include "deb_control.h"

#include "archive_error.h"
#include "control_paragraph.h"
#include "deb_field_rules.h"

#include "base/owner.h"

#include <archive.h>
#include <archive_entry.h>

#include <strings.h>

#include <cerrno>

#include <vector>

namespace qserver {
inline namespace publish {

namespace {

using Archive = base::Owner<archive, archive_read_free>;

constexpr std::size_t kBuffer = 65536;

std::unexpected<base::Error> not_debian(std::string why) {
    return base::fail(kNotDebianPackage, "not a Debian package: " + std::move(why));
}

// parse_control fails with this kind too, wherever its text came from.
std::unexpected<base::Error> invalid(std::string why) {
    return base::fail(kInvalidDebianPackage, std::move(why));
}

// The whole data of the current entry, at most `limit` bytes.
base::Result<std::string> read_entry(archive* a, std::uint64_t limit, const std::string& what) {
    std::string out;
    std::vector<char> buffer(kBuffer);
    while (true) {
        la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
        if (n < 0)
            return invalid("cannot read " + what + ": " + error_of(a));
        if (n == 0)
            return out;
        out.append(buffer.data(), static_cast<std::size_t>(n));
        // Checked after the append, so `out` may pass the limit by at most one buffer before the
        // read fails.
        if (out.size() > limit)
            return invalid(what + " is larger than " + std::to_string(limit) + " bytes");
    }
}

// Bytes handed from one libarchive reader to the next: the ar member's compressed bytes to the
// decompressor, the decompressed bytes (counted) to the tar reader.
struct Pipe {
    // Borrowed: this reader must outlive the one that pulls through the pipe.
    archive* from = nullptr;
    std::vector<char> buffer = std::vector<char>(kBuffer);
    std::uint64_t passed = 0;
    // No bound unless one is set. The compressed side keeps this value; the decompressed side gets
    // the caller's limit.
    std::uint64_t limit = UINT64_MAX;
    bool over = false;
};

// The read callback of libarchive: it lends out the pipe's own buffer, which holds its bytes until
// the next call, and returns 0 when the source is at its end.
la_ssize_t pipe_read(archive* to, void* data, const void** out) {
    auto* p = static_cast<Pipe*>(data);
    la_ssize_t n = archive_read_data(p->from, p->buffer.data(), p->buffer.size());
    if (n < 0) {
        archive_set_error(to, EINVAL, "%s", error_of(p->from).c_str());
        return -1;
    }
    p->passed += static_cast<std::uint64_t>(n);
    // A total equal to the limit passes: with a limit of 100, 100 bytes are handed on and 101 are
    // not.
    if (p->passed > p->limit) {
        // Kept apart from the error text, so that control_from_member can tell an overrun from a
        // broken archive.
        p->over = true;
        archive_set_error(to, EINVAL, "expands past the limit");
        return -1;
    }
    *out = p->buffer.data();
    return n;
}

// The compression dpkg reads for a control member of this name, as libarchive names it
// (ARCHIVE_FILTER_NONE for control.tar), or -1 for a name dpkg does not take.
int filter_of_name(std::string_view name) {
    if (name == "control.tar")
        return ARCHIVE_FILTER_NONE;
    if (name == "control.tar.gz")
        return ARCHIVE_FILTER_GZIP;
    if (name == "control.tar.xz")
        return ARCHIVE_FILTER_XZ;
    if (name == "control.tar.zst")
        return ARCHIVE_FILTER_ZSTD;
    // So control.tar.bz2, which has the prefix that read_deb_control looks for, makes the package
    // invalid and is not skipped.
    return -1;
}

// The ./control file of the control member the ar reader `ar` stands at, decompressed and read
// as a tar archive as it arrives, never more than `limit` bytes out of the decompressor.
base::Result<std::string> control_from_member(archive* ar, const std::string& name,
                                              std::uint64_t limit) {
    const int expected = filter_of_name(name);
    if (expected < 0)
        return invalid("the control member " + name +
                       " is not one dpkg reads (control.tar, .gz, .xz or .zst)");
    // Declared before the reader that uses it, and so destroyed after it; `plain` and `tar` below
    // keep the same order.
    Pipe compressed{ar};
    Archive raw(archive_read_new());
    // All filters, not just the expected one, so that the compression really used is recognised
    // and can be named in the message.
    archive_read_support_filter_all(raw.get());
    // The raw format shows the decompressed data as a single entry, whose header must be read
    // before its data can be.
    archive_read_support_format_raw(raw.get());
    archive_entry* entry = nullptr;
    if (archive_read_open(raw.get(), &compressed, nullptr, pipe_read, nullptr) != ARCHIVE_OK ||
        archive_read_next_header(raw.get(), &entry) != ARCHIVE_OK)
        return invalid("the control member " + name + " cannot be read: " + error_of(raw.get()));
    const int found = archive_filter_code(raw.get(), 0);
    // An xz member named control.tar.gz stops here.
    if (found != expected)
        return invalid("the control member " + name + " is compressed with " +
                       (found == ARCHIVE_FILTER_NONE ? std::string("nothing")
                                                     : archive_filter_name(raw.get(), 0)) +
                       ", not as its name says");
    Pipe plain{raw.get()};
    plain.limit = limit;
    Archive tar(archive_read_new());
    // No filter is enabled on this reader, so data that is still compressed is not expanded a
    // second time.
    archive_read_support_format_tar(tar.get());
    const std::string over =
        "the control member " + name + " expands to more than " + std::to_string(limit) + " bytes";
    if (archive_read_open(tar.get(), &plain, nullptr, pipe_read, nullptr) != ARCHIVE_OK)
        return plain.over ? invalid(over)
                          : invalid("the control member " + name +
                                    " is not a tar archive: " + error_of(tar.get()));
    while (true) {
        int r = archive_read_next_header(tar.get(), &entry);
        // Asked before the result code, so an overrun is reported as one whatever the tar reader
        // made of the failed read.
        if (plain.over)
            return invalid(over);
        if (r == ARCHIVE_EOF)
            return invalid("the control member holds no ./control file");
        // libarchive's codes fall as things get worse: a warning still lets the entry be used, a
        // failed or fatal result does not.
        if (r < ARCHIVE_WARN)
            return invalid("the control member cannot be read: " + error_of(tar.get()));
        const char* path = archive_entry_pathname(entry);
        std::string_view n = path ? path : "";
        // A link or folder of this name is passed over, and the first regular file is taken.
        if ((n == "./control" || n == "control") && archive_entry_filetype(entry) == AE_IFREG) {
            auto text = read_entry(tar.get(), kMaxControlFileBytes, "the control file");
            // Reading the entry pulls more through the pipe, so the limit may be passed only now.
            if (plain.over)
                return invalid(over);
            return text;
        }
    }
}

// Whole names are compared, ignoring case: "size" is left out of the stanza, "Installed-Size"
// stays.
bool is_index_field(std::string_view tag) {
    for (std::string_view own :
         {"Filename", "Size", "MD5sum", "SHA1", "SHA256", "SHA512", "Description-md5"})
        if (tag.size() == own.size() && strncasecmp(tag.data(), own.data(), tag.size()) == 0)
            return true;
    return false;
}

}  // namespace

base::Result<DebControl> parse_control(std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        return invalid("the control file holds a NUL byte");
    auto paragraph = split_control_paragraph(text);
    if (!paragraph)
        return invalid("the control file: " + paragraph.error().message);
    // The three fields looked up below are used without a null test, so this check has to refuse a
    // paragraph that lacks one.
    if (auto checked = check_control_fields(*paragraph); !checked)
        return invalid(checked.error().message);
    DebControl c;
    const ControlField* package = paragraph->find("Package");
    const ControlField* version = paragraph->find("Version");
    const ControlField* architecture = paragraph->find("Architecture");
    c.package = package->value;
    c.version = version->value;
    c.architecture = architecture->value;
    // `f` must stay a reference, as its address is compared with the pointers found above.
    for (const auto& f : paragraph->fields) {
        if (is_index_field(f.name))
            continue;
        // The checks leave these values one word: after the colon, past the blanks, in the text.
        for (auto [field, at] :
             {std::pair{package, &c.package_at}, std::pair{version, &c.version_at},
              std::pair{architecture, &c.architecture_at}})
            if (field == &f) {
                // The search starts past the name and colon, so it cannot match inside the name.
                // For "Package: foo\n" then "Version: 1.0\n", package_at is 9 and version_at is 13
                // + 9 = 22.
                const std::size_t found = f.text.find(f.value, f.name.size() + 1);
                if (found == std::string::npos) {
                    std::string why = "the ";
                    why.append(f.name).append(" field's value is not as written");
                    return invalid(std::move(why));
                }
                *at = c.fields.size() + found;
            }
        // Appended after the offsets are taken, while the size of `fields` is still where this
        // field begins.
        c.fields += f.text;
    }
    return c;
}

// `fd` stays the caller's: libarchive reads from where it stands and does not close it.
base::Result<DebControl> read_deb_control(int fd, std::uint64_t max_member_bytes) {
    Archive a(archive_read_new());
    archive_read_support_format_ar(a.get());
    if (archive_read_open_fd(a.get(), fd, kBuffer) != ARCHIVE_OK)
        return not_debian("not an ar archive: " + error_of(a.get()));
    archive_entry* entry = nullptr;
    bool first = true;
    while (true) {
        int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF)
            return first ? not_debian("an empty ar archive") : invalid("no control member");
        // Before any header was read this means no ar archive at all; later it means a damaged
        // package.
        if (r < ARCHIVE_WARN)
            return first ? not_debian("not an ar archive: " + error_of(a.get()))
                         : invalid("a broken ar archive: " + error_of(a.get()));
        const char* raw = archive_entry_pathname(entry);
        std::string name = raw ? raw : "";
        if (first) {
            first = false;
            if (name != "debian-binary")
                return not_debian("its first member is not debian-binary");
            // An unreadable member, one over 64 bytes and another major version end alike: "2.1"
            // passes, "3.0" does not.
            auto version = read_entry(a.get(), 64, "debian-binary");
            if (!version || !version->starts_with("2."))
                return invalid("not a Debian package of format 2.x");
            continue;
        }
        if (name.starts_with("control.tar")) {
            auto text = control_from_member(a.get(), name, max_member_bytes);
            if (!text)
                return std::unexpected(text.error());
            // The first control member decides; what follows it in the package is not read.
            // Members with other names before it are skipped.
            return parse_control(*text);
        }
    }
}

}  // namespace publish
}  // namespace qserver
