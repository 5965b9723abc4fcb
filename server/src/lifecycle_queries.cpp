#include "lifecycle_queries.h"

#include "server/downloads/download_paths.h"
#include "server/names/shown_text.h"

#include <glib.h>

#include <charconv>
#include <set>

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

// "1" for yes, "0" or no key for no. A key without a value ("&dry_run", "&dry_run=") is neither:
// read as no, it would make a dry run of a prune remove files.
std::expected<bool, std::string> flag(const Query& q, const char* key) {
    auto it = q.find(key);
    if (it == q.end() || it->second == "0")
        return false;
    if (it->second == "1")
        return true;
    return std::unexpected(std::string(key) + " must be 1 or 0");
}

// A prune removes files, so a key it does not know (a misspelt "dryrun", "DRY_RUN", "Keep") is
// refused rather than passed over: passed over, it would widen the prune or make it real.
std::optional<std::string> unknown_prune_key(const Query& q) {
    static const std::set<std::string, std::less<>> known = {"os",      "distro", "release",
                                                             "package", "keep",   "dry_run"};
    for (const auto& [key, value] : q)
        if (!known.contains(key))
            return key;
    return std::nullopt;
}

}  // namespace

std::expected<PruneRequest, std::string> prune_request(const Query& query) {
    PruneRequest r;
    if (auto key = unknown_prune_key(query))
        return std::unexpected("unknown query key \"" + shown_text(*key) +
                               "\": a prune takes os, distro, release, package, keep and dry_run");
    auto os = value_of(query, "os");
    if (!os)
        return std::unexpected("os is required");
    // An empty value (a script's unset variable) would read as no key and widen the prune from
    // one distro, release or package to every one.
    for (const char* key : {"distro", "release", "package"})
        if (auto it = query.find(key); it != query.end() && it->second.empty())
            return std::unexpected(std::string(key) +
                                   " must not be empty: leave the key out to "
                                   "prune every " +
                                   key);
    r.scope.os = *os;
    r.scope.distro = value_of(query, "distro");
    r.scope.release = value_of(query, "release");
    // Dropped, a distro or release given with another os would widen the prune to all of it.
    if (r.scope.os != "linux" && (r.scope.distro || r.scope.release))
        return std::unexpected(
            "distro and release are of linux packages: os=" + shown_text(r.scope.os) + " has none");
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
