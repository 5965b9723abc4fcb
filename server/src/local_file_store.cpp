#include "local_file_store.h"

#include "names.h"
#include "sha256.h"

#include <glib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace fs = std::filesystem;

namespace qserver {

namespace {

std::string errno_text(int e) {
    return std::strerror(e);
}

bool write_all(int fd, const void* data, std::size_t size, std::string& error) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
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

bool sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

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

class LocalStagedFile final : public StagedFile {
  public:
    LocalStagedFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
    ~LocalStagedFile() override {
        if (fd_ >= 0)
            ::close(fd_);
        if (!path_.empty())
            ::unlink(path_.c_str());
    }
    LocalStagedFile(const LocalStagedFile&) = delete;
    LocalStagedFile& operator=(const LocalStagedFile&) = delete;

    bool write(const void* data, std::size_t size, std::string& error) override {
        if (fd_ < 0) {
            error = "staged file is closed";
            return false;
        }
        bool ok = write_all(fd_, data, size, error);
        // EFBIG: past the file size limit of the process or the file system.
        if (!ok && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG))
            no_space_ = true;
        return ok;
    }
    bool out_of_space() const override { return no_space_; }
    bool finish(std::string& error) override {
        if (fd_ < 0)
            return true;
        bool ok = ::fsync(fd_) == 0;
        int e = errno;
        ::close(fd_);
        fd_ = -1;
        if (!ok) {
            error = "flushing the upload failed: " + errno_text(e);
            no_space_ = e == ENOSPC || e == EDQUOT;
        }
        return ok;
    }
    const fs::path& path() const { return path_; }
    // After a publish the staged name is gone: the bytes live under their key.
    void forget() {
        ::unlink(path_.c_str());
        path_.clear();
    }

  private:
    int fd_;
    fs::path path_;
    bool no_space_ = false;
};

}  // namespace

