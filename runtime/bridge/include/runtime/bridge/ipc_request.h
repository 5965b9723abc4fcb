// The request form of the bridge, read without GTK.
//
// A call is a POST to ipc://localhost/<command key, percent-encoded>, e.g.
// ipc://localhost/plugin%3Awindow%7Ctitle, with the arguments as a JSON object in the body (an
// empty body is no arguments). The command key of a module's command is
// "plugin:<module>|<command>"; any other key names a command of the program itself.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace runtime::bridge {

inline constexpr std::string_view kIpcOrigin = "ipc://localhost";

// The command key of a request URI, percent-decoded; the query and fragment are ignored.
// Fails on another origin, a missing key, bad percent-encoding, a NUL, control characters or
// text that is not UTF-8.
base::Result<std::string> command_key_of(std::string_view uri);

struct CommandName {
    bool module_command = false;  // "plugin:<module>|<command>"
    std::string module;           // "" for a command of the program
    std::string command;          // the whole key for a command of the program
};

// Splits a key. A module command's module and command names are letters, digits, "_" and "-"
// and neither may be empty; a key that starts with "plugin:" and breaks that fails.
base::Result<CommandName> parse_command_key(std::string_view key);

// The origin ("scheme://host[:port]") of an absolute URL, "" when it has none.
std::string origin_of(std::string_view url);

}  // namespace runtime::bridge
