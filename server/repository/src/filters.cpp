// The filters: the names to choose from, narrowed by the query.
#include "server/repository/repository.h"

#include "query_values.h"
#include "server/answers/scoped_filters.h"

namespace qserver {
inline namespace repository {

FiltersOutcome Repository::filters(const FilterQuery& q, const PathScope& scope) {
    if (!all_utf8({&q.os, &q.distro, &q.release}))
        return InvalidQuery{kNotUtf8};
    auto options = scope.everything() ? index_.filters(q) : [&]() -> base::Result<FilterOptions> {
        auto all = index_.all();
        if (!all)
            return std::unexpected(all.error());
        return filter_options_within(*all, q, scope);
    }();
    if (!options)
        return IndexFailed{options.error()};
    return std::move(*options);
}

}  // namespace repository
}  // namespace qserver
