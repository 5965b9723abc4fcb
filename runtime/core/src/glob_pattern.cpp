#include "runtime/core/glob_pattern.h"

namespace runtime::core {

GlobPattern::GlobPattern(std::string pattern)
    : text_(std::move(pattern)), spec_(g_pattern_spec_new(text_.c_str())) {}

bool GlobPattern::matches(std::string_view text) const {
    // GPatternSpec works on NUL-terminated text; a label with an embedded NUL matches nothing.
    if (text.find('\0') != std::string_view::npos)
        return false;
    const std::string copy(text);
    return g_pattern_spec_match_string(spec_.get(), copy.c_str());
}

}  // namespace runtime::core
