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
#include "server/store/tree_fd.h"

#include "base/sha256.h"

#include <glib.h>
#include <lzma.h>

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

// One package's part of the indexes: where its stanza is in the state's Packages texts (the
// only copy of it) and, as places in the stanza, what the next build compares and sorts it by.
struct AptView::Stanza {
    struct Place {
        std::uint32_t at = 0, size = 0;
    };
    std::size_t text = 0;      // which of the state's texts
    std::size_t offset = 0;    // of the stanza in it
    std::uint32_t length = 0;  // of the stanza (stanza_text of its entry, ending "\n")
    std::uint32_t lines = 0;
    Place package, version, architecture, filename, sha256;
    std::uint64_t size = 0;     // of the package's file
    std::int64_t recorded = 0;  // when its record was made (dates the recent states)

    StanzaKeys keys(std::string_view stanza) const {
        return StanzaKeys{in(stanza, package), in(stanza, version), in(stanza, architecture),
                          in(stanza, filename)};
    }
    static std::string_view in(std::string_view stanza, Place p) {
        return stanza.substr(p.at, p.size);
    }
};

// A stanza during a build: taken from the state before (its text there) or made now.
struct AptView::Entry {
    Stanza stanza;
    std::string_view text;
};

// A run of stanzas of one Packages index, compressed on its own (see compress.h): where its bytes
// are in the state's Packages.gz and Packages.xz of an index that has it (their only copy).
struct AptView::Piece {
    std::size_t index = 0;
    std::size_t gz_at = 0, gz_size = 0;
    std::size_t xz_at = 0, xz_size = 0;
    std::uint32_t crc = 0;
    std::uint64_t xz_unpadded_size = 0;
    std::uint64_t size = 0;  // of its text
};

// The pieces compressed during a build, by the digest of their text.
struct AptView::Compressed {
    GzipPiece gz;
    XzBlock xz;
};

// Its content-named files are the Packages files by their digests (served by-hash).
struct AptView::Snapshot : PublishedState {
    // Every index by its path below dists/RELEASE: the Packages files and the Release ones.
    std::map<std::string, std::shared_ptr<const std::string>> files;
    // The Packages files of each index, in the order of the architectures: where the stanzas
    // and the pieces are.
    struct IndexFiles {
        std::shared_ptr<const std::string> plain, gz, xz;
    };
    std::vector<IndexFiles> indexes;
    // What the next build of the release takes again when unchanged: each package's stanza,
    // sorted by its Filename (the pool path: its stored path after "linux/DISTRO/"), and the
    // compressed pieces by the digest of their text.
    std::vector<Stanza> stanzas;
    std::map<std::string, Piece> pieces;
    // Each index's recent states by its folder, whose digests the next build takes again.
    std::map<std::string, std::vector<PastState>> past;

    std::string_view text_of(const Stanza& s) const {
        return std::string_view(*indexes[s.text].plain).substr(s.offset, s.length);
    }
    GzipPieceView gz_of(const Piece& p) const {
        return GzipPieceView{std::string_view(*indexes[p.index].gz).substr(p.gz_at, p.gz_size),
                             p.crc, p.size};
    }
    XzBlockView xz_of(const Piece& p) const {
        return XzBlockView{std::string_view(*indexes[p.index].xz).substr(p.xz_at, p.xz_size),
                           p.xz_unpadded_size, p.size};
    }
    std::string_view filename_of(const Stanza& s) const {
        return Stanza::in(text_of(s), s.filename);
    }
    // The stanza whose Filename is `filename`, or null.
    const Stanza* find(std::string_view filename) const {
        auto it = std::lower_bound(
            stanzas.begin(), stanzas.end(), filename,
            [&](const Stanza& s, std::string_view f) { return filename_of(s) < f; });
        return it != stanzas.end() && filename_of(*it) == filename ? &*it : nullptr;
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
                 const std::vector<PackageRecord>& present, std::int64_t newest,
                 const std::string& fingerprint, const Snapshot* previous) {
              return build(distro, release, present, newest, fingerprint, previous);
          },
          [&key] { return key.key_set(); }) {}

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

// One Packages index of a build: its folder below dists/RELEASE, its text, and the digests of the
// pieces that text is cut in, in order.
struct AptView::IndexText {
    std::string folder;
    std::string plain;
    std::vector<DiffStanza> stanzas;  // in the index's order
    std::vector<std::string> piece_digests;
};

