/*
 * Replaces system files and folders for the calling process by bind-mounting copies over them. The
 * constructor cuts mount propagation and puts a tmpfs on a temporary folder; the three public
 * calls then each make a copy there through stage(), fill it if needed, and let bind() mount it. A
 * failed constructor leaves its reason in error_, which stage() returns before touching anything.
 * mounted_ records what the destructor must undo.
 */
#include "private_mounts.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/owner.h"
#include "child_process.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace e2e {

namespace {

// The link's text identifies the namespace, so equal strings mean a shared one; a failed read
// gives "".
std::string namespace_of(const std::string& pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + pid + "/ns/mnt", ec).string();
}

std::string failed(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

std::string PrivateMounts::refusal() {
    if (::geteuid() != 0)
        return "this test needs root: it changes system files (the CA store) inside a mount "
               "namespace of its own (CI runs as root)";
    const std::string own = namespace_of("self"), parent = namespace_of(std::to_string(getppid()));
    if (own.empty() || parent.empty())
        return "cannot read the mount namespaces of this process and its parent in /proc";
    if (own == parent)
        return "this process shares its mount namespace with its parent, so its mounts over "
               "system files would change them for others: run it through "
               "tests/e2e/private_system.sh (as ctest does)";
    return "";
}

PrivateMounts::PrivateMounts() {
    // Must come first: with shared propagation, the later mounts could spread to other namespaces.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        error_ = failed("cannot make the mounts private");
        return;
    }
    stage_ = pagetest::make_temp_dir();
    if (::mount("quorvel-test", stage_.c_str(), "tmpfs", 0, "mode=0700") != 0)
        error_ = failed("cannot mount a tmpfs on " + stage_.string());
    else
        mounted_.push_back(stage_);
}

PrivateMounts::~PrivateMounts() {
    // In reverse, the bind mounts go before the tmpfs that holds their copies; MNT_DETACH lets
    // busy ones go too.
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it)
        ::umount2(it->c_str(), MNT_DETACH);
    std::error_code ec;
    if (!stage_.empty())
        fs::remove(stage_, ec);
}

std::string PrivateMounts::stage(const fs::path& over, fs::path& copy) {
    if (!error_.empty())
        return error_;
    struct stat st {};
    if (::stat(over.c_str(), &st) != 0)
        return failed("cannot mount over " + over.string());
    // Numbered names (1, 2, ...) keep copies apart even when their originals have the same file
    // name.
    copy = stage_ / std::to_string(++copies_);
    bool made = false;
    if (S_ISDIR(st.st_mode)) {
        made = ::mkdir(copy.c_str(), 0700) == 0;
    } else {
        made = bool(
            base::UniqueFd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)));
    }
    // The owner is set before the mode because chown can clear set-ID bits. The mask drops the
    // file type: 0100644 becomes 0644.
    if (!made || ::chown(copy.c_str(), st.st_uid, st.st_gid) != 0 ||
        ::chmod(copy.c_str(), st.st_mode & 07777) != 0)
        return failed("cannot make the copy of " + over.string());
    return "";
}

std::string PrivateMounts::bind(const fs::path& copy, const fs::path& over) {
    if (::mount(copy.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return failed("cannot mount the copy over " + over.string());
    mounted_.push_back(over);
    return "";
}

std::string PrivateMounts::copy_over(const fs::path& folder) {
    fs::path copy;
    if (std::string why = stage(folder, copy); !why.empty())
        return why;
    // The trailing "/." copies the folder's contents, hidden files included, into the existing
    // copy instead of nesting the folder inside it.
    qtest::RunResult cp = qtest::run_program({"cp", "-a", (folder / ".").string(), copy.string()});
    if (cp.status != 0)
        return "cannot copy " + folder.string() + ": " + cp.err;
    return bind(copy, folder);
}

std::string PrivateMounts::empty_over(const fs::path& folder) {
    fs::path copy;
    if (std::string why = stage(folder, copy); !why.empty())
        return why;
    return bind(copy, folder);
}

std::string PrivateMounts::file_over(const fs::path& file, const std::string& text) {
    fs::path copy;
    if (std::string why = stage(file, copy); !why.empty())
        return why;
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the mount.
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << text;
    return bind(copy, file);
}

}  // namespace e2e
