// The queries of the removal, prune and promotion requests read into the repository's requests;
// a query that cannot be one fails with the reason, answered 400.
#pragma once

#include "server/http/percent_decoding.h"
#include "server/repository/outcomes.h"

#include <expected>
#include <string>
#include <string_view>

namespace qserver {
inline namespace top {

// POST /packages/prune?os=OS[&distro=D&release=R][&package=NAME]&keep=N[&dry_run=1]
std::expected<PruneRequest, std::string> prune_request(const Query& query);
// POST /packages/promote?path=STORED_PATH&distro=D&release=R[&move=1]
std::expected<PromoteRequest, std::string> promote_request(const Query& query);
// The stored path of DELETE /files/STORED_PATH (the target after the prefix, each segment
// percent-encoded as GET /files/ takes it).
std::expected<std::string, std::string> removal_path(std::string_view encoded);

}  // namespace top
}  // namespace qserver
