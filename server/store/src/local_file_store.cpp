#include "server/store/local_file_store.h"

#include "base/sha256.h"
#include "server/names/names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fs = std::filesystem;

namespace qserver {

namespace {

// A fault hook for the tests, standing in for a frozen file system: with
// QUORVEL_SERVER_TEST_STALL_FIFO naming a fifo, every write of a staged file first waits until
// some process holds that fifo open for writing.
void stall_for_tests() {
    static const char* const fifo = std::getenv("QUORVEL_SERVER_TEST_STALL_FIFO");
    if (!fifo)
        return;
    int fd = ::open(fifo, O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
}

}  // namespace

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

base::Result<void> write_all(int fd, const void* data, std::size_t size) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int e = errno;
            return base::fail(out_of_space(e) ? kStoreOutOfSpace : kStoreFailed,
                              "write failed: " + errno_text(e));
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

std::string join(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += (i ? "/" : "") + parts[i];
    return out;
}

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

    base::Result<void> write(const void* data, std::size_t size) override {
        if (!fd_)
            return base::fail("staged file is closed");
        stall_for_tests();
        return write_all(fd_.get(), data, size);
    }
    base::Result<void> finish() override {
        if (!fd_)
            return {};
        bool ok = ::fsync(fd_.get()) == 0;
        int e = errno;
        fd_.reset();
        if (!ok)
            return base::fail(e == ENOSPC || e == EDQUOT ? kStoreOutOfSpace : kStoreFailed,
                              "flushing the upload failed: " + errno_text(e));
        return {};
    }
    const std::string& name() const { return name_; }
    // After a publish the staged name is gone: the bytes live under their key.
    void forget() {
        ::unlinkat(staging_fd_, name_.c_str(), 0);
        name_.clear();
    }

