#include "lifecycle_queries.h"

#include "server/downloads/download_paths.h"

#include <glib.h>

#include <charconv>

namespace qserver {
inline namespace top {

namespace {

// The value of a query key, or nullopt when it is absent or empty.
std::optional<std::string> value_of(const Query& q, const char* key) {
    auto it = q.find(key);
    if (it == q.end() || it->second.empty())
        return std::nullopt;
    return it->second;
}

bool utf8(const std::string& s) {
    return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

// "1" for yes, "0" or nothing for no.
std::expected<bool, std::string> flag(const Query& q, const char* key) {
    auto v = value_of(q, key);
    if (!v || *v == "0")
        return false;
    if (*v == "1")
        return true;
    return std::unexpected(std::string(key) + " must be 1 or 0");
}

}  // namespace

std::expected<PruneRequest, std::string> prune_request(const Query& query) {
    PruneRequest r;
    auto os = value_of(query, "os");
    if (!os)
        return std::unexpected("os is required");
    r.scope.os = *os;
    if (r.scope.os == "linux") {
        r.scope.distro = value_of(query, "distro");
        r.scope.release = value_of(query, "release");
    }
    r.scope.package = value_of(query, "package");
    for (const auto* v : {&r.scope.distro, &r.scope.release, &r.scope.package})
        if (*v && !utf8(**v))
            return std::unexpected("query values must be UTF-8");
    if (!utf8(r.scope.os))
        return std::unexpected("query values must be UTF-8");
    auto keep = value_of(query, "keep");
    if (!keep)
        return std::unexpected("keep is required: how many of the newest versions to keep");
    const char* end = keep->data() + keep->size();
    auto [at, ec] = std::from_chars(keep->data(), end, r.keep);
    if (ec != std::errc() || at != end || r.keep < 1)
        return std::unexpected("keep must be a whole number of at least 1");
    auto dry = flag(query, "dry_run");
    if (!dry)
        return std::unexpected(dry.error());
    r.dry_run = *dry;
    return r;
}

std::expected<PromoteRequest, std::string> promote_request(const Query& query) {
    PromoteRequest r;
    r.path = value_of(query, "path").value_or("");
    r.distro = value_of(query, "distro").value_or("");
    r.release = value_of(query, "release").value_or("");
    auto move = flag(query, "move");
    if (!move)
        return std::unexpected(move.error());
    r.move = *move;
    return r;
}

std::expected<std::string, std::string> removal_path(std::string_view encoded) {
    auto components = decode_file_path(encoded);
    if (!components)
        return std::unexpected(std::string("not a stored package's path"));
    std::string path;
    for (const std::string& c : *components)
        path += (path.empty() ? "" : "/") + c;
    return path;
}

}  // namespace top
}  // namespace qserver
