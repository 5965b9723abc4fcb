/*
 * Collects the filter choices for one caller in a single pass over the records its scope holds,
 * with sets to drop duplicates and put each list in order. A list is narrowed by the choices above
 * it and not by its own: releases follow the chosen distro, but not the chosen release.
 */
#include "server/answers/scoped_filters.h"

#include <set>

namespace qserver {
inline namespace answers {

namespace {

bool matches(const std::optional<std::string>& wanted, const std::string& value) {
    return !wanted || *wanted == value;
}

std::vector<std::string> sorted(std::set<std::string> values) {
    return {std::make_move_iterator(values.begin()), std::make_move_iterator(values.end())};
}

}  // namespace

FilterOptions filter_options_within(const std::vector<PackageRecord>& records, const FilterQuery& q,
                                    const PathScope& scope) {
    std::set<std::string> os, distros, releases, packages;
    // With no os chosen, linux distros and releases are still offered, yet a chosen distro narrows
    // the packages only when the os is "linux" too.
    const bool with_linux = !q.os || *q.os == "linux";
    const bool linux = q.os && *q.os == "linux";
    for (const PackageRecord& r : records) {
        if (!scope.holds(r.stored_path))
            continue;
        os.insert(r.os);
        if (with_linux && r.os == "linux") {
            distros.insert(r.distro);
            if (matches(q.distro, r.distro))
                releases.insert(r.release);
        }
        if (matches(q.os, r.os) &&
            (!linux || (matches(q.distro, r.distro) && matches(q.release, r.release))))
            packages.insert(r.package);
    }
    FilterOptions f;
    f.os_options = sorted(std::move(os));
    f.distro_options = sorted(std::move(distros));
    f.release_options = sorted(std::move(releases));
    f.package_options = sorted(std::move(packages));
    return f;
}

}  // namespace answers
}  // namespace qserver
