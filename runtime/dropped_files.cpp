#include "dropped_files.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "gobject_ptr.h"

namespace runtime {
namespace {

std::optional<std::string> local_path(std::string_view uri) {
    // GLib reads the URI up to its first NUL: one inside would name another file.
    if (uri.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string text(uri);
    GCharPtr host;
    gchar* host_raw = nullptr;
    GCharPtr path(g_filename_from_uri(text.c_str(), &host_raw, nullptr));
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
    // Links are followed once, here: what is served later is this resolved path only.
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(local->c_str(), nullptr),
                                                         &std::free);
    if (!resolved)
        return std::nullopt;
    struct stat st {};
    if (stat(resolved.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;

    DroppedFile file;
    file.path = resolved.get();
    GCharPtr name(g_filename_display_basename(local->c_str()));
    file.name = name.get();
    file.type = file_type_for_name(file.name);
    file.modified_ms = std::int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000;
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

std::string file_type_for_name(std::string_view name) {
    // Like the engine: only the text after the last "." counts, and a name without one has no type.
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size())
        return "";
    std::string probe = "x" + std::string(name.substr(dot));
    gboolean uncertain = FALSE;
    GCharPtr content_type(g_content_type_guess(probe.c_str(), nullptr, 0, &uncertain));
    if (!content_type)
        return "";
    GCharPtr mime(g_content_type_get_mime_type(content_type.get()));
    if (!mime)
        return "";
    std::string type = mime.get();
    return type == "application/octet-stream" && uncertain ? "" : type;
}

}  // namespace runtime
