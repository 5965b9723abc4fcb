// The kinds of an upload body's failures, in base::Error::kind; the routes choose the status of
// each. The message is a one-line reason for the client.
#pragma once

#include "base/result.h"

#include <string>

namespace qserver {
inline namespace upload {

enum class UploadFailure {
    malformed,     // the body breaks the multipart rules or the form's limits
    memory_spent,  // the text parts would pass the server's memory budget: send it again later
    unavailable,   // the upload cannot be read now (no thread for it): send it again later
    stalled,       // the file store took no byte for too long
    out_of_space,  // the disk is full, or the file passes the process's file size limit
    store_failed,  // the staged file could not be made or written otherwise
};

inline std::unexpected<base::Error> upload_error(UploadFailure kind, std::string reason) {
    return base::fail(kind, std::move(reason));
}

}  // namespace upload
}  // namespace qserver
