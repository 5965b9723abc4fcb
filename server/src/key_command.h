// `quorvel-server key new|retire|list`: the archive keys of a root, for moving the archive to a
// new key. While a root holds two keys every index is signed by both, so clients that trust
// either one update; the servers of the root pick a change up without a restart.
#pragma once

#include <string>
#include <vector>

namespace qserver {
inline namespace top {

// True when the command line asks for a key command rather than the server.
bool is_key_command(const std::vector<std::string>& args);

// Runs it; the exit status (0; 2 for a bad command line; 1 when the keys are refused or cannot
// be changed, and then they are as they were). Messages go to standard error; the new key's
// fingerprint, and `list`'s lines, to standard output.
int run_key_command(const std::vector<std::string>& args);

}  // namespace top
}  // namespace qserver
