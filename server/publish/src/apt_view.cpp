#include "server/publish/apt_view.h"

#include "server/downloads/download_paths.h"
#include "server/http/body_answers.h"
#include "server/http/conditional_rules.h"
#include "server/publish/apt_indexes.h"
#include "server/publish/compress.h"
#include "server/publish/for_each_index.h"
#include "server/publish/kept_files.h"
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

namespace qserver {

namespace {

// By-hash files no current Release names are removed after this long: a client that read an
// older Release has had its time to fetch them.
constexpr std::int64_t kByHashKeepSeconds = 3600;
// A Packages index is compressed in pieces of about this many stanzas: a piece ends before a
// stanza whose package digest is a multiple of it (so that one more package changes one piece,
// wherever it goes, the same way on every server), or once it holds kPieceMaxBytes.
constexpr unsigned kPieceStanzas = 128;
constexpr std::size_t kPieceMaxBytes = 1 << 20;
// Control files read by one thread when many are new to this server (after a start).
constexpr std::size_t kControlsPerThread = 256;

bool starts_piece(const AptEntry& e) {
    unsigned value = 0;
    for (int i = 0; i < 4 && i < static_cast<int>(e.sha256.size()); ++i) {
        const char c = e.sha256[static_cast<std::size_t>(i)];
        value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return value % kPieceStanzas == 0;
}

std::string sha256_hex(std::string_view bytes) {
    base::Sha256 h;
    h.update(bytes.data(), bytes.size());
    return h.hex();
}

Answer text_answer(int status, std::string body) {
    return Answer{status, std::move(body) + "\n", false};
}

bool is_hex_digest(std::string_view s) {
    if (s.size() != 64)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// The control fields kept for a package: the fields, as written.
std::optional<DebControl> control_from_kept(std::string_view fields) {
    auto parsed = parse_control(fields);
    if (!parsed)
        return std::nullopt;
    parsed->fields = std::string(fields);  // as written
    return std::move(*parsed);
}

}  // namespace

// One package's part of the indexes.
struct AptView::Stanza : AptEntry {
    std::string text;  // stanza_text of the entry
};

// A run of stanzas of one Packages index, compressed on its own (see compress.h).
struct AptView::Piece {
    GzipPiece gz;
    XzBlock xz;
};

struct AptView::Snapshot {
    std::string fingerprint;
    // Every index by its path below dists/RELEASE: the Packages files and the Release ones.
    std::map<std::string, std::shared_ptr<const std::string>> files;
    // The Packages files by their digests, also served by-hash from here when their file is gone.
    std::map<std::string, std::shared_ptr<const std::string>> by_digest;
    // What the next build of the release takes again when unchanged: each package's stanza by its
    // stored path, and the compressed pieces by the digest of their text.
    std::map<std::string, std::shared_ptr<const Stanza>> stanzas;
    std::map<std::string, std::shared_ptr<const Piece>> pieces;
};

std::shared_ptr<const AptView::Control> AptView::control_of(const std::string& stored_path,
                                                            const std::string& sha256) {
    {
        std::lock_guard lock(controls_mutex_);
        if (auto it = controls_.find(sha256); it != controls_.end())
            return it->second;
    }
    auto control = std::make_shared<Control>();
    const bool keepable = is_hex_digest(sha256);
    if (keepable)
        if (auto kept = kept_control(sha256)) {
            control->control = std::move(*kept);
            std::lock_guard lock(controls_mutex_);
            return controls_.emplace(sha256, std::move(control)).first->second;
        }
    auto opened = downloads_.open_package(stored_path);
    if (!opened || !*opened) {
        // Not kept: the file may come back.
        control->reason =
            "cannot open it: " + (opened ? std::string("it is not there") : opened.error().message);
        return control;
    }
    UniqueFd* file = &**opened;
    auto parsed = read_deb_control(file->get());
    if (parsed)
        control->control = std::move(*parsed);
    else
        control->reason = parsed.error().message;
    if (!control->control)
        std::fprintf(stderr, "quorvel-server: %s is left out of the APT view: %s\n",
                     stored_path.c_str(), control->reason.c_str());
    else if (keepable)
        keep_control(sha256, *control->control);
    std::lock_guard lock(controls_mutex_);
    return controls_.emplace(sha256, std::move(control)).first->second;
}

std::optional<DebControl> AptView::kept_control(const std::string& sha256) {
    auto fields = kept_controls_.load(sha256);
    if (!fields)
        return std::nullopt;
    return control_from_kept(*fields);
}

void AptView::keep_control(const std::string& sha256, const DebControl& control) {
    kept_controls_.keep(sha256, control.fields);
}

void AptView::remove_kept_except(const std::vector<PackageRecord>& records) {
    std::set<std::string> current;
    for (const auto& r : records)
        current.insert(r.sha256);
    kept_controls_.remove_except(current, kKeptFilesSpareSeconds);
}

std::optional<std::string> AptView::unpublishable(const PackageRecord& record) {
    states_.changed();
    if (record.os != "linux" || !record.filename.ends_with(".deb"))
        return std::nullopt;
    auto control = control_of(record.stored_path, record.sha256);
    if (control->control)
        return std::nullopt;
    return control->reason;
}

base::Result<std::shared_ptr<const AptView::Snapshot>> AptView::current(
    const std::string& distro, const std::string& release) {
    return states_.current(
        distro, release,
        [&](const std::vector<PackageRecord>& present, std::int64_t newest,
            const std::string& fingerprint,
            const Snapshot* previous) -> base::Result<std::shared_ptr<const Snapshot>> {
            auto built = build(distro, release, present, newest, fingerprint, previous);
            if (built)
                collect_old_by_hash();
            return built;
        });
}

base::Result<std::shared_ptr<const AptView::Snapshot>> AptView::build(
    const std::string& distro, const std::string& release,
    const std::vector<PackageRecord>& records, std::int64_t newest, const std::string& fingerprint,
    const Snapshot* previous) {
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->fingerprint = fingerprint;
    // Each package's stanza: the previous build's when its file is the same, else made from its
    // control file (read once per digest).
    std::vector<std::shared_ptr<const Stanza>> stanzas(records.size());
    std::vector<std::size_t> unknown;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const PackageRecord& r = records[i];
        if (previous)
            if (auto it = previous->stanzas.find(r.stored_path); it != previous->stanzas.end() &&
                                                                 it->second->sha256 == r.sha256 &&
                                                                 it->second->size == r.size)
                stanzas[i] = it->second;
        if (!stanzas[i])
            unknown.push_back(i);
    }
    // After a start, every package's: read on a few threads.
    std::vector<std::shared_ptr<const Control>> controls(records.size());
    for_each_index(unknown.size(), kControlsPerThread, [&](std::size_t k) {
        const PackageRecord& r = records[unknown[k]];
        controls[unknown[k]] = control_of(r.stored_path, r.sha256);
    });
    std::vector<const AptEntry*> entries;
    entries.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const PackageRecord& r = records[i];
        std::shared_ptr<const Stanza> stanza = std::move(stanzas[i]);
        if (!stanza) {
            const auto& control = controls[i];
            if (!control->control)
                continue;
            auto made = std::make_shared<Stanza>();
            // The pool path below /apt/DISTRO: the stored path without "linux/DISTRO/".
            static_cast<AptEntry&>(*made) =
                AptEntry{control->control->package,
                         control->control->version,
                         control->control->architecture,
                         control->control->fields,
                         "pool/" + r.stored_path.substr(7 + distro.size()),
                         r.size,
                         r.sha256};
            made->text = stanza_text(*made);
            stanza = std::move(made);
        }
        entries.push_back(stanza.get());
        snapshot->stanzas.emplace(r.stored_path, std::move(stanza));
    }
    if (entries.empty())
        return snapshot;  // nothing to publish: the release is not in the view
    // Every entry is a Stanza's.
    auto text_of = [](const AptEntry* e) -> const std::string& {
        return static_cast<const Stanza*>(e)->text;
    };

