// Where a web view keeps its storage: the identifier's folder in the user's local data folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/core/config.h"

namespace runtime::core {

// XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share; nullopt when neither
// gives a folder. Pure: the caller passes the environment's values.
std::optional<std::string> local_data_dir(std::optional<std::string_view> xdg_data_home,
                                          std::optional<std::string_view> home);

// The same, read from this process's environment (HOME falls back to the password database).
std::optional<std::string> local_data_dir_from_environment();

// The folder that keeps a window's web storage: the window's own setting, else the
// identifier's folder in the local data folder; nullopt when no folder can be determined
// (the engine's default place is used then).
std::optional<std::string> web_view_data_dir(const Config& config, const WindowConfig& window);

// Creates the folder and its missing parents (mode 0777 before the umask).
base::Result<void> create_directory(const std::string& path);

}  // namespace runtime::core
