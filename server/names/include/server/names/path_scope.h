// Which stored paths a request may reach: every one, or those inside some prefixes (a scoped
// token's). Prefixes hold whole components: "linux/debian/1" holds "linux/debian/1/..." and
// never "linux/debian/12/...". Pure.
#pragma once

#include "base/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace qserver {
inline namespace names {

class PathScope {
  public:
    PathScope() = default;  // every path
    // Only the paths inside one of `prefixes` (each a valid prefix; none: no path at all).
    static PathScope within(std::vector<std::string> prefixes);

    bool everything() const { return everything_; }
    const std::vector<std::string>& prefixes() const { return prefixes_; }

    // The stored path (or folder) `path` lies inside one of the prefixes.
    bool holds(std::string_view path) const;
    // Something below the folder `path` lies inside one of the prefixes (`path` inside one, or a
    // prefix inside `path`): what a filter offers and a list walks into.
    bool touches(std::string_view path) const;
    // A text that tells scopes apart, for keys of kept answers ("" for every path).
    std::string key() const;

  private:
    bool everything_ = true;
    std::vector<std::string> prefixes_;
};

// Checks and normalises one prefix as given by a person: components by the stored names' rules
// (NFC), joined by single "/", without a "/" at either end. The error says why not.
base::Result<std::string> normalise_scope_prefix(std::string_view text);

}  // namespace names
}  // namespace qserver
