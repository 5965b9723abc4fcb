/*
 * Turns RPM files into the repodata of a repository, in two stages. read_rpm_entry() parses one
 * opened package through createrepo_c and librpm, refuses text that XML cannot hold and returns
 * the package's three XML pieces; make_rpm_repodata() later joins the pieces of many entries into
 * compressed primary, filelists and other files and writes the repomd.xml that names them. Runs of
 * entries are compressed as separate gzip members and kept in an RpmSegmentCache, so that a small
 * change compresses little again. Parsing is serialized by one process-wide lock, which also
 * guards the text captured from librpm's log.
 */
#include "rpm_metadata.h"

#include "compress.h"

#include "base/owner.h"
#include "base/sha256.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

// createrepo_c's package structure has a member named "requires", a keyword of C++20: it is
// renamed while the library's headers are read (everything else is included before).
#define requires requires_list
#include <createrepo_c/createrepo_c.h>
#undef requires
#include <rpm/rpmlog.h>

namespace qserver {
inline namespace publish {

namespace {

// createrepo_c's own default number of changelog entries per package.
constexpr int kChangelogLimit = 10;

using base::sha256_hex;

// createrepo_c's package parser keeps one librpm transaction set for the process: made once,
// used by one reader at a time.
std::mutex& parser_mutex() {
    // Made at the first call, which the language keeps to one thread, so the order in which static
    // objects of other files are made does not matter.
    static std::mutex m;
    return m;
}

// What librpm and createrepo_c say while a package is read (under parser_mutex()): kept for the
// one line that names the package, instead of printed apart with the descriptor's name.
std::string* capture = nullptr;

// Returning 0 tells librpm that the message is dealt with, while RPMLOG_DEFAULT lets it print as
// usual. While capturing, "/proc/self/fd/7: bad header" with its line end is kept as "bad header",
// and several messages are joined with "; ".
int rpm_log(rpmlogRec rec, rpmlogCallbackData) {
    if (!capture)
        return RPMLOG_DEFAULT;
    std::string message = rpmlogRecMessage(rec);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    if (message.starts_with("/proc/self/fd/"))
        if (std::size_t colon = message.find(": "); colon != std::string::npos)
            message.erase(0, colon + 2);
    if (!message.empty())
        *capture += (capture->empty() ? "" : "; ") + message;
    return 0;
}

void library_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    // Its warnings while a package is read repeat librpm's (which the reason holds).
    if (!capture)
        g_log_default_handler(domain, level, message, nullptr);
}

// Both entry points call this first, since the parser and the XML writers need their library set
// up before use. call_once makes later calls cheap and holds concurrent first calls back until the
// setup is finished.
void init_parser() {
    static std::once_flag once;
    std::call_once(once, [] {
        cr_package_parser_init();
        cr_xml_dump_init();
        rpmlogSetCallback(rpm_log, nullptr);
        g_log_set_handler("C_CREATEREPOLIB",
                          static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                          library_log, nullptr);
    });
}

// Sets `capture` while it lives (the parser's lock held).
struct Capture {
    // Keeps a pointer to the caller's string, which must outlive this object.
    explicit Capture(std::string& into) { capture = &into; }
    ~Capture() { capture = nullptr; }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
};

using PackagePtr = base::Owner<cr_Package, cr_package_free>;
using RepomdPtr = base::Owner<cr_Repomd, cr_repomd_free>;

void free_c_string(char* s) {
    std::free(s);
}
// What createrepo_c's XML writers return: malloc'ed by its XML library.
using XmlText = base::Owner<char, free_c_string>;

// A null becomes an empty string, so a caller cannot tell a failed writer from its text and has to
// look at the GError.
std::string take_xml(char* xml) {
    base::GCharPtr owned(xml);
    return owned ? owned.get() : "";
}

// The opening line of each file: createrepo_c's, with its namespaces.
std::string opening(const std::string& type, std::size_t packages) {
    // The number of packages stands in the first line, so it must be known before any piece is
    // written, and this text changes whenever a package is added or removed.
    std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    const std::string count = " packages=\"" + std::to_string(packages) + "\">\n";
    if (type == "primary")
        return head + "<metadata xmlns=\"" CR_XML_COMMON_NS "\" xmlns:rpm=\"" CR_XML_RPM_NS "\"" +
               count;
    if (type == "filelists")
        return head + "<filelists xmlns=\"" CR_XML_FILELISTS_NS "\"" + count;
    return head + "<otherdata xmlns=\"" CR_XML_OTHER_NS "\"" + count;
}

std::string closing(const std::string& type) {
    if (type == "primary")
        return "</metadata>";
    if (type == "filelists")
        return "</filelists>";
    return "</otherdata>";
}

// As in opening() and closing(), whatever is neither "primary" nor "filelists" counts as other.
// The three must agree on the names, or a file would get the frame of one type and the pieces of
// another.
const std::string& piece(const RpmEntry& e, const std::string& type) {
    if (type == "primary")
        return e.primary;
    if (type == "filelists")
        return e.filelists;
    return e.other;
}

// The choice depends on the entry's own digest alone, so adding or removing a package moves no
// boundary elsewhere. Two hexadecimal zeros come up about once in 256 digests, which makes
// segments of some 256 packages on average.
bool ends_segment(const RpmEntry& e) {
    return e.sha256.starts_with("00");
}

// The open_ values describe the text before compression, which repomd.xml states beside the digest
// and size of the compressed file.
struct Assembled {
    std::string bytes;  // compressed
    std::string open_sha256;
    std::uint64_t open_size = 0;
};

// Where the segments of the entries begin and end, and a digest of the keys of each segment's
// packages (the same for the three files).
struct Segment {
    // Half open: the entry at end belongs to the next segment.
    std::size_t begin = 0, end = 0;
    std::string keys;  // SHA-256 of the keys, each with its NUL
};

// Segments cover the entries in order, without gaps. With digests starting 3f, 00, 9c the result
// is [0,2) and [2,3): the entry that ends a segment is its last, and the final segment may lack
// one. No entries give no segments.
std::vector<Segment> segments_of(const std::vector<const RpmEntry*>& entries) {
    std::vector<Segment> out;
    std::size_t begin = 0;
    while (begin < entries.size()) {
        Segment& segment = out.emplace_back();
        segment.begin = begin;
        std::size_t end = begin;
        base::Sha256 keys;
        while (end < entries.size()) {
            const RpmEntry& e = *entries[end++];
            keys.update(e.key.data(), e.key.size() + 1);  // with its NUL: keys stay apart
            if (ends_segment(e))
                break;
        }
        segment.end = end;
        segment.keys = keys.digest();
        begin = end;
    }
    return out;
}

// Writes head, segments and tail as gzip members one after another, which decompress to one
// continuous text. The digest and size of that text are gathered alongside, so the add_text()
// calls must follow the same order as the bytes.
base::Result<Assembled> assemble(const std::string& type,
                                 const std::vector<const RpmEntry*>& entries,
                                 const std::vector<Segment>& segments, RpmSegmentCache& cache) {
    Assembled out;
    base::Sha256 open;
    auto add_text = [&](const std::string& text) {
        open.update(text.data(), text.size());
        out.open_size += text.size();
    };
    const std::string head = opening(type, entries.size());
    add_text(head);
    // The head is a member of its own because it holds the package count: inside the first segment
    // it would make that segment's cached bytes useless at every change of the count.
    auto head_gz = gzip_bytes(head);
    if (!head_gz)
        return std::unexpected(head_gz.error());
    std::vector<std::shared_ptr<const std::string>> members;
    members.reserve(segments.size());
    std::size_t bytes = head_gz->size();
    for (const Segment& segment : segments) {
        // Done for cached segments too: the cache holds compressed bytes only, while the open
        // digest runs over the whole text.
        for (std::size_t i = segment.begin; i < segment.end; ++i)
            add_text(piece(*entries[i], type));
        // The type is part of the id because segment.keys is the same for the three files, whose
        // pieces differ.
        const std::string segment_id = base::sha256_hex(type + '\0' + segment.keys);
        // Looking up and keeping are separate steps, so two builds may both miss and compress the
        // same segment. Each goes on with its own copy and the cache holds the later one.
        auto member = cache.find(segment_id);
        if (!member) {
            std::string text;
            for (std::size_t i = segment.begin; i < segment.end; ++i)
                text += piece(*entries[i], type);
            auto gz = gzip_bytes(text);
            if (!gz)
                return std::unexpected(gz.error());
            member = std::make_shared<const std::string>(std::move(*gz));
            cache.keep(segment_id, member);
        }
        bytes += member->size();
        // Sharing ownership keeps the bytes alive until they are joined below, even if collect()
        // drops the segment from the cache meanwhile.
        members.push_back(std::move(member));
    }
    const std::string tail = closing(type);
    add_text(tail);
    auto tail_gz = gzip_bytes(tail);
    if (!tail_gz)
        return std::unexpected(tail_gz.error());
    out.bytes.reserve(bytes + tail_gz->size());
    out.bytes += *head_gz;
    for (const auto& member : members)
        out.bytes += *member;
    out.bytes += *tail_gz;
    out.open_sha256 = open.hex();
    return out;
}

// The copy belongs to the chunk and is released with the package or record that owns it, so
// callers may pass temporary strings. Copying stops at the first NUL.
char* chunk_copy(GStringChunk* chunk, const std::string& s) {
    return g_string_chunk_insert(chunk, s.c_str());
}

// The first header text that createrepo_c would not make XML text of, by its tag's name.
std::optional<std::string> tag_beyond_xml(const cr_Package& p) {
    // A null is a header field that is absent, which is fine.
    auto bad = [](const char* s) { return s && !makes_xml_text(s); };
    const std::pair<const char*, const char*> texts[] = {
        {"NAME", p.name},
        {"ARCH", p.arch},
        {"EPOCH", p.epoch},
        {"VERSION", p.version},
        {"RELEASE", p.release},
        {"SUMMARY", p.summary},
        {"DESCRIPTION", p.description},
        {"URL", p.url},
        {"LICENSE", p.rpm_license},
        {"VENDOR", p.rpm_vendor},
        {"GROUP", p.rpm_group},
        {"BUILDHOST", p.rpm_buildhost},
        {"SOURCERPM", p.rpm_sourcerpm},
        {"PACKAGER", p.rpm_packager},
    };
    for (const auto& [tag, text] : texts)
        if (bad(text))
            return tag;
    // The names are stems, completed below: a bad name under REQUIRE is reported as REQUIRENAME,
    // and a bad epoch, version, release or flag as REQUIREVERSION.
    const std::pair<const char*, GSList*> relations[] = {
        {"REQUIRE", p.requires_list}, {"PROVIDE", p.provides},       {"CONFLICT", p.conflicts},
        {"OBSOLETE", p.obsoletes},    {"SUGGEST", p.suggests},       {"ENHANCE", p.enhances},
        {"RECOMMEND", p.recommends},  {"SUPPLEMENT", p.supplements},
    };
    for (const auto& [tag, list] : relations)
        for (GSList* l = list; l; l = l->next) {
            const auto* d = static_cast<const cr_Dependency*>(l->data);
            if (bad(d->name))
                return std::string(tag) + "NAME";
            if (bad(d->epoch) || bad(d->version) || bad(d->release) || bad(d->flags))
                return std::string(tag) + "VERSION";
        }
    for (GSList* l = p.files; l; l = l->next) {
        const auto* f = static_cast<const cr_PackageFile*>(l->data);
        if (bad(f->path))
            return "DIRNAMES";
        if (bad(f->name))
            return "BASENAMES";
    }
    for (GSList* l = p.changelogs; l; l = l->next) {
        const auto* c = static_cast<const cr_ChangelogEntry*>(l->data);
        if (bad(c->author))
            return "CHANGELOGNAME";
        if (bad(c->changelog))
            return "CHANGELOGTEXT";
    }
    return std::nullopt;
}

}  // namespace

// The descriptor must stay open during the call. The digest and size are taken from the caller as
// given and not computed from the file. A file that cannot be parsed fails with kNotRpmPackage;
// one that parses but cannot be described fails with kInvalidRpmPackage.
base::Result<RpmEntry> read_rpm_entry(int fd, const std::string& stored_path,
                                      const std::string& location_href, const std::string& sha256,
                                      std::uint64_t size) {
    init_parser();
    // The file is opened already (safely, below the root): librpm reads it again by this name.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Held until the function returns, so the XML is written under it as well. It is declared
    // before the capture, which therefore ends before another reader can get the lock.
    std::lock_guard lock(parser_mutex());
    std::string said;
    Capture capturing(said);
    base::GErrorPtr error;
    PackagePtr pkg(
        cr_package_from_rpm_base(path.c_str(), kChangelogLimit, CR_HDRR_NONE, base::out(error)));
    // The reason is what librpm said, if anything, then the library's own error. An error that
    // only names rpmReadPackageFile explains nothing to a user, so it gives way to the fixed text,
    // as does a missing error.
    if (!pkg) {
        // librpm says nothing of a file without an RPM lead.
        std::string why = !said.empty() ? said
                          : error && std::string_view(error->message).find("rpmReadPackageFile") ==
                                         std::string_view::npos
                              ? error->message
                              : "librpm finds no RPM lead in it";
        return base::fail(kNotRpmPackage, "not a readable RPM package: " + why);
    }
    if (!pkg->name || !*pkg->name || !pkg->version || !*pkg->version || !pkg->arch || !*pkg->arch)
        return base::fail(kInvalidRpmPackage,
                          "the RPM header has no name, version or architecture");
    // createrepo_c leaves C0 control characters out of its XML (it refuses the package) but
    // writes U+FFFE and U+FFFF as they are, which no XML reader takes (dnf fails on the whole
    // repository): every text is looked at before it goes into the XML.
    if (auto tag = tag_beyond_xml(*pkg))
        return base::fail(kInvalidRpmPackage,
                          "the RPM header's " + *tag +
                              " holds characters that XML cannot hold (control characters, "
                              "U+FFFE or U+FFFF)");
    // Success is judged by the error and not by the returned range.
    cr_HeaderRangeStruct range = cr_get_header_byte_range(path.c_str(), base::out(error));
    if (error) {
        std::string why = error->message;
        return base::fail(kInvalidRpmPackage, "cannot find the RPM header's bytes (" + why + ")");
    }
    // These fields describe the file and its place in the repository, which the header does not
    // know. They must be set before the XML is written below, since the writers take them from the
    // package.
    pkg->pkgId = chunk_copy(pkg->chunk, sha256);
    pkg->checksum_type = chunk_copy(pkg->chunk, "sha256");
    pkg->location_href = chunk_copy(pkg->chunk, location_href);
    pkg->location_base = nullptr;
    pkg->size_package = static_cast<gint64>(size);
    // The build time stands in for the file's own time, so the same package gives the same XML
    // whenever it was stored.
    pkg->time_file = pkg->time_build;
    pkg->rpm_header_start = range.start;
    pkg->rpm_header_end = range.end;

    RpmEntry entry;
    entry.name = pkg->name;
    entry.arch = pkg->arch;
    // An epoch of 0 means the same as none, so both give "1.2", while epoch 2 gives "2:1.2".
    const bool epoch = pkg->epoch && *pkg->epoch && std::string_view(pkg->epoch) != "0";
    entry.epoch_version = (epoch ? std::string(pkg->epoch) + ":" : "") + pkg->version;
    entry.release = pkg->release ? pkg->release : "";
    // Segments are cached by these keys. The digest is included so that a package replaced under
    // the same path gets a new key and its old compressed text is not used again.
    entry.key = stored_path + '\n' + sha256;
    entry.sha256 = sha256;
    for (auto [dump, into] : {std::pair{&cr_xml_dump_primary, &entry.primary},
                              std::pair{&cr_xml_dump_filelists, &entry.filelists},
                              std::pair{&cr_xml_dump_other, &entry.other}}) {
        *into = take_xml(dump(pkg.get(), base::out(error)));
        // Checked after each writer, so the first failure ends the read and no entry with a
        // missing piece is returned.
        if (error) {
            std::string why = error->message;
            return base::fail(kInvalidRpmPackage,
                              "cannot write the package's metadata (" + why + ")");
        }
        // Whatever the header held, what goes out is XML text.
        if (!is_xml_text(*into))
            return base::fail(kInvalidRpmPackage,
                              "the package's metadata would hold characters that XML cannot hold");
    }
    return entry;
}

// Judges header text before it is converted, so bytes that are not UTF-8 can pass here, unlike in
// is_xml_text(), which judges the finished XML. The control characters are tested first because
// they are refused in either encoding.
bool makes_xml_text(std::string_view text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return false;
    }
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return true;  // read as Latin-1: every byte past the C0 controls is a character XML holds
    return is_xml_text(text);
}