int create_temp_file(const fs::path& dir, const std::string& prefix, fs::path& path,
                     std::string& error) {
    std::string tmpl = (dir / (prefix + "XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot create a temporary file in " + dir.string() + ": " + errno_text(errno);
        return -1;
    }
    // Stored files are readable by others (a web server may publish the tree); mkostemp makes 0600.
    ::fchmod(fd, 0644);
    path = tmpl;
    return fd;
}

LocalFileStore::LocalFileStore(fs::path root)
    : root_(std::move(root)), staging_(root_ / ".staging") {
    std::error_code ec;
    fs::create_directories(root_, ec);
    if (ec)
        throw std::runtime_error("cannot create root " + root_.string() + ": " + ec.message());
    if (!fs::is_directory(root_, ec))
        throw std::runtime_error("root " + root_.string() + " is not a folder");
    real_root_ = fs::canonical(root_, ec);
    if (ec)
        throw std::runtime_error("cannot resolve root " + root_.string() + ": " + ec.message());
    fs::create_directories(staging_, ec);
    if (ec)
        throw std::runtime_error("cannot create " + staging_.string() + ": " + ec.message());
    // Whatever is left here belongs to uploads that never finished.
    for (auto it = fs::directory_iterator(staging_, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::error_code rm;
        fs::remove_all(it->path(), rm);
    }
    if (ec)
        throw std::runtime_error("cannot read " + staging_.string() + ": " + ec.message());
    if (::access(staging_.c_str(), W_OK) != 0)
        throw std::runtime_error("root " + root_.string() +
                                 " is not writable: " + errno_text(errno));
}

std::optional<fs::path> LocalFileStore::path_of(const std::string& key) const {
    fs::path p = root_;
    for (const auto& c : split_key(key)) {
        if (unsafe_component_reason(c))
            return std::nullopt;
        p /= c;
    }
    return p;
}

std::unique_ptr<StagedFile> LocalFileStore::stage(std::string& error) {
    fs::path path;
    int fd = create_temp_file(staging_, "file-", path, error);
    if (fd < 0)
        return nullptr;
    return std::make_unique<LocalStagedFile>(fd, std::move(path));
}

FileStore::Publish LocalFileStore::publish(StagedFile& staged_base, const std::string& key,
                                           const std::string& sidecar_key,
                                           std::string_view sidecar_text, std::string& error) {
    auto& staged = static_cast<LocalStagedFile&>(staged_base);
    auto target = path_of(key);
    auto sidecar = path_of(sidecar_key);
    if (!target || !sidecar || target->parent_path() != sidecar->parent_path()) {
        error = "invalid stored path";
        return Publish::failed;
    }
    fs::path dir = target->parent_path();
    if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) {
        error = "cannot create " + dir.string() + ": " + errno_text(errno);
        return Publish::failed;
    }
    // The folder must still be inside the root once links are resolved.
    std::error_code ec;
    fs::path real_dir = fs::canonical(dir, ec);
    auto rel = real_dir.lexically_relative(real_root_);
    if (ec || rel.empty() || *rel.begin() == "..") {
        error = "stored path leaves the root";
        return Publish::failed;
    }

    fs::path side_tmp;
    int fd = create_temp_file(staging_, "sidecar-", side_tmp, error);
    if (fd < 0)
        return Publish::failed;
    bool ok = write_all(fd, sidecar_text.data(), sidecar_text.size(), error);
    if (ok && ::fsync(fd) != 0) {
        error = "flushing the checksum file failed: " + errno_text(errno);
        ok = false;
    }
    ::close(fd);
    if (!ok) {
        ::unlink(side_tmp.c_str());
        return Publish::failed;
    }

    // link() never replaces an existing file: two uploads racing for one path cannot overwrite.
    if (::link(staged.path().c_str(), target->c_str()) != 0) {
        int e = errno;
        ::unlink(side_tmp.c_str());
        if (e == EEXIST)
            return Publish::exists;
        error = "cannot store " + key + ": " + errno_text(e);
        return Publish::failed;
    }
    if (::rename(side_tmp.c_str(), sidecar->c_str()) != 0) {
        error = "cannot store " + sidecar_key + ": " + errno_text(errno);
        ::unlink(side_tmp.c_str());
        ::unlink(target->c_str());
        return Publish::failed;
    }
    if (!sync_dir(dir)) {
        error = "flushing " + dir.string() + " failed: " + errno_text(errno);
        ::unlink(sidecar->c_str());
        ::unlink(target->c_str());
        return Publish::failed;
    }
    staged.forget();
    return Publish::stored;
}

void LocalFileStore::remove(const std::string& key, const std::string& sidecar_key) {
    auto target = path_of(key);
    auto sidecar = path_of(sidecar_key);
    if (target)
        ::unlink(target->c_str());
    if (sidecar)
        ::unlink(sidecar->c_str());
    if (target)
        sync_dir(target->parent_path());
}

std::optional<StoredDigest> LocalFileStore::digest(const std::string& key, std::string& error) {
    auto path = path_of(key);
    if (!path) {
        error = "invalid stored path";
        return std::nullopt;
    }
    int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = errno_text(errno);
        return std::nullopt;
    }
    runtime::Sha256 sum;
    std::vector<unsigned char> buf(1 << 20);
    StoredDigest d;
    bool ok = true;
    while (true) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno_text(errno);
            ok = false;
            break;
        }
        if (n == 0)
            break;
        sum.update(buf.data(), static_cast<std::size_t>(n));
        d.size += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    if (ok)
        d.sha256 = sum.hex();
    if (!ok)
        return std::nullopt;
    return d;
}

bool LocalFileStore::walk(const std::function<void(const WalkEntry&)>& visit, std::string& error) {
    std::error_code ec;
    fs::directory_iterator top(root_, ec);
    if (ec) {
        error = "cannot read " + root_.string() + ": " + ec.message();
        return false;
    }
    // Depth-first, without following links; hidden names are the store's own.
    std::function<void(const fs::path&, std::vector<std::string>&)> descend =
        [&](const fs::path& dir, std::vector<std::string>& comps) {
            std::error_code it_ec;
            for (auto it = fs::directory_iterator(dir, it_ec);
                 !it_ec && it != fs::directory_iterator(); it.increment(it_ec)) {
                std::string name = it->path().filename().string();
                if (!name.empty() && name.front() == '.')
                    continue;
                comps.push_back(name);
                std::error_code st_ec;
                auto status = it->symlink_status(st_ec);
                if (!st_ec && fs::is_directory(status)) {
                    descend(it->path(), comps);
                } else {
                    visit(WalkEntry{comps, !st_ec && fs::is_regular_file(status)});
                }
                comps.pop_back();
            }
        };
    std::vector<std::string> comps;
    descend(root_, comps);
    return true;
}

}  // namespace qserver
