// Steps at which the server's tests stop it, named by the code that reaches them. Nothing happens
// unless the server's environment asks for it:
//  - QUORVEL_SERVER_TEST_CRASH_AT=STEP: on reaching STEP the process kills itself (SIGKILL: no
//    handler, flush or destructor runs), so that a test can look at what the steps before left
//    and start a server on it;
//  - QUORVEL_SERVER_TEST_PAUSE_AT=STEP with QUORVEL_SERVER_TEST_PAUSE_FIFO=PATH (a fifo): on
//    reaching STEP the thread says so on standard error and waits until the test writes a byte
//    to the fifo, so that a test can make another server act at that very point.
#pragma once

#include <string_view>

namespace base {

void crash_point(std::string_view step);
void pause_point(std::string_view step);

}  // namespace base
