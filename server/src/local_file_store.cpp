/*
 * Keeps uploaded files beneath one root folder, working from open folder descriptors rather than
 * from path strings. The constructor takes the locks and sweeps leftovers before anything can be
 * staged. An upload then goes from stage() through write() and finish() on the staged file to
 * publish(), which links it to its key and puts a checksum sidecar beside it. Keys are split and
 * checked before they touch the disk, and walk() reports what the tree really holds. Staged files
 * borrow the store's staging descriptor, so they must not outlive the store.
 */
#include "local_file_store.h"

#include "base/sha256.h"
#include "names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace fs = std::filesystem;

namespace qserver {

namespace {

// Deeper than any package file (linux/DISTRO/RELEASE/PACKAGE/VERSION/FILE): the walk goes no
// further, so a deep tree cannot exhaust the stack or the descriptors.
constexpr std::size_t kMaxWalkDepth = 8;

std::string errno_text(int e) {
    return std::strerror(e);
}

// Loops because write() may take only part of the data: if 4 of 10 bytes are accepted, the next
// round starts at byte 4 with 6 left. On failure some bytes may already be in the file, and errno
// still tells the cause.
bool write_all(int fd, const void* data, std::size_t size, std::string& error) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Building the message can change errno, and LocalStagedFile::write reads it
            // afterwards to recognise a full disk.
            int e = errno;
            error = "write failed: " + errno_text(e);
            errno = e;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Joins the first `count` parts with slashes, so a, b, c with a count of 2 gives "a/b"; `count`
// must not exceed the number of parts.
std::string join(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += (i ? "/" : "") + parts[i];
    return out;
}

// An upload in the staging folder. It owns its descriptor and its name there; an empty name means
// that nothing is left to unlink.
class LocalStagedFile final : public StagedFile {
  public:
    LocalStagedFile(UniqueFd fd, int staging_fd, std::string name)
        : fd_(std::move(fd)), staging_fd_(staging_fd), name_(std::move(name)) {}
    // An upload that was abandoned or refused still has its name, so dropping the object removes
    // the file.
    ~LocalStagedFile() override {
        if (!name_.empty())
            ::unlinkat(staging_fd_, name_.c_str(), 0);
    }
    LocalStagedFile(const LocalStagedFile&) = delete;
    LocalStagedFile& operator=(const LocalStagedFile&) = delete;

    bool write(const void* data, std::size_t size, std::string& error) override {
        if (!fd_) {
            error = "staged file is closed";
            return false;
        }
        bool ok = write_all(fd_.get(), data, size, error);
        // EFBIG: past the file size limit of the process or the file system.
        if (!ok && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG))
            no_space_ = true;
        return ok;
    }
    bool out_of_space() const override { return no_space_; }
    // Flushes the bytes and closes the file, so it belongs before publish(): that function flushes
    // the sidecar and the folder but not the upload's own data. Later writes are refused.
    bool finish(std::string& error) override {
        if (!fd_)
            return true;
        bool ok = ::fsync(fd_.get()) == 0;
        // Saved before the reset, since closing the descriptor may change errno.
        int e = errno;
        fd_.reset();
        if (!ok) {
            error = "flushing the upload failed: " + errno_text(e);
            no_space_ = e == ENOSPC || e == EDQUOT;
        }
        return ok;
    }
    const std::string& name() const { return name_; }
    // After a publish the staged name is gone: the bytes live under their key.
    void forget() {
        ::unlinkat(staging_fd_, name_.c_str(), 0);
        // Keeps the destructor from unlinking the same name a second time.
        name_.clear();
    }

  private:
    UniqueFd fd_;
    // Borrowed from the store, never closed here.
    int staging_fd_;
    std::string name_;
    bool no_space_ = false;
};

// Removes a companion temporary file unless it was moved into place.
struct TempName {
    int dir_fd;
    std::string name;
    ~TempName() {
        if (!name.empty())
            ::unlinkat(dir_fd, name.c_str(), 0);
    }
};

}  // namespace

