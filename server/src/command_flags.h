// The command line of the server's subcommands (token, key, backup): "--flag VALUE" or
// "--flag=VALUE" for the flags a command names, "--help" or "-h", and plain words.
#pragma once

#include "base/result.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qserver {
inline namespace top {

struct CommandFlags {
    bool help = false;
    std::map<std::string, std::vector<std::string>, std::less<>> values;  // by flag, in order
    std::vector<std::string> words;                                       // not flags

    // The last value of `flag` ("" when absent).
    std::string value(std::string_view flag) const;
    bool has(std::string_view flag) const { return values.contains(flag); }
};

// Parses args[first...]: each flag in `known` takes a value (given empty: refused); any other
// word beginning with "-" is refused, with its name.
base::Result<CommandFlags> parse_command_flags(const std::vector<std::string>& args,
                                               std::size_t first,
                                               const std::vector<std::string_view>& known);

}  // namespace top
}  // namespace qserver
