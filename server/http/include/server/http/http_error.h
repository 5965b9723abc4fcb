// The failures of the server's HTTP layer and upload reader are base::Error values whose code is
// the status to answer with and whose message is a one-line reason for the client.
#pragma once

#include "base/result.h"

#include <string>

namespace qserver {

inline std::unexpected<base::Error> http_error(int status, std::string reason) {
    return base::fail(status, std::move(reason));
}

}  // namespace qserver
