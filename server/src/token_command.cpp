/*
 * Handles the command line that adds an access token to a token file. is_token_command()
 * recognises the command by its first word, and run_token_command() then checks all arguments
 * before it touches the file. The exit status is 0 on success, 1 when the token could not be added
 * and 2 for wrong usage.
 */
#include "token_command.h"

#include "server/access/token_file.h"

#include <cstdio>
#include <optional>
#include <string_view>

namespace qserver {

namespace {

constexpr const char* kUsage = "usage: quorvel-server token new --role read|write --tokens FILE";

int usage_error(const std::string& why) {
    std::fprintf(stderr, "quorvel-server: %s\n%s\n", why.c_str(), kUsage);
    return 2;
}

}  // namespace

bool is_token_command(const std::vector<std::string>& args) {
    return !args.empty() && args.front() == "token";
}

int run_token_command(const std::vector<std::string>& args) {
    if (args.size() < 2 || args[1] != "new")
        return usage_error(args.size() < 2 ? "token: name a command"
                                           : "token: unknown command '" + args[1] + "'");
    std::optional<Role> role;
    std::string file;
    for (std::size_t i = 2; i < args.size(); ++i) {
        std::string flag = args[i], value;
        // For "--role=read" the sign is at 6, giving the flag "--role" and the value "read". Only
        // the first sign splits, so a file name may contain others.
        if (auto eq = flag.find('='); flag.starts_with("--") && eq != std::string::npos) {
            value = flag.substr(eq + 1);
            flag.resize(eq);
        } else if (flag == "--role" || flag == "--tokens") {
            if (i + 1 >= args.size())
                return usage_error("option '" + flag + "' needs a value");
            value = args[++i];
        }
        if (flag == "--role") {
            role = parse_role(value);
            if (!role)
                return usage_error("bad --role '" + value + "': expected read or write");
        } else if (flag == "--tokens") {
            if (value.empty())
                return usage_error("--tokens must not be empty");
            // A repeated option replaces the earlier value, though each one is checked.
            file = value;
        } else {
            return usage_error("token new: unexpected argument '" + flag + "'");
        }
    }
    if (!role)
        return usage_error("token new needs --role read or --role write");
    if (file.empty())
        return usage_error("token new needs --tokens FILE");
    auto token = add_new_token(file, *role);
    if (!token) {
        std::fprintf(stderr, "quorvel-server: %s\n", token.error().message.c_str());
        return 1;
    }
    // Only the token goes to standard output, so a script can capture it; messages go to standard
    // error.
    std::printf("%s\n", token->c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "quorvel-server: added a %s token to %s; it is shown only this once\n",
                 std::string(role_name(*role)).c_str(), file.c_str());
    return 0;
}

}  // namespace qserver
