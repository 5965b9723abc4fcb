// The token gate of `--tokens FILE` for the running server: which requests need a write token
// comes from the route table, and SIGHUP reads the file again.
#pragma once

#include "hangup.h"
#include "server/access/token_gate.h"

#include "base/result.h"

#include <memory>
#include <string>

namespace qserver {
inline namespace top {

// Reads the token file; the process may no longer dump core (requests carry tokens through its
// memory). Fails with the reason the file is refused.
base::Result<std::unique_ptr<TokenGate>> open_token_gate(const std::string& file);

// At each SIGHUP the file is read again: a file the start would refuse leaves the tokens in use.
void reload_tokens_on_hangup(HangupHandler& hangup, TokenGate& gate, std::string file);

}  // namespace top
}  // namespace qserver