// Validation comes first because g_utf8_get_char() and g_utf8_next_char() need valid input. It is
// not enough alone: U+FFFE is well-formed UTF-8 and is caught only in the loop. Empty text passes.
bool is_xml_text(std::string_view text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return false;
    for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF)
            return false;
    }
    return true;
}

// The path must start with exactly this distro and release, as only lengths are counted. For
// linux/fedora/40/a/b/c.rpm, 6 + 6 + 1 + 2 + 1 = 16 characters are cut, which leaves
// packages/a/b/c.rpm.
std::string rpm_location(std::string_view stored_path, std::string_view distro,
                         std::string_view release) {
    // "linux/" DISTRO "/" RELEASE "/" and the rest, as it is: a location is a path, which clients
    // percent-encode themselves in the URL they make of it (as they do for createrepo_c's).
    return "packages/" +
           std::string(stored_path.substr(6 + distro.size() + 1 + release.size() + 1));
}

// Accepts the names make_rpm_repodata() gives its files: 64 lower-case digits, a dash and the
// type. The length test comes first so that name[64] exists; a name of just 65 characters has an
// empty type and is refused.
bool is_metadata_name(std::string_view name) {
    if (name.size() < 65 || name[64] != '-')
        return false;
    for (char c : name.substr(0, 64))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    std::string_view type = name.substr(65);
    return type == "primary.xml.gz" || type == "filelists.xml.gz" || type == "other.xml.gz";
}

