// What the server's commands (token, key, backup) share on their command line: a usage error
// (status 2, with the command's usage lines), a refusal (status 1), --help, a limit on plain
// words, and a group's choice of its subcommand by name.
#pragma once

#include "command_flags.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qserver {
inline namespace top {

// A command of the server's command line ("token") and its usage lines.
class CommandUsage {
  public:
    constexpr CommandUsage(std::string_view command, const char* usage)
        : command_(command), usage_(usage) {}

    // Prints "quorvel-server: WHY" and the usage lines to standard error; returns 2.
    int error(const std::string& why) const;

    // The flags of args[first...] for `name` ("token new"), or the exit status when nothing is
    // left to do: --help printed `help` (0); a flag refused or a plain word past the first
    // `max_words` (2).
    std::variant<CommandFlags, int> parse(const std::vector<std::string>& args, std::size_t first,
                                          std::string_view name, const char* help,
                                          const std::vector<std::string_view>& known,
                                          std::size_t max_words) const;

    // `COMMAND SUBCOMMAND ...`: runs the subcommand args[1] names; `COMMAND --help`, `-h` or
    // `help` prints the usage lines (0); none or an unknown one is a usage error.
    struct Subcommand {
        std::string_view name;
        int (*run)(const std::vector<std::string>& args);
    };
    int dispatch(const std::vector<std::string>& args,
                 std::initializer_list<Subcommand> subcommands) const;

  private:
    std::string_view command_;
    const char* usage_;
};

// Prints "quorvel-server: WHY" to standard error; returns 1, the status of a refused file or
// root.
int command_refused(const std::string& why);

}  // namespace top
}  // namespace qserver
