/*
 * Turns the fields of an upload form into a package record, or into the reason for refusing it,
 * from the form's values and the digest already computed. Values are first brought to NFC, then
 * checked for presence, for use as path components, for agreement with each other and finally
 * against the checksum text; the first failure ends the work. Both ways of getting a path, from a
 * whole form or from bare fields, end in the same path builder, so they place a package alike.
 */
#include "server/repository/upload_checks.h"

#include "checksum_files.h"
#include "server/names/names.h"
#include "server/names/shown_text.h"

#include <optional>
#include <utility>
#include <vector>

namespace qserver {
inline namespace repository {

namespace {

constexpr std::size_t kMaxComponentBytes = 255;  // NAME_MAX of the usual file systems

// Browsers send a file part's name with '"' written as "%22" (and line breaks escaped, which the
// name rules refuse anyway): accept that form as the same name.
bool same_part_name(const std::string& sent, const std::string& name) {
    if (sent == name)
        return true;
    std::string escaped;
    // Just the quote is rewritten: for the name a"b.deb, a part name of a%22b.deb is accepted. A
    // percent sign is left as it is, so no other escapes are undone.
    for (char c : name) {
        if (c == '"')
            escaped += "%22";
        else
            escaped.push_back(c);
    }
    return sent == escaped;
}

}  // namespace

// Joins the parts without checking them, so callers must have passed each one through
// check_component first. Linux paths have six components and the others four; for those, distro
// and release are ignored even when set.
std::string stored_path_of(const PackageRecord& r) {
    if (r.os == "linux")
        return r.os + "/" + r.distro + "/" + r.release + "/" + r.package + "/" + r.version + "/" +
               r.filename;
    return r.os + "/" + r.package + "/" + r.version + "/" + r.filename;
}

// Applies the same component, length and suffix rules as validate_upload, but gives nullopt
// without a reason. Fields it does not use are ignored.
std::optional<std::string> stored_path_of_fields(const std::map<std::string, std::string>& fields) {
    PackageRecord r;
    auto take = [&](const char* name, std::string& into) {
        auto it = fields.find(name);
        if (it == fields.end())
            return false;
        // The value is written before it is judged, so after a false result the record is half
        // filled and must be dropped, as the returns below do.
        into = to_nfc(it->second);
        return !is_blank(into) && check_component(into).has_value();
    };
    if (!take("os", r.os) || !take("package", r.package) || !take("version", r.version) ||
        !take("filename", r.filename))
        return std::nullopt;
    // Relies on os having been taken above; distro and release are looked up for linux alone.
    if (r.os == "linux" && (!take("distro", r.distro) || !take("release", r.release)))
        return std::nullopt;
    if (r.filename.size() + kChecksumSuffix.size() > kMaxComponentBytes ||
        ends_with(r.filename, kChecksumSuffix))
        return std::nullopt;
    return stored_path_of(r);
}

std::expected<PackageRecord, UploadOutcome> validate_upload(const SentForm& sent) {
    auto fail = [](UploadOutcome o) { return std::unexpected(std::move(o)); };
    auto invalid = [](std::string reason) { return UploadOutcome(InvalidForm{std::move(reason)}); };
    // Names are checked and stored in one normal form, so that names that look the same are the
    // same: one package, one folder.
    struct {
        std::map<std::string, std::string> fields;
        std::string file_part_name, checksum_part_name, checksum_text;
        bool has_file, has_checksum;
        // A reference into the caller's form, which outlives this local copy; the texts above are
        // normalised copies.
        const StoredDigest& file_digest;
    } form{{},
           to_nfc(sent.file_part_name),
           to_nfc(sent.checksum_part_name),
           to_nfc(sent.checksum_text),
           sent.has_file,
           sent.has_checksum,
           sent.file_digest};
    for (const auto& [name, value] : sent.fields)
        form.fields.emplace(name, to_nfc(value));
    // The pointer leads into form.fields, which must not change once the checks begin: filename
    // and checksum_filename below stay bound to its strings. It is null for a field not sent, so
    // dereferencing without a test is right only after the presence checks.
    auto field = [&](const char* name) -> const std::string* {
        auto it = form.fields.find(name);
        return it == form.fields.end() ? nullptr : &it->second;
    };
    // 1. Everything required is present and not blank, in the order of the form.
    auto require = [&](const char* name) -> std::optional<UploadOutcome> {
        const std::string* v = field(name);
        if (!v)
            return invalid(std::string("missing field \"") + name + "\"");
        if (is_blank(*v))
            return invalid(std::string("field \"") + name + "\" is empty");
        return std::nullopt;
    };
    for (const char* name : {"os", "package", "version"})
        if (auto a = require(name))
            return fail(*a);
    if (!form.has_file)
        return fail(invalid("missing part \"file\""));
    if (!form.has_checksum)
        return fail(invalid("missing part \"checksum_file\""));
    for (const char* name : {"filename", "checksum_filename"})
        if (auto a = require(name))
            return fail(*a);
    const bool linux = *field("os") == "linux";
    if (linux) {
        // A field not sent gives: missing field "distro" (required when os is "linux"). A blank
        // one gives: field "distro" is empty, with the same ending.
        for (const char* name : {"distro", "release"}) {
            const std::string* v = field(name);
            if (!v || is_blank(*v))
                return fail(invalid(std::string(v ? "field \"" : "missing field \"") + name +
                                    (v ? "\" is empty" : "\"") +
                                    " (required when os is \"linux\")"));
        }
    }

    // 2. Each name that becomes a path component is one safe component.
    std::vector<const char*> components = {"os", "package", "version", "filename"};
    // Inserted after os, so the names are checked in path order and the leftmost bad component is
    // the one reported.
    if (linux)
        components.insert(components.begin() + 1, {"distro", "release"});
    for (const char* name : components) {
        if (auto safe = check_component(*field(name)); !safe)
            return fail(invalid(std::string("invalid ") + name + " \"" + shown_text(*field(name)) +
                                "\": " + safe.error().message));
    }
    const std::string& filename = *field("filename");
    const std::string& checksum_filename = *field("checksum_filename");
    // Counted in bytes after normalisation: the suffix takes 9, so a name of 246 bytes passes (246
    // + 9 = 255) and one of 247 is refused.
    if (filename.size() + kChecksumSuffix.size() > kMaxComponentBytes)
        return fail(invalid("invalid filename \"" + shown_text(filename) + "\": at most " +
                            std::to_string(kMaxComponentBytes - kChecksumSuffix.size()) +
                            " bytes, so that its checksum file's name stays within " +
                            std::to_string(kMaxComponentBytes) + " bytes"));
    // Otherwise a package named x.checksum would claim the path of the checksum file belonging to
    // package x.
    if (ends_with(filename, kChecksumSuffix))
        return fail(invalid("invalid filename \"" + shown_text(filename) +
                            "\": a package file name must not end in \".checksum\""));

    // 3. The names agree with each other and with the parts.
    if (checksum_filename != filename + std::string(kChecksumSuffix))
        return fail(invalid("checksum_filename \"" + shown_text(checksum_filename) +
                            "\" must be \"" + shown_text(filename) + ".checksum\""));
    // Both sides are already in NFC, so a part name sent decomposed still matches a composed
    // filename field.
    if (!same_part_name(form.file_part_name, filename))
        return fail(invalid("filename \"" + shown_text(filename) +
                            "\" does not match the file part's name \"" +
                            shown_text(form.file_part_name) + "\""));
    if (!same_part_name(form.checksum_part_name, checksum_filename))
        return fail(invalid("checksum_filename \"" + shown_text(checksum_filename) +
                            "\" does not match the checksum_file part's name \"" +
                            shown_text(form.checksum_part_name) + "\""));

    // 4. The checksum file is one sha256sum line for this name, and its digest is the file's.
    auto claimed = parse_checksum_line(form.checksum_text, filename);
    if (!claimed)
        return fail(invalid(claimed.error().message));
    // A well-formed line with another digest gets its own outcome carrying both values, unlike a
    // malformed line, which is an InvalidForm.
    if (*claimed != form.file_digest.sha256)
        return fail(ChecksumMismatch{*claimed, form.file_digest.sha256});

    PackageRecord r;
    r.os = *field("os");
    // For another os, distro and release stay empty in the record even if the form sent them.
    if (linux) {
        r.distro = *field("distro");
        r.release = *field("release");
    }
    r.package = *field("package");
    r.version = *field("version");
    r.filename = filename;
    r.checksum_filename = checksum_filename;
    r.sha256 = form.file_digest.sha256;
    r.size = form.file_digest.size;
    // Must follow the assignments above, since the path is built from those members.
    r.stored_path = stored_path_of(r);
    return r;
}

}  // namespace repository
}  // namespace qserver
