// The archive keys of a repository on an object store, kept in the bucket's key prefix
// PREFIX/.keys/ so that servers with empty disks sign alike: archive.asc (the repository's first
// key) and archive-FINGERPRINT.asc (keys added beside it while clients move to a new one), each
// an armored secret key. Hidden objects (a component beginning with "."): no walk meets them and
// no download serves them; the bucket's objects are private, so reading them needs the bucket's
// credentials.
//
// At start a server takes them into its root's key folder (a copy, replaced at every start) and
// signs with them all. A bucket with no key gets one from the first server: under the index's
// lock on the key prefix (one server at a time decides; a store's condition alone does not settle
// a race) and written with If-None-Match: * as a second guard, so servers starting at once end
// with one key.
#pragma once

#include "server/index/package_index.h"
#include "server/publish/archive_key.h"
#include "server/store/s3/s3_client.h"

#include "base/result.h"

#include <string>

namespace qserver {
inline namespace top {

// The file in a root's key folder that says its keys are a copy of a bucket's (its text names
// the bucket): the key commands refuse to change such a folder.
inline constexpr const char* kKeysFromStoreFile = "from-store";

// Makes `key` (the root's) the bucket's key set, making the bucket's first key when it has none.
// `prefix` is the store's key prefix ("" or "some/prefix"); `shown` names the bucket in messages.
// Logs which keys it signs with; fails with a one-line reason (the bucket unreachable, a key
// object that holds no usable secret key).
base::Result<void> take_bucket_archive_keys(s3::Client& bucket, const std::string& prefix,
                                            const std::string& shown, PackageIndex& index,
                                            ArchiveKey& key, const std::string& root);

}  // namespace top
}  // namespace qserver
