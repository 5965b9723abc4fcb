// The core module manifests and the capability set that Quorvel's grant resolves to.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capability_grant.h"
#include "runtime/bridge/core_commands.h"
#include "runtime/bridge/manifests.h"

namespace {

using runtime::core::Manifest;

// The identifier is the action, a hyphen and the command with each underscore turned into a
// hyphen: "deny" and "internal_toggle_devtools" give "deny-internal-toggle-devtools".
TEST(PermissionIdentifier, WritesUnderscoresAsHyphens) {
    struct Case {
        const char* action;
        const char* command;
        const char* expected;
    } cases[] = {
        {"allow", "set_show_menu_on_left_click", "allow-set-show-menu-on-left-click"},
        {"deny", "set_show_menu_on_left_click", "deny-set-show-menu-on-left-click"},
        {"allow", "title", "allow-title"},
        {"deny", "internal_toggle_devtools", "deny-internal-toggle-devtools"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(runtime::bridge::permission_identifier(c.action, c.command), c.expected)
            << c.command;
}

// The vectors are compared in order, so the manifests must also iterate by sorted key. The ten are
// "core" itself and nine modules.
TEST(CoreManifests, HasTheTenManifestKeys) {
    std::vector<std::string> keys;
    for (const auto& [key, manifest] : runtime::bridge::core_manifests())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"core", "core:app", "core:event", "core:image",
                                              "core:menu", "core:path", "core:resources",
                                              "core:tray", "core:webview", "core:window"}));
}

// "core" has no permissions of its own; its default set only refers to the default sets of the
// nine modules. Their order is part of the check and is not alphabetical: path and event come
// before app.
TEST(CoreManifests, CoreDefaultSetListsTheModuleDefaultsInOrder) {
    // Kept in a local variable so that the reference taken from it stays valid for the whole test.
    const auto manifests = runtime::bridge::core_manifests();
    const Manifest& core = manifests.at("core");
    EXPECT_TRUE(core.permissions.empty());
    ASSERT_TRUE(core.default_set);
    EXPECT_EQ(core.default_set->identifier, "default");
    EXPECT_EQ(core.default_set->permissions,
              (std::vector<std::string>{
                  "core:path:default", "core:event:default", "core:window:default",
                  "core:webview:default", "core:app:default", "core:image:default",
                  "core:resources:default", "core:menu:default", "core:tray:default"}));
}

// Commands per module and how many of them the default set allows.
TEST(CoreManifests, CommandAndDefaultCountsPerModule) {
    struct Case {
        const char* manifest;
        size_t commands, admitted;
    } cases[] = {
        {"core:app", 14, 7},   {"core:event", 4, 4},    {"core:image", 5, 5},
        {"core:menu", 22, 22}, {"core:path", 8, 8},     {"core:resources", 1, 1},
        {"core:tray", 11, 11}, {"core:webview", 18, 4}, {"core:window", 76, 26},
    };
    const auto manifests = runtime::bridge::core_manifests();
    size_t total = 0, total_admitted = 0;
    for (const Case& c : cases) {
        const Manifest& m = manifests.at(c.manifest);
        // Every command has an allow and a deny permission, so the 76 window commands make 152
        // entries.
        EXPECT_EQ(m.permissions.size(), 2 * c.commands) << c.manifest;
        // The set is optional and is dereferenced below, so the test must stop here if it is
        // absent.
        ASSERT_TRUE(m.default_set) << c.manifest;
        EXPECT_EQ(m.default_set->identifier, "default") << c.manifest;
        EXPECT_EQ(m.default_set->description, "") << c.manifest;
        EXPECT_EQ(m.default_set->permissions.size(), c.admitted) << c.manifest;
        EXPECT_TRUE(m.permission_sets.empty()) << c.manifest;
        EXPECT_FALSE(m.global_scope_schema) << c.manifest;
        total += c.commands;
        total_admitted += c.admitted;
    }
    // The totals guard the table above as well as the manifests: adding a command means changing
    // its module's row and this sum, and a default command also changes the 88 here and in the
    // GrantedCapabilitySet test.
    EXPECT_EQ(total, 159u);
    EXPECT_EQ(total_admitted, 88u);
}

