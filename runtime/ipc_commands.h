// Every native command this shell implements, by command key. A command that the capability
// set admits but that is missing here is answered "not implemented".
#pragma once

#include "command_handler.h"

namespace runtime {

const CommandHandlers& implemented_commands();

}  // namespace runtime
