#include "runtime/drop/dropped_files.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include "base/gobject_ptr.h"

namespace runtime::drop {
namespace {

std::optional<std::string> local_path(std::string_view uri) {
    // GLib reads the URI up to its first NUL: one inside would name another file.
    if (uri.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string text(uri);
    base::GCharPtr host;
    gchar* host_raw = nullptr;
    base::GCharPtr path(g_filename_from_uri(text.c_str(), &host_raw, nullptr));
    host.reset(host_raw);
    if (!path)
        return std::nullopt;  // not a file:// URI, or a malformed one
    // A file on another machine has no meaning here, even if the same path exists locally.
    if (host && *host.get() && g_ascii_strcasecmp(host.get(), "localhost") != 0)
        return std::nullopt;
    return std::string(path.get());
}

}  // namespace

bool is_local_file_uri(std::string_view uri) {
    return local_path(uri).has_value();
}

std::optional<DroppedFile> resolve_dropped_file(std::string_view uri) {
    std::optional<std::string> local = local_path(uri);
    if (!local)
        return std::nullopt;
    // The path is tidied first, so that what is checked is exactly what is handed on; links
    // are followed for the check only.
    DroppedFile file;
    file.path = base::GCharPtr(g_canonicalize_filename(local->c_str(), "/")).get();
    struct stat st {};
    if (stat(file.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    file.name = base::GCharPtr(g_filename_display_basename(file.path.c_str())).get();
    return file;
}

std::vector<DroppedFile> resolve_dropped_files(const std::vector<std::string>& uris) {
    std::vector<DroppedFile> files;
    for (const auto& uri : uris) {
        if (auto file = resolve_dropped_file(uri))
            files.push_back(std::move(*file));
    }
    return files;
}

}  // namespace runtime::drop
