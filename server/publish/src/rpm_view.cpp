#include "rpm_view.h"

#include "kept_files.h"
#include "release_view_scope.h"

#include "server/downloads/download_paths.h"
#include "server/http/body_answers.h"
#include "server/http/conditional_rules.h"
#include "server/store/tree_fd.h"

#include "base/sha256.h"

#include <glib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>

namespace qserver {
inline namespace publish {

namespace {

const PublishedFormat kRpmFormat{
    ".rpm",          "the RPM view",         {".rpm", "repodata"},  {".rpm", "packages"},
    "quorvel-rpm 1", "RPM package metadata", std::size_t{256} << 20};

using base::sha256_hex;

// What is kept of a package in ROOT/.rpm/packages: the sizes of its entry's key, name,
// architecture and three pieces of XML on one line, then those six one after the other.
std::string kept_text_of(const RpmEntry& e) {
    const std::string* parts[] = {&e.key, &e.name, &e.arch, &e.primary, &e.filelists, &e.other};
    std::string text;
    for (const std::string* p : parts)
        text += (text.empty() ? "" : " ") + std::to_string(p->size());
    text += '\n';
    for (const std::string* p : parts)
        text += *p;
    return text;
}

// The entry kept as `text`, if it is the one of `key` (a package's stored path and digest).
std::optional<RpmEntry> entry_of_kept(std::string_view text, const std::string& key,
                                      const std::string& sha256) {
    const auto line_end = text.find('\n');
    if (line_end == std::string_view::npos)
        return std::nullopt;
    std::string_view sizes = text.substr(0, line_end);
    std::string_view rest = text.substr(line_end + 1);
    RpmEntry e;
    std::string* parts[] = {&e.key, &e.name, &e.arch, &e.primary, &e.filelists, &e.other};
    std::size_t at = 0;
    for (std::size_t i = 0; i < std::size(parts); ++i) {
        std::size_t size = 0;
        auto [end, ec] = std::from_chars(sizes.data(), sizes.data() + sizes.size(), size);
        if (ec != std::errc() || end == sizes.data() || size > rest.size() - at)
            return std::nullopt;
        sizes.remove_prefix(static_cast<std::size_t>(end - sizes.data()));
        if (i + 1 < std::size(parts)) {
            if (!sizes.starts_with(' '))
                return std::nullopt;
            sizes.remove_prefix(1);
        }
        parts[i]->assign(rest.substr(at, size));
        at += size;
    }
    if (!sizes.empty() || at != rest.size() || e.key != key || e.name.empty() || e.arch.empty())
        return std::nullopt;
    e.sha256 = sha256;
    return e;
}

}  // namespace

// Its content-named files are the metadata files by their names.
struct RpmView::Snapshot : PublishedState {
    std::shared_ptr<const std::string> repomd, signature;  // null: no RPM package in the release
    // What the next build starts from: the release's readable packages, in the order of their
    // stored paths.
    std::vector<std::shared_ptr<const Parsed>> entries;
};

namespace {

// The stored path of an entry: its key is the path, a line feed and the package's digest.
std::string_view path_of(const RpmEntry& e) {
    return std::string_view(e.key).substr(0, e.key.find('\n'));
}

}  // namespace

RpmView::RpmView(int root_fd, PackageIndex& index, ArchiveKey& key, Downloads& downloads,
                 RpmView* takes_from)
    : root_fd_(root_fd),
      takes_from_(takes_from),
      key_(key),
      downloads_(downloads),
      releases_(
          root_fd, downloads.package_tree_fd(), index, kRpmFormat,
          [this](const std::string& distro, const std::string& release,
                 const PresentPackages* present, std::int64_t newest,
                 const std::string& fingerprint, const Snapshot* previous,
                 const ReleaseDelta* delta) {
              return build(distro, release, present, newest, fingerprint, previous, delta);
          },
          [&key] { return key.key_set(); }) {
    releases_.kept().share_through(downloads.object_store());
}

void RpmView::take_kept_from_store(const std::vector<const PackageRecord*>& records) {
    if (!releases_.kept().shared())
        return;
    std::vector<std::string> unread;
    {
        std::lock_guard lock(parsed_mutex_);
        for (const PackageRecord* r : records) {
            std::string key = r->stored_path + '\n' + r->sha256;
            if (!parsed_.contains(key))
                unread.push_back(sha256_hex(key));
        }
    }
    releases_.kept().take_from_store(unread);
}

std::shared_ptr<const RpmView::Parsed> RpmView::parsed(const PackageRecord& r) {
    const std::string key = r.stored_path + '\n' + r.sha256;
    {
        std::lock_guard lock(parsed_mutex_);
        if (auto it = parsed_.find(key); it != parsed_.end())
            return it->second;
    }
    // A snapshot's package as the releases' view read it at its path in the release.
    if (const std::size_t at = r.distro.rfind('@');
        takes_from_ && at != std::string::npos && r.stored_path.size() > 7 + r.distro.size()) {
        const std::string in_release = "linux/" + r.distro.substr(0, at) + "/" +
                                       r.stored_path.substr(7 + r.distro.size()) + '\n' + r.sha256;
        std::shared_ptr<const Parsed> same;
        {
            std::lock_guard lock(takes_from_->parsed_mutex_);
            if (auto it = takes_from_->parsed_.find(in_release);
                it != takes_from_->parsed_.end() && it->second->entry)
                same = it->second;
        }
        if (same) {
            std::lock_guard lock(parsed_mutex_);
            return parsed_.emplace(key, std::move(same)).first->second;
        }
    }
    auto result = std::make_shared<Parsed>();
    // Kept in the root by a server before (this one before a restart, or another of the root).
    const std::string kept_name = sha256_hex(key);
    if (auto text = releases_.kept().load(kept_name))
        if (auto entry = entry_of_kept(*text, key, r.sha256)) {
            result->entry = std::move(*entry);
            std::lock_guard lock(parsed_mutex_);
            return parsed_.emplace(key, std::move(result)).first->second;
        }
    auto opened = downloads_.open_package(r.stored_path);
    if (!opened || !*opened) {
        // Not kept: the file may come back.
        result->reason =
            "cannot open it: " + (opened ? std::string("it is not there") : opened.error().message);
        return result;
    }
    base::UniqueFd* file = &**opened;
    auto entry = read_rpm_entry(file->get(), r.stored_path,
                                rpm_location(r.stored_path, r.distro, r.release), r.sha256, r.size);
    if (entry) {
        releases_.kept().keep(kept_name, kept_text_of(*entry));
        result->entry = std::move(*entry);
    } else {
        result->reason = entry.error().message;
    }
    if (!result->entry)
        std::fprintf(stderr, "quorvel-server: %s is left out of the RPM view: %s\n",
                     r.stored_path.c_str(), result->reason.c_str());
    std::lock_guard lock(parsed_mutex_);
    return parsed_.emplace(key, std::move(result)).first->second;
}

// The entries are kept by the digest of the package's stored path and digest.
std::optional<std::string> RpmView::refusal(const PackageRecord& r, int fd) {
    if (r.os != "linux" || !r.filename.ends_with(".rpm"))
        return std::nullopt;
    auto entry = read_rpm_entry(fd, r.stored_path, rpm_location(r.stored_path, r.distro, r.release),
                                r.sha256, r.size);
    if (!entry) {
        // No RPM package at all is a file like any other: stored, and left out of the view.
        if (entry.error().kind == kNotRpmPackage)
            return std::nullopt;
        return entry.error().message;
    }
    if (entry->name != r.package)
        return "the form's package \"" + r.package + "\" is not the package's own name \"" +
               entry->name + "\"";
    const std::string full = entry->epoch_version + "-" + entry->release;
    if (r.version != full && r.version != entry->epoch_version)
        return "the form's version \"" + r.version + "\" is not the package's own version \"" +
               full + "\" (nor that without its release)";
    // Read now: the view takes it from here.
    const std::string key = r.stored_path + '\n' + r.sha256;
    releases_.kept().keep(sha256_hex(key), kept_text_of(*entry));
    auto parsed = std::make_shared<Parsed>();
    parsed->entry = std::move(*entry);
    std::lock_guard lock(parsed_mutex_);
    parsed_[key] = std::move(parsed);
    return std::nullopt;
}

void RpmView::remove_kept_except(const std::vector<PackageRecord>& records) {
    releases_.remove_kept_except(records, [](const PackageRecord& r) {
        return sha256_hex(r.stored_path + '\n' + r.sha256);
    });
}

std::optional<std::string> RpmView::unpublishable(const PackageRecord& record) {
    return releases_.unpublishable(record,
                                   [this](const PackageRecord& r) -> std::optional<std::string> {
                                       auto p = parsed(r);
                                       if (p->entry)
                                           return std::nullopt;
                                       return p->reason;
                                   });
}

base::Result<std::shared_ptr<const RpmView::Snapshot>> RpmView::build(
    const std::string& distro, const std::string& release, const PresentPackages* records,
    std::int64_t newest, const std::string& fingerprint, const Snapshot* previous,
    const ReleaseDelta* delta) {
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->fingerprint = fingerprint;
    if (previous && delta) {
        // The entries before, without those gone and with those that came, in their places.
        std::vector<std::string_view> gone;
        for (const GonePackage& r : delta->gone)
            gone.push_back(r.stored_path);
        std::sort(gone.begin(), gone.end());
        std::vector<std::shared_ptr<const Parsed>> came;
        take_kept_from_store(delta->came);
        for (const PackageRecord* r : delta->came)
            if (auto p = parsed(*r); p->entry)
                came.push_back(std::move(p));
        std::sort(came.begin(), came.end(), [](const auto& a, const auto& b) {
            return path_of(*a->entry) < path_of(*b->entry);
        });
        auto& entries = snapshot->entries;
        entries.reserve(previous->entries.size() + came.size());
        std::size_t b = 0;
        for (const auto& p : previous->entries) {
            const std::string_view path = path_of(*p->entry);
            for (; b < came.size() && path_of(*came[b]->entry) < path; ++b)
                entries.push_back(came[b]);
            if (!std::binary_search(gone.begin(), gone.end(), path))
                entries.push_back(p);
        }
        for (; b < came.size(); ++b)
            entries.push_back(came[b]);
        // What was read of the packages gone is let go.
        std::lock_guard lock(parsed_mutex_);
        for (const GonePackage& r : delta->gone)
            parsed_.erase(r.stored_path + '\n' + r.sha256);
    } else if (records) {
        // After a start: what another server kept in the object store, fetched many at once.
        std::vector<const PackageRecord*> all;
        all.reserve(records->size());
        for (const auto& [path, r] : *records)
            all.push_back(&r);
        take_kept_from_store(all);
        for (const auto& [path, r] : *records)
            if (auto p = parsed(r); p->entry)
                snapshot->entries.push_back(std::move(p));
        forget_parsed_except(distro, release, *records);
    } else {
        return nullptr;  // made whole, from every record
    }
    std::vector<const RpmEntry*> entries;
    entries.reserve(snapshot->entries.size());
    for (const auto& p : snapshot->entries)
        entries.push_back(&*p->entry);
    if (entries.empty())
        return snapshot;  // nothing to publish: the release is not in the view

    auto& segments = segments_[{distro, release}];  // one build at a time
    if (!segments)
        segments = std::make_unique<RpmSegmentCache>();
    auto made = make_rpm_repodata(entries, newest, *segments);
    if (!made)
        return std::unexpected(made.error());
    segments->collect();
    // Every file the new repomd.xml names is in place before it is answered; they are written
    // while repomd.xml is signed.
    base::Result<std::string> signature = base::fail("not signed");
    std::thread signing([&] { signature = key_.detached_signature(made->repomd); });
    base::Result<void> written;
    for (const auto& f : made->files) {
        if (written = releases_.files().write(f.name, *f.bytes); !written)
            break;
        snapshot->content_named[f.name] = f.bytes;
    }
    signing.join();
    if (!written)
        return std::unexpected(written.error());
    if (!signature)
        return std::unexpected(signature.error());
    snapshot->repomd = std::make_shared<const std::string>(std::move(made->repomd));
    snapshot->signature = std::make_shared<const std::string>(std::move(*signature));
    return snapshot;
}

void RpmView::forget_parsed_except(const std::string& distro, const std::string& release,
                                   const PresentPackages& records) {
    std::set<std::string> used;
    for (const auto& [path, r] : records)
        used.insert(r.stored_path + '\n' + r.sha256);
    const std::string prefix = "linux/" + distro + "/" + release + "/";
    std::lock_guard lock(parsed_mutex_);
    for (auto it = parsed_.lower_bound(prefix);
         it != parsed_.end() && it->first.starts_with(prefix);) {
        if (used.contains(it->first))
            ++it;
        else
            it = parsed_.erase(it);
    }
}

Answer RpmView::get(const RequestHead& head, std::string_view rest) {
    auto c = decode_file_path(rest);
    if (!c)
        return plain_answer(404, "not found: the RPM repositories are /rpm/DISTRO/RELEASE/");
    RpmPath path = parse_rpm_path(*c);
    if (path.kind != RpmPath::Kind::none && path.kind != RpmPath::Kind::package)
        if (auto refused = release_view_refusal(head.scope, path.distro, path.release,
                                                "not found: no such file in the RPM repository"))
            return std::move(*refused);
    switch (path.kind) {
        case RpmPath::Kind::none:
            return plain_answer(404, "not found: no such file in the RPM repository");
        case RpmPath::Kind::package:
            return downloads_.serve(head, path.components);
        case RpmPath::Kind::metadata:
            return releases_.content_named(head, path.distro, path.release, path.file,
                                           "application/gzip",
                                           "not found: no metadata file of that name");
        case RpmPath::Kind::repomd:
        case RpmPath::Kind::signature:
            break;
    }
    if (path.kind == RpmPath::Kind::signature)
        // The signature of the repomd.xml this client was last answered, while it is pinned, even
        // when the metadata has changed since: a client fetches the two in separate requests.
        if (auto pinned = releases_.pinned(head, path.distro, path.release);
            pinned && pinned->signature)
            return bytes_answer(head, pinned->signature, "application/pgp-signature");
    auto snapshot = releases_.current(path.distro, path.release);
    if (!snapshot)
        return unmade_state_answer(snapshot.error(), "the RPM metadata");
    if (!(*snapshot)->repomd)
        return plain_answer(
            404, "not found: no RPM packages in linux/" + path.distro + "/" + path.release);
    if (path.kind == RpmPath::Kind::repomd) {
        releases_.pin(head, path.distro, path.release, *snapshot);
        return bytes_answer(head, (*snapshot)->repomd, "text/xml; charset=utf-8");
    }
    return bytes_answer(head, (*snapshot)->signature, "application/pgp-signature");
}

}  // namespace publish
}  // namespace qserver
