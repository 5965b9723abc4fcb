// `quorvel-server backup --root ROOT --to DIR [--tokens FILE] [--copy]`: a consistent copy of a
// root while its servers run, itself a root a server can start on: the SQLite index through
// SQLite's online backup (a snapshot while writers go on), the archive key, the root's id, the
// token file when given (as DIR/.tokens), then the tree of packages, each file hard-linked
// where DIR is on the same file system (the server never rewrites a stored file in place; a
// removal unlinks it, which leaves the backup's link) and copied otherwise or with --copy.
#pragma once

#include <string>
#include <vector>

namespace qserver {
inline namespace top {

bool is_backup_command(const std::vector<std::string>& args);

// Runs it; the exit status (0; 2 for a bad command line; 1 when the copy failed, with DIR's
// partial contents left for inspection and the message naming what failed).
int run_backup_command(const std::vector<std::string>& args);

}  // namespace top
}  // namespace qserver