// Every permission allows or denies exactly its own command, and nothing else is set.
TEST(CoreManifests, EachPermissionNamesExactlyItsCommand) {
    for (const auto& [key, manifest] : runtime::bridge::core_manifests()) {
        for (const auto& [id, p] : manifest.permissions) {
            EXPECT_EQ(id, p.identifier);
            // The prefix decides which of the two command lists must hold the one command; the
            // other list must be empty. An identifier with neither prefix is treated as a denial
            // and then fails the comparison below.
            const bool allow = id.starts_with("allow-");
            const auto& named = allow ? p.commands_allow : p.commands_deny;
            const auto& other = allow ? p.commands_deny : p.commands_allow;
            ASSERT_EQ(named.size(), 1u) << key << " " << id;
            EXPECT_TRUE(other.empty()) << key << " " << id;
            // Hyphens cannot be turned back into underscores with certainty, so the identifier is
            // built again from the command and compared, instead of being taken apart.
            EXPECT_EQ(runtime::bridge::permission_identifier(allow ? "allow" : "deny", named[0]),
                      id);
            EXPECT_FALSE(p.description || p.scope_allow || p.scope_deny || p.platforms || p.version)
                << key << " " << id;
        }
        // The default set of "core" is skipped because its entries, such as "core:path:default",
        // name sets in other manifests and would not be found among its own permissions.
        if (manifest.default_set && key != "core") {
            for (const std::string& ref : manifest.default_set->permissions)
                EXPECT_TRUE(manifest.permissions.contains(ref)) << key << " " << ref;
        }
    }
}

// Looks the identifiers up by their literal text, so a mistake shared by permission_identifier and
// the manifests would still show.
TEST(CoreManifests, TrayPermissionPairExists) {
    const auto manifests = runtime::bridge::core_manifests();
    const Manifest& tray = manifests.at("core:tray");
    EXPECT_TRUE(tray.permissions.contains("allow-set-show-menu-on-left-click"));
    EXPECT_TRUE(tray.permissions.contains("deny-set-show-menu-on-left-click"));
    EXPECT_TRUE(manifests.at("core:window").permissions.contains("allow-set-title"));
}

// Resolves the program's grant and checks it from two sides: fixed counts and end keys, then a
// full comparison with the command table.
TEST(GrantedCapabilitySet, AllowsExactlyTheEightyEightDefaultCommands) {
    auto set = quorvel::make_capability_set();
    ASSERT_TRUE(set) << set.error().message;
    const runtime::core::CapabilitySet& caps = set.value();
    EXPECT_EQ(caps.allowed.size(), 88u);
    // Nothing is denied and no scopes exist: a command outside the grant is refused because it is
    // absent from the allowed keys, not because a rule forbids it.
    EXPECT_TRUE(caps.denied.empty());
    EXPECT_TRUE(caps.command_scopes.empty());
    EXPECT_TRUE(caps.global_scopes.empty());
    EXPECT_FALSE(caps.has_program_acl);
    EXPECT_EQ(caps.manifests.size(), 10u);
    // The next two checks read the first and last entries, which an empty map does not have.
    ASSERT_FALSE(caps.allowed.empty());
    EXPECT_EQ(caps.allowed.begin()->first, "plugin:app|bundle_type");
    EXPECT_EQ(caps.allowed.rbegin()->first, "plugin:window|title");

    // The allowed keys are the default commands of the table, each with one local entry for
    // the window "main".
    std::vector<std::string> expected;
    // Goes through the table module by module and turns each default command into its key, for
    // example "plugin:window|title".
    for (const auto& module : runtime::bridge::core_module_commands())
        for (const auto& command : module.commands)
            if (command.in_default_set)
                expected.push_back(runtime::bridge::command_key(module.module, command.name));
    // The allowed keys are collected below in sorted order, while the table has an order of its
    // own.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> keys;
    for (const auto& [key, entries] : caps.allowed) {
        keys.push_back(key);
        // The entry is read by index right after this, so a wrong count must end the test.
        ASSERT_EQ(entries.size(), 1u) << key;
        const runtime::core::ResolvedCommand& e = entries[0];
        EXPECT_FALSE(e.context.remote) << key;
        ASSERT_EQ(e.windows.size(), 1u) << key;
        EXPECT_EQ(e.windows[0].text(), "main") << key;
        // No web view is named; the entry is bound by its window label alone.
        EXPECT_TRUE(e.webviews.empty()) << key;
        EXPECT_FALSE(e.scope) << key;
    }
    EXPECT_EQ(keys, expected);
}

// Pairs a granted command with a neighbour that is not: window's "title" is in the default set,
// "set_title" is not. The last key shows that "core", a manifest without commands, adds no key of
// its own.
TEST(GrantedCapabilitySet, SampleKeys) {
    auto set = quorvel::make_capability_set();
    ASSERT_TRUE(set);
    struct Case {
        const char* key;
        bool allowed;
    } cases[] = {
        {"plugin:window|title", true},
        {"plugin:window|set_title", false},
        {"plugin:tray|new", true},
        {"plugin:webview|webview_size", true},
        {"plugin:webview|create_webview", false},
        {"plugin:app|default_window_icon", false},
        {"plugin:app|shell_version", true},
        {"plugin:path|resolve_directory", true},
        {"plugin:menu|set_as_windows_menu_for_nsapp", true},
        {"plugin:core|default", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(set.value().allowed.contains(c.key), c.allowed) << c.key;
}

}  // namespace
