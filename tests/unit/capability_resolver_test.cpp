// Resolution of granted permission references through module manifests.
#include <gtest/gtest.h>

#include "runtime/bridge/capability_resolver.h"
#include "runtime/bridge/manifests.h"

namespace {

// Only windows and permissions are set; the context keeps its default. Tests that need another
// window change the returned copy.
runtime::bridge::Capability grant(std::vector<std::string> permissions) {
    runtime::bridge::Capability c;
    c.windows = {"main"};
    c.permissions = std::move(permissions);
    return c;
}

// Only the "core:" prefix is removed; a name without it, such as "store", comes back unchanged.
TEST(ModuleOfManifest, DropsTheCorePrefix) {
    EXPECT_EQ(runtime::bridge::module_of_manifest("core:window"), "window");
    EXPECT_EQ(runtime::bridge::module_of_manifest("core:path"), "path");
    EXPECT_EQ(runtime::bridge::module_of_manifest("store"), "store");
}

// The rows cover a module without a manifest, with and without the core prefix, a permission its
// manifest lacks, a reference without a module and an empty permission name. The error must quote
// the reference, so that a bad grant can be found.
TEST(ResolveCapabilities, UnknownReferencesFail) {
    const char* bad[] = {"core:nothing", "nothing:default", "core:window:allow-fly", "default",
                         "core:window:"};
    for (const char* reference : bad) {
        auto set = runtime::bridge::resolve_capabilities(runtime::bridge::core_manifests(),
                                                         std::vector{grant({reference})});
        ASSERT_FALSE(set) << reference;
        EXPECT_NE(set.error().message.find(reference), std::string::npos) << reference;
    }
}

// a's default names b's, which names a's again. Resolution has to notice the loop and return an
// error instead of following it without end.
TEST(ResolveCapabilities, SetsThatNameEachOtherFail) {
    runtime::core::Manifests m;
    m["a"].default_set = runtime::core::PermissionSet{"default", "", {"b:default"}};
    m["b"].default_set = runtime::core::PermissionSet{"default", "", {"a:default"}};
    auto set = runtime::bridge::resolve_capabilities(m, std::vector{grant({"a:default"})});
    EXPECT_FALSE(set);
}

TEST(ResolveCapabilities, NamedSetsAndDenyPermissions) {
    runtime::core::Manifests m = runtime::bridge::core_manifests();
    // Names inside a set carry no module prefix and are looked up in the manifest that holds the
    // set.
    m["core:window"].permission_sets["readers"] = runtime::core::PermissionSet{
        "readers", "", {"allow-title", "allow-is-visible", "deny-close"}};
    auto set = runtime::bridge::resolve_capabilities(
        m, std::vector{grant({"core:window:readers", "core:window:allow-title"})});
    ASSERT_TRUE(set) << set.error().message;
    // The set brings in title and is_visible, and the direct grant of title adds no further key.
    // deny-close goes to the denied table and is not counted here.
    EXPECT_EQ(set.value().allowed.size(), 2u);
    ASSERT_TRUE(set.value().allowed.contains("plugin:window|title"));
    EXPECT_EQ(set.value().allowed.at("plugin:window|title").size(), 1u);  // reached twice
    EXPECT_TRUE(set.value().allowed.contains("plugin:window|is_visible"));
    ASSERT_EQ(set.value().denied.size(), 1u);
    EXPECT_EQ(set.value().denied.begin()->first, "plugin:window|close");
}

TEST(ResolveCapabilities, TwoCapabilitiesGiveTwoEntries) {
    runtime::bridge::Capability second = grant({"core:path:default"});
    second.windows = {"other"};
    auto set = runtime::bridge::resolve_capabilities(
        runtime::bridge::core_manifests(), std::vector{grant({"core:path:default"}), second});
    ASSERT_TRUE(set);
    // Both capabilities grant the same eight commands, so the number of keys does not double. Each
    // capability adds its own entry under a key, as the two for join show, because their window
    // patterns differ.
    EXPECT_EQ(set.value().allowed.size(), 8u);
    EXPECT_EQ(set.value().allowed.at("plugin:path|join").size(), 2u);
}

}  // namespace