// A path that fits no form keeps the kind a new RpmPath has, though distro and release are filled
// in once there are four components.
RpmPath parse_rpm_path(const std::vector<std::string>& c) {
    RpmPath p;
    if (c.size() < 4)
        return p;
    p.distro = c[0];
    p.release = c[1];
    if (c[2] == "repodata" && c.size() == 4) {
        if (c[3] == "repomd.xml")
            p.kind = RpmPath::Kind::repomd;
        else if (c[3] == "repomd.xml.asc")
            p.kind = RpmPath::Kind::signature;
        else if (is_metadata_name(c[3])) {
            p.kind = RpmPath::Kind::metadata;
            p.file = c[3];
        }
        return p;
    }
    if (c[2] == "packages" && c.size() == 6) {
        p.kind = RpmPath::Kind::package;
        // Undoes rpm_location(): the three components after "packages" go back behind linux,
        // distro and release, which gives the stored path.
        p.components = {"linux", c[0], c[1], c[3], c[4], c[5]};
    }
    return p;
}

std::shared_ptr<const std::string> RpmSegmentCache::find(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = items_.find(id);
    if (it == items_.end())
        return nullptr;
    // Marks the segment as needed, which carries it through the next collect().
    it->second.used = true;
    return it->second.bytes;
}

void RpmSegmentCache::keep(const std::string& id, std::shared_ptr<const std::string> bytes) {
    std::lock_guard lock(mutex_);
    items_[id] = Item{std::move(bytes), true};
}

