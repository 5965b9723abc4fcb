// The name rules and the version order: two texts separated by a NUL.
#include "server/names/names.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

int sign(int v) {
    return (v > 0) - (v < 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto split = input.find('\0');
    std::string_view a = input.substr(0, split);
    std::string_view b = split == std::string_view::npos ? input : input.substr(split + 1);

    // A safe component never holds a separator, a NUL, or begins with ".".
    if (qserver::check_component(a)) {
        if (a.empty() || a.size() > 255 || a.front() == '.' ||
            a.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
            std::abort();
    }
    qserver::is_blank(a);

    // A version's sort key stays within the room written for it.
    std::string key;
    qserver::append_version_key(key, a);
    if (key.size() > qserver::version_key_bound(a.size()))
        std::abort();

    // The version order is a total order: reflexive, antisymmetric, equal only for equal texts.
    if (qserver::compare_versions(a, a) != 0)
        std::abort();
    int ab = qserver::compare_versions(a, b), ba = qserver::compare_versions(b, a);
    if (sign(ab) != -sign(ba) || ((ab == 0) != (a == b)))
        std::abort();
    return 0;
}
