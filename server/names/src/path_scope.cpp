/*
 * Tests a path against the prefixes in turn by comparing text, unless the scope covers everything.
 * The comparison normalises nothing itself. Prefixes therefore need to pass normalise_scope_prefix
 * before within, which takes them unchecked.
 */
#include "server/names/path_scope.h"

#include "server/names/names.h"

namespace qserver {
inline namespace names {

namespace {

// `inner` equals `outer` or lies below it, by whole components.
bool inside(std::string_view inner, std::string_view outer) {
    // With "linux/debian/1" as outer, "linux/debian/12" passes starts_with but has "2" at index
    // 14, so it is outside.
    return inner.starts_with(outer) && (inner.size() == outer.size() || inner[outer.size()] == '/');
}

}  // namespace

PathScope PathScope::within(std::vector<std::string> prefixes) {
    PathScope s;
    // Cleared even for an empty list, which then matches no path instead of every path.
    s.everything_ = false;
    s.prefixes_ = std::move(prefixes);
    return s;
}

bool PathScope::holds(std::string_view path) const {
    if (everything_)
        return true;
    for (const auto& p : prefixes_)
        if (inside(path, p))
            return true;
    return false;
}

bool PathScope::touches(std::string_view path) const {
    if (everything_)
        return true;
    for (const auto& p : prefixes_)
        if (inside(path, p) || inside(p, path))
            return true;
    return false;
}

std::string PathScope::key() const {
    if (everything_)
        return {};
    // The word keeps a scope without prefixes apart from the empty key of the unrestricted one.
    std::string k = "scope";
    for (const auto& p : prefixes_) {
        // A checked component holds no NUL, so the prefixes "a", "b" and the single "ab" give
        // different keys.
        k += '\0';
        k += p;
    }
    return k;
}

base::Result<std::string> normalise_scope_prefix(std::string_view text) {
    const std::string nfc = to_nfc(text);
    std::string_view rest = nfc;
    if (rest.empty())
        return base::fail("a scope must name at least one folder, such as linux/debian/12");
    if (rest.front() == '/' || rest.back() == '/')
        return base::fail("a scope is a stored path's beginning, without a \"/\" at either end");
    std::string out;
    std::size_t number = 0;
    while (true) {
        auto slash = rest.find('/');
        std::string_view component = rest.substr(0, slash);
        ++number;
        // Doubled slashes are refused here: "linux//debian" fails at component 2, which is empty.
        if (auto ok = check_component(component); !ok)
            return base::fail("component " + std::to_string(number) + " of the scope " +
                              ok.error().message);
        if (!out.empty())
            out += '/';
        out += component;
        if (slash == std::string_view::npos)
            return out;
        rest.remove_prefix(slash + 1);
    }
}

}  // namespace names
}  // namespace qserver
