// File-tree primitives relative to a folder's descriptor, never following a link: every path
// below the root is opened one component at a time with O_NOFOLLOW, so a link planted anywhere
// in the tree, or swapped in while a request runs, is refused instead of followed. Files are
// opened without blocking and checked to be regular before they are read, so a fifo or a device
// at a package path cannot hang a reader.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qserver {

// Owns one file descriptor.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();

  private:
    int fd_ = -1;
};

// What lies at a name, not following a link.
enum class EntryKind { missing, folder, regular_file, link, other };
EntryKind entry_kind_at(int dir_fd, const char* name);
const char* entry_kind_text(EntryKind kind);  // "a link", "a folder", ...

struct TreeError {
    int error = 0;  // errno of the failing call; ELOOP or ENOTDIR when a component is no folder
    std::string reason;
};

// Opens the folder reached from `dir_fd` through `components`, each one a single name, without
// following links; with `create`, missing folders are made (mode 0755). A component that is a
// link or not a folder fails with a reason naming it.
UniqueFd open_folder_at(int dir_fd, const std::vector<std::string>& components, bool create,
                        TreeError& error);

// Opens `name` in `dir_fd` for reading: not following a link, without blocking, and only when it
// is a regular file (then the descriptor blocks again, as regular files do).
UniqueFd open_regular_file_at(int dir_fd, const char* name, TreeError& error);

// Creates a new file with a unique name beginning with `prefix` in `dir_fd`, opened for reading
// and writing, mode 0644; the name is returned in `name`.
UniqueFd create_unique_file_at(int dir_fd, std::string_view prefix, std::string& name,
                               TreeError& error);

// Removes `name` in `dir_fd` and, when it is a folder, everything in it, never following links.
bool remove_tree_at(int dir_fd, const char* name);

// The path the kernel knows for an open descriptor ("" when it cannot tell); a folder that was
// removed reads with " (deleted)" appended, so it matches no path of the tree.
std::string path_of_fd(int fd);

// Splits a "/"-joined key into its components.
std::vector<std::string> split_key(const std::string& key);

}  // namespace qserver
