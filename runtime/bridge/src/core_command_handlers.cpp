/*
 * Answers the app and path commands: a handler reads its arguments from an Invocation, works out a
 * JSON value and returns it, or an error, as a CommandResult. Path handlers that take one path go
 * through with_path, so a missing or mistyped argument is refused before any path code runs. The
 * two add functions store the handlers in the caller's map under the text that command_key builds,
 * and the router looks them up there by the key a page sent.
 */
#include "runtime/bridge/core_command_handlers.h"

#include "base/version.h"
#include "runtime/bridge/core_commands.h"
#include "runtime/bridge/path_commands.h"

namespace runtime::bridge {
namespace {

// The "path" argument that every path command but join takes.
base::Result<std::string> path_argument(const Invocation& call) {
    auto path = string_argument(call.args, "path");
    if (!path)
        return std::unexpected(path.error());
    // string_argument reports a wrong type as an error but absence as an empty optional, so
    // absence needs its own test. An explicit JSON null counts as a wrong type, not as absent.
    if (!path.value())
        return base::fail("argument \"path\" is missing");
    return std::move(*path.value());
}

// Calls f only once the path is known to be present and a string; f's result must convert to
// CommandResult.
template <typename F>
CommandResult with_path(const Invocation& call, F&& f) {
    auto path = path_argument(call);
    if (!path)
        return std::unexpected(path.error());
    return f(path.value());
}

CommandResult app_name(const Invocation& call) {
    const core::Context& c = call.context;
    // A configured name wins over the package's name as soon as it is set, since value_or tests
    // presence and not content.
    return base::json_string(c.config.identity.product_name.value_or(c.package_info.name));
}

CommandResult app_version(const Invocation& call) {
    const core::Context& c = call.context;
    return base::json_string(
        c.config.identity.version.value_or(c.package_info.version.to_string()));
}

CommandResult app_identifier(const Invocation& call) {
    return base::json_string(call.context.config.identity.identifier);
}

CommandResult app_shell_version(const Invocation&) {
    return base::json_string(base::kVersion);
}

// The installer kind the program was built for; null when it runs as built.
CommandResult app_bundle_type(const Invocation& call) {
    const auto& kind = call.context.config.bundle.bundle_type;
    return kind ? base::json_string(*kind) : base::json_null();
}

CommandResult path_basename(const Invocation& call) {
    // ext is optional, but one of the wrong type is refused, and that is checked before path is
    // looked at.
    auto ext = string_argument(call.args, "ext");
    if (!ext)
        return std::unexpected(ext.error());
    return with_path(call, [&](const std::string& p) {
        return base::json_string(path::basename(p, ext.value().value_or("")));
    });
}

CommandResult path_dirname(const Invocation& call) {
    return with_path(call,
                     [](const std::string& p) { return base::json_string(path::dirname(p)); });
}

CommandResult path_extname(const Invocation& call) {
    return with_path(call,
                     [](const std::string& p) { return base::json_string(path::extname(p)); });
}

CommandResult path_is_absolute(const Invocation& call) {
    return with_path(call,
                     [](const std::string& p) { return base::json_bool(path::is_absolute(p)); });
}

CommandResult path_normalize(const Invocation& call) {
    return with_path(call,
                     [](const std::string& p) { return base::json_string(path::normalize(p)); });
}

CommandResult path_join(const Invocation& call) {
    auto paths = string_list_argument(call.args, "paths");
    if (!paths)
        return std::unexpected(paths.error());
    // Only an absent list is an error: an empty array passes and reaches path::join with no items.
    if (!paths.value())
        return base::fail("argument \"paths\" is missing");
    return base::json_string(path::join(*paths.value()));
}

}  // namespace

void add_app_commands(CommandHandlers& handlers) {
    // The key here is "plugin:app|name". Assigning through the index replaces a handler already
    // stored under the same key, so the last registration counts.
    handlers[command_key("app", "name")] = app_name;
    handlers[command_key("app", "version")] = app_version;
    handlers[command_key("app", "identifier")] = app_identifier;
    handlers[command_key("app", "shell_version")] = app_shell_version;
    handlers[command_key("app", "bundle_type")] = app_bundle_type;
}

void add_path_commands(CommandHandlers& handlers) {
    handlers[command_key("path", "basename")] = path_basename;
    handlers[command_key("path", "dirname")] = path_dirname;
    handlers[command_key("path", "extname")] = path_extname;
    handlers[command_key("path", "is_absolute")] = path_is_absolute;
    handlers[command_key("path", "join")] = path_join;
    handlers[command_key("path", "normalize")] = path_normalize;
}

}  // namespace runtime::bridge
