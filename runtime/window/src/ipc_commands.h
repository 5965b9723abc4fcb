// Every native command this runtime implements, by command key. A command that the capability
// set admits but that is missing here is answered "not implemented".
#pragma once

#include "runtime/bridge/command_handler.h"

namespace runtime::window {

const bridge::CommandHandlers& implemented_commands();

}  // namespace runtime::window