// Drops what was neither found nor kept since the last call, then clears the other marks. A
// segment thus survives one call after its last use and goes at the second. Calling this in the
// middle of a build may cost segments that the build has yet to ask for.
void RpmSegmentCache::collect() {
    std::lock_guard lock(mutex_);
    for (auto it = items_.begin(); it != items_.end();) {
        if (!it->second.used) {
            it = items_.erase(it);
        } else {
            it->second.used = false;
            ++it;
        }
    }
}

// The order of the entries is the order in the files, and it also decides the segments, so callers
// need a stable order for the cache to help. The first failure among the three files fails the
// whole.
base::Result<RpmRepodata> make_rpm_repodata(const std::vector<const RpmEntry*>& entries,
                                            std::int64_t timestamp, RpmSegmentCache& cache) {
    init_parser();
    RpmRepodata out;
    RepomdPtr owned(cr_repomd_new());
    cr_Repomd* md = owned.get();
    const std::string revision = std::to_string(timestamp);
    cr_repomd_set_revision(md, revision.c_str());
    // The three files are made at once, each on a thread of its own.
    const std::string types[] = {"primary", "filelists", "other"};
    const std::vector<Segment> segments = segments_of(entries);
    std::vector<base::Result<Assembled>> assembled(3, base::fail("not made"));
    {
        std::vector<std::thread> threads;
        for (std::size_t i = 1; i < 3; ++i)
            threads.emplace_back(
                [&, i] { assembled[i] = assemble(types[i], entries, segments, cache); });
        // The calling thread makes the primary file itself. Each thread writes its own element of
        // the vector, which is sized beforehand, so the results need no lock; they are read only
        // after the joins.
        assembled[0] = assemble(types[0], entries, segments, cache);
        for (auto& t : threads)
            t.join();
    }
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string& type = types[i];
        auto& made = assembled[i];
        if (!made)
            return std::unexpected(made.error());
        // Taken before the bytes are moved into the file below. As the digest is part of the name,
        // changed content gets a new name and a cached copy cannot be mistaken for it.
        const std::string digest = sha256_hex(made->bytes);
        RpmMetadataFile file{type, digest + "-" + type + ".xml.gz",
                             std::make_shared<const std::string>(std::move(made->bytes))};
        // No path is given because the file exists only in memory, so the digests and sizes are
        // filled in by hand.
        cr_RepomdRecord* rec = cr_repomd_record_new(type.c_str(), nullptr);
        rec->location_href = chunk_copy(rec->chunk, "repodata/" + file.name);
        rec->checksum = chunk_copy(rec->chunk, digest);
        rec->checksum_type = chunk_copy(rec->chunk, "sha256");
        rec->checksum_open = chunk_copy(rec->chunk, made->open_sha256);
        rec->checksum_open_type = chunk_copy(rec->chunk, "sha256");
        rec->timestamp = timestamp;
        rec->size = static_cast<gint64>(file.bytes->size());
        rec->size_open = static_cast<gint64>(made->open_size);
        // The record belongs to md from here on and is freed with it.
        cr_repomd_set_record(md, rec);
        out.files.push_back(std::move(file));
    }
    // Gives the records the library's fixed order, whatever order they were added in.
    cr_repomd_sort_records(md);
    base::GErrorPtr error;
    XmlText xml(cr_xml_dump_repomd(md, base::out(error)));
    if (!xml)
        return base::fail("cannot write repomd.xml: " +
                          std::string(error ? error->message : "unknown failure"));
    out.repomd = xml.get();
    return out;
}

}  // namespace publish
}  // namespace qserver
