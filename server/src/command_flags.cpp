/*
 * Sorts a subcommand's arguments into flags and plain words in one pass from left to right. Values
 * are appended under their flag, so a repeated flag keeps them all and value() answers with the
 * last.
 */
#include "command_flags.h"

#include <algorithm>

namespace qserver {
inline namespace top {

std::string CommandFlags::value(std::string_view flag) const {
    auto it = values.find(flag);
    return it == values.end() || it->second.empty() ? std::string() : it->second.back();
}

base::Result<CommandFlags> parse_command_flags(const std::vector<std::string>& args,
                                               std::size_t first,
                                               const std::vector<std::string_view>& known) {
    CommandFlags out;
    for (std::size_t i = first; i < args.size(); ++i) {
        std::string flag = args[i], value;
        if (flag == "--help" || flag == "-h") {
            out.help = true;
            continue;
        }
        if (!flag.starts_with("-")) {
            out.words.push_back(flag);
            continue;
        }
        const auto eq = flag.find('=');
        // Only the "--" form splits, at its first "=": "--root=/a=b" gives "--root" and "/a=b",
        // while "-x=1" is looked up whole.
        const bool inline_value = flag.starts_with("--") && eq != std::string::npos;
        if (inline_value) {
            value = flag.substr(eq + 1);
            flag.resize(eq);
        }
        if (std::find(known.begin(), known.end(), flag) == known.end())
            return base::fail("unknown option '" + flag + "'");
        if (!inline_value) {
            if (i + 1 >= args.size())
                return base::fail("option '" + flag + "' needs a value");
            // Takes the next word whatever it looks like, so a value may begin with "-"; the
            // increment keeps the loop from reading it again.
            value = args[++i];
        }
        if (value.empty())
            return base::fail("option '" + flag + "' must not be empty");
        out.values[flag].push_back(std::move(value));
    }
    return out;
}

}  // namespace top
}  // namespace qserver
