// Turns the text/uri-list of a desktop file drop into the local regular files it names.
// Pure: GLib and POSIX only, no GTK.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {

struct DroppedFile {
    std::string path;  // resolved: absolute, no symbolic links, a regular file when resolved
    std::string name;  // the name the drop gave the file (its last path component), as UTF-8
    std::string type;  // MIME type by the name's extension, "" when unknown
    std::int64_t modified_ms = 0;  // last modification, milliseconds since the epoch
};

// Whether `uri` names a file on this machine (file://, empty or "localhost" host).
bool is_local_file_uri(std::string_view uri);

// The file a URI of a drop names, or nullopt when it is not a local file:// URI or does not
// resolve to a regular file (directories, devices, pipes, dangling links, vanished files).
std::optional<DroppedFile> resolve_dropped_file(std::string_view uri);

// The files of a drop, in the drop's order; URIs that name no regular file are left out.
std::vector<DroppedFile> resolve_dropped_files(const std::vector<std::string>& uris);

// The MIME type that the web view reports for a chosen file of this name: decided by the
// name's last extension alone (shared MIME database); "" when there is none or it is unknown.
std::string file_type_for_name(std::string_view name);

}  // namespace runtime