base::Result<std::shared_ptr<const AptView::Snapshot>> AptView::build(
    const std::string& distro, const std::string& release,
    const std::vector<PackageRecord>& records, std::int64_t newest, const std::string& fingerprint,
    const Snapshot* previous) {
    auto made = std::make_shared<Snapshot>();
    made->fingerprint = fingerprint;
    // A snapshot's first build starts from what its release's current state holds.
    std::shared_ptr<const Snapshot> donor;
    std::string donor_distro;
    if (!previous && takes_from_)
        if (const std::size_t at = distro.rfind('@'); at != std::string::npos) {
            donor_distro = distro.substr(0, at);
            donor = takes_from_->releases_.held(donor_distro, release);
        }
    std::vector<std::string> fresh;  // the texts of the stanzas made now
    std::vector<Entry> entries = take_stanzas(distro, records, previous, donor.get(), fresh);
    if (entries.empty())
        return made;  // nothing to publish: the release is not in the view
    std::vector<StanzaKeys> keys;
    keys.reserve(entries.size());
    for (const Entry& e : entries)
        keys.push_back(e.stanza.keys(e.text));
    ReleaseInfo info{
        distro, release, static_cast<std::time_t>(newest), index_architectures(keys), {}};
    std::vector<std::pair<std::string, std::string_view>> to_compress;  // digest, text
    std::vector<IndexText> indexes =
        cut_in_pieces(info.architectures, entries, keys, previous, donor.get(), to_compress);
    auto compressed = compress_pieces(to_compress);
    if (!compressed)
        return std::unexpected(compressed.error());
    if (auto files = packages_files(indexes, *compressed, previous, donor.get(), *made, info);
        !files)
        return std::unexpected(files.error());
    // Every stanza now points into this state's own texts (cut_in_pieces placed them), sorted by
    // Filename for the next build's look-ups.
    made->stanzas.reserve(entries.size());
    for (const Entry& e : entries)
        made->stanzas.push_back(e.stanza);
    auto by_filename = [&](const Stanza& a, const Stanza& b) {
        return made->filename_of(a) < made->filename_of(b);
    };
    if (!std::is_sorted(made->stanzas.begin(), made->stanzas.end(), by_filename))
        std::sort(made->stanzas.begin(), made->stanzas.end(), by_filename);
    if (auto signed_release = sign_release(info, *made); !signed_release)
        return std::unexpected(signed_release.error());
    return made;
}

std::vector<AptView::Entry> AptView::take_stanzas(const std::string& distro,
                                                  const std::vector<PackageRecord>& records,
                                                  const Snapshot* previous, const Snapshot* donor,
                                                  std::vector<std::string>& fresh) {
    std::vector<std::optional<Entry>> taken(records.size());
    std::vector<std::size_t> unknown;
    // "linux/" + distro + "/": the stored paths' start. The pool path below /apt/DISTRO (the
    // Filename) is the rest, the same in the state of the release a snapshot was made of.
    const std::size_t own_prefix = 7 + distro.size();
    auto take = [&](const Snapshot* from, std::string_view filename,
                    const PackageRecord& r) -> std::optional<Entry> {
        const Stanza* s = from->find(filename);
        if (!s || s->size != r.size)
            return std::nullopt;
        std::string_view text = from->text_of(*s);
        if (Stanza::in(text, s->sha256) != r.sha256)
            return std::nullopt;
        return Entry{*s, text};
    };
    std::string filename;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const PackageRecord& r = records[i];
        if (r.stored_path.size() > own_prefix && (previous || donor)) {
            filename.assign("pool/").append(r.stored_path, own_prefix);
            if (previous)
                if (auto same = take(previous, filename, r);
                    same && same->stanza.recorded == r.recorded)
                    taken[i] = same;
            if (!taken[i] && donor)
                if (auto same = take(donor, filename, r)) {
                    // Dated as the snapshot's records are: the same text, its own time.
                    same->stanza.recorded = r.recorded;
                    taken[i] = same;
                }
        }
        if (!taken[i])
            unknown.push_back(i);
    }
    // After a start, every package's: read and made on a few threads, each control file let go
    // once its stanza is made. The texts' views stay where they are: no reallocation.
    fresh.assign(unknown.size(), std::string());
    std::vector<std::optional<Stanza>> made_now(unknown.size());
    for_each_index(unknown.size(), kControlsPerThread, [&](std::size_t k) {
        const PackageRecord& r = records[unknown[k]];
        const auto control = control_of(r.stored_path, r.sha256);
        if (!control->control)
            return;
        const DebControl& c = *control->control;
        // The pool path below /apt/DISTRO: the stored path without "linux/DISTRO/".
        const AptEntry made{c.package,
                            c.version,
                            c.architecture,
                            c.fields,
                            "pool/" + r.stored_path.substr(own_prefix),
                            r.size,
                            r.sha256};
        std::string& text = fresh[k] = stanza_text(made);
        auto place = [](std::size_t at, std::size_t size) {
            return Stanza::Place{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(size)};
        };
        Stanza& stanza = made_now[k].emplace();
        stanza.length = static_cast<std::uint32_t>(text.size());
        stanza.lines = static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n'));
        stanza.package = place(c.package_at, c.package.size());
        stanza.version = place(c.version_at, c.version.size());
        stanza.architecture = place(c.architecture_at, c.architecture.size());
        // stanza_text: the fields, then "Filename: F\n", "Size: N\n" and "SHA256: D\n".
        stanza.filename = place(c.fields.size() + 10, made.filename.size());
        stanza.sha256 = place(text.size() - 1 - r.sha256.size(), r.sha256.size());
        stanza.size = r.size;
        stanza.recorded = r.recorded;
    });
    std::vector<Entry> entries;
    entries.reserve(records.size());
    std::size_t k = 0;  // of unknown: in the records' order
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (taken[i])
            entries.push_back(*taken[i]);
        else if (const auto& stanza = made_now[k++])
            entries.push_back(Entry{*stanza, fresh[k - 1]});
    }
    return entries;
}

