// The list of one package's records, as the list answer's JSON, kept while the index does not
// change.
#include "server/repository/repository.h"

#include "query_values.h"
#include "server/answers/list_answer_pipeline.h"
#include "server/names/names.h"

#include <memory>

namespace qserver {
inline namespace repository {

ListOutcome Repository::list(const ListQuery& sent, const PathScope& scope) {
    if (is_blank(sent.package))
        return InvalidQuery{"package is required"};
    // An empty or absent os means every operating system; distro and release narrow only "linux".
    ListQuery q;
    q.package = sent.package;
    q.os = sent.os;
    if (q.os && *q.os == "linux") {
        q.distro = sent.distro;
        q.release = sent.release;
    }
    if (!all_utf8({&q.os, &q.distro, &q.release}) || !valid_utf8(q.package))
        return InvalidQuery{kNotUtf8};

    // Where answers can be kept, one is built at a time: requests for the same records meanwhile
    // wait for it instead of each building (and holding) one of their own.
    const std::string key = list_cache_key(q) + scope.key();
    std::unique_lock<std::mutex> building;
    std::string storage;  // an outdated answer's, reused
    auto counter = index_.change_counter();
    if (!counter)
        return IndexFailed{counter.error()};
    if (*counter) {
        if (auto kept = list_cache_.find(key, **counter, &storage))
            return Listed{std::move(kept)};
        building = std::unique_lock(list_build_mutex_);
        counter = index_.change_counter();
        if (!counter)
            return IndexFailed{counter.error()};
        if (auto kept = *counter ? list_cache_.find(key, **counter, &storage) : nullptr)
            return Listed{std::move(kept)};
    }

    ListAnswerPipeline answer;
    auto listed = index_.list_each(q, [&](const PackageRecordView& r) {
        if (scope.holds(r.stored_path))
            answer.add(r);
    });
    if (!listed)
        return IndexFailed{listed.error()};
    auto shared = std::make_shared<std::string>(answer.finish(std::move(storage)));
    if (*counter)
        list_cache_.store(key, **counter, shared);
    return Listed{std::move(shared)};
}

}  // namespace repository
}  // namespace qserver
