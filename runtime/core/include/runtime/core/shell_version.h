// The version of this runtime, reported to pages by the app module.
#pragma once

#include <string_view>

namespace runtime::core {
inline constexpr std::string_view kShellVersion = "0.1.0";
}