std::vector<AptView::IndexText> AptView::cut_in_pieces(
    const std::vector<std::string>& architectures, std::vector<Entry>& entries,
    const std::vector<StanzaKeys>& keys, const Snapshot* previous, const Snapshot* donor,
    std::vector<std::pair<std::string, std::string_view>>& to_compress) {
    std::vector<IndexText> indexes;
    indexes.reserve(architectures.size());
    std::set<std::string> wanted;
    // Each stanza's place in this state's texts: the first index it is in.
    std::vector<char> placed(entries.size(), 0);
    for (const auto& arch : architectures) {
        IndexText& index = indexes.emplace_back();
        index.folder = "main/binary-" + arch + "/";
        // The pieces of this text to compress: views of it once it is whole.
        struct Span {
            std::size_t compress, at, size;
        };
        std::vector<Span> spans;
        std::string piece;
        auto end_piece = [&] {
            if (piece.empty())
                return;
            std::string digest = sha256_hex(piece);
            bool known = false;
            for (const Snapshot* from : {previous, donor})
                known = known || (from && from->pieces.contains(digest));
            if (!known && wanted.insert(digest).second) {
                spans.push_back(Span{to_compress.size(), index.plain.size(), piece.size()});
                to_compress.emplace_back(digest, std::string_view());
            }
            index.plain += piece;
            index.piece_digests.push_back(std::move(digest));
            piece.clear();
        };
        const std::vector<std::size_t> order = packages_order(keys, arch);
        // Its stanzas with a blank line between each two: made to its size at once.
        std::size_t bytes = order.empty() ? 0 : order.size() - 1;
        for (std::size_t i : order)
            bytes += entries[i].text.size();
        index.plain.reserve(bytes);
        bool first = true;
        for (std::size_t i : order) {
            Entry& e = entries[i];
            const std::string_view sha256 = Stanza::in(e.text, e.stanza.sha256);
            if (!first && (starts_piece(sha256) || piece.size() >= kPieceMaxBytes))
                end_piece();
            if (!first)
                piece += "\n";
            if (!placed[i]) {
                placed[i] = 1;
                e.stanza.text = indexes.size() - 1;
                e.stanza.offset = index.plain.size() + piece.size();
            }
            piece += e.text;
            index.stanzas.push_back(
                DiffStanza{e.text, e.stanza.recorded, digest_tag(sha256), e.stanza.lines});
            first = false;
        }
        end_piece();
        for (const Span& span : spans)
            to_compress[span.compress].second =
                std::string_view(index.plain).substr(span.at, span.size);
    }
    return indexes;
}

base::Result<std::map<std::string, AptView::Compressed>> AptView::compress_pieces(
    const std::vector<std::pair<std::string, std::string_view>>& to_compress) {
    // After a start, every piece is new: compressed on a few threads.
    std::vector<base::Result<Compressed>> compressed(to_compress.size(),
                                                     base::fail("not compressed"));
    for_each_index(to_compress.size(), 8, [&](std::size_t i) {
        auto gz = gzip_piece(to_compress[i].second);
        auto xz = xz_block(to_compress[i].second);
        if (!gz || !xz)
            compressed[i] = std::unexpected(!gz ? gz.error() : xz.error());
        else
            compressed[i] = Compressed{std::move(*gz), std::move(*xz)};
    });
    std::map<std::string, Compressed> by_digest;
    for (std::size_t i = 0; i < to_compress.size(); ++i) {
        if (!compressed[i])
            return std::unexpected(compressed[i].error());
        by_digest.emplace(to_compress[i].first, std::move(*compressed[i]));
    }
    return by_digest;
}

