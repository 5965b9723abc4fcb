// A compiled glob pattern ("*" any run of characters, "?" any one character) over whole
// strings: a pattern without wildcards matches only itself. Backed by GLib's GPatternSpec.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>

#include "base/owner.h"

namespace runtime::core {

class GlobPattern {
  public:
    explicit GlobPattern(std::string pattern);
    GlobPattern(const GlobPattern& other) : GlobPattern(other.text_) {}
    GlobPattern(GlobPattern&&) noexcept = default;
    GlobPattern& operator=(GlobPattern other) noexcept {
        std::swap(text_, other.text_);
        std::swap(spec_, other.spec_);
        return *this;
    }

    bool matches(std::string_view text) const;
    const std::string& text() const { return text_; }

  private:
    std::string text_;
    base::Owner<GPatternSpec, g_pattern_spec_free> spec_;
};

}  // namespace runtime::core
