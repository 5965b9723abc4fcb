// Quorvel's entry point: builds the application context on a thread with an 8 MiB stack,
// assembles the runtime around it and runs the event loop until the window is closed.
#include <cstdio>

#include "app_config.h"
#include "context_thread.h"
#include "runtime/window/app.h"

namespace {
constexpr int kStartupFailure = 101;
constexpr size_t kContextStack = 8 * 1024 * 1024;
}  // namespace

int main() {
    runtime::window::Builder builder;

    // The display opens while the context is built; a failure to open it is reported in its
    // place below, after the context's own failures.
    runtime::window::Builder::set_engine_environment(quorvel::engine_config());
    runtime::window::Builder::take_locale_from_environment();
    auto joined = quorvel::run_on_thread<runtime::core::Context>(
        "ctx-generate", kContextStack, quorvel::make_context,
        [&builder] { builder.init_toolkit(); });
    if (!joined) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                     joined.error().message.c_str());
        return kStartupFailure;
    }
    base::Result<runtime::core::Context>& context = *joined;
    if (!context) {
        std::fprintf(stderr, "%s\nthe generated application context failed during creation\n",
                     context.error().message.c_str());
        return kStartupFailure;
    }

    auto app = builder.build(std::move(*context), runtime::window::core_modules());
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().message.c_str());
        return kStartupFailure;
    }
    return app.value()->run();
}
