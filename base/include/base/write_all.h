// Writing a whole buffer to a descriptor.
#pragma once

#include "base/result.h"

#include <string_view>

namespace base {

// Writes every byte of `bytes` to `fd`, trying again after EINTR and short writes. A failure's
// kind is the errno of the failing write, as std::errc; its message is the errno's text.
Result<void> write_all(int fd, std::string_view bytes);

}  // namespace base
