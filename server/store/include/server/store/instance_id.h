// Several servers on one root: each has a name of its own (its instance id), stages its uploads
// in ROOT/.staging/ID and clears only that folder at start (LocalFileStore locks that folder, so
// that one id serves one running server and no server clears another's uploads under way).
#pragma once

#include <string>

namespace qserver {
inline namespace store {

// HOSTNAME-PID, made one safe path component: unique among running servers, new at each start.
std::string default_instance_id();

}  // namespace store
}  // namespace qserver
