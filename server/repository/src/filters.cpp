// The filters: the names to choose from, narrowed by the query.
#include "server/repository/repository.h"

#include "query_values.h"

namespace qserver {

FiltersOutcome Repository::filters(const FilterQuery& q) {
    if (!all_utf8({&q.os, &q.distro, &q.release}))
        return InvalidQuery{kNotUtf8};
    auto options = index_.filters(q);
    if (!options)
        return IndexFailed{options.error()};
    return std::move(*options);
}

}  // namespace qserver
