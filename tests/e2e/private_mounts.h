// System files replaced for one test program alone: mounts over them in a mount namespace that
// the program has to itself (tests/e2e/private_system.sh makes it), so that the machine and every
// other process keep their own. What the program writes there stays in memory and goes with it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

class PrivateMounts {
  public:
    // "" when this process may mount over system files: it runs as root in a mount namespace of
    // its own, one that its parent does not share; else why it may not.
    static std::string refusal();

    // Makes every mount of the namespace private (none reaches another namespace); check error().
    // Only once refusal() is "".
    PrivateMounts();
    ~PrivateMounts();  // takes the mounts down, the last first
    PrivateMounts(const PrivateMounts&) = delete;
    PrivateMounts& operator=(const PrivateMounts&) = delete;

    const std::string& error() const { return error_; }

    // Each mounts a copy over `path` and returns "" or what failed: the folder's contents as
    // they are, an empty folder, or a file with `text`.
    std::string copy_over(const std::filesystem::path& folder);
    std::string empty_over(const std::filesystem::path& folder);
    std::string file_over(const std::filesystem::path& file, const std::string& text);

  private:
    std::string stage(const std::filesystem::path& over, std::filesystem::path& copy);
    std::string bind(const std::filesystem::path& copy, const std::filesystem::path& over);

    std::filesystem::path stage_;  // a tmpfs holding the copies
    std::vector<std::filesystem::path> mounted_;
    std::string error_;
    int copies_ = 0;
};

}  // namespace e2e
