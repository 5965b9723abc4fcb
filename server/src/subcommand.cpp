/*
 * Turns a command's arguments into parsed flags or an exit status, and picks the function that
 * runs a subcommand. dispatch looks only at args[1] and hands on the whole vector, so the chosen
 * function parses from its own offset. Usage errors go through error, while help counts as success
 * and goes to standard output.
 */
#include "subcommand.h"

#include <cstdio>

namespace qserver {
inline namespace top {

int CommandUsage::error(const std::string& why) const {
    std::fprintf(stderr, "quorvel-server: %s\n%s\n", why.c_str(), usage_);
    return 2;
}

std::variant<CommandFlags, int> CommandUsage::parse(const std::vector<std::string>& args,
                                                    std::size_t first, std::string_view name,
                                                    const char* help,
                                                    const std::vector<std::string_view>& known,
                                                    std::size_t max_words) const {
    std::string prefix(name);
    prefix += ": ";
    auto flags = parse_command_flags(args, first, known);
    if (!flags)
        return error(prefix + flags.error().message);
    if (flags->help) {
        std::fputs(help, stdout);
        return 0;
    }
    // Counted after help is handled, so --help wins over surplus words. words[max_words] is the
    // first word too many: with a limit of 0 it is words[0].
    if (flags->words.size() > max_words)
        return error(prefix + "unexpected argument '" + flags->words[max_words] + "'");
    return std::move(*flags);
}

int CommandUsage::dispatch(const std::vector<std::string>& args,
                           std::initializer_list<Subcommand> subcommands) const {
    // "new, list or revoke"
    std::string names;
    // With three names, i = 1 puts ", " before its name and i = 2, the last, puts " or "; a single
    // name gets no separator.
    for (std::size_t i = 0; i < subcommands.size(); ++i) {
        if (i > 0)
            names += i + 1 == subcommands.size() ? " or " : ", ";
        names += subcommands.begin()[i].name;
    }
    std::string prefix(command_);
    prefix += ": ";
    if (args.size() < 2)
        return error(prefix + "name a command (" + names + ")");
    const std::string& command = args[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::printf("%s\n", usage_);
        return 0;
    }
    for (const Subcommand& s : subcommands)
        if (command == s.name)
            return s.run(args);
    return error(prefix + "unknown command '" + command + "' (" + names + ")");
}

int command_refused(const std::string& why) {
    std::fprintf(stderr, "quorvel-server: %s\n", why.c_str());
    return 1;
}

}  // namespace top
}  // namespace qserver
