/*
 * Opens, creates, lists and removes entries relative to an open folder descriptor, without
 * following a link at the name asked for. open_folder_at walks down one component at a time, and
 * the descriptor it returns can serve as dir_fd for the other functions. Functions that return a
 * Result give an error code with a message, for which refusal looks at the entry once more to say
 * what stood in the way. Nothing is kept between calls, and the caller's dir_fd stays open.
 */
#include "server/store/tree_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qserver {
inline namespace store {

// Any failure of fstatat gives missing, not just an absent name. A link is reported as a link,
// whatever it points to.
EntryKind entry_kind_at(int dir_fd, const char* name) {
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return EntryKind::missing;
    if (S_ISDIR(st.st_mode))
        return EntryKind::folder;
    if (S_ISREG(st.st_mode))
        return EntryKind::regular_file;
    if (S_ISLNK(st.st_mode))
        return EntryKind::link;
    return EntryKind::other;
}

const char* entry_kind_text(EntryKind kind) {
    switch (kind) {
        case EntryKind::missing:
            return "missing";
        case EntryKind::folder:
            return "a folder";
        case EntryKind::regular_file:
            return "a regular file";
        case EntryKind::link:
            return "a link";
        case EntryKind::other:
            break;
    }
    return "not a regular file or folder (a fifo, socket or device)";
}

namespace {

// Why `name` in `dir_fd` could not be opened, in words; `shown` names it in the message.
std::string refusal(int dir_fd, const char* name, const std::string& shown, int e) {
    EntryKind kind = entry_kind_at(dir_fd, name);
    // The kind is looked up after the failed open, so it just picks the words. A regular file used
    // as a folder (ENOTDIR) reads "a/b is a regular file", while one refused with EACCES keeps the
    // system's text.
    if (kind == EntryKind::link || kind == EntryKind::other ||
        (kind == EntryKind::regular_file && (e == ENOTDIR || e == ELOOP)))
        return shown + " is " + entry_kind_text(kind);
    return shown + ": " + std::strerror(e);
}

}  // namespace

base::Result<UniqueFd> open_folder_at(int dir_fd, const std::vector<std::string>& components,
                                      bool create) {
    // A duplicate, so that the caller keeps its own descriptor; with no components the duplicate
    // itself is the result.
    UniqueFd current(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (!current)
        return base::fail(std::errc(errno),
                          std::string("cannot open a folder: ") + std::strerror(errno));
    std::string shown;
    for (const auto& c : components) {
        shown += (shown.empty() ? "" : "/") + c;
        // O_NOFOLLOW guards just the last name of a path. The components are therefore opened one
        // by one, each from its parent, and each must be a single name without "/".
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(current.get(), c.c_str(), flags);
        if (fd < 0 && errno == ENOENT && create) {
            // EEXIST is no failure: another process may have made the folder since the first open.
            // The second open decides whether what is there now is a folder.
            if (::mkdirat(current.get(), c.c_str(), 0755) != 0 && errno != EEXIST)
                return base::fail(std::errc(errno),
                                  "cannot create " + shown + ": " + std::strerror(errno));
            fd = ::openat(current.get(), c.c_str(), flags);
        }
        if (fd < 0) {
            // Saved first because refusal calls fstatat, which may change errno.
            int e = errno;
            return base::fail(std::errc(e), refusal(current.get(), c.c_str(), shown, e));
        }
        current = UniqueFd(fd);
    }
    return current;
}

base::Result<UniqueFd> open_regular_file_at(int dir_fd, const char* name) {
    // O_NONBLOCK: opening a fifo for reading would otherwise wait for a writer.
    UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        int e = errno;
        return base::fail(std::errc(e), refusal(dir_fd, name, name, e));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return base::fail(std::errc(errno), std::string(name) + ": " + std::strerror(errno));
    // A link does not get this far, as O_NOFOLLOW makes the open fail, so folder and other are the
    // kinds left to name.
    if (!S_ISREG(st.st_mode))
        return base::fail(
            std::errc::invalid_argument,
            std::string(name) + " is " +
                entry_kind_text(S_ISDIR(st.st_mode) ? EntryKind::folder : EntryKind::other));
    // O_NONBLOCK was needed for the open alone, so it is taken off again before the caller gets
    // the descriptor.
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0)
        ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

base::Result<UniqueFile> create_unique_file_at(int dir_fd, std::string_view prefix) {
    static constexpr char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // O_EXCL makes the open fail when the name exists, even as a link, so an existing file is not
    // reused. Only that clash leads to another try; other errors return at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[12];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return base::fail(std::errc(errno),
                              std::string("no random bytes: ") + std::strerror(errno));
        std::string name(prefix);
        // sizeof counts the terminator, so the remainder is taken by 62: a byte of 200 gives 200 -
        // 3 * 62 = 14, the letter o.
        for (unsigned char r : random)
            name.push_back(kAlphabet[r % (sizeof kAlphabet - 1)]);
        int fd = ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0644);
        if (fd >= 0) {
            // Stored files are readable by others (a web server may publish the tree), whatever
            // the umask says.
            ::fchmod(fd, 0644);
            return UniqueFile{UniqueFd(fd), std::move(name)};
        }
        if (errno != EEXIST)
            return base::fail(std::errc(errno), std::string("cannot create a temporary file: ") +
                                                    std::strerror(errno));
    }
    return base::fail(std::errc::file_exists,
                      "cannot create a temporary file: every name tried was taken");
}

base::Result<std::vector<std::string>> folder_names(int dir_fd) {
    // closedir closes the descriptor its stream was made from, so the stream gets a duplicate and
    // dir_fd stays open.
    UniqueFd copy(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (!copy)
        return base::fail(std::errc(errno), std::strerror(errno));
    base::Owner<DIR, ::closedir> d(::fdopendir(copy.get()));
    if (!d)
        return base::fail(std::errc(errno), std::strerror(errno));
    copy.release();        // the stream owns it now
    ::rewinddir(d.get());  // a duplicate shares the position of the descriptor it copies
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d.get()))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    return names;
}

bool remove_tree_at(int dir_fd, const char* name) {
    // An absent name counts as removed. A link is itself removed, not what it points to.
    if (::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT)
        return true;
    // For a folder unlinkat gives EISDIR on Linux and EPERM by POSIX; after any other error there
    // is nothing to descend into.
    if (errno != EISDIR && errno != EPERM)
        return false;
    UniqueFd dir(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir)
        return false;
    auto names = folder_names(dir.get());
    if (!names)
        return false;
    bool ok = true;
    // The call stands before "&& ok" so that one entry that cannot be removed does not keep the
    // others from being tried.
    for (const auto& n : *names)
        ok = remove_tree_at(dir.get(), n.c_str()) && ok;
    return ::unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 && ok;
}

std::string path_of_fd(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::string buf(4096, '\0');
    ssize_t n = ::readlink(link, buf.data(), buf.size());
    // readlink cuts a longer path without saying so. A full buffer may be such a cut, so it gives
    // an empty string, as a failure does.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size())
        return {};
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

// Empty parts are kept for the caller to judge: "a//b" gives "a", "", "b", and "" gives one empty
// part, so the result has at least one element.
std::vector<std::string> split_key(const std::string& key) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto slash = key.find('/', start);
        parts.push_back(
            key.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

}  // namespace store
}  // namespace qserver
