/*
 * Runs the backup subcommand: it checks the command line, then fills DIR in a fixed order of
 * index, keys, root id, tokens, packages and snapshots. The order matters because servers may
 * write to the root meanwhile, and what is copied later has to cover what was copied earlier.
 * SQLite copies its own database, while the rest goes through a recursive walk that hard-links or
 * copies. The first failing step ends the run with status 1 and leaves what was already written.
 */
#include "backup_command.h"

#include "server/publish/archive_key.h"
#include "subcommand.h"

#include "base/owner.h"
#include "base/result.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace qserver {
inline namespace top {

namespace {

constexpr const char* kUsage =
    "usage: quorvel-server backup --root ROOT --to DIR [--tokens FILE] [--copy]";

constexpr const char* kHelp =
    "usage: quorvel-server backup --root ROOT --to DIR [--tokens FILE] [--copy]\n"
    "Copies the root while its servers run into DIR (made with mode 0700; it must not exist or\n"
    "be empty), itself a root a server can start on: the SQLite index by SQLite's online\n"
    "backup, the archive key (.keys), the root's id, then every package file, hard-linked when\n"
    "DIR is on the same file system (copied otherwise, or always with --copy).\n"
    "  --tokens FILE  the token file too, as DIR/.tokens (mode 0600)\n"
    "With a PostgreSQL index, back the database up with pg_dump as well.\n"
    "Restore: quorvel-server backup --root DIR --to NEWROOT, start a server on NEWROOT and\n"
    "POST /packages/sync (it records the files that uploads under way left unrecorded).\n";

struct Counts {
    std::uint64_t linked = 0, copied = 0, folders = 0;
};

// Copies the bytes of one file into a new one. O_NOFOLLOW refuses a link as the source's last
// component, and O_EXCL refuses a target that exists, so nothing is overwritten.
base::Result<void> copy_file(const fs::path& from, const fs::path& to, mode_t mode) {
    base::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in)
        return base::fail("cannot read " + from.string() + ": " + std::strerror(errno));
    // The mode is set at creation, so a 0600 copy is at no moment readable by others; the umask
    // can only narrow it.
    base::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777));
    if (!out)
        return base::fail("cannot write " + to.string() + ": " + std::strerror(errno));
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return base::fail("cannot read " + from.string() + ": " + std::strerror(errno));
        if (n == 0)
            break;
        // A write may take fewer bytes than asked: if 40000 of 65536 go out, the next round starts
        // at `done` = 40000 with 25536 left.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return base::fail("cannot write " + to.string() + ": " + std::strerror(errno));
            done += w;
        }
    }
    // Brings out errors that the system reports only when data reaches the disk, so a full or
    // failing disk is not taken for a finished copy.
    if (::fsync(out.get()) != 0)
        return base::fail("cannot write " + to.string() + ": " + std::strerror(errno));
    return {};
}

// Copies the folder `from` into `to` (made): folders made with their modes, regular files linked
// (or copied); links and other kinds are left out, as the server leaves them out. `hidden`:
// whether names beginning with "." are taken.
base::Result<void> copy_tree(const fs::path& from, const fs::path& to, bool hidden, bool link,
                             Counts& counts) {
    std::error_code ec;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return base::fail(from.string() + " is not a folder");
    // An existing folder is accepted and keeps its mode: the packages are copied into DIR itself,
    // which must stay 0700 whatever the root's mode is.
    if (::mkdir(to.c_str(), st.st_mode & 0777) != 0 && errno != EEXIST)
        return base::fail("cannot make " + to.string() + ": " + std::strerror(errno));
    ++counts.folders;
    // An error while listing ends the loop through `ec` and is reported after it, so a half-read
    // folder does not pass for a complete one.
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The flag is passed down, so it holds at each depth and not just for the top folder.
        if (!hidden && name.starts_with("."))
            continue;
        struct stat entry {};
        if (::lstat(it->path().c_str(), &entry) != 0)
            continue;  // gone meanwhile (a removal)
        const fs::path target = to / name;
        if (S_ISDIR(entry.st_mode)) {
            if (auto r = copy_tree(it->path(), target, hidden, link, counts); !r)
                return r;
        } else if (S_ISREG(entry.st_mode)) {
            // A failed link falls through to a copy, for example when the target is on another
            // file system.
            if (link && ::link(it->path().c_str(), target.c_str()) == 0) {
                ++counts.linked;
                continue;
            }
            if (link && errno == ENOENT)
                continue;  // removed meanwhile
            if (auto r = copy_file(it->path(), target, entry.st_mode); !r)
                return r;
            ++counts.copied;
        }
    }
    if (ec)
        return base::fail("cannot read " + from.string() + ": " + ec.message());
    return {};
}