base::Result<void> AptView::packages_files(std::vector<IndexText>& indexes,
                                           const std::map<std::string, Compressed>& compressed,
                                           const Snapshot* previous, const Snapshot* donor,
                                           Snapshot& made, ReleaseInfo& info) {
    for (auto& index : indexes) {
        // Each piece's bytes: compressed now, or in a file of the state before (or the donor's).
        std::vector<GzipPieceView> gz_pieces;
        std::vector<XzBlockView> xz_blocks;
        for (const auto& digest : index.piece_digests) {
            if (auto it = compressed.find(digest); it != compressed.end()) {
                const Compressed& c = it->second;
                gz_pieces.push_back(GzipPieceView{c.gz.deflate, c.gz.crc, c.gz.size});
                xz_blocks.push_back(XzBlockView{c.xz.bytes, c.xz.unpadded_size, c.xz.size});
                continue;
            }
            const Snapshot* from = previous && previous->pieces.contains(digest) ? previous : donor;
            const Piece& p = from->pieces.at(digest);
            gz_pieces.push_back(from->gz_of(p));
            xz_blocks.push_back(from->xz_of(p));
        }
        auto xz = xz_of_blocks(xz_blocks);
        if (!xz)
            return std::unexpected(xz.error());
        // Held as long as the state (and by every pin to it): no more memory than their bytes.
        auto held = [](std::string bytes) {
            bytes.shrink_to_fit();
            return std::make_shared<const std::string>(std::move(bytes));
        };
        std::string plain_digest;
        std::uint64_t plain_size = 0;
        const Snapshot::IndexFiles& files = made.indexes.emplace_back(Snapshot::IndexFiles{
            held(std::move(index.plain)), held(gzip_of_pieces(gz_pieces)), held(std::move(*xz))});
        // Every piece of this state is where it is in these files, the first index that has it.
        std::size_t gz_at = kGzipHeaderBytes, xz_at = LZMA_STREAM_HEADER_SIZE;
        for (std::size_t i = 0; i < index.piece_digests.size(); ++i) {
            made.pieces.emplace(index.piece_digests[i],
                                Piece{made.indexes.size() - 1, gz_at, gz_pieces[i].deflate.size(),
                                      xz_at, xz_blocks[i].bytes.size(), gz_pieces[i].crc,
                                      xz_blocks[i].unpadded_size, gz_pieces[i].size});
            gz_at += gz_pieces[i].deflate.size();
            xz_at += xz_blocks[i].bytes.size();
        }
        for (auto [name, bytes] :
             {std::pair{"Packages", files.plain}, std::pair{"Packages.gz", files.gz},
              std::pair{"Packages.xz", files.xz}}) {
            std::string digest = sha256_hex(*bytes);
            if (std::string_view(name) == "Packages") {
                plain_digest = digest;
                plain_size = bytes->size();
            }
            info.files.push_back(IndexFile{index.folder + name, bytes->size(), digest});
            made.content_named[digest] = bytes;
            made.files[index.folder + name] = bytes;
        }
        std::vector<PastState> known;
        if (previous)
            if (auto it = previous->past.find(index.folder); it != previous->past.end())
                known = it->second;
        auto diffs = packages_diffs(index.stanzas, plain_digest, plain_size, known);
        if (!diffs)
            return std::unexpected(diffs.error());
        made.past[index.folder] = std::move(diffs->states);
        if (diffs->index.empty())
            continue;
        // The Index by its name and by its digest; the patches by their names (apt asks for
        // them so), each held by this state alone.
        const std::string folder = index.folder + "Packages.diff/";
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
            if (auto it = pinned->files.find(path); it != pinned->files.end())
                return answer(it->second);
    auto snapshot = releases_.current(distro, release);
    if (!snapshot)
        return unmade_state_answer(snapshot.error(), "the APT indexes");
    auto it = (*snapshot)->files.find(path);
    if (it == (*snapshot)->files.end())
        return plain_answer(404,
                            (*snapshot)->files.empty()
                                ? "not found: no Debian packages in linux/" + distro + "/" + release
                                : "not found: no such index");
    if (describes)
        releases_.pin(head, distro, release, *snapshot);
    return answer(it->second);
}

}  // namespace publish
}  // namespace qserver
