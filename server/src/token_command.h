// `quorvel-server token new|list|revoke`: tokens made (printed once on standard output, only their
// digest kept in FILE), listed (never a token) and revoked by name.
#pragma once

#include <string>
#include <vector>

namespace qserver {
inline namespace top {

// True when the command line asks for a token command rather than the server.
bool is_token_command(const std::vector<std::string>& args);

// Runs it; the exit status (0; 2 for a bad command line; 1 when FILE is refused or cannot be
// written). Messages go to standard error; the token alone, and `list`'s table, to standard
// output.
int run_token_command(const std::vector<std::string>& args);

}  // namespace top
}  // namespace qserver
