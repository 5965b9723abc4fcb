/*
 * Works on slash-separated paths as plain text without asking the file system, so links are not
 * followed. Joining glues the non-empty parts together and hands the result to normalize, which
 * resolves dots over the pieces from split. The name functions instead trim trailing slashes and
 * cut at the last one left, without resolving dots.
 */
#include "runtime/bridge/path_commands.h"

namespace runtime::bridge::path {
namespace {

// Runs of slashes yield no empty parts: "/a//b/" gives "a" and "b". The views point into the
// caller's text.
std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string_view trim_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

}  // namespace

bool is_absolute(std::string_view path) {
    return path.starts_with('/');
}

std::string normalize(std::string_view path) {
    const bool absolute = is_absolute(path);
    std::vector<std::string_view> kept;
    for (std::string_view part : split(path)) {
        if (part == ".")
            continue;
        if (part == "..") {
            // With no name left to remove, ".." vanishes at the root but stays in a relative path:
            // "/../a" gives "/a", "a/../../b" gives "../b".
            if (!kept.empty() && kept.back() != "..")
                kept.pop_back();
            else if (!absolute)
                kept.push_back(part);
            continue;
        }
        kept.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i)
            out += '/';
        out += kept[i];
    }
    return out.empty() ? "." : out;
}

std::string join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const std::string& part : parts) {
        if (part.empty())
            continue;
        // A later absolute part does not restart the path: "a" and "/b" become "a//b", then "a/b".
        if (!joined.empty())
            joined += '/';
        joined += part;
    }
    return normalize(joined);
}

std::string basename(std::string_view path, std::string_view ext) {
    path = trim_trailing_slashes(path);
    if (path == "/")
        return "";
    std::string_view base = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
    // The size test keeps a name that is nothing but the extension, so the result is not empty.
    if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext))
        base.remove_suffix(ext.size());
    return std::string(base);
}

std::string dirname(std::string_view path) {
    path = trim_trailing_slashes(path);
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    std::string_view dir = trim_trailing_slashes(path.substr(0, slash));
    return dir.empty() ? "/" : std::string(dir);
}

std::string extname(std::string_view path) {
    const std::string base = basename(path);
    const size_t dot = base.rfind('.');
    // A leading dot marks no extension: ".profile" gives "", "a.tar.gz" gives ".gz".
    if (dot == std::string::npos || dot == 0)
        return "";
    return base.substr(dot);
}

}  // namespace runtime::bridge::path
