/*
 * Makes, lists and revokes the entries of a token file from the command line. The command's
 * dispatcher picks one of three functions by args[1]; each parses from args[2], checks its
 * arguments, and only then calls the token file functions. A bad command line therefore ends with
 * status 2 before the file is touched, and a refusal by those functions ends with 1. Nothing is
 * kept between calls, and a running server is not told of a change: it has to read the file again.
 */
#include "token_command.h"

#include "server/access/token_file.h"
#include "server/names/path_scope.h"
#include "subcommand.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

namespace qserver {
inline namespace top {

namespace {

constexpr const char* kUsage =
    "usage: quorvel-server token new --role read|write [--name NAME] [--scope PREFIX]... "
    "--tokens FILE\n"
    "       quorvel-server token list --tokens FILE\n"
    "       quorvel-server token revoke NAME --tokens FILE";

// The flags of "token new" are spelled out here, in kUsage and in the list run_new gives to parse;
// a change to one has to reach all three.
constexpr const char* kNewHelp =
    "usage: quorvel-server token new --role read|write [--name NAME] [--scope PREFIX]... "
    "--tokens FILE\n"
    "Makes an access token, prints it once on standard output and appends only its SHA-256,\n"
    "role, name, creation time and scopes to FILE (created with mode 0600).\n"
    "  --role read|write  read lists and downloads; write also uploads, removes and syncs\n"
    "  --name NAME        unique in FILE (A-Z a-z 0-9 . _ - @, at most 64); token-N without it\n"
    "  --scope PREFIX     a stored-path prefix the token is limited to, by whole folders\n"
    "                     (linux/debian/12, windows); repeat for several; none: everything\n"
    "  --tokens FILE      the token file the server reads (--tokens FILE)\n"
    "A running server reads FILE again on SIGHUP.\n";

constexpr const char* kListHelp =
    "usage: quorvel-server token list --tokens FILE\n"
    "Prints each token's name, role, creation time, the first 8 hex digits of its SHA-256 and\n"
    "its scopes, one a line; never a token.\n";

constexpr const char* kRevokeHelp =
    "usage: quorvel-server token revoke NAME --tokens FILE\n"
    "Removes the token named NAME from FILE (written anew and renamed over it); a token of a line\n"
    "without a name goes by the 8 hex digits of its digest that 'token list' shows. Send the "
    "server\n"
    "SIGHUP (systemctl reload quorvel-server) and the token fails from the next request on.\n";

constexpr CommandUsage kToken("token", kUsage);

int run_new(const std::vector<std::string>& args) {
    auto parsed = kToken.parse(args, 2, "token new", kNewHelp,
                               {"--role", "--name", "--scope", "--tokens"}, 0);
    // A status means the command is over: 0 after --help, 2 after a usage error already printed.
    // Past this check the variant holds flags, so std::get cannot throw.
    if (const int* status = std::get_if<int>(&parsed))
        return *status;
    CommandFlags& flags = std::get<CommandFlags>(parsed);
    NewToken request;
    const std::string role = flags.value("--role"), file = flags.value("--tokens");
    if (role.empty())
        return kToken.error("token new needs --role read or --role write");
    if (auto given = parse_role(role))
        request.role = *given;
    else
        return kToken.error("bad --role '" + role + "': expected read or write");
    if (file.empty())
        return kToken.error("token new needs --tokens FILE");
    // A flag may be repeated and keeps all its values, which --scope needs; a second --name is
    // refused here rather than silently dropped.
    if (flags.values["--name"].size() > 1)
        return kToken.error("token new takes one --name");
    request.name = flags.value("--name");
    // An empty name skips the check and goes on empty, which leaves the choice of a name to
    // add_new_token.
    if (!request.name.empty())
        if (auto ok = check_token_name(request.name); !ok)
            return kToken.error("bad --name '" + request.name + "': " + ok.error().message);
    request.scopes = flags.values["--scope"];
    // Only the verdict is used: the normalised prefix is dropped and request.scopes goes on as
    // typed. One bad prefix refuses the whole command before any token is made.
    for (const auto& scope : request.scopes)
        if (auto ok = normalise_scope_prefix(scope); !ok)
            return kToken.error("bad --scope '" + scope + "': " + ok.error().message);
    auto added = add_new_token(file, request);
    if (!added)
        return command_refused(added.error().message);
    // Standard output gets the token and a newline, nothing else, so a script can capture it. The
    // flush puts it ahead of the message below when both streams share a terminal or file.
    std::printf("%s\n", added->token.c_str());
    std::fflush(stdout);
    // Reports added->name, not request.name, since the latter is empty when no --name was given.
    std::fprintf(stderr,
                 "quorvel-server: added the %s token %s to %s; it is shown only this once\n",
                 std::string(role_name(request.role)).c_str(), added->name.c_str(), file.c_str());
    return 0;
}

int run_list(const std::vector<std::string>& args) {
    auto parsed = kToken.parse(args, 2, "token list", kListHelp, {"--tokens"}, 0);
    if (const int* status = std::get_if<int>(&parsed))
        return *status;
    const CommandFlags& flags = std::get<CommandFlags>(parsed);
    const std::string file = flags.value("--tokens");
    if (file.empty())
        return kToken.error("token list needs --tokens FILE");
    auto entries = load_token_file(file);
    if (!entries)
        return command_refused(entries.error().message);
    // Starts at the length of the heading "NAME", so the column is never narrower than its title.
    std::size_t width = 4;
    for (const auto& e : *entries)
        width = std::max(width, e.name.size());
    // The views need not end in a null byte, so each precision is the view's own size and stops
    // printf from reading past it. The widths only pad: "read" fills up to 5 columns, while a
    // longer value is printed whole and shifts the rest of its row.
    auto row = [&](std::string_view name, std::string_view role, std::string_view created,
                   std::string_view digest, const std::string& scopes) {
        std::printf("%-*.*s  %-5.*s  %-20.*s  %-8.*s  %s\n", static_cast<int>(width),
                    static_cast<int>(name.size()), name.data(), static_cast<int>(role.size()),
                    role.data(), static_cast<int>(created.size()), created.data(),
                    static_cast<int>(digest.size()), digest.data(), scopes.c_str());
    };
    row("NAME", "ROLE", "CREATED", "DIGEST", "SCOPES");
    for (const auto& e : *entries) {
        std::string scopes;
        for (const auto& s : e.scopes)
            scopes += (scopes.empty() ? "" : " ") + s;
        // Temporary strings made for these arguments live until row returns, so the views into
        // them stay valid while it prints. The "-" keeps an empty column visible, and an empty
        // scope list means the token is not limited.
        row(e.name.empty() ? "-" : e.name, role_name(e.role), e.created.empty() ? "-" : e.created,
            digest_prefix(e.digest), scopes.empty() ? "(everything)" : scopes);
    }
    return 0;
}

int run_revoke(const std::vector<std::string>& args) {
    // More than one NAME has a message of its own.
    auto parsed = kToken.parse(args, 2, "token revoke", kRevokeHelp, {"--tokens"}, SIZE_MAX);
    if (const int* status = std::get_if<int>(&parsed))
        return *status;
    const CommandFlags& flags = std::get<CommandFlags>(parsed);
    // With parse's word limit lifted by SIZE_MAX, this is the only check on the number of words;
    // front() below relies on it.
    if (flags.words.size() != 1)
        return kToken.error(flags.words.empty() ? "token revoke needs the NAME of a token"
                                                : "token revoke takes one NAME");
    const std::string file = flags.value("--tokens");
    if (file.empty())
        return kToken.error("token revoke needs --tokens FILE");
    const std::string& name = flags.words.front();
    // A digest prefix such as 1a2b3c4d has to pass this check too, as it may stand in for the name
    // of an unnamed token.
    if (auto ok = check_token_name(name); !ok)
        return kToken.error("bad NAME '" + name + "': " + ok.error().message);
    auto revoked = revoke_token(file, name);
    if (!revoked)
        return command_refused(revoked.error().message);
    std::fprintf(stderr,
                 "quorvel-server: revoked the %s token %s in %s; a running server drops it when "
                 "it gets SIGHUP\n",
                 std::string(role_name(revoked->role)).c_str(), name.c_str(), file.c_str());
    return 0;
}

}  // namespace

// Expects the arguments without the program name: "token" must come first and match exactly. An
// empty command line is not a token command.
bool is_token_command(const std::vector<std::string>& args) {
    return !args.empty() && args.front() == "token";
}

// The order of this table is also the order of the names in dispatch's messages: "new, list or
// revoke".
int run_token_command(const std::vector<std::string>& args) {
    return kToken.dispatch(args, {{"new", run_new}, {"list", run_list}, {"revoke", run_revoke}});
}

}  // namespace top
}  // namespace qserver
