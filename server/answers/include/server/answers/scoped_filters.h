// The filters answer of a scoped token: the options the index would offer, made from only the
// records inside the scope, so that no name outside it is offered. Pure.
#pragma once

#include "server/index/package_index.h"
#include "server/names/path_scope.h"

#include <vector>

namespace qserver {
inline namespace answers {

// The same options as PackageIndex::filters for `query` (each list distinct and sorted bytewise;
// distros and releases only for os "linux" or none; packages narrowed by os, and under "linux"
// by distro and release), over the records whose stored path `scope` holds.
FilterOptions filter_options_within(const std::vector<PackageRecord>& records,
                                    const FilterQuery& query, const PathScope& scope);

}  // namespace answers
}  // namespace qserver
