#include "server/publish/archive_key.h"

#include "server/store/tree_fd.h"

#include <glib.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <thread>

namespace qserver {
inline namespace publish {

namespace {

constexpr const char* kKeyFolder = ".keys";
constexpr const char* kArchiveFolder = "archive";  // .keys/archive/{secret,public}.asc
constexpr const char* kSecretFile = "secret.asc";
constexpr const char* kPublicFile = "public.asc";
// Written with a trailing newline that load() strips; sign() looks the key up by this text.
constexpr const char* kFingerprintFile = "fingerprint";
constexpr const char* kUserId = "Quorvel repository archive key";

using Data = base::Owner<gpgme_data, gpgme_data_release>;

std::string gpg_reason(gpgme_error_t e) {
    return std::string(gpgme_strerror(e)) + " (" + gpgme_strsource(e) + ")";
}

base::Result<Data> data_from(std::string_view bytes) {
    gpgme_data_t d = nullptr;
    // Copied: the data outlives no caller's buffer.
    if (auto e = gpgme_data_new_from_mem(&d, bytes.data(), bytes.size(), 1))
        return base::fail("cannot hand data to GnuPG: " + gpg_reason(e));
    return Data(d);
}

base::Result<Data> empty_data() {
    gpgme_data_t d = nullptr;
    if (auto e = gpgme_data_new(&d))
        return base::fail("cannot hand data to GnuPG: " + gpg_reason(e));
    return Data(d);
}

// Consumes the data object: GPGME hands its buffer over, so it is copied into the string and then
// released with gpgme_free(), not free(). A null buffer gives an empty string, which export_key()
// reports as a failure.
std::string take_text(Data d) {
    std::size_t size = 0;
    char* bytes = gpgme_data_release_and_get_mem(d.release(), &size);
    std::string text(bytes ? bytes : "", bytes ? size : 0);
    if (bytes) {
        // The buffer may have held key material: cleared before it is freed.
        std::memset(bytes, 0, size);
        gpgme_free(bytes);
    }
    return text;
}

std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The key's folders and files are held to the token file's rules: this user's own, of their kind,
// and neither readable (the secret, the folders) nor writable (any of them) by the group or
// others, since whoever may read the secret key signs as the archive, and whoever may replace a
// file or folder picks the key that clients are told to trust. Refused with what to fix, never
// mended silently: a key that others could read or replace must be looked at.
enum class KeyPart { folder, secret, open_file };
base::Result<void> check_key_part(int fd, const std::string& path, KeyPart part) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return base::fail(path + ": " + std::strerror(errno));
    const bool folder = part == KeyPart::folder;
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return base::fail(path + (folder ? " is not a folder" : " is not a regular file"));
    if (st.st_uid != ::geteuid())
        return base::fail(path + " belongs to another user (uid " + std::to_string(st.st_uid) +
                          "); the archive key must be this user's own: chown it to uid " +
                          std::to_string(::geteuid()) + " or remove it");
    const mode_t loose = part == KeyPart::open_file ? 022 : 077;
    if ((st.st_mode & loose) == 0)
        return {};
    const char* what = part == KeyPart::folder   ? "others may read or replace the archive key"
                       : part == KeyPart::secret ? "others may read the archive's secret key"
                                                 : "others may replace the archive key";
    const char* fix = part == KeyPart::folder   ? "chmod 700 "
                      : part == KeyPart::secret ? "chmod 600 "
                                                : "chmod 644 ";
    return base::fail(path + " has mode " + mode_text(st.st_mode) + ": " + what +
                      "; make it private with " + fix + path);
}

// Reads a small regular file in `dir_fd` (at `path`) by the tree's rules and the key's.
base::Result<std::string> read_small_file(int dir_fd, const char* name, const std::string& path,
                                          KeyPart part) {
    auto fd = open_regular_file_at(dir_fd, name);
    if (!fd)
        return std::unexpected(fd.error());
    if (auto checked = check_key_part(fd->get(), path, part); !checked)
        return std::unexpected(checked.error());
    std::string text;
    char buffer[4096];
    while (true) {
        ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return base::fail(std::errc(errno), std::string(name) + ": " + std::strerror(errno));
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > (1u << 20))
            return base::fail(std::string(name) + " is too large for a key");
    }
    return text;
}

base::Result<void> write_new_file(int dir_fd, const char* name, std::string_view text,
                                  mode_t mode) {
    // O_EXCL with O_NOFOLLOW makes an existing name, even a symlink, an error instead of a target
    // to overwrite. The mode is given at creation, so the secret file has no moment with wider
    // permissions.
    base::UniqueFd fd(
        ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd)
        return base::fail(std::string("cannot write ") + name + ": " + std::strerror(errno));
    std::size_t done = 0;
    // write() may take fewer bytes than offered, so `done` advances by what was accepted and the
    // rest is offered again.
    while (done < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return base::fail(std::string("cannot write ") + name + ": " + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    // Flushed before store_key() renames the folder, so that the final name does not come to stand
    // for contents that were still unwritten.
    if (::fsync(fd.get()) != 0)
        return base::fail(std::string("cannot write ") + name + ": " + std::strerror(errno));
    return {};
}

// A GnuPG home of this process's own and a context working in it.
struct Home {
    // Destroying a Home frees the context but leaves this folder on disk. Its holder must reset
    // the context and then call remove_home(), or keep the path for a later removal as sign()
    // does.
    std::string path;
    base::Owner<gpgme_context, gpgme_release> context;
};

constexpr const char* kHomePrefix = "quorvel-gnupg-";
// In each home, locked (flock) by the process that made it for as long as the home is in use:
// the lock goes with the process, however it ends, in whatever PID namespace it runs.
constexpr const char* kHomeLock = "quorvel-server.lock";
// A home without the lock file (made by an older server, or one whose maker has not locked it
// yet) is judged by its pid alone, and only once it is this old.
constexpr std::time_t kUnlockedHomeAge = 60;

// The locks of this process's homes, by path.
std::mutex home_locks_mutex;
std::map<std::string, base::UniqueFd>& home_locks() {
    static std::map<std::string, base::UniqueFd> locks;
    return locks;
}

// Stops the home's agent (started by GnuPG on demand) and removes the home.
void remove_home(const std::string& path) {
    if (path.empty())
        return;
    const char* argv[] = {"gpgconf", "--homedir", path.c_str(), "--kill", "gpg-agent", nullptr};
    g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr,
                 static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                          G_SPAWN_STDERR_TO_DEV_NULL),
                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    std::lock_guard lock(home_locks_mutex);
    home_locks().erase(path);
}

// Locks a home just made; false when it cannot be locked.
bool lock_home(const std::string& path) {
    base::UniqueFd fd(::open((path + "/" + kHomeLock).c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    std::lock_guard lock(home_locks_mutex);
    home_locks()[path] = std::move(fd);
    return true;
}

// Whether NAME is one this program gives its homes: the prefix, a pid, "-" and the six characters
// that g_dir_make_tmp() puts for "XXXXXX"; the pid, when it is.
std::optional<pid_t> home_pid(std::string_view name) {
    if (!name.starts_with(kHomePrefix))
        return std::nullopt;
    name.remove_prefix(std::strlen(kHomePrefix));
    const auto dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9 || name.size() != dash + 7)
        return std::nullopt;
    pid_t pid = 0;
    for (char c : name.substr(0, dash)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
}

}  // namespace

void remove_abandoned_gnupg_homes() {
    const char* tmp = g_get_tmp_dir();
    base::Owner<GDir, g_dir_close> dir(g_dir_open(tmp, 0, nullptr));
    if (!dir)
        return;
    while (const char* name = g_dir_read_name(dir.get())) {
        auto pid = home_pid(name);
        if (!pid || *pid == ::getpid() || ::kill(*pid, 0) == 0 || errno != ESRCH)
            continue;  // not a home, or its server may still run
        const std::string path = std::string(tmp) + "/" + name;
        // A folder of this user's (never a link to one), as the server made it.
        base::UniqueFd home(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!home || ::fstat(home.get(), &st) != 0 || st.st_uid != ::getuid() ||
            (st.st_mode & 077) != 0)
            continue;
        base::UniqueFd lock(::openat(home.get(), kHomeLock, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        if (lock) {
            if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
                continue;  // held: its server runs (in another PID namespace)
        } else if (errno != ENOENT || st.st_mtime > std::time(nullptr) - kUnlockedHomeAge) {
            continue;
        }
        remove_home(path);
    }
}

namespace {

// A context working in the GnuPG home at `path`, writing armored output.
base::Result<base::Owner<gpgme_context, gpgme_release>> context_in(const std::string& path) {
    gpgme_ctx_t ctx = nullptr;
    if (auto e = gpgme_new(&ctx))
        return base::fail("GnuPG is not usable: " + gpg_reason(e));
    base::Owner<gpgme_context, gpgme_release> context(ctx);
    gpgme_error_t e = gpgme_ctx_set_engine_info(ctx, GPGME_PROTOCOL_OpenPGP, nullptr, path.c_str());
    if (!e)
        e = gpgme_set_pinentry_mode(ctx, GPGME_PINENTRY_MODE_LOOPBACK);
    if (e)
        return base::fail("GnuPG is not usable: " + gpg_reason(e));
    gpgme_set_armor(ctx, 1);
    return context;
}

base::Result<Home> make_home() {
    static const bool initialised = [] {
        gpgme_check_version(nullptr);
        remove_abandoned_gnupg_homes();
        return true;
    }();
    (void)initialised;
    base::GErrorPtr error;
    const std::string pattern = kHomePrefix + std::to_string(::getpid()) + "-XXXXXX";
    base::GCharPtr dir(g_dir_make_tmp(pattern.c_str(), base::out(error)));
    if (!dir)
        return base::fail(std::string("cannot make a GnuPG home: ") +
                          (error ? error->message : "unknown"));
    Home home{dir.get(), nullptr};
    if (!lock_home(home.path)) {
        const int error_code = errno;
        remove_home(home.path);
        return base::fail(std::string("cannot lock a GnuPG home: ") + std::strerror(error_code));
    }
    auto context = context_in(home.path);
    if (!context) {
        remove_home(home.path);
        return std::unexpected(context.error());
    }
    home.context = std::move(*context);
    return home;
}

// Imports a secret key; its fingerprint, or why not.
base::Result<std::string> import_secret(gpgme_ctx_t ctx, std::string_view key_bytes) {
    auto data = data_from(key_bytes);
    if (!data)
        return std::unexpected(data.error());
    if (auto e = gpgme_op_import(ctx, data->get()))
        return base::fail("cannot import the archive key: " + gpg_reason(e));
    // The result belongs to the context and is valid until its next operation, so the fingerprint
    // is copied out as a std::string.
    gpgme_import_result_t result = gpgme_op_import_result(ctx);
    // An import can succeed as an operation without having met a secret key, for example when
    // given a public key file, so the counts are looked at too.
    if (!result || result->secret_read == 0)
        return base::fail("the archive key holds no secret key");
    // Takes the first entry whose secret part was imported; with several secret keys in the input,
    // the later ones are not reported.
    for (gpgme_import_status_t s = result->imports; s; s = s->next)
        if (s->fpr && (s->status & GPGME_IMPORT_SECRET))
            return std::string(s->fpr);
    return base::fail(
        "the archive key's secret key could not be imported (it may have a passphrase)");
}

// The armored export of a key: its public half (mode 0), or with GPGME_EXPORT_MODE_SECRET the
// secret one too.
base::Result<std::string> export_key(gpgme_ctx_t ctx, const std::string& fpr,
                                     gpgme_export_mode_t mode) {
    auto out = empty_data();
    if (!out)
        return std::unexpected(out.error());
    if (auto e = gpgme_op_export(ctx, fpr.c_str(), mode, out->get()))
        return base::fail("cannot export the archive key: " + gpg_reason(e));
    std::string text = take_text(std::move(*out));
    // An export that matches no key can end without an error and with no output, so empty text
    // counts as a failure.
    if (text.empty())
        return base::fail("cannot export the archive key: GnuPG wrote nothing");
    return text;
}

// Makes a new key in the home: (fingerprint, armored secret, armored public).
base::Result<void> create_key(gpgme_ctx_t ctx, std::string& secret, std::string& pub,
                              std::string& fpr) {
    // No passphrase, so the server can sign unattended. The no-expiry flag is needed because an
    // expiry of 0 alone lets GnuPG choose a default period.
    const unsigned flags = GPGME_CREATE_SIGN | GPGME_CREATE_NOPASSWD | GPGME_CREATE_NOEXPIRE;
    if (auto e = gpgme_op_createkey(ctx, kUserId, "ed25519", 0, 0, nullptr, flags))
        return base::fail("cannot make an archive key: " + gpg_reason(e));
    gpgme_genkey_result_t made = gpgme_op_genkey_result(ctx);
    if (!made || !made->fpr)
        return base::fail("cannot make an archive key: GnuPG named no key");
    fpr = made->fpr;
    auto s = export_key(ctx, fpr, GPGME_EXPORT_MODE_SECRET);
    auto p = export_key(ctx, fpr, 0);
    if (!s || !p)
        return std::unexpected(!s ? s.error() : p.error());
    secret = std::move(*s);
    pub = std::move(*p);
    return {};
}

// Writes the pair into a new folder beside the key folder's `target` and moves it into place:
// either every file of a key is there or none. `replace` puts it in place of a key there. False
// when another server of the root stored its key there first (that one is the root's).
base::Result<bool> store_key(int keys_fd, const std::string& secret, const std::string& pub,
                             const std::string& fpr, bool replace,
                             const std::string& target = kArchiveFolder) {
    std::string name;
    for (int attempt = 0;; ++attempt) {
        base::GCharPtr random(g_strdup_printf("new-%08x", g_random_int()));
        name = random.get();
        if (::mkdirat(keys_fd, name.c_str(), 0700) == 0)
            break;
        if (errno != EEXIST || attempt > 100)
            return base::fail(std::string("cannot make a key folder: ") + std::strerror(errno));
    }
    auto fail_after = [&](base::Error e) {
        remove_tree_at(keys_fd, name.c_str());
        return std::unexpected(std::move(e));
    };
    auto folder = open_folder_at(keys_fd, {name}, false);
    if (!folder)
        return fail_after(folder.error());
    if (auto r = write_new_file(folder->get(), kSecretFile, secret, 0600); !r)
        return fail_after(r.error());
    if (auto r = write_new_file(folder->get(), kPublicFile, pub, 0644); !r)
        return fail_after(r.error());
    if (auto r = write_new_file(folder->get(), kFingerprintFile, fpr + "\n", 0644); !r)
        return fail_after(r.error());
    if (replace)
        remove_tree_at(keys_fd, target.c_str());
    if (::renameat(keys_fd, name.c_str(), keys_fd, target.c_str()) != 0) {
        int e = errno;
        remove_tree_at(keys_fd, name.c_str());
        // Another server on this root made its key first: that one is the root's.
        if (e == EEXIST || e == ENOTEMPTY)
            return false;
        return base::fail(std::string("cannot store the archive key: ") + std::strerror(e));
    }
    ::fsync(keys_fd);
    return true;
}

// The folders of the key set: "archive" (the root's first key) and "archive-FINGERPRINT" (keys
// added beside it), "archive" first, then by name.
std::vector<std::string> key_folders(int keys_fd) {
    std::vector<std::string> names;
    base::UniqueFd listing(::openat(keys_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing)
        return names;
    DIR* dir = ::fdopendir(listing.get());
    if (!dir)
        return names;
    (void)listing.release();  // the DIR owns it now
    base::Owner<DIR, ::closedir> owned(dir);
    while (const dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name == kArchiveFolder || name.starts_with(std::string(kArchiveFolder) + "-"))
            names.emplace_back(name);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return (a == kArchiveFolder) != (b == kArchiveFolder) ? a == kArchiveFolder : a < b;
    });
    return names;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Reads one key folder's files: the fingerprint alone (`whole` false) or every file.
base::Result<void> read_key_folder(int keys_fd, const std::string& keys_path,
                                   const std::string& name, bool whole, std::string& secret,
                                   std::string& pub, std::string& fpr) {
    auto archive = open_folder_at(keys_fd, {name}, false);
    if (!archive)
        return base::fail("the archive key folder cannot be used: " + archive.error().message);
    const std::string folder = keys_path + "/" + name;
    if (auto checked = check_key_part(archive->get(), folder, KeyPart::folder); !checked)
        return std::unexpected(checked.error());
    auto f = read_small_file(archive->get(), kFingerprintFile, folder + "/" + kFingerprintFile,
                             KeyPart::open_file);
    if (!f)
        return base::fail("the archive key in " + keys_path +
                          " cannot be read: " + f.error().message);
    fpr = trimmed(std::move(*f));
    if (!whole)
        return {};
    auto s =
        read_small_file(archive->get(), kSecretFile, folder + "/" + kSecretFile, KeyPart::secret);
    auto p = read_small_file(archive->get(), kPublicFile, folder + "/" + kPublicFile,
                             KeyPart::open_file);
    if (!s || !p)
        return base::fail("the archive key in " + keys_path +
                          " cannot be read: " + (!s ? s.error() : p.error()).message);
    secret = std::move(*s);
    pub = std::move(*p);
    return {};
}

// The fingerprints of the key folders, one a line, as a key set's id.
base::Result<std::string> key_set_id(int keys_fd, const std::string& keys_path) {
    std::string id;
    for (const auto& name : key_folders(keys_fd)) {
        std::string secret, pub, fpr;
        if (auto r = read_key_folder(keys_fd, keys_path, name, false, secret, pub, fpr); !r)
            return std::unexpected(r.error());
        id += fpr + "\n";
    }
    return id;
}

// The key folder's lock, held by a key command while it changes the set.
base::Result<base::UniqueFd> lock_key_folder(int keys_fd, const std::string& keys_path) {
    base::UniqueFd fd(::openat(keys_fd, "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return base::fail("cannot lock " + keys_path + ": " + std::strerror(errno));
    while (::flock(fd.get(), LOCK_EX) != 0)
        if (errno != EINTR)
            return base::fail("cannot lock " + keys_path + ": " + std::strerror(errno));
    return fd;
}

// Whether `given` names the fingerprint: the whole of it or its last 16 hex digits (the key's
// long id), in either case.
bool names_key(std::string_view given, const std::string& fpr) {
    if (given.size() != fpr.size() && (given.size() != 16 || fpr.size() < 16))
        return false;
    std::string_view tail = std::string_view(fpr).substr(fpr.size() - given.size());
    for (std::size_t i = 0; i < given.size(); ++i)
        if (g_ascii_toupper(given[i]) != g_ascii_toupper(tail[i]))
            return false;
    return true;
}

// A secret key given as bytes, read by GnuPG in a home of its own: its fingerprint and its armored
// secret and public halves, as the key folder holds them.
struct ReadKey {
    std::string fingerprint, secret, public_key;
    ReadKey() = default;
    ReadKey(ReadKey&&) = default;
    ReadKey& operator=(ReadKey&&) = default;
    ~ReadKey() { std::fill(secret.begin(), secret.end(), '\0'); }
};
base::Result<ReadKey> read_secret_key(std::string_view bytes) {
    auto home = make_home();
    if (!home)
        return std::unexpected(home.error());
    ReadKey read;
    auto fpr = import_secret(home->context.get(), bytes);
    base::Result<std::string> secret = base::fail("");
    base::Result<std::string> pub = base::fail("");
    if (fpr) {
        secret = export_key(home->context.get(), *fpr, GPGME_EXPORT_MODE_SECRET);
        pub = export_key(home->context.get(), *fpr, 0);
    }
    home->context.reset();
    remove_home(home->path);
    if (!fpr)
        return std::unexpected(fpr.error());
    if (!secret || !pub)
        return std::unexpected(!secret ? secret.error() : pub.error());
    read.fingerprint = std::move(*fpr);
    read.secret = std::move(*secret);
    read.public_key = std::move(*pub);
    return read;
}

}  // namespace

base::Result<std::unique_ptr<ArchiveKey>> ArchiveKey::open(const std::string& root,
                                                           const std::string& import_file) {
    remove_abandoned_gnupg_homes();  // a killed server's copy of a secret key goes at once
    base::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd)
        return base::fail("cannot open root " + root + ": " + std::strerror(errno));
    if (::mkdirat(root_fd.get(), kKeyFolder, 0700) != 0 && errno != EEXIST)
        return base::fail(std::string("cannot create ") + kKeyFolder + ": " + std::strerror(errno));
    auto keys = open_folder_at(root_fd.get(), {kKeyFolder}, false);
    if (!keys)
        return base::fail("the key folder " + root + "/" + kKeyFolder +
                          " cannot be used: " + keys.error().message);
    if (auto checked = check_key_part(keys->get(), root + "/" + kKeyFolder, KeyPart::folder);
        !checked)
        return std::unexpected(checked.error());
    std::unique_ptr<ArchiveKey> key(new ArchiveKey());
    key->keys_fd_ = std::move(*keys);
    key->keys_path_ = root + "/" + kKeyFolder;

    if (!import_file.empty()) {
        // The file given is a secret key too: held to the same rules as the root's.
        base::UniqueFd given(::open(import_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!given)
            return base::fail("cannot read the archive key " + import_file + ": " +
                              std::strerror(errno));
        if (auto checked = check_key_part(given.get(), import_file, KeyPart::secret); !checked)
            return std::unexpected(checked.error());
        given.reset();
        base::GErrorPtr error;
        gchar* contents = nullptr;
        gsize length = 0;
        if (!g_file_get_contents(import_file.c_str(), &contents, &length, base::out(error)))
            return base::fail("cannot read the archive key " + import_file + ": " +
                              (error ? error->message : "unknown"));
        base::GCharPtr owned(contents);
        auto read = read_secret_key(std::string_view(contents, length));
        std::memset(contents, 0, length);
        if (!read)
            return base::fail(import_file + ": " + read.error().message);
        if (auto r = store_key(key->keys_fd_.get(), read->secret, read->public_key,
                               read->fingerprint, true);
            !r)
            return std::unexpected(r.error());
    } else if (key_folders(key->keys_fd_.get()).empty()) {
        // Made when first needed (ready()): a server that never signs spawns no GnuPG.
        return key;
    }
    auto loaded = key->load();
    if (!loaded)
        return std::unexpected(loaded.error());
    key->state_ = base::Result<void>{};
    return key;
}

base::Result<void> ArchiveKey::load() {
    auto set = std::make_shared<KeySet>();
    for (const auto& name : key_folders(keys_fd_.get())) {
        OneKey k;
        k.folder = name;
        if (auto r = read_key_folder(keys_fd_.get(), keys_path_, name, true, k.secret, k.public_key,
                                     k.fingerprint);
            !r)
            return r;
        set->id += k.fingerprint + "\n";
        set->keys.push_back(std::move(k));
    }
    if (set->keys.empty())
        return base::fail("the archive key in " + keys_path_ + " is gone");
    std::lock_guard lock(set_mutex_);
    set_ = std::move(set);
    set_error_.clear();
    return {};
}

std::shared_ptr<const ArchiveKey::KeySet> ArchiveKey::current_set() {
    std::lock_guard lock(set_mutex_);
    return set_;
}

std::string ArchiveKey::key_set() {
    if (!ready())
        return {};
    auto held = current_set();
    auto id = key_set_id(keys_fd_.get(), keys_path_);
    if (id && held && *id == held->id)
        return held->id;
    // Changed (or unreadable): read again; on failure the set in use stays, said once.
    base::Result<void> loaded = id ? load() : base::Result<void>(std::unexpected(id.error()));
    if (!loaded) {
        std::lock_guard lock(set_mutex_);
        if (set_error_ != loaded.error().message) {
            set_error_ = loaded.error().message;
            std::fprintf(stderr, "quorvel-server: keeps signing with the archive keys in use: %s\n",
                         set_error_.c_str());
        }
        return set_ ? set_->id : std::string();
    }
    auto now = current_set();
    std::string list;
    for (const auto& k : now->keys)
        list += (list.empty() ? "" : ", ") + k.fingerprint;
    std::fprintf(stderr, "quorvel-server: signs with the archive key%s %s\n",
                 now->keys.size() > 1 ? "s" : "", list.c_str());
    return now->id;
}

std::string ArchiveKey::fingerprint() {
    auto set = current_set();
    return set && !set->keys.empty() ? set->keys.front().fingerprint : std::string();
}

std::vector<std::string> ArchiveKey::fingerprints() {
    std::vector<std::string> all;
    if (auto set = current_set())
        for (const auto& k : set->keys)
            all.push_back(k.fingerprint);
    return all;
}

base::Result<std::string> ArchiveKey::public_key() {
    auto set = current_set();
    if (!set || set->keys.empty())
        return base::fail("no archive key");
    if (set->keys.size() == 1)
        return set->keys.front().public_key;
    {
        std::lock_guard lock(set_mutex_);
        if (public_of_.first == set->id)
            return public_of_.second;
    }
    // One armored block holding every key, as GnuPG exports them: what apt's "signed-by", rpm
    // and GnuPG read alike (several blocks in one file are not read by all of them).
    auto context = take_context();
    if (!context)
        return std::unexpected(context.error());
    std::vector<const char*> patterns;
    base::Result<std::string> text = base::fail("not exported");
    for (const auto& k : set->keys) {
        auto key = signing_key(context->get(), k);
        if (!key) {
            text = std::unexpected(key.error());
            break;
        }
        patterns.push_back(k.fingerprint.c_str());
    }
    if (patterns.size() == set->keys.size()) {
        patterns.push_back(nullptr);
        auto out = empty_data();
        if (!out)
            text = std::unexpected(out.error());
        else if (auto e = gpgme_op_export_ext(context->get(), patterns.data(), 0, out->get()))
            text = base::fail("cannot export the archive keys: " + gpg_reason(e));
        else
            text = take_text(std::move(*out));
    }
    give_back(std::move(*context));
    if (!text)
        return text;
    std::lock_guard lock(set_mutex_);
    public_of_ = {set->id, *text};
    return text;
}

base::Result<std::string> ArchiveKey::add_key() {
    auto locked = lock_key_folder(keys_fd_.get(), keys_path_);
    if (!locked)
        return std::unexpected(locked.error());
    // The keys there must be sound first: a new key beside one that cannot be read would be
    // signed with alone.
    if (!key_folders(keys_fd_.get()).empty())
        if (auto r = load(); !r)
            return std::unexpected(r.error());
    auto home = make_home();
    if (!home)
        return std::unexpected(home.error());
    std::string secret, pub, fpr;
    auto created = create_key(home->context.get(), secret, pub, fpr);
    home->context.reset();
    remove_home(home->path);
    if (!created)
        return std::unexpected(created.error());
    // The first key of a root is its "archive" (as a server makes it); others go beside it.
    auto stored = key_folders(keys_fd_.get()).empty()
                      ? store_key(keys_fd_.get(), secret, pub, fpr, false)
                      : base::Result<bool>(false);
    if (stored && !*stored)
        stored = store_key(keys_fd_.get(), secret, pub, fpr, false,
                           std::string(kArchiveFolder) + "-" + fpr);
    std::memset(secret.data(), 0, secret.size());
    if (!stored)
        return std::unexpected(stored.error());
    if (!*stored)
        return base::fail("cannot store the archive key: " + fpr + " is there already");
    return fpr;
}

base::Result<ArchiveKey::Made> ArchiveKey::make_apart() {
    auto home = make_home();
    if (!home)
        return std::unexpected(home.error());
    Made made;
    std::string pub;
    auto created = create_key(home->context.get(), made.secret, pub, made.fingerprint);
    home->context.reset();
    remove_home(home->path);
    if (!created)
        return std::unexpected(created.error());
    return made;
}

base::Result<std::vector<std::string>> ArchiveKey::adopt(const std::vector<std::string>& secrets) {
    if (secrets.empty())
        return base::fail("no archive key to take");
    std::vector<ReadKey> read;
    for (const auto& bytes : secrets) {
        auto one = read_secret_key(bytes);
        if (!one)
            return std::unexpected(one.error());
        read.push_back(std::move(*one));
    }
    auto locked = lock_key_folder(keys_fd_.get(), keys_path_);
    if (!locked)
        return std::unexpected(locked.error());
    std::vector<std::string> fingerprints, targets;
    for (std::size_t i = 0; i < read.size(); ++i) {
        const ReadKey& k = read[i];
        const std::string target = i == 0 ? std::string(kArchiveFolder)
                                          : std::string(kArchiveFolder) + "-" + k.fingerprint;
        fingerprints.push_back(k.fingerprint);
        targets.push_back(target);
        // A folder there already holding this key stays (a start after a start: nothing written).
        std::string secret, pub, fpr;
        if (read_key_folder(keys_fd_.get(), keys_path_, target, false, secret, pub, fpr) &&
            fpr == k.fingerprint)
            continue;
        auto stored =
            store_key(keys_fd_.get(), k.secret, k.public_key, k.fingerprint, true, target);
        if (!stored)
            return std::unexpected(stored.error());
        if (!*stored)
            return base::fail("cannot store the archive key " + k.fingerprint + " in " +
                              keys_path_ + ": another process wrote " + target + " meanwhile");
    }
    for (const auto& name : key_folders(keys_fd_.get()))
        if (std::find(targets.begin(), targets.end(), name) == targets.end())
            remove_tree_at(keys_fd_.get(), name.c_str());
    ::fsync(keys_fd_.get());
    auto loaded = load();
    if (!loaded)
        return std::unexpected(loaded.error());
    std::lock_guard lock(state_mutex_);
    state_ = base::Result<void>{};
    return fingerprints;
}

base::Result<void> ArchiveKey::retire(std::string_view given) {
    auto locked = lock_key_folder(keys_fd_.get(), keys_path_);
    if (!locked)
        return std::unexpected(locked.error());
    std::vector<std::pair<std::string, std::string>> keys;  // folder, fingerprint
    for (const auto& name : key_folders(keys_fd_.get())) {
        std::string secret, pub, fpr;
        if (auto r = read_key_folder(keys_fd_.get(), keys_path_, name, false, secret, pub, fpr); !r)
            return r;
        keys.emplace_back(name, fpr);
    }
    std::vector<std::size_t> named;
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (names_key(given, keys[i].second))
            named.push_back(i);
    if (named.empty())
        return base::fail("no archive key " + std::string(given) + " in " + keys_path_ +
                          " (key list shows the fingerprints)");
    if (named.size() > 1)
        return base::fail(std::string(given) +
                          " names more than one archive key: give the whole "
                          "fingerprint");
    if (keys.size() == 1)
        return base::fail(keys.front().second +
                          " is the root's only archive key: add its successor with key new, "
                          "and retire this one once clients trust the new one");
    // Moved out of the set at once (a rename), then removed: a server reading the set meanwhile
    // sees every file of a key or none.
    const std::string& folder = keys[named.front()].first;
    std::string gone;
    for (int attempt = 0;; ++attempt) {
        base::GCharPtr random(g_strdup_printf("retired-%08x", g_random_int()));
        gone = random.get();
        if (::renameat(keys_fd_.get(), folder.c_str(), keys_fd_.get(), gone.c_str()) == 0)
            break;
        if ((errno != EEXIST && errno != ENOTEMPTY) || attempt > 100)
            return base::fail("cannot retire " + keys_path_ + "/" + folder + ": " +
                              std::strerror(errno));
    }
    remove_tree_at(keys_fd_.get(), gone.c_str());
    ::fsync(keys_fd_.get());
    return {};
}

base::Result<std::vector<ArchiveKey::Listed>> ArchiveKey::list() {
    std::vector<Listed> listed;
    std::vector<std::int64_t> order;  // when each was made, in nanoseconds
    for (const auto& name : key_folders(keys_fd_.get())) {
        std::string secret, pub, fpr;
        if (auto r = read_key_folder(keys_fd_.get(), keys_path_, name, false, secret, pub, fpr); !r)
            return std::unexpected(r.error());
        struct stat st {};
        std::int64_t made = 0, made_ns = 0;
        if (::fstatat(keys_fd_.get(), (name + "/" + kFingerprintFile).c_str(), &st,
                      AT_SYMLINK_NOFOLLOW) == 0) {
            made = st.st_mtim.tv_sec;
            made_ns = made * 1000000000 + st.st_mtim.tv_nsec;
        }
        listed.push_back(Listed{fpr, made});
        order.push_back(made_ns);
    }
    // The oldest first: after a retirement the folders' names no longer say which came first.
    std::vector<std::size_t> by_age(listed.size());
    for (std::size_t i = 0; i < by_age.size(); ++i)
        by_age[i] = i;
    std::stable_sort(by_age.begin(), by_age.end(),
                     [&](std::size_t a, std::size_t b) { return order[a] < order[b]; });
    std::vector<Listed> sorted;
    for (std::size_t i : by_age)
        sorted.push_back(std::move(listed[i]));
    return sorted;
}

base::Result<void> ArchiveKey::ready() {
    // Held while the key is made: threads that arrive together wait for the one attempt and share
    // its outcome.
    std::lock_guard lock(state_mutex_);
    if (!state_) {
        // The outcome is kept, failures included. After a failed attempt this object returns the
        // same error on each call and does not try again.
        state_ = make();
        if (!*state_)
            std::fprintf(stderr, "quorvel-server: no archive key: %s\n",
                         state_->error().message.c_str());
    }
    return *state_;
}

base::Result<void> ArchiveKey::make() {
    auto home = make_home();
    if (!home)
        return std::unexpected(home.error());
    std::string secret, pub, fpr;
    auto created = create_key(home->context.get(), secret, pub, fpr);
    home->context.reset();
    remove_home(home->path);
    if (!created)
        return created;
    // Another server of the root may have stored its key first: then that one is loaded, and
    // said to be the one in use (the key made here was never used).
    auto stored = store_key(keys_fd_.get(), secret, pub, fpr, false);
    std::memset(secret.data(), 0, secret.size());
    if (!stored)
        return std::unexpected(stored.error());
    auto loaded = load();
    if (!loaded)
        return loaded;
    if (*stored)
        std::fprintf(stderr, "quorvel-server: made the archive key %s in %s\n",
                     fingerprint().c_str(), keys_path_.c_str());
    else
        std::fprintf(stderr,
                     "quorvel-server: uses the archive key %s that another server of this root "
                     "made in %s\n",
                     fingerprint().c_str(), keys_path_.c_str());
    return loaded;
}

ArchiveKey::~ArchiveKey() {
    signing_keys_.clear();
    idle_.clear();
    remove_home(home_);
}

base::Result<std::string> ArchiveKey::clearsign(std::string_view text) {
    return sign(text, GPGME_SIG_MODE_CLEAR);
}

base::Result<std::string> ArchiveKey::detached_signature(std::string_view text) {
    return sign(text, GPGME_SIG_MODE_DETACH);
}

base::Result<ArchiveKey::Signatures> ArchiveKey::sign_both(std::string_view text) {
    // Each signature is one run of gpg (tens of milliseconds, mostly starting it): the two run at
    // once, in contexts of their own.
    base::Result<std::string> detached = base::fail("not signed");
    std::thread other([&] { detached = detached_signature(text); });
    auto clear = clearsign(text);
    other.join();
    if (!clear || !detached)
        return std::unexpected(!clear ? clear.error() : detached.error());
    return Signatures{std::move(*clear), std::move(*detached)};
}

base::Result<ArchiveKey::Context> ArchiveKey::take_context() {
    std::lock_guard lock(sign_mutex_);
    if (home_.empty()) {
        auto home = make_home();
        if (!home)
            return std::unexpected(home.error());
        home_ = home->path;
        return std::move(home->context);
    }
    if (!idle_.empty()) {
        Context c = std::move(idle_.back());
        idle_.pop_back();
        return c;
    }
    return context_in(home_);
}

void ArchiveKey::give_back(Context context) {
    std::lock_guard lock(sign_mutex_);
    idle_.push_back(std::move(context));
}

base::Result<std::shared_ptr<_gpgme_key>> ArchiveKey::signing_key(gpgme_ctx_t ctx,
                                                                  const OneKey& one) {
    std::lock_guard lock(key_mutex_);
    if (auto it = signing_keys_.find(one.fingerprint); it != signing_keys_.end())
        return it->second;  // looked up once: each look-up is another run of gpg
    gpgme_key_t key = nullptr;
    if (gpgme_get_key(ctx, one.fingerprint.c_str(), &key, 1) != 0 || !key) {
        // First use (or a home whose agent lost the key): the secret key goes into the home.
        auto fpr = import_secret(ctx, one.secret);
        if (!fpr)
            return std::unexpected(fpr.error());
        if (auto e = gpgme_get_key(ctx, one.fingerprint.c_str(), &key, 1); e || !key)
            return base::fail("the archive key's secret half does not match its public half");
    }
    std::shared_ptr<_gpgme_key> held(key, gpgme_key_unref);
    signing_keys_[one.fingerprint] = held;
    return held;
}

void ArchiveKey::forget_signing_key(const std::string& fingerprint) {
    std::lock_guard lock(key_mutex_);
    signing_keys_.erase(fingerprint);
}

base::Result<std::string> ArchiveKey::sign(std::string_view text, gpgme_sig_mode_t mode) {
    if (auto r = ready(); !r)
        return base::fail("no archive key: " + r.error().message);
    auto set = current_set();
    if (!set || set->keys.empty())
        return base::fail("no archive key");
    auto context = take_context();
    if (!context)
        return std::unexpected(context.error());
    gpgme_ctx_t ctx = context->get();
    base::Result<std::string> signed_text = base::fail("not signed");
    // A second try looks the keys up again (and imports them if the home lost them).
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::vector<std::shared_ptr<_gpgme_key>> held;
        for (const auto& one : set->keys) {
            auto key = signing_key(ctx, one);
            if (!key) {
                signed_text = std::unexpected(key.error());
                break;
            }
            held.push_back(std::move(*key));
        }
        if (held.size() != set->keys.size())
            break;
        std::vector<gpgme_key_t> keys;
        for (const auto& k : held)
            keys.push_back(k.get());
        signed_text = sign_with(ctx, keys, text, mode);
        if (signed_text)
            break;
        for (const auto& one : set->keys)
            forget_signing_key(one.fingerprint);
    }
    give_back(std::move(*context));
    return signed_text;
}

base::Result<std::string> ArchiveKey::sign_with(gpgme_ctx_t ctx,
                                                const std::vector<gpgme_key_t>& keys,
                                                std::string_view text, gpgme_sig_mode_t mode) {
    // Every key of the set signs: one clear-signed text, or one detached signature, holding a
    // signature by each.
    gpgme_signers_clear(ctx);
    for (gpgme_key_t key : keys)
        if (auto e = gpgme_signers_add(ctx, key))
            return base::fail("cannot sign: " + gpg_reason(e));
    auto in = data_from(text);
    auto out = empty_data();
    if (!in || !out)
        return std::unexpected(!in ? in.error() : out.error());
    if (auto e = gpgme_op_sign(ctx, in->get(), out->get(), mode))
        return base::fail("cannot sign: " + gpg_reason(e));
    return take_text(std::move(*out));
}

}  // namespace publish
}  // namespace qserver