// The index through SQLite's online backup: a snapshot of one moment while writers go on.
base::Result<void> backup_sqlite(const fs::path& from, const fs::path& to) {
    sqlite3* source = nullptr;
    sqlite3* target = nullptr;
    base::Owner<sqlite3, sqlite3_close> source_owner, target_owner;
    if (sqlite3_open_v2(from.c_str(), &source, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails; it is needed for the message and
        // must still be closed.
        source_owner.reset(source);
        return base::fail("cannot open the index " + from.string() + ": " +
                          (source ? sqlite3_errmsg(source) : "out of memory"));
    }
    source_owner.reset(source);
    // Waits up to 10 seconds for a lock held by a server before SQLite reports the index as busy.
    sqlite3_busy_timeout(source, 10000);
    if (sqlite3_open_v2(to.c_str(), &target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        target_owner.reset(target);
        return base::fail("cannot write " + to.string());
    }
    target_owner.reset(target);
    sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
    if (!backup)
        return base::fail("cannot back up the index: " + std::string(sqlite3_errmsg(target)));
    int rc;
    do {
        // -1 asks for all remaining pages in one step, and success ends with SQLITE_DONE. Busy or
        // locked means a retry after 50 ms; another code leaves the loop as a failure.
        rc = sqlite3_backup_step(backup, -1);
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
            sqlite3_sleep(50);
    } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
    // Must come before the owners close the connections, since sqlite3_close refuses one with an
    // unfinished backup.
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE)
        return base::fail("cannot back up the index: " + std::string(sqlite3_errstr(rc)));
    return {};
}

constexpr CommandUsage kBackup("backup", kUsage);

int failed(const std::string& why) {
    std::fprintf(stderr, "quorvel-server: backup failed: %s\n", why.c_str());
    return 1;
}

}  // namespace

// Only the first argument decides; an empty list is no backup command.
bool is_backup_command(const std::vector<std::string>& args) {
    return !args.empty() && args.front() == "backup";
}

