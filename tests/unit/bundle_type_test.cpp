// The bridge's bundle_type command reports the installer kind the program was built for, and
// null for a program run as built.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app_config.h"
#include "runtime/bridge/core_command_handlers.h"
#include "runtime/bridge/ipc_router.h"
#include "runtime/bridge/module_registry.h"

namespace {

// The call goes through answer_call instead of straight to the handler, so each row also depends
// on the URI being decoded, the module being registered and the caller being admitted.
TEST(BundleType, AnswersTheKindTheBuildWasMadeFor) {
    runtime::bridge::CommandHandlers handlers;
    runtime::bridge::add_app_commands(handlers);
    std::set<std::string, std::less<>> registered;
    for (const std::string& name : runtime::bridge::core_module_names())
        registered.insert(name);

    struct Case {
        std::optional<std::string> kind;
        const char* json;
    } cases[] = {
        {std::nullopt, "null"},
        {"deb", "\"deb\""},
        {"rpm", "\"rpm\""},
    };
    for (const Case& c : cases) {
        // A new context for each row keeps one row's kind from reaching the next.
        runtime::core::Context context = quorvel::make_context().value();
        // Replaces whatever kind this build was configured with, so the result does not depend on
        // how the tests were built.
        context.config.bundle.bundle_type = c.kind;
        runtime::bridge::IpcCall call;
        call.method = "POST";
        // %3A is a colon and %7C a vertical bar, so the command key is "plugin:app|bundle_type".
        call.uri = "ipc://localhost/plugin%3Aapp%7Cbundle_type";
        call.origin = "quorvel://localhost";
        call.window = call.webview = "main";
        runtime::bridge::IpcAnswer a =
            runtime::bridge::answer_call(context, registered, handlers, call);
        EXPECT_EQ(a.status, 200) << c.json << " " << a.body;
        EXPECT_EQ(a.body, c.json);
    }
}

}  // namespace
