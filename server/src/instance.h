// Several servers on one root: each has a name of its own (its instance id), stages its uploads
// in ROOT/.staging/ID and clears only that folder at start. A lock on ROOT/.staging/ID.lock keeps
// one id to one running server, so that no server clears another's uploads under way.
#pragma once

#include <filesystem>
#include <string>

namespace qserver {

// HOSTNAME-PID, made one safe path component: unique among running servers, new at each start.
std::string default_instance_id();

class InstanceLock {
  public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock for `id` (a safe name) on `root`, creating ROOT/.staging when missing.
    // False and a one-line reason when it cannot, or another running server holds it.
    bool acquire(const std::filesystem::path& root, const std::string& id, std::string& error);
    // For an id that no later server will use again (a generated one): removes its staging folder
    // when empty and its lock file, so that clean exits leave nothing behind.
    void remove_traces();

  private:
    int fd_ = -1;
    std::filesystem::path staging_, lock_path_;
};

}  // namespace qserver