// Returns an open descriptor that the caller must close, or -1 with `error` set; `path` is
// assigned only on success.
int create_temp_file(const fs::path& dir, const std::string& prefix, fs::path& path,
                     std::string& error) {
    std::string tmpl = (dir / (prefix + "XXXXXX")).string();
    // Replaces the six X characters inside `tmpl` itself, which therefore holds the real file name
    // afterwards.
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot create a temporary file in " + dir.string() + ": " + errno_text(errno);
        return -1;
    }
    ::fchmod(fd, 0644);
    path = tmpl;
    return fd;
}

// Throws when the root cannot be used. The order matters: the root is locked before the staging
// folder is touched, and in shared mode the instance folder is locked before it is swept.
LocalFileStore::LocalFileStore(fs::path root, const std::string& instance)
    : root_(std::move(root)),
      staging_(instance.empty() ? root_ / ".staging" : root_ / ".staging" / instance),
      instance_(instance) {
    // The id becomes a folder name, so it is checked before anything is created on disk.
    if (!instance_.empty())
        if (auto why = unsafe_component_reason(instance_))
            throw std::runtime_error("invalid instance id \"" + instance_ + "\": " + *why);
    std::error_code ec;
    fs::create_directories(root_, ec);
    if (ec)
        throw std::runtime_error("cannot create root " + root_.string() + ": " + ec.message());
    root_fd_ = UniqueFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd_)
        throw std::runtime_error("cannot open root " + root_.string() + ": " +
                                 (errno == ENOTDIR ? "not a folder" : errno_text(errno)));
    // The lock is on the folder itself: removing or replacing any file in it cannot undo it.
    // Servers of a shared root hold it shared, so that no server of its own joins them.
    const bool shared = !instance_.empty();
    // LOCK_NB makes a conflict fail at once instead of waiting. Servers with ids can hold the
    // shared lock together, while one without an id needs the root to itself.
    if (::flock(root_fd_.get(), (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0)
        throw std::runtime_error("root " + root_.string() +
                                 (errno == EWOULDBLOCK
                                      ? std::string(" is in use by another quorvel-server") +
                                            (shared ? " that keeps its index there" : "")
                                      : " cannot be locked: " + errno_text(errno)));
    // The resolved path is what folder_is_at() later compares against, so it has to be absolute.
    real_root_ = path_of_fd(root_fd_.get());
    if (real_root_.empty() || real_root_.front() != '/')
        throw std::runtime_error("cannot resolve root " + root_.string());

    // The staging folder is the server's own; a link there could send its sweep and its
    // temporary files anywhere.
    EntryKind kind = entry_kind_at(root_fd_.get(), ".staging");
    if (kind != EntryKind::missing && kind != EntryKind::folder)
        throw std::runtime_error((root_ / ".staging").string() + " is " + entry_kind_text(kind) +
                                 ", not a folder: remove it (the server keeps its temporary "
                                 "files there)");
    TreeError te;
    staging_fd_ = open_folder_at(root_fd_.get(), {".staging"}, true, te);
    if (!staging_fd_)
        throw std::runtime_error("cannot use " + (root_ / ".staging").string() + ": " + te.reason);
    if (shared) {
        // Only this server's own folder is swept; the lock on it (again on the folder itself)
        // keeps a second server with the same id from sweeping uploads under way.
        shared_staging_fd_ = std::move(staging_fd_);
        // The parent's descriptor is kept as well, because remove_instance_folder() needs it to
        // unlink this folder by name.
        staging_fd_ = open_folder_at(shared_staging_fd_.get(), {instance_}, true, te);
        if (!staging_fd_)
            throw std::runtime_error("cannot use " + staging_.string() + ": " + te.reason);
        if (::flock(staging_fd_.get(), LOCK_EX | LOCK_NB) != 0)
            throw std::runtime_error(
                errno == EWOULDBLOCK
                    ? "instance id " + instance_ + " is in use by another quorvel-server on root " +
                          root_.string()
                    : "cannot lock " + staging_.string() + ": " + errno_text(errno));
    }
    // Whatever is left here belongs to uploads that never finished.
    DIR* d = ::fdopendir(::fcntl(staging_fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!d)
        throw std::runtime_error("cannot read " + staging_.string() + ": " + errno_text(errno));
    ::rewinddir(d);  // a duplicate shares the position of the descriptor it copies
    // Names are gathered first so that the folder does not change while it is being read. Closing
    // the duplicate descriptor does not release the flock, which lasts until the last descriptor
    // of the same open folder is closed.
    std::vector<std::string> leftovers;
    while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            leftovers.emplace_back(e->d_name);
    ::closedir(d);
    for (const auto& name : leftovers)
        remove_tree_at(staging_fd_.get(), name.c_str());
    // Probes the staging folder, where each upload begins, so that a read-only store fails at
    // start rather than at the first upload.
    if (::faccessat(staging_fd_.get(), ".", W_OK, 0) != 0)
        throw std::runtime_error("root " + root_.string() +
                                 " is not writable: " + errno_text(errno));
}

// Does nothing without an instance id, as the staging folder is then .staging itself. Once the
// folder is gone stage() can no longer create files in it, so this belongs at the very end.
void LocalFileStore::remove_instance_folder() {
    if (instance_.empty() || !shared_staging_fd_)
        return;
    // Only when empty; the lock goes with the descriptor.
    ::unlinkat(shared_staging_fd_.get(), instance_.c_str(), AT_REMOVEDIR);
}

// One unsafe component rejects the whole key. The result is then empty, which callers catch with
// their check for at least two components.
std::vector<std::string> LocalFileStore::components_of(const std::string& key) const {
    auto parts = split_key(key);
    for (const auto& c : parts)
        if (unsafe_component_reason(c))
            return {};
    return parts;
}

// Tells whether an open folder still lies where its key says: with the root at /srv/q and the key
// linux/a, its path must be exactly /srv/q/linux/a. If the root itself is moved, the comparison
// fails for every key.
bool LocalFileStore::folder_is_at(int dir_fd, const std::string& folder_key) const {
    return path_of_fd(dir_fd) == real_root_ + "/" + folder_key;
}

// Returns null with `error` set on failure. The file is created inside the root's staging folder
// because publish() hard-links it, which works only within one file system.
std::unique_ptr<StagedFile> LocalFileStore::stage(std::string& error) {
    std::string name;
    TreeError te;
    UniqueFd fd = create_unique_file_at(staging_fd_.get(), "file-", name, te);
    if (!fd) {
        error = "cannot create a staged file in " + staging_.string() + ": " + te.reason;
        return nullptr;
    }
    return std::make_unique<LocalStagedFile>(std::move(fd), staging_fd_.get(), std::move(name));
}

// Puts the file and its sidecar in place together or reports why not. Only `stored` consumes the
// staged file; after any other result it keeps its name and is removed when the object is
// destroyed. `exists` means that a regular file already holds the key, and that file is left
// untouched.
FileStore::Publish LocalFileStore::publish(StagedFile& staged_base, const std::string& key,
                                           const std::string& sidecar_key,
                                           std::string_view sidecar_text, std::string& error) {
    // The cast is unchecked: the staged file must come from stage() of this store.
    auto& staged = static_cast<LocalStagedFile&>(staged_base);
    auto target = components_of(key);
    auto sidecar = components_of(sidecar_key);
    // Both keys must name the same folder: a/b/f with a/b/g passes, a/b/f with a/c/g does not. The
    // size tests come first, so that end() - 1 is never taken on an empty list.
    if (target.size() < 2 || sidecar.size() != target.size() ||
        !std::equal(target.begin(), target.end() - 1, sidecar.begin())) {
        error = "invalid stored path";
        return Publish::failed;
    }
    const std::string folder_key = join(target, target.size() - 1);
    const std::string& filename = target.back();
    const std::string& sidecar_name = sidecar.back();

    TreeError te;
    UniqueFd dir = open_folder_at(root_fd_.get(), {target.begin(), target.end() - 1}, true, te);
    if (!dir) {
        error = "cannot store " + key + ": " + te.reason;
        // ELOOP and ENOTDIR mean that a link or a non-folder sits on the way, so something in the
        // tree blocks this path; other errors count as plain failures.
        return te.error == ELOOP || te.error == ENOTDIR ? Publish::blocked : Publish::failed;
    }
    // Runs between opening the folder and checking its place, the window in which a move would
    // matter.
    if (publish_hook_)
        publish_hook_(folder_key);
    // Reached without links, but a folder on the way may have been moved meanwhile.
    if (!folder_is_at(dir.get(), folder_key)) {
        error = "cannot store " + key + ": its folder was moved while storing";
        return Publish::failed;
    }

    // Declared before its descriptor, so on an early return the file is closed first and then
    // unlinked.
    TempName side_tmp{staging_fd_.get(), {}};
    UniqueFd side_fd = create_unique_file_at(staging_fd_.get(), "sidecar-", side_tmp.name, te);
    if (!side_fd) {
        error = "cannot create the checksum file: " + te.reason;
        return Publish::failed;
    }
    if (!write_all(side_fd.get(), sidecar_text.data(), sidecar_text.size(), error))
        return Publish::failed;
    // Flushed before the rename, so that after a crash the final name does not point to contents
    // that never reached the disk.
    if (::fsync(side_fd.get()) != 0) {
        error = "flushing the checksum file failed: " + errno_text(errno);
        return Publish::failed;
    }
    side_fd.reset();

    // linkat never replaces an existing entry: two uploads racing for one path cannot overwrite.
    if (::linkat(staging_fd_.get(), staged.name().c_str(), dir.get(), filename.c_str(), 0) != 0) {
        // Saved because looking up the kind of the existing entry may change errno.
        int e = errno;
        if (e == EEXIST) {
            EntryKind kind = entry_kind_at(dir.get(), filename.c_str());
            if (kind == EntryKind::regular_file)
                return Publish::exists;
            error = "cannot store " + key + ": the path is " + entry_kind_text(kind);
            return Publish::blocked;
        }
        error = "cannot store " + key + ": " + errno_text(e);
        return Publish::failed;
    }
    // Takes both names out again and flushes the folder so that the removal lasts too. For use
    // only once both files are in place.
    auto undo = [&] {
        ::unlinkat(dir.get(), sidecar_name.c_str(), 0);
        ::unlinkat(dir.get(), filename.c_str(), 0);
        ::fsync(dir.get());
    };
    // Unlike linkat, a rename replaces an existing entry. Only the call whose linkat has just
    // claimed the key gets here.
    if (::renameat(staging_fd_.get(), side_tmp.name.c_str(), dir.get(), sidecar_name.c_str()) !=
        0) {
        error = "cannot store " + sidecar_key + ": " + errno_text(errno);
        ::unlinkat(dir.get(), filename.c_str(), 0);
        return Publish::failed;
    }
    // The temporary name has been moved away, so TempName has nothing left to unlink.
    side_tmp.name.clear();
    // Flushing the files does not make their new names durable; that takes a flush of the folder
    // holding them.
    if (::fsync(dir.get()) != 0) {
        error = "flushing the folder of " + key + " failed: " + errno_text(errno);
        undo();
        return Publish::failed;
    }
    // Checked again now that the files are in place: they are recorded only when they are
    // inside the root, where their key says.
    if (!folder_is_at(dir.get(), folder_key)) {
        error = "cannot store " + key + ": its folder was moved while storing";
        undo();
        return Publish::failed;
    }
    // The file has two names at this point, and dropping the staged one leaves the bytes under
    // their key.
    staged.forget();
    return Publish::stored;
}

// Best effort: nothing is reported, and a bad key or a missing folder simply ends the call.
// Emptied folders stay.
void LocalFileStore::remove(const std::string& key, const std::string& sidecar_key) {
    auto target = components_of(key);
    auto sidecar = components_of(sidecar_key);
    if (target.size() < 2)
        return;
    TreeError te;
    UniqueFd dir = open_folder_at(root_fd_.get(), {target.begin(), target.end() - 1}, false, te);
    if (!dir)
        return;
    ::unlinkat(dir.get(), target.back().c_str(), 0);
    // A sidecar key that is invalid or names another folder is skipped, while the file itself has
    // already been removed.
    if (sidecar.size() == target.size() &&
        std::equal(target.begin(), target.end() - 1, sidecar.begin()))
        ::unlinkat(dir.get(), sidecar.back().c_str(), 0);
    ::fsync(dir.get());
}

// Hashes the stored file as it is on disk now; nullopt with `error` set when it cannot be opened
// or read to the end.
std::optional<StoredDigest> LocalFileStore::digest(const std::string& key, std::string& error) {
    auto parts = components_of(key);
    if (parts.size() < 2) {
        error = "invalid stored path";
        return std::nullopt;
    }
    TreeError te;
    UniqueFd dir = open_folder_at(root_fd_.get(), {parts.begin(), parts.end() - 1}, false, te);
    // Both steps report through `te`, so its reason belongs to whichever of them failed.
    UniqueFd fd = dir ? open_regular_file_at(dir.get(), parts.back().c_str(), te) : UniqueFd();
    if (!fd) {
        error = te.reason;
        return std::nullopt;
    }
    base::Sha256 sum;
    // Reads 1 MiB (1,048,576 bytes) at a time, so memory use does not grow with the file.
    std::vector<unsigned char> buf(1 << 20);
    StoredDigest d;
    while (true) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno_text(errno);
            return std::nullopt;
        }
        if (n == 0)
            break;
        sum.update(buf.data(), static_cast<std::size_t>(n));
        // The size is counted from the bytes hashed, so size and digest describe the same data
        // even if the file changes meanwhile.
        d.size += static_cast<std::uint64_t>(n);
    }
    d.sha256 = sum.hex();
    return d;
}

