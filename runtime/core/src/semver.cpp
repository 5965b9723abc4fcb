/*
 * Reads and writes semantic version text. Parsing peels pieces off the end, build metadata first
 * and pre-release next, then splits what is left at its first two dots; one bad piece rejects the
 * whole text. Writing puts the pieces back in order, so text that parses is reproduced exactly.
 */
#include "runtime/core/semver.h"

#include <cctype>
#include <charconv>

namespace runtime::core {
namespace {

bool is_numeric(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
    // "0" passes but "01" does not.
    if (!is_numeric(s) || (s.size() > 1 && s[0] == '0'))
        return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Digits alone can still fail: 18446744073709551616 is one past the 64-bit range and gives
    // nullopt.
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones without leading zeros
// when `numeric_rule` is set (pre-release), free otherwise (build metadata).
bool valid_identifiers(std::string_view s, bool numeric_rule) {
    if (s.empty())
        return false;
    for (size_t start = 0;;) {
        size_t dot = s.find('.', start);
        std::string_view id = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (id.empty())
            return false;
        // The cast matters because isalnum is undefined for negative char values, which non-ASCII
        // bytes can be.
        for (char c : id)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-'))
                return false;
        if (numeric_rule && is_numeric(id) && id.size() > 1 && id[0] == '0')
            return false;
        if (dot == std::string_view::npos)
            return true;
        // After a trailing dot this equals the size, which substr permits; the identifier is then
        // empty, so "a." is refused.
        start = dot + 1;
    }
}

}  // namespace

std::string SemVer::to_string() const {
    std::string s =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty())
        s += "-" + pre;
    if (!build.empty())
        s += "+" + build;
    return s;
}

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // Must come before the dash search, as build metadata may hold dashes: "1.0.0+a-b" has build
    // "a-b" and no pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(v.build, false))
            return std::nullopt;
        text = text.substr(0, plus);
    }
    // The first dash splits, so later ones stay in the pre-release: "1.0.0-a-b" gives "a-b".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (!valid_identifiers(v.pre, true))
            return std::nullopt;
        text = text.substr(0, dash);
    }
    size_t d1 = text.find('.');
    if (d1 == std::string_view::npos)
        return std::nullopt;
    size_t d2 = text.find('.', d1 + 1);
    if (d2 == std::string_view::npos)
        return std::nullopt;
    auto major = parse_number(text.substr(0, d1));
    auto minor = parse_number(text.substr(d1 + 1, d2 - d1 - 1));
    auto patch = parse_number(text.substr(d2 + 1));
    if (!major || !minor || !patch)
        return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

}  // namespace runtime::core
