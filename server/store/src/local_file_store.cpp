/*
 * Keeps each package as a file under a root folder with a sidecar file beside it. Opening the
 * store locks the root, sweeps what unfinished uploads left in the staging folder and opens the
 * snapshot area; later work goes relative to the descriptors this leaves. An upload is written to
 * a staged file, flushed, then hard-linked to its key, which never replaces an entry already
 * there; copying a stored package ends in the same publish step. Bytes due for deletion can first
 * be kept in the snapshot area, by link or checked copy. Keys are split and checked component by
 * component before they are used.
 */
#include "server/store/local_file_store.h"

#include "base/write_all.h"

#include "base/sha256.h"
#include "server/names/names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace qserver {
inline namespace store {

namespace {

// Deeper than any package file (linux/DISTRO/RELEASE/PACKAGE/VERSION/FILE): the walk goes no
// further, so a deep tree cannot exhaust the stack or the descriptors.
constexpr std::size_t kMaxWalkDepth = 8;

std::string errno_text(int e) {
    return std::strerror(e);
}

// EFBIG: past the file size limit of the process or the file system.
bool out_of_space(int e) {
    return e == ENOSPC || e == EDQUOT || e == EFBIG;
}

// The store's write: a full disk (or a file past the size limit) is out of space.
base::Result<void> write_all(int fd, const void* data, std::size_t size) {
    auto written = base::write_all(fd, std::string_view(static_cast<const char*>(data), size));
    if (!written) {
        // An error that carries no errno is reported as a plain failure, not as lack of space.
        auto e = written.error().kind.as<std::errc>();
        return base::fail(e && out_of_space(static_cast<int>(*e)) ? kStoreOutOfSpace : kStoreFailed,
                          "write failed: " + written.error().message);
    }
    return {};
}

// Joins the first `count` parts, which must not exceed their number: {"a", "b", "f"} with 2 gives
// "a/b", the folder of the key "a/b/f".
std::string join(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += (i ? "/" : "") + parts[i];
    return out;
}

// A file in the staging folder that removes its own entry when destroyed, so an abandoned upload
// leaves nothing behind. It borrows the store's staging descriptor, so the store must outlive it.
class LocalStagedFile final : public StagedFile {
  public:
    LocalStagedFile(UniqueFd fd, int staging_fd, std::string name)
        : fd_(std::move(fd)), staging_fd_(staging_fd), name_(std::move(name)) {}
    ~LocalStagedFile() override {
        if (!name_.empty())
            ::unlinkat(staging_fd_, name_.c_str(), 0);
    }
    LocalStagedFile(const LocalStagedFile&) = delete;
    LocalStagedFile& operator=(const LocalStagedFile&) = delete;

    // Refused once finish() has run, because that closes the descriptor.
    base::Result<void> write(const void* data, std::size_t size) override {
        if (!fd_)
            return base::fail("staged file is closed");
        return write_all(fd_.get(), data, size);
    }
    // Puts the bytes on disk before publish gives them a lasting name. Without an open descriptor
    // there is nothing to flush and it succeeds, as for a second call or a file staged as a hard
    // link.
    base::Result<void> finish() override {
        if (!fd_)
            return {};
        bool ok = ::fsync(fd_.get()) == 0;
        // Saved before the descriptor is closed, which may change errno.
        int e = errno;
        fd_.reset();
        if (!ok)
            return base::fail(e == ENOSPC || e == EDQUOT ? kStoreOutOfSpace : kStoreFailed,
                              "flushing the upload failed: " + errno_text(e));
        return {};
    }
    // Opens the staged entry anew by name, so the reader has its own offset, starting at 0, and
    // this works after finish() too. It fails once the file has been published.
    base::Result<UniqueFd> open_bytes() override {
        if (name_.empty())
            return base::fail("the staged file is gone");
        UniqueFd fd(::openat(staging_fd_, name_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd)
            return base::fail("cannot read the staged file again: " + errno_text(errno));
        return fd;
    }
    const std::string& name() const { return name_; }
    // After a publish the staged name is gone: the bytes live under their key.
    void forget() {
        ::unlinkat(staging_fd_, name_.c_str(), 0);
        // An empty name tells the destructor that no entry is left to remove, and makes
        // open_bytes() fail.
        name_.clear();
    }

  private:
    // Empty after finish(), and from the start for a file staged as a hard link.
    UniqueFd fd_;
    // Borrowed from the store, never closed here.
    int staging_fd_;
    // The entry in the staging folder; empty once published.
    std::string name_;
};

// Entries of a folder removed when it goes out of scope unless kept: a publish that fails part-way
// takes back what it had put in place, whichever way it leaves.
class RemovedUnlessKept {
  public:
    // Remembers how many exceptions are in flight now, so that a guard made while one is already
    // unwinding still removes its entries when its own scope ends normally.
    RemovedUnlessKept(int dir_fd, bool flush)
        : dir_fd_(dir_fd), flush_(flush), exceptions_(std::uncaught_exceptions()) {}
    ~RemovedUnlessKept() {
        // An exception is a broken invariant, handled as a crash: what is in place stays, and the
        // same upload again or a sync completes it, as after a kill.
        if (std::uncaught_exceptions() > exceptions_)
            return;
        // Last added goes first: a publish adds the package and then its sidecar, so the sidecar
        // is taken away before the package it belongs to.
        for (auto it = names_.rbegin(); it != names_.rend(); ++it)
            ::unlinkat(dir_fd_, it->c_str(), 0);
        if (flush_ && !names_.empty())
            ::fsync(dir_fd_);
    }
    RemovedUnlessKept(const RemovedUnlessKept&) = delete;
    RemovedUnlessKept& operator=(const RemovedUnlessKept&) = delete;

    void add(std::string name) { names_.push_back(std::move(name)); }
    // Forgets the names, so the destructor neither removes nor flushes anything; names added later
    // are guarded again.
    void keep() { names_.clear(); }

  private:
    // Borrowed: the descriptor must be declared before the guard, so that it is still open when
    // the guard's destructor uses it.
    int dir_fd_;
    bool flush_;  // the removals made durable too
    int exceptions_;
    std::vector<std::string> names_;
};

}  // namespace

// Only works out the paths and touches no file. staging_ is built from the member root_, as the
// parameter has been moved from by then, so root_ has to be declared ahead of it.
LocalFileStore::LocalFileStore(fs::path root, const std::string& instance)
    : root_(std::move(root)),
      staging_(instance.empty() ? root_ / ".staging" : root_ / ".staging" / instance),
      instance_(instance) {}

// The snapshot folder is made only after the lock is held. On any failure the half-built store is
// destroyed, which closes its descriptors and so gives up the locks.
base::Result<std::unique_ptr<LocalFileStore>> LocalFileStore::open(fs::path root,
                                                                   const std::string& instance) {
    std::unique_ptr<LocalFileStore> store(new LocalFileStore(std::move(root), instance));
    if (auto locked = store->lock_and_sweep(); !locked)
        return std::unexpected(locked.error());
    auto snapshots = open_folder_at(store->root_fd_.get(), {".snapshots"}, true);
    if (!snapshots)
        return base::fail("cannot use " + (store->root_ / ".snapshots").string() + ": " +
                          snapshots.error().message + " (the server's own folder: never a link)");
    store->snapshots_fd_ = std::move(*snapshots);
    return store;
}

// The order matters: the sweep deletes everything in the staging folder, so it may run only once
// the locks prove that no other server is using it. An empty instance id means a root of this
// server's own; any other id means a root shared with other instances.
base::Result<void> LocalFileStore::lock_and_sweep() {
    // The id becomes the name of a folder below .staging, so it must pass as a single path
    // component.
    if (!instance_.empty())
        if (auto safe = check_component(instance_); !safe)
            return base::fail("invalid instance id \"" + instance_ + "\": " + safe.error().message);
    std::error_code ec;
    fs::create_directories(root_, ec);
    if (ec)
        return base::fail("cannot create root " + root_.string() + ": " + ec.message());
    // Close-on-exec matters for the lock too: flock belongs to the open file, and a program
    // started by the server would otherwise keep the root locked after the server ends.
    root_fd_ = UniqueFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd_)
        return base::fail("cannot open root " + root_.string() + ": " +
                          (errno == ENOTDIR ? "not a folder" : errno_text(errno)));
    // The lock is on the folder itself: removing or replacing any file in it cannot undo it.
    // Servers of a shared root hold it shared, so that no server of its own joins them.
    const bool shared = !instance_.empty();
    // Two servers with instance ids both get the shared lock; one without an id needs the
    // exclusive lock and is refused while any other holds the root. LOCK_NB makes the refusal
    // immediate instead of waiting.
    if (::flock(root_fd_.get(), (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0)
        return base::fail("root " + root_.string() +
                          (errno == EWOULDBLOCK
                               ? std::string(" is in use by another quorvel-server") +
                                     (shared ? " that keeps its index there" : "")
                               : " cannot be locked: " + errno_text(errno)));
    // The kernel's path, with links in the configured path resolved. folder_is_at() compares
    // against it, so a root reached through a link still matches.
    real_root_ = path_of_fd(root_fd_.get());
    if (real_root_.empty() || real_root_.front() != '/')
        return base::fail("cannot resolve root " + root_.string());

    // The staging folder is the server's own; a link there could send its sweep and its
    // temporary files anywhere.
    EntryKind kind = entry_kind_at(root_fd_.get(), ".staging");
    // Looked at first so that the message can say what is in the way; the open below would refuse
    // a link as well.
    if (kind != EntryKind::missing && kind != EntryKind::folder)
        return base::fail((root_ / ".staging").string() + " is " + entry_kind_text(kind) +
                          ", not a folder: remove it (the server keeps its temporary "
                          "files there)");
    auto staging = open_folder_at(root_fd_.get(), {".staging"}, true);
    if (!staging)
        return base::fail("cannot use " + (root_ / ".staging").string() + ": " +
                          staging.error().message);
    staging_fd_ = std::move(*staging);
    if (shared) {
        // Only this server's own folder is swept; the lock on it (again on the folder itself)
        // keeps a second server with the same id from sweeping uploads under way.
        shared_staging_fd_ = std::move(staging_fd_);
        auto own = open_folder_at(shared_staging_fd_.get(), {instance_}, true);
        if (!own)
            return base::fail("cannot use " + staging_.string() + ": " + own.error().message);
        // From here on staging_fd_ is this instance's own folder, and shared_staging_fd_ the
        // .staging folder above it, kept for remove_instance_folder().
        staging_fd_ = std::move(*own);
        if (::flock(staging_fd_.get(), LOCK_EX | LOCK_NB) != 0)
            return base::fail(errno == EWOULDBLOCK
                                  ? "instance id " + instance_ +
                                        " is in use by another quorvel-server on root " +
                                        root_.string()
                                  : "cannot lock " + staging_.string() + ": " + errno_text(errno));
    }
    // Whatever is left here belongs to uploads that never finished.
    auto leftovers = folder_names(staging_fd_.get());
    if (!leftovers)
        return base::fail("cannot read " + staging_.string() + ": " + leftovers.error().message);
    for (const auto& name : *leftovers)
        remove_tree_at(staging_fd_.get(), name.c_str());
    // Without this check a root that cannot be written would show only at the first upload.
    if (::faccessat(staging_fd_.get(), ".", W_OK, 0) != 0)
        return base::fail("root " + root_.string() + " is not writable: " + errno_text(errno));
    if (shared)
        return read_or_make_root_id();
    return {};
}

namespace {

// The leading dot keeps the file out of walk(), which passes over hidden names.
constexpr const char* kRootIdName = ".root-id";
// Two digits for each of the 16 random bytes.
constexpr std::size_t kRootIdDigits = 32;

// The id in the text of a root id file: 32 lower-case hexadecimal digits and a line feed.
std::optional<std::string> parse_root_id(std::string_view text) {
    // Strict on purpose of the format: exactly 33 bytes, so a missing line feed, a longer text or
    // a capital digit makes the id invalid.
    if (text.size() != kRootIdDigits + 1 || text.back() != '\n')
        return std::nullopt;
    for (char c : text.substr(0, kRootIdDigits))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::nullopt;
    return std::string(text.substr(0, kRootIdDigits));
}

}  // namespace

// Makes the id file when there is none, then reads it in either case: the id used is the one on
// disk, which may come from another server that linked its own first.
base::Result<void> LocalFileStore::read_or_make_root_id() {
    const std::string shown = (root_ / kRootIdName).string();
    if (entry_kind_at(root_fd_.get(), kRootIdName) == EntryKind::missing) {
        // Written whole under a temporary name, then linked into place: a crash leaves no
        // partial id, and of servers starting together on a new root the first link wins and
        // every server reads that one.
        unsigned char random[kRootIdDigits / 2];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return base::fail("cannot make a root id: " + errno_text(errno));
        std::string text;
        for (unsigned char r : random) {
            static constexpr char kHex[] = "0123456789abcdef";
            // The high half of the byte first: 0xa3 becomes "a3".
            text.push_back(kHex[r >> 4]);
            text.push_back(kHex[r & 15]);
        }
        text.push_back('\n');
        auto file = create_unique_file_at(staging_fd_.get(), "root-id-");
        if (!file)
            return base::fail("cannot write " + shown + ": " + file.error().message);
        RemovedUnlessKept tmp(staging_fd_.get(), false);  // linked below, never kept here
        tmp.add(file->name);
        if (auto written = write_all(file->fd.get(), text.data(), text.size()); !written)
            return base::fail("cannot write " + shown + ": " + written.error().message);
        // Flushed before the link, so that the final name never stands for bytes not yet on disk.
        if (::fsync(file->fd.get()) != 0)
            return base::fail("cannot write " + shown + ": " + errno_text(errno));
        // EEXIST is no failure: another server placed its id between the look above and this link,
        // and that one is read below.
        if (::linkat(staging_fd_.get(), file->name.c_str(), root_fd_.get(), kRootIdName, 0) != 0 &&
            errno != EEXIST)
            return base::fail("cannot write " + shown + ": " + errno_text(errno));
        ::fsync(root_fd_.get());
    }
    auto fd = open_regular_file_at(root_fd_.get(), kRootIdName);
    if (!fd)
        return base::fail("cannot read the root id: " + root_.string() + "/" + fd.error().message +
                          " (the server's own file: never a link)");
    // One byte more than a valid file's 33, so that a longer file yields 34 bytes and is refused
    // rather than cut to a valid-looking id.
    char buf[kRootIdDigits + 2];
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    auto id =
        n > 0 ? parse_root_id(std::string_view(buf, static_cast<std::size_t>(n))) : std::nullopt;
    if (!id)
        return base::fail(shown +
                          " holds no root id (32 hexadecimal digits and a line feed): it "
                          "names the root to its shared index; restore it rather than "
                          "remove it");
    root_id_ = *id;
    return {};
}

// Does nothing for a server with the root to itself, or when opening never got as far as the
// shared staging folder. The .staging folder itself stays.
void LocalFileStore::remove_instance_folder() {
    if (instance_.empty() || !shared_staging_fd_)
        return;
    // Only when empty; the lock goes with the descriptor.
    ::unlinkat(shared_staging_fd_.get(), instance_.c_str(), AT_REMOVEDIR);
}

// One component that fails the check empties the whole result. Callers therefore need only test
// the number of parts to refuse a bad key, and never work with part of one.
std::vector<std::string> LocalFileStore::components_of(const std::string& key) const {
    auto parts = split_key(key);
    for (const auto& c : parts)
        if (!check_component(c))
            return {};
    return parts;
}

// Tells whether an open folder still lies where its key says. With the root at /srv/q and the key
// "a/b", the kernel must report "/srv/q/a/b"; a folder moved or removed since it was opened
// reports something else.
bool LocalFileStore::folder_is_at(int dir_fd, const std::string& folder_key) const {
    return path_of_fd(dir_fd) == real_root_ + "/" + folder_key;
}

// Creates an empty file under a unique name. The result borrows staging_fd_ and must not outlive
// the store.
base::Result<std::unique_ptr<StagedFile>> LocalFileStore::stage() {
    auto file = create_unique_file_at(staging_fd_.get(), "file-");
    if (!file)
        return base::fail("cannot create a staged file in " + staging_.string() + ": " +
                          file.error().message);
    return std::make_unique<LocalStagedFile>(std::move(file->fd), staging_fd_.get(),
                                             std::move(file->name));
}

// Prepares the sidecar in staging, links the package to its key, renames the sidecar beside it,
// then flushes the folder. A failure before the link leaves nothing at the key; a failure after it
// is rolled back by `placed`. The caller must have called finish() on the staged file, as its
// bytes are not flushed here.
base::Result<FileStore::Published> LocalFileStore::publish(StagedFile& staged_base,
                                                           const std::string& key,
                                                           const std::string& sidecar_key,
                                                           std::string_view sidecar_text) {
    // Unchecked cast: the staged file must be one that this kind of store made.
    auto& staged = static_cast<LocalStagedFile&>(staged_base);
    auto target = components_of(key);
    auto sidecar = components_of(sidecar_key);
    // Package and sidecar must share a folder below the root: "a/b/f" with "a/b/f.sum" passes,
    // "a/c/f.sum" does not. The sizes are compared first so that std::equal cannot run past the
    // shorter list.
    if (target.size() < 2 || sidecar.size() != target.size() ||
        !std::equal(target.begin(), target.end() - 1, sidecar.begin()))
        return base::fail("invalid stored path");
    const std::string folder_key = join(target, target.size() - 1);
    const std::string& filename = target.back();
    const std::string& sidecar_name = sidecar.back();

    auto opened = open_folder_at(root_fd_.get(), {target.begin(), target.end() - 1}, true);
    if (!opened) {
        const int e = errno_of(opened.error());
        // ELOOP and ENOTDIR mean that a link or a file stands where a folder is needed, which is
        // reported as blocked rather than as a failure of the store.
        return base::fail(e == ELOOP || e == ENOTDIR ? kStoreBlocked : kStoreFailed,
                          "cannot store " + key + ": " + opened.error().message);
    }
    UniqueFd dir = std::move(*opened);
    // Calls the hook, when one is set, at each stage of the publish with the folder's key.
    auto reached = [&](PublishPoint point) {
        if (publish_hook_)
            publish_hook_(point, folder_key);
    };
    reached(PublishPoint::folder_opened);
    // Reached without links, but a folder on the way may have been moved meanwhile.
    if (!folder_is_at(dir.get(), folder_key))
        return base::fail("cannot store " + key + ": its folder was moved while storing");

    // Written and flushed before the package is linked, so that running out of space here leaves
    // the key untouched.
    auto side = create_unique_file_at(staging_fd_.get(), "sidecar-");
    if (!side)
        return base::fail("cannot create the checksum file: " + side.error().message);
    RemovedUnlessKept side_tmp(staging_fd_.get(), false);
    side_tmp.add(side->name);
    if (auto written = write_all(side->fd.get(), sidecar_text.data(), sidecar_text.size());
        !written)
        return std::unexpected(written.error());
    if (::fsync(side->fd.get()) != 0)
        return base::fail("flushing the checksum file failed: " + errno_text(errno));
    side->fd.reset();

    // linkat never replaces an existing entry: two uploads racing for one path cannot overwrite.
    if (::linkat(staging_fd_.get(), staged.name().c_str(), dir.get(), filename.c_str(), 0) != 0) {
        // Kept at once, since entry_kind_at() makes system calls that may overwrite errno.
        int e = errno;
        if (e == EEXIST) {
            EntryKind kind = entry_kind_at(dir.get(), filename.c_str());
            // A value, not an error. The file at the key stays as it is, the temporary sidecar
            // goes with its guard, and the staged file keeps its name until its owner drops it.
            if (kind == EntryKind::regular_file)
                return Published::exists;
            return base::fail(kStoreBlocked,
                              "cannot store " + key + ": the path is " + entry_kind_text(kind));
        }
        return base::fail("cannot store " + key + ": " + errno_text(e));
    }
    reached(PublishPoint::file_linked);
    // Set up only after the link succeeded: made any earlier, it would delete another upload's
    // file when the link fails with EEXIST.
    RemovedUnlessKept placed(dir.get(), true);
    placed.add(filename);
    if (::renameat(staging_fd_.get(), side->name.c_str(), dir.get(), sidecar_name.c_str()) != 0)
        return base::fail("cannot store " + sidecar_key + ": " + errno_text(errno));
    // The temporary name is gone after the rename; the sidecar's final name passes to `placed`
    // instead.
    side_tmp.keep();
    placed.add(sidecar_name);
    reached(PublishPoint::checksum_placed);
    // Both new entries must be on disk before the caller is told that the package is stored.
    if (::fsync(dir.get()) != 0)
        return base::fail("flushing the folder of " + key + " failed: " + errno_text(errno));
    // Checked again now that the files are in place: they are recorded only when they are
    // inside the root, where their key says.
    if (!folder_is_at(dir.get(), folder_key))
        return base::fail("cannot store " + key + ": its folder was moved while storing");
    // The point of no return: from here nothing is rolled back, and only the spare staged name is
    // dropped.
    placed.keep();
    staged.forget();
    return Published::stored;
}

// Best effort: a bad key, a missing folder or a failed unlink passes silently. erase() does the
// same work and reports failures.
void LocalFileStore::remove(const std::string& key, const std::string& sidecar_key) {
    auto target = components_of(key);
    auto sidecar = components_of(sidecar_key);
    if (target.size() < 2)
        return;
    auto dir = open_folder_at(root_fd_.get(), {target.begin(), target.end() - 1}, false);
    if (!dir)
        return;
    ::unlinkat(dir->get(), target.back().c_str(), 0);
    // A sidecar key that points to another folder is ignored, as its name would be looked up in
    // the wrong place.
    if (sidecar.size() == target.size() &&
        std::equal(target.begin(), target.end() - 1, sidecar.begin()))
        ::unlinkat(dir->get(), sidecar.back().c_str(), 0);
    ::fsync(dir->get());
}

// Opens the folder holding `key` and returns it with the last component. Folders are never
// created. Errors keep their errno as kind, which callers use to tell a missing folder from a
// blocked path; a malformed key gives EINVAL.
base::Result<std::pair<UniqueFd, std::string>> LocalFileStore::parent_of(
    const std::string& key) const {
    auto parts = components_of(key);
    if (parts.size() < 2)
        return base::fail(std::errc::invalid_argument, "invalid stored path");
    auto dir = open_folder_at(root_fd_.get(), {parts.begin(), parts.end() - 1}, false);
    if (!dir)
        return std::unexpected(dir.error());
    return std::pair{std::move(*dir), parts.back()};
}

namespace {

// Reads from the descriptor's current offset to the end, so it needs one still at the start and
// leaves it at the end. An empty file gives size 0 and the digest of no bytes.
base::Result<StoredDigest> digest_of(int fd) {
    base::Sha256 sum;
    std::vector<unsigned char> buf(1 << 20);
    StoredDigest d;
    while (true) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return base::fail(errno_text(errno));
        }
        if (n == 0)
            break;
        sum.update(buf.data(), static_cast<std::size_t>(n));
        d.size += static_cast<std::uint64_t>(n);
    }
    d.sha256 = sum.hex();
    return d;
}

}  // namespace

// Succeeds when the files, or their whole folder, are already gone, so a removal that was cut
// short can simply be repeated.
base::Result<void> LocalFileStore::erase(const std::string& key, const std::string& sidecar_key) {
    auto target = components_of(key);
    auto sidecar = components_of(sidecar_key);
    if (target.size() < 2 || sidecar.size() != target.size() ||
        !std::equal(target.begin(), target.end() - 1, sidecar.begin()))
        return base::fail("invalid stored path");
    auto dir = open_folder_at(root_fd_.get(), {target.begin(), target.end() - 1}, false);
    if (!dir) {
        if (errno_of(dir.error()) == ENOENT)
            return {};
        return base::fail("cannot remove " + key + ": " + dir.error().message);
    }
    // The package goes first, then its sidecar. If the second unlink fails, the error is returned
    // and a repeat passes over the missing package.
    for (const std::string* name : {&target.back(), &sidecar.back()})
        if (::unlinkat(dir->get(), name->c_str(), 0) != 0 && errno != ENOENT)
            return base::fail("cannot remove " + join(target, target.size() - 1) + "/" + *name +
                              ": " + errno_text(errno));
    // The caller learns of success only once the removals are on disk.
    if (::fsync(dir->get()) != 0)
        return base::fail("flushing the folder of " + key + " failed: " + errno_text(errno));
    return {};
}

// Publishes the bytes of `from_key` under a second key, by hard link where possible and by copy
// otherwise. On both roads the bytes are hashed and compared with `expected` before publish()
// runs, so a changed source never reaches the new key.
base::Result<FileStore::Published> LocalFileStore::link_or_copy(const std::string& from_key,
                                                                const StoredDigest& expected,
                                                                const std::string& to_key,
                                                                const std::string& to_sidecar_key,
                                                                std::string_view sidecar_text) {
    // A source that is missing is told apart from one that cannot be read.
    auto unreadable = [&](const base::Error& e) {
        return base::fail(errno_of(e) == ENOENT ? kStoreSourceGone : kStoreFailed,
                          "cannot read " + from_key + ": " + e.message);
    };
    auto parent = parent_of(from_key);
    if (!parent)
        return unreadable(parent.error());
    auto source = open_regular_file_at(parent->first.get(), parent->second.c_str());
    if (!source)
        return unreadable(source.error());
    auto mismatch = [&](const StoredDigest& found) {
        return base::fail(kStoreSourceChanged,
                          "the file at " + from_key + " holds other bytes than recorded (sha256 " +
                              found.sha256 + ", " + std::to_string(found.size) +
                              " bytes): send the sync request first");
    };
    // A hard link of the very file opened (named through the process's descriptor table, so a
    // file swapped in at the path meanwhile is not the one linked), staged first and then
    // published like an upload.
    if (hard_links_) {
        // Creating a file is used only to find a free name: linkat refuses a name that exists, so
        // the placeholder is closed and removed before the link.
        auto reserved = create_unique_file_at(staging_fd_.get(), "link-");
        if (!reserved)
            return base::fail("cannot stage " + to_key + ": " + reserved.error().message);
        reserved->fd.reset();
        ::unlinkat(staging_fd_.get(), reserved->name.c_str(), 0);
        const std::string self = "/proc/self/fd/" + std::to_string(source->get());
        // AT_SYMLINK_FOLLOW is needed because the /proc entry is itself a symbolic link; without
        // the flag, linkat would try to link that entry instead of the open file.
        if (::linkat(AT_FDCWD, self.c_str(), staging_fd_.get(), reserved->name.c_str(),
                     AT_SYMLINK_FOLLOW) == 0) {
            // Takes over the staged link, so that each return below removes it. It has no
            // descriptor since nothing remains to be written.
            LocalStagedFile staged(UniqueFd(), staging_fd_.get(), reserved->name);
            auto d = digest_of(source->get());
            if (!d)
                return base::fail("cannot read " + from_key + ": " + d.error().message);
            if (d->sha256 != expected.sha256 || d->size != expected.size)
                return mismatch(*d);
            return publish(staged, to_key, to_sidecar_key, sidecar_text);
        }
        // Other file systems (EXDEV), or none that links (EPERM, EMLINK, ENOENT without /proc):
        // the copy's road.
    }
    // The source is still at offset 0 here: the linked road hashes it, but always returns
    // afterwards.
    auto staged = stage();
    if (!staged)
        return std::unexpected(staged.error());
    base::Sha256 sum;
    StoredDigest copied;
    std::vector<unsigned char> buf(1 << 20);
    while (true) {
        ssize_t n = ::read(source->get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return base::fail("cannot read " + from_key + ": " + errno_text(errno));
        }
        if (n == 0)
            break;
        // The digest is taken from the same buffer that is written, so what is checked is what was
        // copied.
        sum.update(buf.data(), static_cast<std::size_t>(n));
        copied.size += static_cast<std::uint64_t>(n);
        if (auto written = (*staged)->write(buf.data(), static_cast<std::size_t>(n)); !written)
            return std::unexpected(written.error());
    }
    copied.sha256 = sum.hex();
    // Compared before finish(), so a mismatch costs no flush; the staged copy is removed when
    // `staged` goes out of scope.
    if (copied.sha256 != expected.sha256 || copied.size != expected.size)
        return mismatch(copied);
    if (auto finished = (*staged)->finish(); !finished)
        return std::unexpected(finished.error());
    return publish(**staged, to_key, to_sidecar_key, sidecar_text);
}

// Gives the stored bytes a second name in the snapshot area, so that they survive the erasing of
// their key. It links when it can and otherwise makes a checked copy; a kept file of the right
// size is left alone, which makes the call repeatable.
base::Result<void> LocalFileStore::keep_for_snapshot(const std::string& from_key,
                                                     const StoredDigest& expected,
                                                     const std::string& kept_key) {
    auto kept = components_of(kept_key);
    // At least a folder and a name are needed, as kept files do not lie directly in .snapshots.
    if (kept.size() < 2)
        return base::fail("invalid snapshot path " + kept_key);
    auto parent = parent_of(from_key);
    if (!parent)
        return base::fail(errno_of(parent.error()) == ENOENT ? kStoreSourceGone : kStoreFailed,
                          "cannot read " + from_key + ": " + parent.error().message);
    auto source = open_regular_file_at(parent->first.get(), parent->second.c_str());
    if (!source)
        return base::fail(errno_of(source.error()) == ENOENT ? kStoreSourceGone : kStoreFailed,
                          "cannot read " + from_key + ": " + source.error().message);
    auto folder = open_folder_at(snapshots_fd_.get(), {kept.begin(), kept.end() - 1}, true);
    if (!folder)
        return base::fail("cannot keep " + kept_key + ": " + folder.error().message);
    const std::string& name = kept.back();
    struct stat from {};
    if (::fstat(source->get(), &from) != 0)
        return base::fail("cannot read " + from_key + ": " + errno_text(errno));
    // Made durable: the entry in its folder, and the folder's own entry (made here the first
    // time), before the caller erases the object.
    auto flushed = [&]() -> base::Result<void> {
        if (::fsync(folder->get()) != 0 || ::fsync(snapshots_fd_.get()) != 0)
            return base::fail("flushing the kept copy " + kept_key +
                              " failed: " + errno_text(errno));
        return {};
    };
    // There already (these bytes kept before, for another package of the same bytes, or by a
    // removal cut short): kept when it is a file of the size, else made again.
    struct stat there {};
    // Looks at the entry itself, so a link at this name is not taken for the file it points to; it
    // is removed and made again.
    if (::fstatat(folder->get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(there.st_mode) && static_cast<std::uint64_t>(there.st_size) == expected.size)
            return flushed();
        ::unlinkat(folder->get(), name.c_str(), 0);
    }
    // A link shares the very file that was recorded (its bytes checked when they were stored,
    // and by every sync since): of the recorded size, it is kept as it is; a copy is checked.
    if (static_cast<std::uint64_t>(from.st_size) != expected.size)
        return base::fail(kStoreSourceChanged, "the file at " + from_key +
                                                   " holds other bytes than recorded: send the "
                                                   "sync request first");
    const std::string self = "/proc/self/fd/" + std::to_string(source->get());
    // With hard links switched off linkat is not tried at all; with them on, any failure of it
    // leads to the copy instead of an error.
    if (!hard_links_ ||
        ::linkat(AT_FDCWD, self.c_str(), folder->get(), name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        // The copy's road: written beside its name, flushed, renamed into place.
        auto copy = create_unique_file_at(folder->get(), ".copy-");
        if (!copy)
            return base::fail("cannot keep " + kept_key + ": " + copy.error().message);
        // Each early return below removes the unfinished copy.
        RemovedUnlessKept tmp(folder->get(), false);
        tmp.add(copy->name);
        if (::lseek(source->get(), 0, SEEK_SET) != 0)
            return base::fail("cannot read " + from_key + ": " + errno_text(errno));
        std::vector<unsigned char> buf(1 << 20);
        base::Sha256 sum;
        std::uint64_t size = 0;
        while (true) {
            ssize_t n = ::read(source->get(), buf.data(), buf.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return base::fail("cannot read " + from_key + ": " + errno_text(errno));
            if (n == 0)
                break;
            sum.update(buf.data(), static_cast<std::size_t>(n));
            size += static_cast<std::uint64_t>(n);
            if (auto written = write_all(copy->fd.get(), buf.data(), static_cast<std::size_t>(n));
                !written)
                return std::unexpected(written.error());
        }
        // Catches a source rewritten in place while it was read, which the size test above cannot
        // see.
        if (sum.hex() != expected.sha256 || size != expected.size)
            return base::fail(kStoreSourceChanged,
                              "the file at " + from_key + " changed while it was copied");
        // Flush first, then rename: the final name appears only for complete bytes that are on
        // disk.
        if (::fsync(copy->fd.get()) != 0 ||
            ::renameat(folder->get(), copy->name.c_str(), folder->get(), name.c_str()) != 0)
            return base::fail("cannot keep " + kept_key + ": " + errno_text(errno));
        tmp.keep();
    }
    return flushed();
}

// A folder that does not exist yet gives an empty list; other failures to open or read it are
// errors.
base::Result<std::vector<std::string>> LocalFileStore::snapshot_area_names(
    const std::string& folder_key) {
    auto parts = components_of(folder_key);
    if (parts.empty())
        return base::fail("invalid snapshot folder " + folder_key);
    auto folder = open_folder_at(snapshots_fd_.get(), parts, false);
    if (!folder) {
        if (errno_of(folder.error()) == ENOENT)
            return std::vector<std::string>{};
        return base::fail("cannot read " + folder_key + ": " + folder.error().message);
    }
    auto names = folder_names(folder->get());
    if (!names)
        return base::fail("cannot read " + folder_key + ": " + names.error().message);
    return names;
}

// Removes a file or a whole folder of the snapshot area. A key whose parent folder is missing
// counts as removed.
base::Result<void> LocalFileStore::drop_from_snapshot_area(const std::string& key) {
    auto parts = components_of(key);
    if (parts.empty())
        return base::fail("invalid snapshot area key " + key);
    auto parent = open_folder_at(snapshots_fd_.get(), {parts.begin(), parts.end() - 1}, false);
    if (!parent) {
        if (errno_of(parent.error()) == ENOENT)
            return {};
        return base::fail("cannot remove " + key + ": " + parent.error().message);
    }
    // A failed removal is forgiven when nothing is left at the name, for instance because it was
    // not there to begin with.
    if (!remove_tree_at(parent->get(), parts.back().c_str()) &&
        entry_kind_at(parent->get(), parts.back().c_str()) != EntryKind::missing)
        return base::fail("cannot remove " + key + " from the snapshot area");
    ::fsync(parent->get());
    // The folders above it go too once empty (rmdir leaves one that holds anything).
    for (std::size_t depth = parts.size() - 1; depth > 1; --depth) {
        // Opens the parent of the folder at `depth` and removes that folder from it. For "a/b/c"
        // depth starts at 2: "a" is opened and "b" removed, then the loop ends, so the first-level
        // folder "a" stays. The first folder that cannot be removed stops the climb.
        auto above = open_folder_at(
            snapshots_fd_.get(),
            {parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(depth) - 1}, false);
        if (!above || ::unlinkat(above->get(), parts[depth - 1].c_str(), AT_REMOVEDIR) != 0)
            break;
    }
    return {};
}

// Every failure reads as "not there": a bad key, a missing entry, a link or an unreadable file all
// give nullopt, never an error.
base::Result<std::optional<base::UniqueFd>> LocalFileStore::open_from_snapshot_area(
    const std::string& key) {
    auto parts = components_of(key);
    if (parts.empty())
        return std::nullopt;
    auto folder = open_folder_at(snapshots_fd_.get(), {parts.begin(), parts.end() - 1}, false);
    if (!folder)
        return std::nullopt;
    auto file = open_regular_file_at(folder->get(), parts.back().c_str());
    if (!file)
        return std::nullopt;
    return std::optional<base::UniqueFd>(std::move(*file));
}

// Hashes the file now on disk rather than asking any record. Errors from opening it are passed on
// with their errno.
base::Result<StoredDigest> LocalFileStore::digest(const std::string& key) {
    auto parent = parent_of(key);
    if (!parent)
        return std::unexpected(parent.error());
    auto fd = open_regular_file_at(parent->first.get(), parent->second.c_str());
    if (!fd)
        return std::unexpected(fd.error());
    return digest_of(fd->get());
}

// Three outcomes: nullopt when nothing is at the key, the digest when a regular file is, and an
// error otherwise. The error is kStoreBlocked when something other than a folder or regular file
// is in the way.
base::Result<std::optional<StoredDigest>> LocalFileStore::stored(const std::string& key) {
    auto blocked = [&](const base::Error& e) {
        return base::fail(kStoreBlocked, "cannot use " + key + ": " + e.message);
    };
    auto parent = parent_of(key);
    if (!parent) {
        if (errno_of(parent.error()) == ENOENT)
            return std::nullopt;
        if (errno_of(parent.error()) == ELOOP || errno_of(parent.error()) == ENOTDIR)
            return blocked(parent.error());
        return base::fail("cannot use " + key + ": " + parent.error().message);
    }
    auto fd = open_regular_file_at(parent->first.get(), parent->second.c_str());
    if (!fd) {
        if (errno_of(fd.error()) == ENOENT)
            return std::nullopt;
        // The entry exists but cannot be read as a regular file; a link gives ELOOP, for example,
        // and a socket ENXIO.
        if (errno_of(fd.error()) == ELOOP || errno_of(fd.error()) == EINVAL ||
            errno_of(fd.error()) == ENXIO || errno_of(fd.error()) == EISDIR)
            return blocked(fd.error());
        return base::fail("cannot read " + key + ": " + fd.error().message);
    }
    auto d = digest_of(fd->get());
    if (!d)
        return base::fail("cannot read " + key + ": " + d.error().message);
    return *d;
}

// A malformed key counts as absent, like a missing file. Other failures to open are reported as
// blocked.
base::Result<std::optional<base::UniqueFd>> LocalFileStore::open_object(const std::string& key) {
    auto parent = parent_of(key);
    if (!parent) {
        if (errno_of(parent.error()) == ENOENT || errno_of(parent.error()) == EINVAL)
            return std::nullopt;
        return base::fail(kStoreBlocked, "cannot use " + key + ": " + parent.error().message);
    }
    auto fd = open_regular_file_at(parent->first.get(), parent->second.c_str());
    if (!fd) {
        if (errno_of(fd.error()) == ENOENT)
            return std::nullopt;
        return base::fail(kStoreBlocked, "cannot use " + key + ": " + fd.error().message);
    }
    return std::optional<base::UniqueFd>(std::move(*fd));
}

// Returns the text only when it has at most `max_bytes`; a missing, unopenable or longer file
// gives nullopt, and only a failing read is an error.
base::Result<std::optional<std::string>> LocalFileStore::companion_text(const std::string& key,
                                                                        std::size_t max_bytes) {
    auto parent = parent_of(key);
    if (!parent)
        return std::nullopt;
    auto fd = open_regular_file_at(parent->first.get(), parent->second.c_str());
    if (!fd)
        return std::nullopt;
    // Room for one byte over the limit shows an oversized file without reading it all: with a
    // limit of 100, reading 101 bytes means too long, while exactly 100 is accepted.
    std::string text(max_bytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd->get(), text.data() + got, text.size() - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return base::fail("cannot read " + key + ": " + errno_text(errno));
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_bytes)
        return std::nullopt;
    text.resize(got);
    return text;
}

// Writes or replaces the sidecar of a package. Unlike publish() it creates no folders, so the
// package's folder must exist. The new text is written and flushed in staging first, so a reader
// sees either the old sidecar or the whole new one.
base::Result<void> LocalFileStore::write_companion(const std::string& key,
                                                   const std::string& sidecar_key,
                                                   std::string_view text) {
    auto target = components_of(key);
    auto sidecar = components_of(sidecar_key);
    // The same rule as in publish(): both keys name entries of one folder.
    if (target.size() < 2 || sidecar.size() != target.size() ||
        !std::equal(target.begin(), target.end() - 1, sidecar.begin()))
        return base::fail("invalid stored path");
    const std::string folder_key = join(target, target.size() - 1);
    auto opened = open_folder_at(root_fd_.get(), {target.begin(), target.end() - 1}, false);
    if (!opened) {
        const int e = errno_of(opened.error());
        return base::fail(e == ELOOP || e == ENOTDIR ? kStoreBlocked : kStoreFailed,
                          "cannot store " + sidecar_key + ": " + opened.error().message);
    }
    UniqueFd dir = std::move(*opened);
    auto side = create_unique_file_at(staging_fd_.get(), "sidecar-");
    if (!side)
        return base::fail("cannot create the checksum file: " + side.error().message);
    RemovedUnlessKept side_tmp(staging_fd_.get(), false);
    side_tmp.add(side->name);
    if (auto written = write_all(side->fd.get(), text.data(), text.size()); !written)
        return std::unexpected(written.error());
    if (::fsync(side->fd.get()) != 0)
        return base::fail("flushing the checksum file failed: " + errno_text(errno));
    side->fd.reset();
    // rename replaces the entry itself, a link or a fifo included: nothing is written through it.
    if (::renameat(staging_fd_.get(), side->name.c_str(), dir.get(), sidecar.back().c_str()) != 0)
        return base::fail("cannot store " + sidecar_key + ": " + errno_text(errno));
    // The rename used up the temporary name, so the guard has nothing left to remove.
    side_tmp.keep();
    if (::fsync(dir.get()) != 0)
        return base::fail("flushing the folder of " + sidecar_key +
                          " failed: " + errno_text(errno));
    if (!folder_is_at(dir.get(), folder_key))
        return base::fail("cannot store " + sidecar_key + ": its folder was moved while storing");
    return {};
}

// Reports what lies below the root, each entry with its path components and whether it is a
// regular file. Folders that can be read are entered, not reported.
base::Result<void> LocalFileStore::walk(const std::function<void(const WalkEntry&)>& visit) {
    // Depth-first from the root's descriptor; folders are entered without following links, and
    // hidden names are the store's own.
    std::function<bool(int, std::vector<std::string>&)> descend =
        [&](int dir_fd, std::vector<std::string>& comps) -> bool {
        auto names = folder_names(dir_fd);
        // Below the root this makes the caller report the folder as an entry that is no regular
        // file and go on; only an unreadable root fails the whole walk.
        if (!names)
            return false;
        for (const auto& name : *names) {
            if (name.front() == '.')
                continue;
            // One vector serves the whole walk: each name is pushed before its visit and popped
            // after it, so `comps` is the path from the root at every visit.
            comps.push_back(name);
            EntryKind kind = entry_kind_at(dir_fd, name.c_str());
            // A folder at depth 7 is still entered, so files at depth 8 are seen; a folder at
            // depth 8 is itself reported as no regular file.
            if (kind == EntryKind::folder && comps.size() < kMaxWalkDepth) {
                auto sub = open_folder_at(dir_fd, {name}, false);
                if (!sub || !descend(sub->get(), comps))
                    visit(WalkEntry{comps, false});
            } else if (kind != EntryKind::missing) {
                // An entry that vanished between the listing and this look is passed over.
                visit(WalkEntry{comps, kind == EntryKind::regular_file});
            }
            comps.pop_back();
        }
        return true;
    };
    std::vector<std::string> comps;
    if (!descend(root_fd_.get(), comps))
        return base::fail("cannot read " + root_.string() + ": " + errno_text(errno));
    return {};
}

}  // namespace store
}  // namespace qserver
