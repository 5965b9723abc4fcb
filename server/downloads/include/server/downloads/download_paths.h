// Which stored file a download path names, and its content type. No I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qserver {
inline namespace downloads {

// The components of a path below a prefix, each percent-decoded on its own (so "%2F" stays inside
// its component and is then refused as a name); nullopt when a component is empty, malformed,
// hidden or otherwise not a safe name.
std::optional<std::vector<std::string>> decode_file_path(std::string_view encoded);

// The Content-Type of a stored file, by its name's ending.
std::string_view content_type_for(std::string_view filename);

}  // namespace downloads
}  // namespace qserver
