/*
 * Splits dated records into those to keep and those to remove, touching neither store nor index.
 * Files are grouped by package within one os, distro and release, then by version. Each package
 * settles on one way to order its versions, sorts them newest first and keeps the first `keep`.
 */
#include "server/repository/retention.h"

#include "server/names/names.h"
#include "server/names/package_versions.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>

namespace qserver {
inline namespace repository {

namespace {

struct Version {
    std::string text;
    std::int64_t newest_upload = 0;
    std::vector<const PackageRecord*> files;
};

// True when `a` is newer than `b` by `order`.
bool newer(const Version& a, const Version& b, VersionOrder order) {
    int c = 0;
    switch (order) {
        case VersionOrder::debian:
            c = compare_debian_versions(a.text, b.text);
            break;
        case VersionOrder::rpm:
            c = compare_rpm_versions(a.text, b.text);
            break;
        case VersionOrder::upload_time:
            // Yields 1, 0 or -1 without subtracting the times, which could overflow.
            c = (a.newest_upload > b.newest_upload) - (a.newest_upload < b.newest_upload);
            if (c == 0)
                c = compare_versions(a.text, b.text);
            break;
    }
    // Different texts can compare equal, as 1.0 and 1.00 do for Debian; the text then decides, so
    // the order is the same on every run.
    return c != 0 ? c > 0 : a.text > b.text;
}

}  // namespace

Retention select_retention(const std::vector<DatedRecord>& records, std::size_t keep) {
    using PackageKey = std::tuple<std::string, std::string, std::string, std::string>;
    std::map<PackageKey, std::map<std::string, Version>> packages;
    for (const DatedRecord& d : records) {
        const PackageRecord& r = d.record;
        Version& v = packages[{r.os, r.distro, r.release, r.package}][r.version];
        v.text = r.version;
        // A version is as recent as its latest file, so one late file moves an old version up in
        // upload-time order.
        v.newest_upload = std::max(v.newest_upload, d.recorded_at);
        v.files.push_back(&r);
    }
    Retention out;
    for (auto& [key, by_text] : packages) {
        std::vector<Version*> versions;
        bool all_deb = true, all_rpm = true;
        for (auto& [text, v] : by_text) {
            versions.push_back(&v);
            for (const PackageRecord* r : v.files) {
                const VersionOrder o = version_order_of(r->filename);
                all_deb = all_deb && o == VersionOrder::debian;
                all_rpm = all_rpm && o == VersionOrder::rpm;
            }
        }
        // One file of another kind puts the whole package on upload time, since its versions must
        // all be compared by one rule.
        const VersionOrder order = all_deb   ? VersionOrder::debian
                                   : all_rpm ? VersionOrder::rpm
                                             : VersionOrder::upload_time;
        std::sort(versions.begin(), versions.end(),
                  [&](const Version* a, const Version* b) { return newer(*a, *b, order); });
        for (std::size_t i = 0; i < versions.size(); ++i)
            for (const PackageRecord* r : versions[i]->files) {
                // Counts versions, not files: with `keep` 2 and versions 1.10, 1.9 and 1.2, every
                // file of 1.2 goes. A `keep` of 0 removes everything.
                if (i < keep)
                    ++out.kept;
                else
                    out.removed.push_back(*r);
            }
    }
    std::sort(out.removed.begin(), out.removed.end(),
              [](const PackageRecord& a, const PackageRecord& b) {
                  return a.stored_path < b.stored_path;
              });
    return out;
}

}  // namespace repository
}  // namespace qserver
