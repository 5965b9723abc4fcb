#include "token_setup.h"

#include "server/top/routes.h"

#include <sys/prctl.h>

#include <cstdio>

namespace qserver {
inline namespace top {

base::Result<std::unique_ptr<TokenGate>> open_token_gate(const std::string& file) {
    auto tokens = load_token_file(file);
    if (!tokens)
        return std::unexpected(tokens.error());
    auto gate = std::make_unique<TokenGate>(std::move(*tokens),
                                            [](const auto& head) { return changes_data(head); });
    for (const ServerRoute& r : kRoutes)
        if (r.open)
            gate->open_path(std::string(r.route.path));
    // Requests carry tokens through this process's memory: no core dump may hold one (and other
    // processes of the same user may not read its memory).
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    return gate;
}

void reload_tokens_on_hangup(HangupHandler& hangup, TokenGate& gate, std::string file) {
    hangup.add([&gate, file = std::move(file)] {
        auto tokens = load_token_file(file);
        if (!tokens) {
            std::fprintf(stderr, "quorvel-server: SIGHUP: kept the %zu tokens in use: %s\n",
                         gate.token_count(), tokens.error().message.c_str());
            return;
        }
        gate.replace_tokens(std::move(*tokens));
        std::fprintf(stderr, "quorvel-server: SIGHUP: read %s again: %zu tokens\n", file.c_str(),
                     gate.token_count());
    });
}

}  // namespace top
}  // namespace qserver
