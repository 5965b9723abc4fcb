/*
 * Decides whether a caller may run a command by testing the entries recorded under its key in the
 * two capability tables. The denied table comes first, so one fitting denial outweighs any number
 * of allowances. If nothing fits in either table, the call is not allowed.
 */
#include "runtime/bridge/admission.h"

#include <algorithm>

namespace runtime::bridge {
namespace {

bool context_fits(const core::ExecutionContext& context, std::string_view origin,
                  std::string_view page_origin) {
    if (!context.remote)
        return origin == page_origin;
    // A remote entry never fits the runtime's own pages, even if its pattern matches their origin.
    return origin != page_origin && context.remote->matches(origin);
}

bool any_matches(const std::vector<core::GlobPattern>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const core::GlobPattern& p) { return p.matches(label); });
}

bool fits(const core::ResolvedCommand& entry, const Caller& caller, std::string_view page_origin) {
    // One matching label, of the window or of the web view, is enough. An entry with no patterns
    // of either kind fits nobody.
    return context_fits(entry.context, caller.origin, page_origin) &&
           (any_matches(entry.windows, caller.window) ||
            any_matches(entry.webviews, caller.webview));
}

bool table_fits(const core::CommandTable& table, std::string_view key, const Caller& caller,
                std::string_view page_origin) {
    auto it = table.find(std::string(key));
    if (it == table.end())
        return false;
    return std::any_of(it->second.begin(), it->second.end(), [&](const core::ResolvedCommand& e) {
        return fits(e, caller, page_origin);
    });
}

}  // namespace

Admission admit(const core::CapabilitySet& capabilities, std::string_view key, const Caller& caller,
                std::string_view page_origin) {
    // If a key's local entries allow "main" and "settings" but deny "settings", a local call from
    // "main" is Admitted and one from "settings" is Denied.
    if (table_fits(capabilities.denied, key, caller, page_origin))
        return Admission::Denied;
    if (table_fits(capabilities.allowed, key, caller, page_origin))
        return Admission::Admitted;
    return Admission::NotAllowed;
}

}  // namespace runtime::bridge
