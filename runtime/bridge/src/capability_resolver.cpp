/*
 * Expands the permission references of each capability into the per-command tables that admission
 * reads. A recursive walk follows references through sets down to single permissions and remembers
 * the manifest each was found in, because that manifest decides the module part of the command
 * key. The keys are then gathered per capability, and each receives an entry with that
 * capability's context and patterns. The first reference that cannot be resolved fails the whole
 * call, so no partial tables are returned.
 */
#include "runtime/bridge/capability_resolver.h"

#include <set>

#include "runtime/bridge/core_commands.h"

namespace runtime::bridge {
namespace {

constexpr int kMaxSetDepth = 16;  // sets naming sets; deeper means a cycle

struct Found {
    std::string manifest;
    // Points into the manifest map being walked, so it is valid only while that map stays in place
    // and unchanged.
    const core::Permission* permission;
};

class Resolver {
  public:
    explicit Resolver(const core::Manifests& manifests) : manifests_(manifests) {}

    // Collects the permissions that `reference` stands for; `within` is the manifest whose set
    // holds an unqualified reference ("" at the top level, where every reference is qualified).
    base::Result<void> collect(const std::string& reference, const std::string& within, int depth,
                               std::vector<Found>& out) {
        // A granted reference has depth 0, so 16 levels of nesting pass and the 17th fails.
        // Without the limit, a set that names itself would recurse until the stack ran out.
        if (depth > kMaxSetDepth)
            return base::fail("permission set " + reference + " refers to itself");
        std::string manifest_key = within, identifier = reference;
        // The last colon separates the two parts, since manifest keys may hold colons themselves:
        // "core:window:default" gives manifest "core:window" and identifier "default". A reference
        // without a colon stays in the manifest of the set that names it.
        if (auto colon = reference.rfind(':'); colon != std::string::npos) {
            manifest_key = reference.substr(0, colon);
            identifier = reference.substr(colon + 1);
        }
        auto m = manifests_.find(manifest_key);
        if (manifest_key.empty() || m == manifests_.end())
            return base::fail("unknown permission " + reference + ": no manifest \"" +
                              manifest_key + "\"");
        const core::Manifest& manifest = m->second;

        // Sets are tried before permissions, so a set hides a permission of the same name in its
        // manifest.
        const core::PermissionSet* set = nullptr;
        if (manifest.default_set && manifest.default_set->identifier == identifier)
            set = &*manifest.default_set;
        else if (auto s = manifest.permission_sets.find(identifier);
                 s != manifest.permission_sets.end())
            set = &s->second;
        if (set) {
            // Inner references resolve against the manifest this set was found in, not the one
            // that led here. From "core", "core:app:default" moves the walk to "core:app", where a
            // plain "allow-name" is then looked up.
            for (const std::string& inner : set->permissions)
                if (auto collected = collect(inner, manifest_key, depth + 1, out); !collected)
                    return collected;
            return {};
        }
        if (auto p = manifest.permissions.find(identifier); p != manifest.permissions.end()) {
            out.push_back({manifest_key, &p->second});
            return {};
        }
        return base::fail("unknown permission " + reference + " in manifest \"" + manifest_key +
                          "\"");
    }

  private:
    const core::Manifests& manifests_;
};

core::ResolvedCommand entry_for(const Capability& capability) {
    core::ResolvedCommand entry;
    entry.context = capability.context;
    for (const std::string& w : capability.windows)
        entry.windows.emplace_back(w);
    for (const std::string& w : capability.webviews)
        entry.webviews.emplace_back(w);
    return entry;
}

}  // namespace

std::string module_of_manifest(std::string_view manifest_key) {
    // The colon is part of the prefix, so "core:window" gives "window" while "core" alone stays
    // "core".
    const std::string prefix = std::string(kCoreManifest) + ":";
    if (manifest_key.starts_with(prefix))
        return std::string(manifest_key.substr(prefix.size()));
    return std::string(manifest_key);
}

base::Result<core::CapabilitySet> resolve_capabilities(core::Manifests manifests,
                                                       std::span<const Capability> granted) {
    core::CapabilitySet set;
    // The manifests must reach their final place before the resolver is built, because it keeps a
    // reference to them and the permissions found point into them.
    set.manifests = std::move(manifests);
    Resolver resolver(set.manifests);
    for (const Capability& capability : granted) {
        std::vector<Found> found;
        // The empty manifest name makes an unqualified reference fail at this level.
        for (const std::string& reference : capability.permissions)
            if (auto collected = resolver.collect(reference, "", 0, found); !collected)
                return std::unexpected(collected.error());

        // A permission reached twice (through two sets) still gives one entry per key.
        std::set<std::string> allow_keys, deny_keys;
        // The command "set_title" in a permission of "core:window" becomes the key
        // "plugin:window|set_title". One permission may add to both sets of keys.
        for (const Found& f : found) {
            const std::string module = module_of_manifest(f.manifest);
            for (const std::string& c : f.permission->commands_allow)
                allow_keys.insert(command_key(module, c));
            for (const std::string& c : f.permission->commands_deny)
                deny_keys.insert(command_key(module, c));
        }
        // Entries are appended, so two capabilities that grant the same key leave two entries, and
        // a caller needs to fit only one of them.
        for (const std::string& key : allow_keys)
            set.allowed[key].push_back(entry_for(capability));
        for (const std::string& key : deny_keys)
            set.denied[key].push_back(entry_for(capability));
    }
    return set;
}

}  // namespace runtime::bridge
