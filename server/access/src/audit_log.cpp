/*
 * Keeps an append-only record of chosen requests, one JSON object a line. AuditLog::open and
 * reopen both get their descriptor from open_private, which insists on a regular file closed to
 * group and others. For each answered request, answered() asks the classifier what the request
 * was, drops those that neither change data nor were refused, and hands the rest to line(), which
 * builds the text without touching the file. The descriptor and the failing_ flag are the state
 * that changes after construction.
 */
#include "server/access/audit_log.h"

#include "base/json.h"

#include <glib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace qserver {
inline namespace access {

namespace {

// O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and O_APPEND
// puts each write at the current end of the file, wherever other writers have moved it.
base::Result<base::UniqueFd> open_private(const std::filesystem::path& path) {
    base::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        return base::fail("cannot open the audit log " + path.string() + ": " +
                          std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return base::fail("the audit log " + path.string() + " is not a regular file");
    // A file made by a rotation tool with a wider mode is made private too.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0)
        return base::fail("cannot make the audit log " + path.string() +
                          " private: " + std::strerror(errno));
    return fd;
}

// Text the request brought, made valid UTF-8 for JSON (each bad byte as U+FFFD).
std::string utf8(std::string_view text) {
    base::Owner<gchar, g_free> valid(
        g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return valid.get();
}

std::string json_text_or_null(std::string_view text) {
    return text.empty() ? "null" : base::json_quote(utf8(text));
}

}  // namespace

base::Result<std::unique_ptr<AuditLog>> AuditLog::open(const std::filesystem::path& path,
                                                       Classify classify) {
    auto fd = open_private(path);
    if (!fd)
        return std::unexpected(fd.error());
    // The constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<AuditLog>(new AuditLog(path, std::move(*fd), std::move(classify)));
}

base::Result<void> AuditLog::reopen() {
    auto fd = open_private(path_);
    // The new descriptor must be good before fd_ is touched: returning here leaves the log writing
    // where it did.
    if (!fd)
        return std::unexpected(fd.error());
    fd_ = std::move(*fd);
    return {};
}

std::string AuditLog::line(const AnsweredRequest& r, std::string_view action,
                           std::int64_t time_us) {
    const std::time_t seconds = static_cast<std::time_t>(time_us / 1000000);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char time[40];
    const std::size_t n = std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%S", &tm);
    // The fraction is cut, not rounded: for 1500000 microseconds the seconds are 1 and the
    // milliseconds 1500 % 1000 = 500, which ends the time in "01.500Z".
    std::snprintf(time + n, sizeof time - n, ".%03dZ", static_cast<int>(time_us / 1000 % 1000));
    std::string out = "{\"time\":\"";
    out += time;
    out += "\",\"client\":" + json_text_or_null(r.client);
    out += ",\"token\":" + json_text_or_null(r.token_name);
    out += ",\"action\":" + json_text_or_null(action);
    out += ",\"method\":" + json_text_or_null(r.method);
    out += ",\"target\":" + json_text_or_null(r.subject.empty() ? r.path : r.subject);
    out += ",\"status\":" + std::to_string(r.status);
    out += ",\"bytes_received\":" + std::to_string(r.bytes_received);
    out += "}\n";
    return out;
}

void AuditLog::answered(const AnsweredRequest& r) {
    // With an empty classifier the action has no name and changes nothing, so only refusals are
    // logged.
    const AuditAction action = classify_ ? classify_(r.method, r.path) : AuditAction{};
    const bool refused = r.status == 401 || r.status == 403 || r.status == 429;
    if (!action.changes_data && !refused)
        return;
    const std::string text = line(r, action.name, g_get_real_time());
    // One write: a line is never interleaved with another writer's.
    const ssize_t written = ::write(fd_.get(), text.data(), text.size());
    if (written == static_cast<ssize_t>(text.size())) {
        failing_ = false;
        return;
    }
    // Reported when writing starts to fail, not for each lost line; the next complete write clears
    // the flag, so a later failure is reported again.
    if (!failing_)
        std::fprintf(stderr, "quorvel-server: cannot write the audit log %s: %s\n", path_.c_str(),
                     written < 0 ? std::strerror(errno) : "a short write");
    failing_ = true;
}

}  // namespace access
}  // namespace qserver