int run_backup_command(const std::vector<std::string>& args) {
    // --copy takes no value: taken out before the flags are parsed.
    std::vector<std::string> rest;
    bool copy = false;
    for (const auto& a : args)
        if (a == "--copy")
            copy = true;
        else
            rest.push_back(a);
    // Parsing starts at 1, past the word "backup". An int in the result is an exit status to
    // return at once, and otherwise the result holds the flags.
    auto parsed = kBackup.parse(rest, 1, "backup", kHelp, {"--root", "--to", "--tokens"}, 0);
    if (const int* status = std::get_if<int>(&parsed))
        return *status;
    const CommandFlags& flags = std::get<CommandFlags>(parsed);
    const fs::path root = flags.value("--root"), to = flags.value("--to"),
                   tokens = flags.value("--tokens");
    if (root.empty())
        return kBackup.error("backup needs --root ROOT");
    if (to.empty())
        return kBackup.error("backup needs --to DIR");
    std::error_code ec;
    if (!fs::is_directory(root, ec))
        return kBackup.error("root " + root.string() + " is not a folder");
    // symlink_status does not follow links, so DIR given as a link is refused, even one to an
    // empty folder or to nothing.
    if (fs::exists(fs::symlink_status(to, ec)) &&
        (!fs::is_directory(fs::symlink_status(to, ec)) || !fs::is_empty(to, ec)))
        return kBackup.error(to.string() + " exists and is not an empty folder");
    const std::string root_text = fs::canonical(root, ec).string();
    // DIR may not exist yet, so its path is resolved only as far as it does.
    const std::string to_text = fs::weakly_canonical(fs::absolute(to, ec), ec).string();
    // A DIR inside the root would be walked into while it is being filled. The added slash keeps
    // siblings apart: with root /srv/repo, /srv/repo/b is refused and /srv/repo2 is accepted.
    if (to_text == root_text || to_text.starts_with(root_text + "/"))
        return kBackup.error("DIR must lie outside the root");
    if (!tokens.empty() && !fs::is_regular_file(tokens, ec))
        return kBackup.error("--tokens " + tokens.string() + " is not a file");
    // The folders above DIR are made as well ("backups/monday" below a home without "backups").
    if (!to.parent_path().empty())
        fs::create_directories(to.parent_path(), ec);
    // EEXIST can be the empty folder accepted above; the chmod after it narrows such a folder to
    // 0700 before anything secret goes in.
    if (::mkdir(to.c_str(), 0700) != 0 && errno != EEXIST)
        return failed("cannot make " + to.string() + ": " + std::strerror(errno));
    ::chmod(to.c_str(), 0700);

    // The index first: the tree copied after it holds every file its records name, but for
    // those removed meanwhile, and perhaps files of uploads not yet recorded (a sync of the
    // restored root settles both).
    const fs::path index = root / ".index.sqlite3";
    const bool sqlite = fs::exists(index, ec);
    if (sqlite)
        if (auto r = backup_sqlite(index, to / ".index.sqlite3"); !r)
            return failed(r.error().message);
    // The key is made when a root has none yet, so that the backup and the root sign alike from
    // now on.
    auto key = ArchiveKey::open(root.string(), "");
    if (!key)
        return failed(key.error().message);
    if (auto ready = (*key)->ready(); !ready)
        return failed(ready.error().message);
    Counts counts;
    // Copied with hidden names and without links, whatever --copy says, so the backup's keys share
    // no file with the root's.
    for (const char* own : {".keys"}) {
        if (fs::exists(root / own, ec))
            if (auto r = copy_tree(root / own, to / own, true, false, counts); !r)
                return failed(r.error().message);
    }
    if (fs::exists(root / ".root-id", ec))
        if (auto r = copy_file(root / ".root-id", to / ".root-id", 0644); !r)
            return failed(r.error().message);
    // 0600 whatever the mode of the source file.
    if (!tokens.empty())
        if (auto r = copy_file(tokens, to / ".tokens", 0600); !r)
            return failed(r.error().message);
    counts = {};  // the packages' own
    // Names with a leading dot are left out here: the index, keys and root id already have their
    // copies, and .snapshots follows below.
    if (auto r = copy_tree(root, to, false, !copy, counts); !r)
        return failed(r.error().message);
    // The snapshots' kept bytes after the tree: a package removed while the tree was copied has
    // its bytes kept before its file goes, so the copy holds it in one place or the other.
    if (fs::exists(root / ".snapshots", ec))
        if (auto r = copy_tree(root / ".snapshots", to / ".snapshots", true, !copy, counts); !r)
            return failed(r.error().message);
    // The two numbers include the files from .snapshots, which were added to the same counts.
    std::fprintf(
        stderr,
        "quorvel-server: backed up %s into %s: %s, the archive key, %llu package files linked, "
        "%llu copied%s\n",
        root.c_str(), to.c_str(),
        sqlite ? "the SQLite index" : "no SQLite index (back PostgreSQL up with pg_dump)",
        static_cast<unsigned long long>(counts.linked),
        static_cast<unsigned long long>(counts.copied),
        tokens.empty() ? "" : ", the token file as .tokens");
    return 0;
}

}  // namespace top
}  // namespace qserver
