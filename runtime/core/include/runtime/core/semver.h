// Semantic versions (major.minor.patch, optional pre-release and build metadata). Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace runtime::core {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // without the leading "-"
    std::string build;  // without the leading "+"
    std::string to_string() const;
    bool operator==(const SemVer&) const = default;
};

// nullopt unless the text is a valid semantic version (no leading zeros, no empty identifiers).
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace runtime::core
