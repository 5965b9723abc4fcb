// Steps of a removal at which the tests stop the server as a crash would: with
// QUORVEL_SERVER_TEST_CRASH_AT=NAME in its environment the server kills itself (SIGKILL: no
// handler, no flush, no destructor runs) on reaching the step NAME, so that a test can look at
// what that step leaves behind and start a server on it. Without the variable nothing happens.
#pragma once

#include <string_view>

namespace qserver {
inline namespace repository {

void crash_point(std::string_view step);

}  // namespace repository
}  // namespace qserver
