#include "server/publish/rpm_view.h"

#include "server/publish/kept_files.h"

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

namespace qserver {

namespace {

// Metadata files that no current repomd.xml names are removed after this long: a client that
// read an older repomd.xml has had its time to fetch them.
constexpr std::int64_t kKeepSeconds = 3600;

Answer text_answer(int status, std::string body) {
    return Answer{status, std::move(body) + "\n", false};
}

std::string sha256_hex(std::string_view bytes) {
    base::Sha256 h;
    h.update(bytes.data(), bytes.size());
    return h.hex();
}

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

struct RpmView::Snapshot {
    std::string fingerprint;
    std::shared_ptr<const std::string> repomd, signature;  // null: no RPM package in the release
    // The metadata files by their names, also served from here when their file is gone.
    std::map<std::string, std::shared_ptr<const std::string>> files;
};

std::shared_ptr<const RpmView::Parsed> RpmView::parsed(const PackageRecord& r) {
    const std::string key = r.stored_path + '\n' + r.sha256;
    {
        std::lock_guard lock(parsed_mutex_);
        if (auto it = parsed_.find(key); it != parsed_.end())
            return it->second;
    }
    auto result = std::make_shared<Parsed>();
    // Kept in the root by a server before (this one before a restart, or another of the root).
    const std::string kept_name = sha256_hex(key);
    if (auto text = kept_.load(kept_name))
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
    UniqueFd* file = &**opened;
    auto entry = read_rpm_entry(file->get(), r.stored_path,
                                rpm_location(r.stored_path, r.distro, r.release), r.sha256, r.size);
    if (entry) {
        kept_.keep(kept_name, kept_text_of(*entry));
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

void RpmView::remove_kept_except(const std::vector<PackageRecord>& records) {
    std::set<std::string> current;
    for (const auto& r : records)
        current.insert(sha256_hex(r.stored_path + '\n' + r.sha256));
    kept_.remove_except(current, kKeptFilesSpareSeconds);
}

std::optional<std::string> RpmView::unpublishable(const PackageRecord& record) {
    states_.changed();
    if (record.os != "linux" || !record.filename.ends_with(".rpm"))
        return std::nullopt;
    auto p = parsed(record);
    if (p->entry)
        return std::nullopt;
    return p->reason;
}

base::Result<std::shared_ptr<const RpmView::Snapshot>> RpmView::current(
    const std::string& distro, const std::string& release) {
    return states_.current(distro, release,
                           [&](const std::vector<PackageRecord>& present, std::int64_t newest,
                               const std::string& fingerprint,
                               const Snapshot*) -> base::Result<std::shared_ptr<const Snapshot>> {
                               auto built = build(distro, release, present, newest, fingerprint);
                               if (built)
                                   collect_old_files();
                               return built;
                           });
}

base::Result<std::shared_ptr<const RpmView::Snapshot>> RpmView::build(
    const std::string& distro, const std::string& release,
    const std::vector<PackageRecord>& records, std::int64_t newest,
    const std::string& fingerprint) {
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->fingerprint = fingerprint;
    std::vector<std::shared_ptr<const Parsed>> kept;  // holds the entries while they are used
    std::vector<const RpmEntry*> entries;
    for (const auto& r : records) {
        auto p = parsed(r);
        if (!p->entry)
            continue;
        entries.push_back(&*p->entry);
        kept.push_back(std::move(p));
    }
    forget_parsed_except(distro, release, records);
    if (entries.empty())
        return snapshot;  // nothing to publish: the release is not in the view

    auto& segments = segments_[{distro, release}];  // one build at a time
    if (!segments)
        segments = std::make_unique<RpmSegmentCache>();
    auto made = make_rpm_repodata(entries, newest, *segments);
    if (!made)
        return std::unexpected(made.error());
    segments->collect();
    // Every file the new repomd.xml names is in place before it is answered.
    for (const auto& f : made->files) {
        if (auto w = files_.write(f.name, *f.bytes); !w)
            return std::unexpected(w.error());
        snapshot->files[f.name] = f.bytes;
    }
    auto signature = key_.detached_signature(made->repomd);
    if (!signature)
        return std::unexpected(signature.error());
    snapshot->repomd = std::make_shared<const std::string>(std::move(made->repomd));
    snapshot->signature = std::make_shared<const std::string>(std::move(*signature));
    return snapshot;
}

void RpmView::forget_parsed_except(const std::string& distro, const std::string& release,
                                   const std::vector<PackageRecord>& records) {
    std::set<std::string> used;
    for (const auto& r : records)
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

void RpmView::collect_old_files() {
    auto in_use = [this] {
        std::set<std::string> names;
        states_.for_each([&](const Snapshot& s) {
            for (const auto& [name, bytes] : s.files)
                names.insert(name);
        });
        return names;
    };
    if (files_.collect(in_use, kKeepSeconds))
        kept_.remove_old_temporaries();
}

Answer RpmView::metadata(const RequestHead& head, const std::string& distro,
                         const std::string& release, const std::string& name) {
    if (auto file = files_.open(name))
        return file_answer(head, std::move(*file), std::string(content_type_for(name)),
                           etag_for_digest(name.substr(0, 64)));
    // Named by a repomd.xml that another server made before this one saw the change, or removed
    // by a collection: the current metadata (looked at as for any request, never rebuilt on
    // demand for the name) may hold it.
    // First the state whose repomd.xml this client was last answered, while it is pinned.
    auto from = [&](const Snapshot& s) -> std::optional<Answer> {
        auto it = s.files.find(name);
        if (it == s.files.end())
            return std::nullopt;
        (void)files_.write(name, *it->second);
        return bytes_answer(head, it->second, "application/gzip");
    };
    if (auto pinned = pins_.pinned(head.client, distro + '/' + release, g_get_monotonic_time()))
        if (auto a = from(*pinned))
            return std::move(*a);
    if (auto snapshot = current(distro, release))
        if (auto a = from(**snapshot))
            return std::move(*a);
    return text_answer(404, "not found: no metadata file of that name");
}

Answer RpmView::get(const RequestHead& head, std::string_view rest) {
    auto c = decode_file_path(rest);
    if (!c)
        return text_answer(404, "not found: the RPM repositories are /rpm/DISTRO/RELEASE/");
    RpmPath path = parse_rpm_path(*c);
    switch (path.kind) {
        case RpmPath::Kind::none:
            return text_answer(404, "not found: no such file in the RPM repository");
        case RpmPath::Kind::package:
            return downloads_.serve(head, path.components);
        case RpmPath::Kind::metadata:
            return metadata(head, path.distro, path.release, path.file);
        case RpmPath::Kind::repomd:
        case RpmPath::Kind::signature:
            break;
    }
    const std::string pin_key = path.distro + '/' + path.release;
    if (path.kind == RpmPath::Kind::signature)
        // The signature of the repomd.xml this client was last answered, while it is pinned, even
        // when the metadata has changed since: a client fetches the two in separate requests.
        if (auto pinned = pins_.pinned(head.client, pin_key, g_get_monotonic_time());
            pinned && pinned->signature)
            return bytes_answer(head, pinned->signature, "application/pgp-signature");
    auto snapshot = current(path.distro, path.release);
    if (!snapshot) {
        const bool unavailable = index_unavailable(snapshot.error());
        return text_answer(unavailable ? 503 : 500, unavailable ? snapshot.error().message
                                                                : "cannot make the RPM metadata: " +
                                                                      snapshot.error().message);
    }
    if (!(*snapshot)->repomd)
        return text_answer(
            404, "not found: no RPM packages in linux/" + path.distro + "/" + path.release);
    if (path.kind == RpmPath::Kind::repomd) {
        pins_.pin(head.client, pin_key, *snapshot, g_get_monotonic_time());
        return bytes_answer(head, (*snapshot)->repomd, "text/xml; charset=utf-8");
    }
    return bytes_answer(head, (*snapshot)->signature, "application/pgp-signature");
}

}  // namespace qserver
