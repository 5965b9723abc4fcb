// gzip (zlib) and xz (liblzma) of an index in memory, the same bytes for the same input on every
// server (no time or name in the gzip header).
#pragma once

#include "base/result.h"

#include <string>
#include <string_view>

namespace qserver {

base::Result<std::string> gzip_bytes(std::string_view data);
base::Result<std::string> xz_bytes(std::string_view data);

}  // namespace qserver
