/*
 * Decides what one entry of the store's walk is to the sync: ignored, skipped with a reason, or a
 * package whose record is filled from its path. Digest and size stay unset here.
 */
#include "server/repository/sync_entry.h"

#include "checksum_files.h"
#include "server/names/names.h"
#include "server/names/shown_text.h"

namespace qserver {
inline namespace repository {

SyncEntry classify_sync_entry(const WalkEntry& e) {
    const auto& c = e.components;
    SyncEntry out;
    for (const auto& part : c)
        out.key += (out.key.empty() ? "" : "/") + part;
    // Tested before file type and depth, so a checksum file in an odd place is ignored without a
    // reported skip.
    if (ends_with(c.back(), kChecksumSuffix)) {
        out.kind = SyncEntry::Kind::ignored;  // checksum files are not packages
        return out;
    }
    const bool linux = c.front() == "linux";
    out.kind = SyncEntry::Kind::skipped;
    if (!e.regular_file) {
        out.reason = "not a regular file";
        return out;
    }
    if (c.size() != (linux ? 6u : 4u)) {
        out.reason = linux ? "not at linux/DISTRO/RELEASE/PACKAGE/VERSION/FILE"
                           : "not at OS/PACKAGE/VERSION/FILE";
        return out;
    }
    for (const auto& part : c)
        if (auto safe = check_component(part); !safe) {
            out.reason = "name \"" + shown_text(part) + "\" " + safe.error().message;
            return out;
        }
    out.kind = SyncEntry::Kind::package;
    PackageRecord& r = out.record;
    r.os = c[0];
    std::size_t i = 1;
    if (linux) {
        r.distro = c[1];
        r.release = c[2];
        i = 3;
    }
    // Package, version and file are parts 3, 4 and 5 of a linux path and 1, 2 and 3 of others; the
    // count checked above keeps them in range.
    r.package = c[i];
    r.version = c[i + 1];
    r.filename = c[i + 2];
    r.checksum_filename = r.filename + std::string(kChecksumSuffix);
    r.stored_path = out.key;
    return out;
}

}  // namespace repository
}  // namespace qserver
