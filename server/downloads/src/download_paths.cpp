/*
 * Turns the path of a download into checked name components, and a file name into its content
 * type.
 */
#include "server/downloads/download_paths.h"

#include "server/http/percent_decoding.h"
#include "server/names/names.h"

namespace qserver {
inline namespace downloads {

std::optional<std::vector<std::string>> decode_file_path(std::string_view encoded) {
    std::vector<std::string> components;
    while (true) {
        auto slash = encoded.find('/');
        // For the last piece slash is npos, and substr then takes all that is left. Each turn adds
        // a component or gives up, so a returned list has at least one and callers may use back().
        auto decoded = percent_decode(encoded.substr(0, slash));
        if (!decoded || !check_component(*decoded))
            return std::nullopt;
        components.push_back(std::move(*decoded));
        if (slash == std::string_view::npos)
            break;
        // After a trailing slash an empty rest remains and goes through the check as well, so "a/"
        // is not taken for "a".
        encoded.remove_prefix(slash + 1);
    }
    return components;
}

std::string_view content_type_for(std::string_view filename) {
    if (filename.ends_with(".deb"))
        return "application/vnd.debian.binary-package";
    if (filename.ends_with(".rpm"))
        return "application/x-rpm";
    return "application/octet-stream";
}

}  // namespace downloads
}  // namespace qserver
