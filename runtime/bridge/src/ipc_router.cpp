/*
 * Decides the answer to one IPC call and runs the command behind it. answer_call passes through
 * fixed stages, and the first that fails sets the status: method, key, existence of the command,
 * admission by the capabilities, registration of the module, body size, arguments, handler, and
 * last the command's own result. The order matters: arguments are parsed only for an admitted
 * caller, and a refused one learns nothing about registration. Nothing is kept between calls.
 */
#include "runtime/bridge/ipc_router.h"

#include <algorithm>

#include "runtime/bridge/admission.h"
#include "runtime/bridge/core_commands.h"
#include "runtime/bridge/ipc_request.h"

namespace runtime::bridge {
namespace {

IpcAnswer text(int status, std::string message) {
    return {status, "text/plain; charset=utf-8", std::move(message)};
}

// Gives null for a name outside the core table; otherwise the pointer is into static storage and
// does not expire.
const ModuleCommands* core_module(std::string_view name) {
    auto modules = core_module_commands();
    auto it = std::find_if(modules.begin(), modules.end(),
                           [&](const ModuleCommands& m) { return m.module == name; });
    return it == modules.end() ? nullptr : &*it;
}

bool offers(const ModuleCommands& module, std::string_view command) {
    return std::any_of(module.commands.begin(), module.commands.end(),
                       [&](const CommandSpec& c) { return c.name == command; });
}

}  // namespace

IpcAnswer answer_call(const core::Context& context,
                      const std::set<std::string, std::less<>>& registered_modules,
                      const CommandHandlers& handlers, const IpcCall& call) {
    // A browser's CORS preflight names no arguments and expects only headers, which the scheme
    // handler adds, so it is answered before the URI is read.
    if (call.method == "OPTIONS")
        return {204, "text/plain", ""};
    if (call.method != "POST")
        return text(405, "commands are called with POST, not " + std::string(call.method));

    auto key = command_key_of(call.uri);
    if (!key)
        return text(400, key.error().message);
    auto name = parse_command_key(key.value());
    if (!name)
        return text(400, name.error().message);
    const std::string& k = key.value();
    if (!name.value().module_command)
        return text(404, "command " + k + " not found");

    const std::string& module = name.value().module;
    const ModuleCommands* known = core_module(module);
    if (!known && !registered_modules.contains(module))
        return text(404, "command " + k + " not found: unknown module \"" + module + "\"");
    // A module that is registered but not in the core table arrives with known null; testing that
    // first keeps offers from dereferencing it.
    if (!known || !offers(*known, name.value().command))
        return text(404, "command " + k + " not found: module \"" + module +
                             "\" has no command \"" + name.value().command + "\"");

    const Caller caller{call.origin, call.window, call.webview};
    const std::string page_origin = context.config.page_origin();
    switch (admit(context.capabilities, k, caller, page_origin)) {
        case Admission::Admitted:
            break;
        case Admission::Denied:
            return text(403, "command " + k + " is denied to window \"" + std::string(call.window) +
                                 "\" on " + std::string(call.origin));
        case Admission::NotAllowed:
            return text(403, "command " + k + " is not allowed for window \"" +
                                 std::string(call.window) + "\" on " + std::string(call.origin));
    }
    // This comes after admission, so a caller without permission gets 403 whether or not the
    // module is registered.
    if (!registered_modules.contains(module))
        return text(404, "command " + k + " not found: module \"" + module +
                             "\" is not registered with this shell");

    // When this flag is set, call.body holds just the part read before the limit, so it must not
    // reach the parser.
    if (call.body_too_large)
        return text(400, "the arguments are larger than " + std::to_string(kMaxIpcBody) + " bytes");
    auto args = parse_arguments(call.body);
    if (!args)
        return text(400, args.error().message);

    auto handler = handlers.find(k);
    if (handler == handlers.end())
        return text(501, "command " + k + " is not implemented");
    // The handler gets a borrowed pointer to the arguments: args owns the node and frees it when
    // this function returns. call.web_view is null when the request came without a web view.
    CommandResult result =
        handler->second(Invocation{context, args.value().get(), call.web_view, call.window});
    // A command's own failure is also a 400, with the key put in front of its message.
    if (!result)
        return text(400, "command " + k + ": " + result.error().message);
    return {200, "application/json", base::json_text(result.value().get())};
}

}  // namespace runtime::bridge
