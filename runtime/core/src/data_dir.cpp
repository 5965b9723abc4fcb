/*
 * Chooses the folder for web storage and, as a separate step, creates folders; choosing one
 * touches no disk folder. The rule for the local data folder takes plain values, and a wrapper
 * feeds it from the environment.
 */
#include "runtime/core/data_dir.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstdlib>

namespace runtime::core {

std::optional<std::string> local_data_dir(std::optional<std::string_view> xdg_data_home,
                                          std::optional<std::string_view> home) {
    // An empty or relative value fails this test and falls through to the home folder.
    if (xdg_data_home && xdg_data_home->starts_with('/'))
        return std::string(*xdg_data_home);
    if (home && !home->empty()) {
        std::string h(*home);
        if (!h.ends_with('/'))
            h += '/';
        return h + ".local/share";
    }
    return std::nullopt;
}

std::optional<std::string> local_data_dir_from_environment() {
    auto env = [](const char* name) -> std::optional<std::string_view> {
        const char* v = std::getenv(name);
        if (!v)
            return std::nullopt;
        return std::string_view(v);
    };
    std::optional<std::string_view> home = env("HOME");
    if (!home || home->empty())
        home = g_get_home_dir();  // the password database
    return local_data_dir(env("XDG_DATA_HOME"), home);
}

std::optional<std::string> web_view_data_dir(const Config& config, const WindowConfig& window) {
    // Used as given, even when relative or empty.
    if (window.data_directory)
        return window.data_directory;
    std::optional<std::string> base = local_data_dir_from_environment();
    if (!base)
        return std::nullopt;
    // Windows without a setting of their own share this one folder.
    return *base + "/" + config.identity.identifier;
}

base::Result<void> create_directory(const std::string& path) {
    if (g_mkdir_with_parents(path.c_str(), 0777) == 0)
        return {};
    // Saved first, because building the message allocates and may change errno.
    int err = errno;
    return base::fail("cannot create directory " + path + ": " + g_strerror(err));
}

}  // namespace runtime::core
