// A download of an object kept in an object store, sent on as its bytes arrive from the store
// (never fetched whole first): validators, conditional answers and single ranges as a file of
// the tree gets them, and the bytes of a whole answer checked against the index's digest while
// they pass, the last one held back until they are found right.
#pragma once

#include "server/http/answer.h"
#include "server/http/http_request.h"
#include "server/index/package_index.h"
#include "server/store/object_reads.h"

#include <optional>
#include <string>

namespace qserver {
inline namespace downloads {

Answer object_answer(const RequestHead& head, ObjectReads& reads, const std::string& key,
                     const std::optional<PackageRecord>& record, std::string content_type);

}  // namespace downloads
}  // namespace qserver
