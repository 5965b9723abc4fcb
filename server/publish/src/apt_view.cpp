#include "apt_view.h"

#include "apt_indexes.h"
#include "compress.h"
#include "for_each_index.h"
#include "kept_files.h"
#include "packages_diffs.h"
#include "release_view_scope.h"
#include "server/downloads/download_paths.h"
#include "server/http/body_answers.h"
#include "server/http/conditional_rules.h"
#include "server/names/names.h"
#include "server/store/tree_fd.h"

#include "base/sha256.h"

#include <glib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

namespace qserver {
inline namespace publish {

namespace {

const PublishedFormat kAptFormat{".deb",
                                 "the APT view",
                                 {".apt", "by-hash"},
                                 {".apt", "controls"},
                                 // Names the format and the rules a kept file was judged by: a
                                 // server of other rules (or limits) reads every package again.
                                 "quorvel-control 2",
                                 "control files",
                                 std::size_t{1} << 20};

// A Packages index is compressed in pieces of about this many stanzas: a piece ends before a
// stanza whose package digest is a multiple of it (so that one more package changes one piece,
// wherever it goes, the same way on every server), or once it holds kPieceMaxBytes.
constexpr unsigned kPieceStanzas = 128;
constexpr std::size_t kPieceMaxBytes = 1 << 20;
// Control files read by one thread when many are new to this server (after a start).
constexpr std::size_t kControlsPerThread = 256;

bool starts_piece(std::string_view sha256) {
    unsigned value = 0;
    for (int i = 0; i < 4 && i < static_cast<int>(sha256.size()); ++i) {
        const char c = sha256[static_cast<std::size_t>(i)];
        value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return value % kPieceStanzas == 0;
}

using base::sha256_hex;

// Takes lower-case digits only. The text becomes a file name in the by-hash folder, so this check
// also keeps out paths and the names of temporary files.
bool is_hex_digest(std::string_view s) {
    if (s.size() != 64)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// What is kept of a package in ROOT/.apt/controls/DIGEST: "for DIGEST", so that the file proves
// which package's bytes it was made of (a file copied or renamed to another package's digest
// names the wrong one), then "fields" and the control fields, or "unpublishable" and why the
// view leaves the package out (so that no start reads it again).
std::string kept_text_of(const std::string& sha256, const std::optional<DebControl>& control,
                         const std::string& reason) {
    if (control)
        return "for " + sha256 + "\nfields\n" + control->fields;
    return "for " + sha256 + "\nunpublishable\n" + reason;
}

// The control fields (or the refusal) of a kept file's content, when it is of the package
// `sha256` and its fields still pass every check; else nothing, and the package is read again.
std::optional<std::pair<std::optional<DebControl>, std::string>> control_of_kept(
    std::string_view content, const std::string& sha256) {
    const std::string proof = "for " + sha256 + "\n";
    if (!content.starts_with(proof))
        return std::nullopt;
    content.remove_prefix(proof.size());
    if (content.starts_with("fields\n")) {
        content.remove_prefix(7);
        auto parsed = parse_control(content);
        if (!parsed || parsed->fields != content)
            return std::nullopt;
        return std::pair{std::optional<DebControl>(std::move(*parsed)), std::string()};
    }
    if (content.starts_with("unpublishable\n") && content.size() > 14)
        return std::pair{std::optional<DebControl>(), std::string(content.substr(14))};
    return std::nullopt;
}

// Whether the form's version names the package's: as dpkg-deb prints it, or without its Debian
// revision (what people type for it: "2.10" for "2.10-3").
bool form_names_version(std::string_view form, std::string_view own) {
    if (form == own)
        return true;
    const std::size_t hyphen = own.rfind('-');
    return hyphen != std::string_view::npos && form == own.substr(0, hyphen);
}

}  // namespace

// One package's part of the indexes: its stanza's text (the only copy a state holds besides its
// Packages files) and, as places in it, what the builds compare and sort it by.
struct AptView::Stanza {
    struct Place {
        std::uint32_t at = 0, size = 0;
    };
    std::string text;  // stanza_text of its entry, ending "\n"
    Place package, version, architecture, filename, sha256;
    std::uint32_t lines = 0;    // of the text
    std::int64_t recorded = 0;  // when its record was made (dates the recent states)
    std::uint64_t tag = 0;      // digest_tag of the package's digest

    std::string_view in(Place p) const { return std::string_view(text).substr(p.at, p.size); }
    StanzaKeys keys() const {
        return StanzaKeys{in(package), in(version), in(architecture), in(filename)};
    }
};

// A run of stanzas compressed on its own (see compress.h), by the digest of its text.
struct AptView::Packed {
    std::string digest;
    GzipPiece gz;
    XzBlock xz;
};

// A run of stanzas of one Packages index: the text is the stanzas with a blank line between each
// two, and before the first unless the piece is the index's first. States share the pieces they
// have alike.
struct AptView::Piece {
    std::vector<std::shared_ptr<const Stanza>> stanzas;
    std::size_t bytes = 0;  // of the text
    std::shared_ptr<const Packed> packed;
};

// Its content-named files are the Packages files by their digests (served by-hash).
struct AptView::Snapshot : PublishedState {
    // Every index by its path below dists/RELEASE: the Packages files and the Release ones.
    std::map<std::string, std::shared_ptr<const std::string>> files;
    // What the next build of the release starts from: each architecture's index in pieces, and
    // how many packages are of each architecture other than "all" (which decides the indexes).
    std::map<std::string, Pieces> indexes;
    std::map<std::string, std::size_t> architectures;
    // Each index's recent states by its folder, whose digests the next build takes again.
    std::map<std::string, std::vector<PastState>> past;
    // The Packages text of each index is made from its pieces when a client asks for it (apt
    // reads the .xz): by its path below dists/RELEASE and by its digest, the architecture. Each
    // index's SHA-256 after each of its pieces, so that the next build hashes its text only from
    // the first piece that changed.
    std::map<std::string, std::string> plain_paths, plain_digests;
    std::map<std::string, std::vector<base::Sha256>> plain_sums;

    std::shared_ptr<const std::string> plain_text(const std::string& arch) const {
        auto it = indexes.find(arch);
        if (it == indexes.end())
            return nullptr;
        std::size_t bytes = 0;
        for (const auto& p : it->second)
            bytes += p->bytes;
        std::string text;
        text.reserve(bytes);
        for (const auto& p : it->second)
            for (const auto& s : p->stanzas) {
                if (!text.empty())
                    text += '\n';
                text += s->text;
            }
        return std::make_shared<const std::string>(std::move(text));
    }
    // A content-named file not held: the Packages text of that digest.
    std::shared_ptr<const std::string> made_on_request(const std::string& name) const {
        auto it = plain_digests.find(name);
        return it == plain_digests.end() ? nullptr : plain_text(it->second);
    }
    // The file at `path` below dists/RELEASE, or null.
    std::shared_ptr<const std::string> file(const std::string& path) const {
        if (auto it = files.find(path); it != files.end())
            return it->second;
        if (auto it = plain_paths.find(path); it != plain_paths.end())
            return plain_text(it->second);
        return nullptr;
    }
};

AptView::AptView(int root_fd, PackageIndex& index, ArchiveKey& key, Downloads& downloads,
                 AptView* takes_from)
    : root_fd_(root_fd),
      takes_from_(takes_from),
      key_(key),
      downloads_(downloads),
      releases_(
          root_fd, downloads.package_tree_fd(), index, kAptFormat,
          [this](const std::string& distro, const std::string& release,
                 const PresentPackages* present, std::int64_t newest,
                 const std::string& fingerprint, const Snapshot* previous,
                 const ReleaseDelta* delta) {
              return build(distro, release, present, newest, fingerprint, previous, delta);
          },
          [&key] { return key.key_set(); }) {
    releases_.kept().share_through(downloads.object_store());
}

std::shared_ptr<const AptView::Control> AptView::control_of(const std::string& stored_path,
                                                            const std::string& sha256) {
    {
        std::lock_guard lock(controls_mutex_);
        if (auto it = controls_.find(sha256); it != controls_.end())
            return it->second;
    }
    // The releases' view has read every package of a release a snapshot was made of.
    if (takes_from_) {
        std::lock_guard lock(takes_from_->controls_mutex_);
        if (auto it = takes_from_->controls_.find(sha256); it != takes_from_->controls_.end()) {
            std::lock_guard own(controls_mutex_);
            return controls_.emplace(sha256, it->second).first->second;
        }
    }
    auto control = std::make_shared<Control>();
    const bool keepable = is_hex_digest(sha256);
    // The kept file is the cache: a state's stanzas hold what the next build takes again.
    if (keepable)
        if (auto kept = releases_.kept().load(sha256))
            if (auto taken = control_of_kept(*kept, sha256)) {
                control->control = std::move(taken->first);
                control->reason = std::move(taken->second);
                return control;
            }
    auto opened = downloads_.open_package(stored_path);
    if (!opened || !*opened) {
        // Not kept: the file may come back.
        control->reason =
            "cannot open it: " + (opened ? std::string("it is not there") : opened.error().message);
        return control;
    }
    base::UniqueFd* file = &**opened;
    auto parsed = read_deb_control(file->get());
    if (parsed)
        control->control = std::move(*parsed);
    else
        control->reason = parsed.error().message;
    if (!control->control)
        std::fprintf(stderr, "quorvel-server: %s is left out of the APT view: %s\n",
                     stored_path.c_str(), control->reason.c_str());
    // What the package's bytes give, either way: a refusal is remembered too, so that no start
    // reads the package again. Held in memory only when it could not be kept.
    if (keepable && (control->control || parsed.error().kind.as<DebControlFailure>()) &&
        releases_.kept().keep(sha256, kept_text_of(sha256, control->control, control->reason)))
        return control;
    std::lock_guard lock(controls_mutex_);
    return controls_.emplace(sha256, std::move(control)).first->second;
}

std::optional<std::string> AptView::refusal(const PackageRecord& record, int fd) {
    if (record.os != "linux" || !record.filename.ends_with(".deb"))
        return std::nullopt;
    auto parsed = read_deb_control(fd);
    if (!parsed) {
        // No Debian package at all is a file like any other: stored, and left out of the view.
        if (parsed.error().kind == kNotDebianPackage)
            return std::nullopt;
        return parsed.error().message;
    }
    if (parsed->package != record.package)
        return "the form's package \"" + record.package + "\" is not the package's own name \"" +
               parsed->package + "\"";
    if (!form_names_version(record.version, parsed->version))
        return "the form's version \"" + record.version + "\" is not the package's own version \"" +
               parsed->version + "\" (nor that without its Debian revision)";
    // Read now: the view takes it from its kept file, or from memory when it cannot be kept.
    if (is_hex_digest(record.sha256) &&
        !releases_.kept().keep(record.sha256, kept_text_of(record.sha256, *parsed, ""))) {
        auto control = std::make_shared<Control>();
        control->control = std::move(*parsed);
        std::lock_guard lock(controls_mutex_);
        controls_.emplace(record.sha256, std::move(control));
    }
    return std::nullopt;
}

// The control fields are kept by the package's digest.
void AptView::remove_kept_except(const std::vector<PackageRecord>& records) {
    releases_.remove_kept_except(records, [](const PackageRecord& r) { return r.sha256; });
}

std::optional<std::string> AptView::unpublishable(const PackageRecord& record) {
    return releases_.unpublishable(record,
                                   [this](const PackageRecord& r) -> std::optional<std::string> {
                                       auto control = control_of(r.stored_path, r.sha256);
                                       if (control->control)
                                           return std::nullopt;
                                       return control->reason;
                                   });
}

namespace {

// The order of a Packages index: by name, version, architecture and file.
bool index_before(const StanzaKeys& a, const StanzaKeys& b) {
    if (a.package != b.package)
        return a.package < b.package;
    if (int v = compare_versions(a.version, b.version); v != 0)
        return v < 0;
    return std::tie(a.architecture, a.filename) < std::tie(b.architecture, b.filename);
}

bool in_index(std::string_view stanza_architecture, const std::string& architecture) {
    return stanza_architecture == architecture || stanza_architecture == "all";
}

// The architectures that get an index, from the count of packages of each (as
// index_architectures).
std::vector<std::string> architectures_of(const std::map<std::string, std::size_t>& counts) {
    std::vector<std::string> out;
    for (const auto& [arch, n] : counts)
        if (n > 0 && arch != "all")
            out.push_back(arch);
    if (out.empty())
        out.push_back("all");
    return out;
}

}  // namespace

// Cuts a run of an index's stanzas in pieces, as a whole index is cut: a piece ends before a
// stanza that starts one (starts_piece) or once it holds kPieceMaxBytes, never before the index's
// first stanza.
class AptView::Cutter {
  public:
    // `after` is whether stanzas of the index come before the run.
    Cutter(Pieces& out, bool after, FreshPieces& fresh) : out_(out), after_(after), fresh_(fresh) {}
    void add(const std::shared_ptr<const Stanza>& s) {
        if (!open_.empty() && (starts_piece(s->in(s->sha256)) || bytes_ >= kPieceMaxBytes))
            close();
        bytes_ += (after_ || !open_.empty() ? 1 : 0) + s->text.size();
        open_.push_back(s);
    }
    // Whether a whole cut would end the open piece before `first`, an unchanged piece's first
    // stanza: the cut is the old one from there on.
    bool ends_before(const Stanza& first) const {
        return open_.empty() ? after_
                             : (starts_piece(first.in(first.sha256)) || bytes_ >= kPieceMaxBytes);
    }
    void close() {
        if (open_.empty())
            return;
        auto piece = std::make_shared<Piece>();
        piece->stanzas = std::move(open_);
        piece->bytes = bytes_;
        std::string text;
        text.reserve(bytes_);
        bool first = !after_;
        for (const auto& s : piece->stanzas) {
            if (!first)
                text += '\n';
            text += s->text;
            first = false;
        }
        fresh_.emplace_back(piece, std::move(text));
        out_.push_back(piece);
        open_.clear();
        bytes_ = 0;
        after_ = true;
    }
    // An unchanged piece taken as it is (the open one closed first).
    void take(const std::shared_ptr<const Piece>& p) {
        close();
        out_.push_back(p);
        after_ = true;
    }

  private:
    Pieces& out_;
    bool after_;
    FreshPieces& fresh_;
    std::vector<std::shared_ptr<const Stanza>> open_;
    std::size_t bytes_ = 0;
};

std::shared_ptr<const AptView::Control> AptView::held_control(const std::string& sha256) {
    {
        std::lock_guard lock(controls_mutex_);
        if (auto it = controls_.find(sha256); it != controls_.end())
            return it->second;
    }
    if (takes_from_) {
        std::lock_guard lock(takes_from_->controls_mutex_);
        if (auto it = takes_from_->controls_.find(sha256); it != takes_from_->controls_.end())
            return it->second;
    }
    // Kept in the root: what the package's bytes gave when it was read.
    if (is_hex_digest(sha256))
        if (auto kept = releases_.kept().load(sha256))
            if (auto taken = control_of_kept(*kept, sha256)) {
                auto control = std::make_shared<Control>();
                control->control = std::move(taken->first);
                control->reason = std::move(taken->second);
                return control;
            }
    return nullptr;
}

std::shared_ptr<const AptView::Stanza> AptView::stanza_of(const PackageRecord& r,
                                                          const DebControl& c,
                                                          std::size_t own_prefix) {
    auto fresh = std::make_shared<Stanza>();
    // The pool path below /apt/DISTRO: the stored path without "linux/DISTRO/".
    const AptEntry entry{
        c.package, c.version, c.architecture, c.fields, "pool/" + r.stored_path.substr(own_prefix),
        r.size,    r.sha256};
    fresh->text = stanza_text(entry);
    const std::string& text = fresh->text;
    auto place = [](std::size_t at, std::size_t size) {
        return Stanza::Place{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(size)};
    };
    fresh->package = place(c.package_at, c.package.size());
    fresh->version = place(c.version_at, c.version.size());
    fresh->architecture = place(c.architecture_at, c.architecture.size());
    // stanza_text: the fields, then "Filename: F\n", "Size: N\n" and "SHA256: D\n".
    fresh->filename = place(c.fields.size() + 10, entry.filename.size());
    fresh->sha256 = place(text.size() - 1 - r.sha256.size(), r.sha256.size());
    fresh->lines = static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n'));
    fresh->recorded = r.recorded;
    fresh->tag = digest_tag(r.sha256);
    return fresh;
}

base::Result<std::shared_ptr<const AptView::Snapshot>> AptView::build(
    const std::string& distro, const std::string& release, const PresentPackages* present,
    std::int64_t newest, const std::string& fingerprint, const Snapshot* previous,
    const ReleaseDelta* delta) {
    auto made = std::make_shared<Snapshot>();
    made->fingerprint = fingerprint;
    FreshPieces fresh;  // to compress
    if (!(previous && delta && apply_delta(distro, *previous, *delta, *made, fresh))) {
        if (!present)
            return nullptr;  // made whole, from every record
        made->indexes.clear();
        made->architectures.clear();
        fresh.clear();
        // A snapshot's first build takes the compressed pieces its release's current state holds.
        std::shared_ptr<const Snapshot> donor;
        if (!previous && takes_from_)
            if (const std::size_t at = distro.rfind('@'); at != std::string::npos)
                donor = takes_from_->releases_.held(distro.substr(0, at), release);
        cut_whole(distro, *present, donor.get(), *made, fresh);
        take_packed(previous, donor.get(), fresh);
    }
    if (made->indexes.empty())
        return made;  // nothing to publish: the release is not in the view
    if (auto compressed = compress_pieces(fresh, *made); !compressed)
        return std::unexpected(compressed.error());
    ReleaseInfo info{distro,
                     release,
                     static_cast<std::time_t>(newest),
                     architectures_of(made->architectures),
                     {}};
    if (auto files = packages_files(previous, *made, info); !files)
        return std::unexpected(files.error());
    if (auto signed_release = sign_release(info, *made); !signed_release)
        return std::unexpected(signed_release.error());
    return made;
}

void AptView::cut_whole(const std::string& distro, const PresentPackages& present,
                        const Snapshot* donor, Snapshot& made, FreshPieces& fresh) {
    // "linux/" + distro + "/": the stored paths' start.
    const std::size_t own_prefix = 7 + distro.size();
    std::vector<const PackageRecord*> records;
    records.reserve(present.size());
    for (const auto& [path, r] : present)
        records.push_back(&r);
    // The stanzas of the release a snapshot was made of, by Filename (the same pool path): taken
    // again, dated by the snapshot's records, without a control file read.
    std::map<std::string_view, const Stanza*> donated;
    if (donor)
        for (const auto& [arch, pieces] : donor->indexes)
            for (const auto& p : pieces)
                for (const auto& st : p->stanzas)
                    donated.emplace(st->in(st->filename), st.get());
    std::vector<std::shared_ptr<const Stanza>> stanzas(records.size());
    std::string filename;
    for (std::size_t i = 0; i < records.size() && !donated.empty(); ++i) {
        const PackageRecord& r = *records[i];
        if (r.stored_path.size() <= own_prefix)
            continue;
        filename.assign("pool/").append(r.stored_path, own_prefix);
        auto it = donated.find(filename);
        if (it == donated.end() || it->second->in(it->second->sha256) != r.sha256)
            continue;
        auto dated = std::make_shared<Stanza>(*it->second);
        dated->recorded = r.recorded;
        stanzas[i] = std::move(dated);
    }
    // After a start, every package's control file: those another server kept in the object
    // store are fetched first, many at once, then all are read on a few threads.
    std::vector<std::string> unread;
    for (std::size_t i = 0; i < records.size(); ++i)
        if (releases_.kept().shared() && !stanzas[i] && is_hex_digest(records[i]->sha256))
            unread.push_back(records[i]->sha256);
    releases_.kept().take_from_store(unread);
    std::vector<std::shared_ptr<const Control>> controls(records.size());
    for_each_index(records.size(), kControlsPerThread, [&](std::size_t i) {
        if (!stanzas[i])
            controls[i] = control_of(records[i]->stored_path, records[i]->sha256);
    });
    for (std::size_t i = 0; i < records.size(); ++i)
        if (!stanzas[i] && controls[i]->control)
            stanzas[i] = stanza_of(*records[i], *controls[i]->control, own_prefix);
    std::erase(stanzas, nullptr);
    for (const auto& st : stanzas)
        ++made.architectures[std::string(st->in(st->architecture))];
    if (stanzas.empty())
        return;
    std::sort(stanzas.begin(), stanzas.end(),
              [](const auto& a, const auto& b) { return index_before(a->keys(), b->keys()); });
    for (const auto& arch : architectures_of(made.architectures)) {
        Pieces& pieces = made.indexes[arch];
        Cutter cut(pieces, false, fresh);
        for (const auto& s : stanzas)
            if (in_index(s->in(s->architecture), arch))
                cut.add(s);
        cut.close();
    }
}

void AptView::take_packed(const Snapshot* previous, const Snapshot* donor, FreshPieces& fresh) {
    std::map<std::string, std::shared_ptr<const Packed>> known;
    for (const Snapshot* from : {previous, donor})
        if (from)
            for (const auto& [arch, pieces] : from->indexes)
                for (const auto& p : pieces)
                    known.emplace(p->packed->digest, p->packed);
    if (known.empty())
        return;
    std::erase_if(fresh, [&](auto& f) {
        auto it = known.find(sha256_hex(f.second));
        if (it == known.end())
            return false;
        f.first->packed = it->second;
        return true;
    });
}

bool AptView::apply_delta(const std::string& distro, const Snapshot& previous,
                          const ReleaseDelta& delta, Snapshot& made, FreshPieces& fresh) {
    if (previous.indexes.empty())
        return false;
    const std::size_t own_prefix = 7 + distro.size();
    made.architectures = previous.architectures;
    // What leaves: the stanzas of the records gone, found by their place in the order.
    struct Leaving {
        std::string package, version, architecture, filename;
        StanzaKeys keys() const { return StanzaKeys{package, version, architecture, filename}; }
    };
    std::vector<Leaving> leaving;
    for (const GonePackage& r : delta.gone) {
        auto control = held_control(r.sha256);
        if (!control)
            return false;  // not read by this view: the build is made whole
        if (!control->control)
            continue;  // it was left out
        const DebControl& c = *control->control;
        leaving.push_back(Leaving{c.package, c.version, c.architecture,
                                  "pool/" + r.stored_path.substr(own_prefix)});
        if (--made.architectures[c.architecture] == 0)
            made.architectures.erase(c.architecture);
    }
    std::vector<std::shared_ptr<const Stanza>> coming;
    for (const PackageRecord* r : delta.came) {
        auto control = control_of(r->stored_path, r->sha256);
        if (!control->control)
            continue;
        coming.push_back(stanza_of(*r, *control->control, own_prefix));
        ++made.architectures[control->control->architecture];
    }
    if (architectures_of(made.architectures) != architectures_of(previous.architectures))
        return false;  // an index comes or goes: made whole
    std::sort(leaving.begin(), leaving.end(),
              [](const Leaving& a, const Leaving& b) { return index_before(a.keys(), b.keys()); });
    std::sort(coming.begin(), coming.end(),
              [](const auto& a, const auto& b) { return index_before(a->keys(), b->keys()); });
    for (const auto& [arch, old] : previous.indexes) {
        // The piece a stanza belongs in: the last whose first stanza is not after it.
        auto piece_of = [&](const StanzaKeys& k) {
            auto it =
                std::upper_bound(old.begin(), old.end(), k, [](const StanzaKeys& x, const auto& p) {
                    return index_before(x, p->stanzas.front()->keys());
                });
            return it == old.begin() ? std::size_t{0}
                                     : static_cast<std::size_t>(it - old.begin()) - 1;
        };
        std::vector<char> affected(old.size(), 0);
        std::vector<std::vector<std::string_view>> out_of(old.size());  // their Filenames
        std::vector<std::vector<std::shared_ptr<const Stanza>>> into(old.size());
        for (const Leaving& e : leaving)
            if (in_index(e.architecture, arch)) {
                const std::size_t p = piece_of(e.keys());
                out_of[p].push_back(e.filename);
                affected[p] = 1;
                // Its first stanza gone, the piece before may end elsewhere: cut again from it.
                const Stanza& first = *old[p]->stanzas.front();
                if (p > 0 && first.in(first.filename) == e.filename)
                    affected[p - 1] = 1;
            }
        for (const auto& s : coming)
            if (in_index(s->in(s->architecture), arch)) {
                const std::size_t p = piece_of(s->keys());
                into[p].push_back(s);
                affected[p] = 1;
            }
        Pieces& pieces = made.indexes[arch];
        pieces.reserve(old.size() + 2);
        Cutter cut(pieces, false, fresh);
        for (std::size_t i = 0; i < old.size();) {
            if (!affected[i]) {
                cut.take(old[i]);
                ++i;
                continue;
            }
            // From the start of an affected piece (a place a whole cut also ends a piece at), the
            // stanzas of this and the following pieces are cut again until a whole cut would end
            // a piece where an unchanged one starts.
            std::size_t j = i;
            while (true) {
                const auto& stanzas = old[j]->stanzas;
                auto& out = out_of[j];
                auto& in = into[j];
                std::size_t a = 0, b = 0;
                while (a < stanzas.size() || b < in.size()) {
                    if (b == in.size() ||
                        (a < stanzas.size() && index_before(stanzas[a]->keys(), in[b]->keys()))) {
                        const auto& s = stanzas[a++];
                        if (std::find(out.begin(), out.end(), s->in(s->filename)) == out.end())
                            cut.add(s);
                    } else {
                        cut.add(in[b++]);
                    }
                }
                ++j;
                if (j == old.size() || (!affected[j] && cut.ends_before(*old[j]->stanzas.front())))
                    break;
            }
            cut.close();
            i = j;
        }
        cut.close();
        if (pieces.empty())
            made.indexes.erase(arch);
    }
    return true;
}

base::Result<void> AptView::compress_pieces(FreshPieces& fresh, Snapshot& made) {
    // After a start, every piece is new: compressed on a few threads.
    std::vector<base::Result<Packed>> compressed(fresh.size(), base::fail("not compressed"));
    for_each_index(fresh.size(), 8, [&](std::size_t i) {
        const std::string& text = fresh[i].second;
        auto gz = gzip_piece(text);
        auto xz = xz_block(text);
        if (!gz || !xz)
            compressed[i] = std::unexpected(!gz ? gz.error() : xz.error());
        else
            compressed[i] = Packed{sha256_hex(text), std::move(*gz), std::move(*xz)};
    });
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (!compressed[i])
            return std::unexpected(compressed[i].error());
        // The new pieces are this state's own until a later one shares them.
        made.own_bytes += compressed[i]->gz.deflate.capacity() + compressed[i]->xz.bytes.capacity();
        fresh[i].first->packed = std::make_shared<const Packed>(std::move(*compressed[i]));
    }
    return {};
}

base::Result<void> AptView::packages_files(const Snapshot* previous, Snapshot& made,
                                           ReleaseInfo& info) {
    for (const auto& [arch, pieces] : made.indexes) {
        const std::string index_folder = "main/binary-" + arch + "/";
        std::vector<const GzipPiece*> gz_pieces;
        std::vector<const XzBlock*> xz_blocks;
        std::size_t bytes = 0, count = 0;
        for (const auto& p : pieces) {
            gz_pieces.push_back(&p->packed->gz);
            xz_blocks.push_back(&p->packed->xz);
            bytes += p->bytes;
            count += p->stanzas.size();
        }
        std::vector<DiffStanza> stanzas;
        stanzas.reserve(count);
        for (const auto& p : pieces)
            for (const auto& s : p->stanzas)
                stanzas.push_back(DiffStanza{s->text, s->recorded, s->tag, s->lines});
        // The Packages text's digest, from the first piece that differs from the state before's.
        std::vector<base::Sha256>& sums = made.plain_sums[arch];
        sums.reserve(pieces.size() + 1);
        std::size_t same = 0;
        if (previous)
            if (auto old = previous->indexes.find(arch); old != previous->indexes.end()) {
                const std::vector<base::Sha256>& old_sums = previous->plain_sums.at(arch);
                while (same < pieces.size() && same < old->second.size() &&
                       pieces[same] == old->second[same])
                    ++same;
                sums.assign(old_sums.begin(),
                            old_sums.begin() + static_cast<std::ptrdiff_t>(same) + 1);
            }
        if (sums.empty())
            sums.emplace_back();
        for (std::size_t k = same; k < pieces.size(); ++k) {
            base::Sha256 sum = sums.back();
            bool first = k == 0;
            for (const auto& s : pieces[k]->stanzas) {
                if (!first)
                    sum.update("\n", 1);
                sum.update(s->text.data(), s->text.size());
                first = false;
            }
            sums.push_back(sum);
        }
        const std::string plain_digest = base::Sha256(sums.back()).hex();
        const std::uint64_t plain_size = bytes;
        info.files.push_back(IndexFile{index_folder + "Packages", plain_size, plain_digest});
        made.plain_paths[index_folder + "Packages"] = arch;
        made.plain_digests[plain_digest] = arch;
        auto xz = xz_of_blocks(xz_blocks);
        if (!xz)
            return std::unexpected(xz.error());
        // Held as long as the state (and by every pin to it): no more memory than their bytes.
        auto held = [](std::string bytes) {
            bytes.shrink_to_fit();
            return std::make_shared<const std::string>(std::move(bytes));
        };
        for (auto [name, bytes] : {std::pair{"Packages.gz", held(gzip_of_pieces(gz_pieces))},
                                   std::pair{"Packages.xz", held(std::move(*xz))}}) {
            std::string digest = sha256_hex(*bytes);
            info.files.push_back(IndexFile{index_folder + name, bytes->size(), digest});
            made.content_named[digest] = bytes;
            made.files[index_folder + name] = bytes;
        }
        std::vector<PastState> known;
        if (previous)
            if (auto it = previous->past.find(index_folder); it != previous->past.end())
                known = it->second;
        auto diffs = packages_diffs(stanzas, plain_digest, plain_size, known, kKeptPastStates,
                                    static_cast<std::int64_t>(info.date));
        if (!diffs)
            return std::unexpected(diffs.error());
        made.past[index_folder] = std::move(diffs->states);
        if (diffs->index.empty())
            continue;
        // The Index by its name and by its digest; the patches by their names (apt asks for
        // them so), each held by this state alone.
        const std::string folder = index_folder + "Packages.diff/";
        auto diff_index = held(std::move(diffs->index));
        std::string digest = sha256_hex(*diff_index);
        info.files.push_back(IndexFile{folder + "Index", diff_index->size(), digest});
        made.content_named[digest] = diff_index;
        made.files[folder + "Index"] = diff_index;
        for (auto& patch : diffs->patches) {
            made.own_bytes += patch.gz.size();
            made.files[folder + patch.name + ".gz"] = held(std::move(patch.gz));
        }
    }
    return {};
}

base::Result<void> AptView::sign_release(const ReleaseInfo& info, Snapshot& made) {
    // The by-hash files are written while the Release is signed; both before it is answered.
    auto release_text = std::make_shared<const std::string>(release_file(info));
    base::Result<ArchiveKey::Signatures> signatures = base::fail("not signed");
    std::thread signing([&] { signatures = key_.sign_both(*release_text); });
    base::Result<void> stored;
    for (const auto& [digest, bytes] : made.content_named)
        if (stored = releases_.files().write(digest, *bytes); !stored)
            break;
    signing.join();
    if (!stored)
        return std::unexpected(stored.error());
    if (!signatures)
        return std::unexpected(signatures.error());
    made.files["Release"] = release_text;
    made.files["InRelease"] = std::make_shared<const std::string>(std::move(signatures->clear));
    made.files["Release.gpg"] =
        std::make_shared<const std::string>(std::move(signatures->detached));
    return {};
}

Answer AptView::get(const RequestHead& head, std::string_view rest) {
    auto c = decode_file_path(rest);
    if (!c || c->size() < 2)
        return plain_answer(404, "not found: the APT repositories are /apt/DISTRO");
    const std::string& distro = (*c)[0];
    if ((*c)[1] == "pool") {
        auto serve_pool = [&](const std::vector<std::string>& pool) {
            std::vector<std::string> stored = {"linux", distro};
            stored.insert(stored.end(), pool.begin() + 2, pool.end());
            return downloads_.serve(head, stored);
        };
        // apt escapes a Filename's blanks, "%", "+", "~" and bytes past ASCII, but sends a "?" as
        // it is: with a query, the name holding the "?" is tried first.
        if (head.target.find('?') != std::string::npos)
            if (auto whole = decode_file_path(std::string(rest) + "?" + head.query);
                whole && whole->size() == 6)
                if (Answer a = serve_pool(*whole); a.status != 404)
                    return a;
        if (c->size() != 6)
            return plain_answer(404, "not found: no such package file");
        return serve_pool(*c);
    }
    if ((*c)[1] != "dists" || c->size() < 4)
        return plain_answer(404, "not found: no such file in the APT repository");
    const std::string& release = (*c)[2];
    if (auto refused = release_view_refusal(head.scope, distro, release,
                                            "not found: no such file in the APT repository"))
        return std::move(*refused);
    std::string path;
    for (std::size_t i = 3; i < c->size(); ++i)
        path += (path.empty() ? "" : "/") + (*c)[i];

    // ".../by-hash/SHA256/DIGEST" of a Packages file, ".../Packages.diff/by-hash/SHA256/DIGEST"
    // of its diffs' Index.
    if ((c->size() == 8 && (*c)[3] == "main" && (*c)[5] == "by-hash" && (*c)[6] == "SHA256") ||
        (c->size() == 9 && (*c)[3] == "main" && (*c)[5] == "Packages.diff" &&
         (*c)[6] == "by-hash" && (*c)[7] == "SHA256")) {
        const std::string& digest = c->back();
        if (!is_hex_digest(digest))
            return plain_answer(404, "not found: not a SHA-256 digest");
        return releases_.content_named(head, distro, release, digest, "application/octet-stream",
                                       "not found: no index with that digest");
    }
    auto answer = [&](std::shared_ptr<const std::string> bytes) {
        const bool text = !path.ends_with(".gz") && !path.ends_with(".xz");
        return bytes_answer(head, std::move(bytes),
                            text ? "text/plain; charset=utf-8" : "application/octet-stream");
    };
    // A client reads Release and Release.gpg (and the indexes under their names) in separate
    // requests: after this client was answered a Release or InRelease, the rest comes from the
    // same state while it is pinned, even when the indexes have changed since.
    const bool describes = path == "Release" || path == "InRelease";
    if (!describes)
        if (auto pinned = releases_.pinned(head, distro, release))
            if (auto bytes = pinned->file(path))
                return answer(std::move(bytes));
    auto snapshot = releases_.current(distro, release);
    if (!snapshot)
        return unmade_state_answer(snapshot.error(), "the APT indexes");
    auto bytes = (*snapshot)->file(path);
    if (!bytes)
        return plain_answer(404,
                            (*snapshot)->files.empty()
                                ? "not found: no Debian packages in linux/" + distro + "/" + release
                                : "not found: no such index");
    if (describes)
        releases_.pin(head, distro, release, *snapshot);
    return answer(std::move(bytes));
}

}  // namespace publish
}  // namespace qserver