  private:
    UniqueFd fd_;
    int staging_fd_;
    std::string name_;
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

LocalFileStore::LocalFileStore(fs::path root, const std::string& instance)
    : root_(std::move(root)),
      staging_(instance.empty() ? root_ / ".staging" : root_ / ".staging" / instance),
      instance_(instance) {}

base::Result<std::unique_ptr<LocalFileStore>> LocalFileStore::open(fs::path root,
                                                                   const std::string& instance) {
    std::unique_ptr<LocalFileStore> store(new LocalFileStore(std::move(root), instance));
    if (auto locked = store->lock_and_sweep(); !locked)
        return std::unexpected(locked.error());
    return store;
}

base::Result<void> LocalFileStore::lock_and_sweep() {
    if (!instance_.empty())
        if (auto safe = check_component(instance_); !safe)
            return base::fail("invalid instance id \"" + instance_ + "\": " + safe.error().message);
    std::error_code ec;
    fs::create_directories(root_, ec);
    if (ec)
        return base::fail("cannot create root " + root_.string() + ": " + ec.message());
    root_fd_ = UniqueFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd_)
        return base::fail("cannot open root " + root_.string() + ": " +
                          (errno == ENOTDIR ? "not a folder" : errno_text(errno)));
    // The lock is on the folder itself: removing or replacing any file in it cannot undo it.
    // Servers of a shared root hold it shared, so that no server of its own joins them.
    const bool shared = !instance_.empty();
    if (::flock(root_fd_.get(), (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0)
        return base::fail("root " + root_.string() +
                          (errno == EWOULDBLOCK
                               ? std::string(" is in use by another quorvel-server") +
                                     (shared ? " that keeps its index there" : "")
                               : " cannot be locked: " + errno_text(errno)));
    real_root_ = path_of_fd(root_fd_.get());
    if (real_root_.empty() || real_root_.front() != '/')
        return base::fail("cannot resolve root " + root_.string());

    // The staging folder is the server's own; a link there could send its sweep and its
    // temporary files anywhere.
    EntryKind kind = entry_kind_at(root_fd_.get(), ".staging");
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
    if (::faccessat(staging_fd_.get(), ".", W_OK, 0) != 0)
        return base::fail("root " + root_.string() + " is not writable: " + errno_text(errno));
    return {};
}

void LocalFileStore::remove_instance_folder() {
    if (instance_.empty() || !shared_staging_fd_)
        return;
    // Only when empty; the lock goes with the descriptor.
    ::unlinkat(shared_staging_fd_.get(), instance_.c_str(), AT_REMOVEDIR);
}

std::vector<std::string> LocalFileStore::components_of(const std::string& key) const {
    auto parts = split_key(key);
    for (const auto& c : parts)
        if (!check_component(c))
            return {};
    return parts;
}

bool LocalFileStore::folder_is_at(int dir_fd, const std::string& folder_key) const {
    return path_of_fd(dir_fd) == real_root_ + "/" + folder_key;
}

base::Result<std::unique_ptr<StagedFile>> LocalFileStore::stage() {
    auto file = create_unique_file_at(staging_fd_.get(), "file-");
    if (!file)
        return base::fail("cannot create a staged file in " + staging_.string() + ": " +
                          file.error().message);
    return std::make_unique<LocalStagedFile>(std::move(file->fd), staging_fd_.get(),
                                             std::move(file->name));
}

base::Result<FileStore::Published> LocalFileStore::publish(StagedFile& staged_base,
                                                           const std::string& key,
                                                           const std::string& sidecar_key,
                                                           std::string_view sidecar_text) {
    auto& staged = static_cast<LocalStagedFile&>(staged_base);
    auto target = components_of(key);
    auto sidecar = components_of(sidecar_key);
    if (target.size() < 2 || sidecar.size() != target.size() ||
        !std::equal(target.begin(), target.end() - 1, sidecar.begin()))
        return base::fail("invalid stored path");
    const std::string folder_key = join(target, target.size() - 1);
    const std::string& filename = target.back();
    const std::string& sidecar_name = sidecar.back();

    auto opened = open_folder_at(root_fd_.get(), {target.begin(), target.end() - 1}, true);
    if (!opened) {
        const int e = opened.error().code;
        return base::fail(e == ELOOP || e == ENOTDIR ? kStoreBlocked : kStoreFailed,
                          "cannot store " + key + ": " + opened.error().message);
    }
    UniqueFd dir = std::move(*opened);
    if (publish_hook_)
        publish_hook_(folder_key);
    // Reached without links, but a folder on the way may have been moved meanwhile.
    if (!folder_is_at(dir.get(), folder_key))
        return base::fail("cannot store " + key + ": its folder was moved while storing");

    auto side = create_unique_file_at(staging_fd_.get(), "sidecar-");
    if (!side)
        return base::fail("cannot create the checksum file: " + side.error().message);
    TempName side_tmp{staging_fd_.get(), side->name};
    if (auto written = write_all(side->fd.get(), sidecar_text.data(), sidecar_text.size());
        !written)
        return std::unexpected(written.error());
    if (::fsync(side->fd.get()) != 0)
        return base::fail("flushing the checksum file failed: " + errno_text(errno));
    side->fd.reset();

    // linkat never replaces an existing entry: two uploads racing for one path cannot overwrite.
    if (::linkat(staging_fd_.get(), staged.name().c_str(), dir.get(), filename.c_str(), 0) != 0) {
        int e = errno;
        if (e == EEXIST) {
            EntryKind kind = entry_kind_at(dir.get(), filename.c_str());
            if (kind == EntryKind::regular_file)
                return Published::exists;
            return base::fail(kStoreBlocked,
                              "cannot store " + key + ": the path is " + entry_kind_text(kind));
        }
        return base::fail("cannot store " + key + ": " + errno_text(e));
    }
    auto undo = [&] {
        ::unlinkat(dir.get(), sidecar_name.c_str(), 0);
        ::unlinkat(dir.get(), filename.c_str(), 0);
        ::fsync(dir.get());
    };
    if (::renameat(staging_fd_.get(), side_tmp.name.c_str(), dir.get(), sidecar_name.c_str()) !=
        0) {
        std::string why = "cannot store " + sidecar_key + ": " + errno_text(errno);
        ::unlinkat(dir.get(), filename.c_str(), 0);
        return base::fail(std::move(why));
    }
    side_tmp.name.clear();
    if (::fsync(dir.get()) != 0) {
        std::string why = "flushing the folder of " + key + " failed: " + errno_text(errno);
        undo();
        return base::fail(std::move(why));
    }
    // Checked again now that the files are in place: they are recorded only when they are
    // inside the root, where their key says.
    if (!folder_is_at(dir.get(), folder_key)) {
        undo();
        return base::fail("cannot store " + key + ": its folder was moved while storing");
    }
    staged.forget();
    return Published::stored;
}

void LocalFileStore::remove(const std::string& key, const std::string& sidecar_key) {
    auto target = components_of(key);
    auto sidecar = components_of(sidecar_key);
    if (target.size() < 2)
        return;
    auto dir = open_folder_at(root_fd_.get(), {target.begin(), target.end() - 1}, false);
    if (!dir)
        return;
    ::unlinkat(dir->get(), target.back().c_str(), 0);
    if (sidecar.size() == target.size() &&
        std::equal(target.begin(), target.end() - 1, sidecar.begin()))
        ::unlinkat(dir->get(), sidecar.back().c_str(), 0);
    ::fsync(dir->get());
}

base::Result<StoredDigest> LocalFileStore::digest(const std::string& key) {
    auto parts = components_of(key);
    if (parts.size() < 2)
        return base::fail("invalid stored path");
    auto dir = open_folder_at(root_fd_.get(), {parts.begin(), parts.end() - 1}, false);
    if (!dir)
        return std::unexpected(dir.error());
    auto fd = open_regular_file_at(dir->get(), parts.back().c_str());
    if (!fd)
        return std::unexpected(fd.error());
    base::Sha256 sum;
    std::vector<unsigned char> buf(1 << 20);
    StoredDigest d;
    while (true) {
        ssize_t n = ::read(fd->get(), buf.data(), buf.size());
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

base::Result<void> LocalFileStore::walk(const std::function<void(const WalkEntry&)>& visit) {
    // Depth-first from the root's descriptor; folders are entered without following links, and
    // hidden names are the store's own.
    std::function<bool(int, std::vector<std::string>&)> descend =
        [&](int dir_fd, std::vector<std::string>& comps) -> bool {
        auto names = folder_names(dir_fd);
        if (!names)
            return false;
        for (const auto& name : *names) {
            if (name.front() == '.')
                continue;
            comps.push_back(name);
            EntryKind kind = entry_kind_at(dir_fd, name.c_str());
            if (kind == EntryKind::folder && comps.size() < kMaxWalkDepth) {
                auto sub = open_folder_at(dir_fd, {name}, false);
                if (!sub || !descend(sub->get(), comps))
                    visit(WalkEntry{comps, false});
            } else if (kind != EntryKind::missing) {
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

}  // namespace qserver