// Fails only when the root itself cannot be read. A folder further down that cannot be opened or
// read is passed to `visit` as an entry that is not a regular file, and the walk goes on.
bool LocalFileStore::walk(const std::function<void(const WalkEntry&)>& visit, std::string& error) {
    // Depth-first from the root's descriptor; folders are entered without following links, and
    // hidden names are the store's own.
    std::function<bool(int, std::vector<std::string>&)> descend =
        [&](int dir_fd, std::vector<std::string>& comps) -> bool {
        // Reads through a duplicate because closedir() closes the descriptor it was given, and
        // `dir_fd` is still needed for the lookups below.
        DIR* d = ::fdopendir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
        if (!d)
            return false;
        ::rewinddir(d);  // a duplicate shares the position of the descriptor it copies
        // The listing is complete and closed before descending, so each level keeps just one
        // folder descriptor open.
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        ::closedir(d);
        for (const auto& name : names) {
            // All levels share one path: each name is pushed here and popped at the end of its
            // round, so `comps` is always the full path from the root.
            comps.push_back(name);
            EntryKind kind = entry_kind_at(dir_fd, name.c_str());
            // A folder with 7 components is entered and its entries have 8; a folder with 8 is
            // reported as an entry and not entered.
            if (kind == EntryKind::folder && comps.size() < kMaxWalkDepth) {
                TreeError te;
                UniqueFd sub = open_folder_at(dir_fd, {name}, false, te);
                if (!sub || !descend(sub.get(), comps))
                    visit(WalkEntry{comps, false});
            } else if (kind != EntryKind::missing) {
                // Links and other special entries are reported as not regular. A name that
                // vanished since the listing is skipped.
                visit(WalkEntry{comps, kind == EntryKind::regular_file});
            }
            comps.pop_back();
        }
        return true;
    };
    std::vector<std::string> comps;
    if (!descend(root_fd_.get(), comps)) {
        error = "cannot read " + root_.string() + ": " + errno_text(errno);
        return false;
    }
    return true;
}

}  // namespace qserver
