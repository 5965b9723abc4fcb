// `quorvel-server token new --role read|write --tokens FILE`: makes a token, prints it once on
// standard output and keeps only its digest in FILE.
#pragma once

#include <string>
#include <vector>

namespace qserver {

// True when the command line asks for a token command rather than the server.
bool is_token_command(const std::vector<std::string>& args);

// Runs it; the exit status (0; 2 for a bad command line; 1 when FILE is refused or cannot be
// written). Messages go to standard error, the token alone to standard output.
int run_token_command(const std::vector<std::string>& args);

}  // namespace qserver