    ReleaseInfo info{
        distro, release, static_cast<std::time_t>(newest), index_architectures(entries), {}};
    struct Index {
        std::string folder;
        std::string plain;
        std::vector<std::string> piece_digests;
    };
    std::vector<Index> indexes;
    std::vector<std::pair<std::string, std::string>> to_compress;  // digest, text
    std::set<std::string> wanted;
    for (const auto& arch : info.architectures) {
        Index& index = indexes.emplace_back();
        index.folder = "main/binary-" + arch + "/";
        std::string piece;
        auto end_piece = [&] {
            if (piece.empty())
                return;
            std::string digest = sha256_hex(piece);
            const Snapshot* from = previous;
            std::shared_ptr<const Piece> known;
            if (from)
                if (auto it = from->pieces.find(digest); it != from->pieces.end())
                    known = it->second;
            if (known)
                snapshot->pieces.emplace(digest, known);
            else if (wanted.insert(digest).second)
                to_compress.emplace_back(digest, piece);
            index.plain += piece;
            index.piece_digests.push_back(std::move(digest));
            piece.clear();
        };
        bool first = true;
        for (const AptEntry* e : packages_order(entries, arch)) {
            if (!first && (starts_piece(*e) || piece.size() >= kPieceMaxBytes))
                end_piece();
            if (!first)
                piece += "\n";
            piece += text_of(e);
            first = false;
        }
        end_piece();
    }
    // The pieces not compressed before: after a start, all of them, on a few threads.
    std::vector<base::Result<Piece>> compressed(to_compress.size(), base::fail("not compressed"));
    for_each_index(to_compress.size(), 8, [&](std::size_t i) {
        auto gz = gzip_piece(to_compress[i].second);
        auto xz = xz_block(to_compress[i].second);
        if (!gz || !xz)
            compressed[i] = std::unexpected(!gz ? gz.error() : xz.error());
        else
            compressed[i] = Piece{std::move(*gz), std::move(*xz)};
    });
    for (std::size_t i = 0; i < to_compress.size(); ++i) {
        if (!compressed[i])
            return std::unexpected(compressed[i].error());
        snapshot->pieces.emplace(to_compress[i].first,
                                 std::make_shared<const Piece>(std::move(*compressed[i])));
    }

