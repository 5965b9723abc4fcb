/*
 * Builds the path of the release's folder and asks the scope about it twice, first for the whole
 * and then for a part, which settles between no refusal, a 403 and a 404.
 */
#include "release_view_scope.h"

#include <string>

namespace qserver {
inline namespace publish {

std::optional<Answer> release_view_refusal(const PathScope& scope, std::string_view distro,
                                           std::string_view release, std::string_view not_found) {
    // For debian and 12 this becomes linux/debian/12, with no slash at the end.
    std::string folder = "linux/";
    folder += distro;
    folder += '/';
    folder += release;
    if (scope.holds(folder))
        return std::nullopt;
    if (scope.touches(folder))
        return plain_answer(403,
                            "the APT and RPM views of a release need a token whose scopes hold "
                            "the whole release");
    return plain_answer(404, std::string(not_found));
}

}  // namespace publish
}  // namespace qserver
