// The sync: every package file of the tree recorded, and every record checked against its file.
#include "server/repository/repository.h"
#include "server/repository/sync_entry.h"

#include "checksum_files.h"
#include "server/names/names.h"
#include "server/names/shown_text.h"

#include <cstdio>

namespace qserver {
inline namespace repository {

namespace {

// The sync's log line names at most this many of the records it dropped.
constexpr std::size_t kDroppedNamed = 20;

}  // namespace

base::Result<void> Repository::sync_package(PackageRecord& r, SyncReport& report) {
    auto known = index_.find(r.stored_path);
    if (!known)
        return std::unexpected(known.error());
    if (*known) {
        r = std::move(**known);  // checked against its file afterwards
        return {};
    }
    const std::uint64_t removals_before = removals_.load();
    auto d = store_.digest(r.stored_path);
    if (!d) {
        report.failed.emplace_back(r.stored_path, d.error().message);
        return {};
    }
    r.sha256 = d->sha256;
    r.size = d->size;
    std::lock_guard lock(publish_mutex_);
    // A removal meanwhile may have taken this very file: it is recorded only if still there.
    if (removals_.load() != removals_before) {
        auto still = store_.stored(r.stored_path);
        if (!still || !*still || (*still)->sha256 != r.sha256)
            return {};
    }
    auto inserted = index_.insert(r);
    if (!inserted)
        return std::unexpected(inserted.error());
    if (!*inserted)
        return {};  // an upload recorded it meanwhile
    ++report.inserted;
    if (to_nfc(r.stored_path) != r.stored_path)
        std::fprintf(stderr,
                     "sync: %s: recorded under its names as they are, which are not in Unicode "
                     "NFC (uploads of these names go to their NFC folders)\n",
                     shown_text(r.stored_path).c_str());
    restore_checksum_of(r, report);
    return {};
}

void Repository::restore_checksum_of(const PackageRecord& r, SyncReport& report) {
    auto restored = restore_checksum(r);
    if (!restored)
        report.failed.emplace_back(sidecar_of(r), restored.error().message);
    else if (*restored) {
        ++report.restored_checksums;
        std::fprintf(stderr, "sync: %s: its checksum file was written\n",
                     shown_text(r.stored_path).c_str());
    }
}

base::Result<void> Repository::check_record(const PackageRecord& r, SyncReport& report) {
    auto log = [&](const char* what) {
        std::fprintf(stderr, "sync: %s: %s\n", shown_text(r.stored_path).c_str(), what);
    };
    auto on_disk = store_.stored(r.stored_path);  // read outside the lock: it may be large
    std::lock_guard lock(publish_mutex_);
    if (!on_disk && on_disk.error().kind != kStoreBlocked) {
        report.failed.emplace_back(r.stored_path, on_disk.error().message);
        return {};
    }
    if (!on_disk || !*on_disk) {
        // Gone, or a link or fifo in its place (never followed): the record promises nothing.
        auto removed = index_.remove(r.stored_path, r.sha256);
        if (!removed)
            return std::unexpected(removed.error());
        if (*removed) {
            if (records_changed_)
                records_changed_();
            ++report.missing;
            report.dropped.push_back(r.stored_path);
            log(on_disk ? "the file is gone; its record was dropped"
                        : "not a regular file any more; its record was dropped");
        }
        return {};
    }
    PackageRecord now = r;
    if ((*on_disk)->sha256 != r.sha256 || (*on_disk)->size != r.size) {
        auto replaced =
            index_.replace_digest(r.stored_path, r.sha256, (*on_disk)->sha256, (*on_disk)->size);
        if (!replaced)
            return std::unexpected(replaced.error());
        if (!*replaced)
            return {};  // changed meanwhile by an upload, which keeps its checksum file
        if (records_changed_)
            records_changed_();
        ++report.changed;
        log("the file holds other bytes; its record was updated to them");
        now.sha256 = (*on_disk)->sha256;
        now.size = (*on_disk)->size;
    }
    restore_checksum_of(now, report);
    return {};
}

base::Result<SyncReport> Repository::run_sync() {
    std::lock_guard sync_lock(sync_mutex_);
    SyncReport report;
    // Removals that a crash left half done are finished before the walk, which would otherwise
    // record their files again.
    {
        std::lock_guard lock(publish_mutex_);
        auto finished = finish_pending_removals();
        if (!finished) {
            if (index_unavailable(finished.error()) || index_full(finished.error()))
                return std::unexpected(finished.error());
            report.failed.emplace_back("", "finishing removals: " + finished.error().message);
        } else {
            for (const std::string& path : *finished) {
                ++report.removals_finished;
                report.dropped.push_back(path);
                std::fprintf(stderr, "sync: %s: its removal was finished\n",
                             shown_text(path).c_str());
            }
        }
        // Bytes kept for snapshots deleted since (a deletion cut short) go too.
        if (auto freed = drop_unnamed_kept(); !freed)
            report.failed.emplace_back("", "freeing kept bytes: " + freed.error().message);
        else if (*freed)
            std::fprintf(stderr, "sync: freed the kept bytes of %zu packages no snapshot names\n",
                         *freed);
    }
    // The records met before the walk are checked against their files afterwards; the ones the
    // walk inserts were just read.
    auto before = index_.all();
    if (!before)
        return std::unexpected(before.error());
    std::optional<base::Error> unavailable;
    auto fails_the_sync = [&](const base::Error& e) {
        return index_unavailable(e) || index_full(e);
    };
    auto walked = store_.walk([&](const WalkEntry& e) {
        if (unavailable)
            return;  // the whole sync fails: every other file would fail the same way
        SyncEntry entry = classify_sync_entry(e);
        switch (entry.kind) {
            case SyncEntry::Kind::ignored:
                return;
            case SyncEntry::Kind::skipped:
                ++report.skipped;
                std::fprintf(stderr, "sync: skipped %s: %s\n", shown_text(entry.key).c_str(),
                             entry.reason.c_str());
                return;
            case SyncEntry::Kind::package:
                break;
        }
        ++report.scanned;
        if (auto synced = sync_package(entry.record, report); !synced) {
            if (fails_the_sync(synced.error()))
                unavailable = synced.error();
            else
                report.failed.emplace_back(entry.key, synced.error().message);
        } else if (package_check_ && !entry.record.sha256.empty() && package_check_(entry.record)) {
            ++report.unpublishable;
        }
    });
    for (const PackageRecord& r : *before) {
        if (unavailable)
            break;
        if (auto checked = check_record(r, report); !checked) {
            if (fails_the_sync(checked.error()))
                unavailable = checked.error();
            else
                report.failed.emplace_back(r.stored_path, checked.error().message);
        }
    }
    if (unavailable)
        return std::unexpected(*unavailable);
    if (!walked)
        report.failed.emplace_back("", walked.error().message);
    if (walked && after_sync_) {
        // Read again: the records as the sync leaves them (with the ones uploads made meanwhile).
        if (auto now = index_.all())
            after_sync_(*now);
        else
            std::fprintf(stderr, "sync: the kept files of removed packages stay: %s\n",
                         now.error().message.c_str());
    }
    // The line names what the sync dropped, the first of them by their paths.
    std::string dropped;
    for (std::size_t i = 0; i < report.dropped.size(); ++i) {
        if (i == kDroppedNamed) {
            dropped += " and " + std::to_string(report.dropped.size() - i) + " more";
            break;
        }
        dropped += (i ? ", " : "; dropped ") + shown_text(report.dropped[i]);
    }
    std::fprintf(stderr,
                 "sync: scanned %llu, inserted %llu, skipped %llu, missing %llu, changed %llu, "
                 "checksum files restored %llu, failed %zu, unpublishable %llu, removals "
                 "finished %llu%s\n",
                 static_cast<unsigned long long>(report.scanned),
                 static_cast<unsigned long long>(report.inserted),
                 static_cast<unsigned long long>(report.skipped),
                 static_cast<unsigned long long>(report.missing),
                 static_cast<unsigned long long>(report.changed),
                 static_cast<unsigned long long>(report.restored_checksums), report.failed.size(),
                 static_cast<unsigned long long>(report.unpublishable),
                 static_cast<unsigned long long>(report.removals_finished), dropped.c_str());
    return report;
}

SyncOutcome Repository::sync(const PathScope& scope) {
    if (!scope.everything())
        return OutsideScope{};
    auto report = run_sync();
    if (!report)
        return IndexFailed{report.error()};
    return std::move(*report);
}

}  // namespace repository
}  // namespace qserver