    std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> written;
    for (auto& index : indexes) {
        std::vector<const GzipPiece*> gz_pieces;
        std::vector<const XzBlock*> xz_blocks;
        for (const auto& digest : index.piece_digests) {
            const Piece& p = *snapshot->pieces.at(digest);
            gz_pieces.push_back(&p.gz);
            xz_blocks.push_back(&p.xz);
        }
        auto xz = xz_of_blocks(xz_blocks);
        if (!xz)
            return std::unexpected(xz.error());
        for (auto [name, bytes] :
             {std::pair{"Packages", std::make_shared<const std::string>(std::move(index.plain))},
              std::pair{"Packages.gz",
                        std::make_shared<const std::string>(gzip_of_pieces(gz_pieces))},
              std::pair{"Packages.xz", std::make_shared<const std::string>(std::move(*xz))}}) {
            std::string digest = sha256_hex(*bytes);
            info.files.push_back(IndexFile{index.folder + name, bytes->size(), digest});
            snapshot->by_digest[digest] = bytes;
            snapshot->files[index.folder + name] = bytes;
            written.emplace_back(std::move(digest), bytes);
        }
    }
    // The by-hash files are written while the Release is signed; both before it is answered.
    auto release_text = std::make_shared<const std::string>(release_file(info));
    base::Result<ArchiveKey::Signatures> signatures = base::fail("not signed");
    std::thread signing([&] { signatures = key_.sign_both(*release_text); });
    base::Result<void> stored;
    for (const auto& [digest, bytes] : written)
        if (stored = by_hash_.write(digest, *bytes); !stored)
            break;
    signing.join();
    if (!stored)
        return std::unexpected(stored.error());
    if (!signatures)
        return std::unexpected(signatures.error());
    snapshot->files["Release"] = release_text;
    snapshot->files["InRelease"] =
        std::make_shared<const std::string>(std::move(signatures->clear));
    snapshot->files["Release.gpg"] =
        std::make_shared<const std::string>(std::move(signatures->detached));
    return snapshot;
}

void AptView::collect_old_by_hash() {
    auto in_use = [this] {
        std::set<std::string> digests;
        states_.for_each([&](const Snapshot& s) {
            for (const auto& [digest, bytes] : s.by_digest)
                digests.insert(digest);
        });
        return digests;
    };
    if (by_hash_.collect(in_use, kByHashKeepSeconds))
        kept_controls_.remove_old_temporaries();
}

Answer AptView::by_hash(const RequestHead& head, const std::string& distro,
                        const std::string& release, const std::string& digest) {
    if (auto file = by_hash_.open(digest))
        return file_answer(head, std::move(*file), std::string(content_type_for(digest)),
                           etag_for_digest(digest));
    // Named by a Release that another server made before this one saw the change, or removed by
    // a collection: the current indexes (looked at as for any request, never rebuilt on demand,
    // so that made-up digests cost nothing) may hold it.
    auto from = [&](const Snapshot& s) -> std::optional<Answer> {
        auto it = s.by_digest.find(digest);
        if (it == s.by_digest.end())
            return std::nullopt;
        (void)by_hash_.write(digest, *it->second);
        return bytes_answer(head, it->second, "application/octet-stream");
    };
    if (auto pinned = pins_.pinned(head.client, distro + '/' + release, g_get_monotonic_time()))
        if (auto a = from(*pinned))
            return std::move(*a);
    if (auto snapshot = current(distro, release))
        if (auto a = from(**snapshot))
            return std::move(*a);
    return text_answer(404, "not found: no index with that digest");
}

Answer AptView::get(const RequestHead& head, std::string_view rest) {
    auto c = decode_file_path(rest);
    if (!c || c->size() < 2)
        return text_answer(404, "not found: the APT repositories are /apt/DISTRO");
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
            return text_answer(404, "not found: no such package file");
        return serve_pool(*c);
    }
    if ((*c)[1] != "dists" || c->size() < 4)
        return text_answer(404, "not found: no such file in the APT repository");
    const std::string& release = (*c)[2];
    std::string path;
    for (std::size_t i = 3; i < c->size(); ++i)
        path += (path.empty() ? "" : "/") + (*c)[i];

