// File-tree primitives relative to a folder's descriptor, never following a link: every path
// below the root is opened one component at a time with O_NOFOLLOW, so a link planted anywhere
// in the tree, or swapped in while a request runs, is refused instead of followed. Files are
// opened without blocking and checked to be regular before they are read, so a fifo or a device
// at a package path cannot hang a reader.
#pragma once

#include "base/owner.h"
#include "base/result.h"

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace qserver {
inline namespace store {

// What lies at a name, not following a link.
enum class EntryKind { missing, folder, regular_file, link, other };
EntryKind entry_kind_at(int dir_fd, const char* name);
const char* entry_kind_text(EntryKind kind);  // "a link", "a folder", ...

// The failures below are base::Error values whose kind is the errno of the failing call, as
// std::errc (ELOOP or ENOTDIR when a component is no folder), and whose message names the path.
using base::UniqueFd;

// The errno of a failure below; 0 for any other failure.
inline int errno_of(const base::Error& e) {
    auto kind = e.kind.as<std::errc>();
    return kind ? static_cast<int>(*kind) : 0;
}

// Opens the folder reached from `dir_fd` through `components`, each one a single name, without
// following links; with `create`, missing folders are made (mode 0755). A component that is a
// link or not a folder fails with a reason naming it.
base::Result<UniqueFd> open_folder_at(int dir_fd, const std::vector<std::string>& components,
                                      bool create);

// Opens `name` in `dir_fd` for reading: not following a link, without blocking, and only when it
// is a regular file (then the descriptor blocks again, as regular files do).
base::Result<UniqueFd> open_regular_file_at(int dir_fd, const char* name);

// Creates a new file with a unique name beginning with `prefix` in `dir_fd`, opened for reading
// and writing, mode 0644.
struct UniqueFile {
    UniqueFd fd;
    std::string name;
};
base::Result<UniqueFile> create_unique_file_at(int dir_fd, std::string_view prefix);

// The names in an open folder, "." and ".." left out.
base::Result<std::vector<std::string>> folder_names(int dir_fd);

// Removes `name` in `dir_fd` and, when it is a folder, everything in it, never following links.
bool remove_tree_at(int dir_fd, const char* name);

// The path the kernel knows for an open descriptor ("" when it cannot tell); a folder that was
// removed reads with " (deleted)" appended, so it matches no path of the tree.
std::string path_of_fd(int fd);

// Splits a "/"-joined key into its components.
std::vector<std::string> split_key(const std::string& key);

}  // namespace store
}  // namespace qserver
