// Turns the text/uri-list of a desktop file drop into the local regular files it names.
// Pure: GLib and POSIX only, no GTK.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime::drop {

struct DroppedFile {
    // The absolute path the URI names, tidied of "." and ".." but with links kept, so that the
    // file carries the name it was dropped under, as the file dialog gives a link's own name.
    // It named a regular file when the drop was resolved.
    std::string path;
    std::string name;  // its last component, as UTF-8: the name the page sees
};

// Whether `uri` names a file on this machine (file://, empty or "localhost" host).
bool is_local_file_uri(std::string_view uri);

// The file a URI of a drop names, or nullopt when it is not a local file:// URI or does not
// resolve to a regular file (directories, devices, pipes, dangling links, vanished files).
std::optional<DroppedFile> resolve_dropped_file(std::string_view uri);

// The files of a drop, in the drop's order; URIs that name no regular file are left out.
std::vector<DroppedFile> resolve_dropped_files(const std::vector<std::string>& uris);

}  // namespace runtime::drop