    // ".../by-hash/SHA256/DIGEST" of a Packages file.
    if (c->size() == 8 && (*c)[3] == "main" && (*c)[5] == "by-hash" && (*c)[6] == "SHA256") {
        if (!is_hex_digest((*c)[7]))
            return text_answer(404, "not found: not a SHA-256 digest");
        return by_hash(head, distro, release, (*c)[7]);
    }
    auto answer = [&](std::shared_ptr<const std::string> bytes) {
        const bool text = !path.ends_with(".gz") && !path.ends_with(".xz");
        return bytes_answer(head, std::move(bytes),
                            text ? "text/plain; charset=utf-8" : "application/octet-stream");
    };
    // A client reads Release and Release.gpg (and the indexes under their names) in separate
    // requests: after this client was answered a Release or InRelease, the rest comes from the
    // same state while it is pinned, even when the indexes have changed since.
    const std::string pin_key = distro + '/' + release;
    const bool describes = path == "Release" || path == "InRelease";
    if (!describes)
        if (auto pinned = pins_.pinned(head.client, pin_key, g_get_monotonic_time()))
            if (auto it = pinned->files.find(path); it != pinned->files.end())
                return answer(it->second);
    auto snapshot = current(distro, release);
    if (!snapshot) {
        const bool unavailable = index_unavailable(snapshot.error());
        return text_answer(unavailable ? 503 : 500, unavailable ? snapshot.error().message
                                                                : "cannot make the APT indexes: " +
                                                                      snapshot.error().message);
    }
    auto it = (*snapshot)->files.find(path);
    if (it == (*snapshot)->files.end())
        return text_answer(404,
                           (*snapshot)->files.empty()
                               ? "not found: no Debian packages in linux/" + distro + "/" + release
                               : "not found: no such index");
    if (describes)
        pins_.pin(head.client, pin_key, *snapshot, g_get_monotonic_time());
    return answer(it->second);
}

}  // namespace qserver
