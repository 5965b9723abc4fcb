// The command permissions of the runtime's modules (manifests) and what a program's capabilities
// resolve to (the allowed and denied command tables). Plain data: no GTK.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/core/glob_pattern.h"

namespace runtime::core {

// One permission of a module manifest: "allow-<command>" or "deny-<command>".
struct Permission {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> commands_allow;
    std::vector<std::string> commands_deny;
    std::optional<std::vector<std::string>> scope_allow, scope_deny;  // JSON values as text
    std::optional<std::vector<std::string>> platforms;                // unset: every platform
    std::optional<std::uint32_t> version;
};

// A named list of permission references. A reference is either an identifier of the same
// manifest ("allow-title") or a qualified "<manifest key>:<identifier>" ("core:path:default").
struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;
};

struct Manifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission> permissions;  // by identifier
    std::map<std::string, PermissionSet> permission_sets;
    std::optional<std::string> global_scope_schema;
};

using Manifests = std::map<std::string, Manifest>;  // by manifest key, e.g. "core:window"

// Where a calling page must come from: local (the runtime's own page origin) or remote, any other
// origin that a glob pattern matches.
struct ExecutionContext {
    std::optional<GlobPattern> remote;  // unset: local

    static ExecutionContext local() { return {}; }
    static ExecutionContext remote_matching(std::string pattern) {
        return {GlobPattern(std::move(pattern))};
    }
};

// One way in which a command key is allowed (or denied).
struct ResolvedCommand {
    ExecutionContext context;
    std::vector<GlobPattern> windows;   // labels of the calling window
    std::vector<GlobPattern> webviews;  // labels of the calling web view
    std::optional<std::uint64_t> scope;
};

using CommandTable = std::map<std::string, std::vector<ResolvedCommand>>;  // by command key

struct ScopeValues {
    std::vector<std::string> allow, deny;  // JSON values as text
};

// What a program's granted capabilities come to; built once with the application context.
struct CapabilitySet {
    Manifests manifests;
    CommandTable allowed;
    CommandTable denied;
    std::map<std::uint64_t, ScopeValues> command_scopes;
    std::map<std::string, ScopeValues> global_scopes;  // by module name
    bool has_program_acl = false;  // whether the program's own commands are access-checked
};

}  // namespace runtime::core
