// The command permissions of the shell's modules and what a program has been granted.
#pragma once

namespace runtime {

// Filled by the program's capability table; empty until then, which admits nothing.
struct CapabilitySet {};

}  // namespace runtime
