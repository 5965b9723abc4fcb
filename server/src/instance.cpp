/*
 * Ties an instance id on a root to an flock on an open descriptor, held from acquire() until the
 * destructor closes it. The kernel drops the lock when the process ends, so a lock file left by a
 * crash does not block the next start.
 */
#include "instance.h"

#include <glib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace fs = std::filesystem;

namespace qserver {

std::string default_instance_id() {
    std::string host = g_get_host_name();
    for (char& c : host) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '/' || c == '\\')
            c = '_';
    }
    // A leading "." would make a hidden name: ".a" becomes "h.a", and an empty name "h".
    if (host.empty() || host.front() == '.')
        host.insert(host.begin(), 'h');
    if (host.size() > 200)
        host.resize(200);
    return host + "-" + std::to_string(::getpid());
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool InstanceLock::acquire(const fs::path& root, const std::string& id, std::string& error) {
    fs::path staging = root / ".staging";
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) {
        error = "cannot create " + staging.string() + ": " + ec.message();
        return false;
    }
    fs::path path = staging / (id + ".lock");
    staging_ = staging / id;
    lock_path_ = path;
    // O_CLOEXEC keeps the descriptor, and so the lock, from programs this process executes;
    // O_NOFOLLOW refuses a link in the file's place.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) {
        error = "cannot use " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        error =
            "instance id " + id + " is in use by another quorvel-server on root " + root.string();
        return false;
    }
    return true;
}

void InstanceLock::remove_traces() {
    if (fd_ < 0)
        return;
    std::error_code ec;
    fs::remove(staging_, ec);  // only when empty
    fs::remove(lock_path_, ec);
}

}  // namespace qserver
