// libarchive's reason for the last failure of a handle, for the messages of the parts that read
// and write archives with it.
#pragma once

#include <archive.h>

#include <string>

namespace qserver {
inline namespace publish {

inline std::string error_of(archive* a) {
    const char* e = archive_error_string(a);
    return e ? e : "unknown error";
}

}  // namespace publish
}  // namespace qserver
