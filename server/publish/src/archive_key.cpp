#include "server/publish/archive_key.h"

#include "server/store/tree_fd.h"

#include <glib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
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
    base::UniqueFd fd(
        ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd)
        return base::fail(std::string("cannot write ") + name + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return base::fail(std::string("cannot write ") + name + ": " + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0)
        return base::fail(std::string("cannot write ") + name + ": " + std::strerror(errno));
    return {};
}

// A GnuPG home of this process's own and a context working in it.
struct Home {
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
    gpgme_import_result_t result = gpgme_op_import_result(ctx);
    if (!result || result->secret_read == 0)
        return base::fail("the archive key holds no secret key");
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
    if (text.empty())
        return base::fail("cannot export the archive key: GnuPG wrote nothing");
    return text;
}

// Makes a new key in the home: (fingerprint, armored secret, armored public).
base::Result<void> create_key(gpgme_ctx_t ctx, std::string& secret, std::string& pub,
                              std::string& fpr) {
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

// Writes the pair into a new folder beside the key folder's "archive" and moves it into place:
// either every file of a key is there or none. `replace` puts it in place of a key there. False
// when another server of the root stored its key first (that one is the root's).
base::Result<bool> store_key(int keys_fd, const std::string& secret, const std::string& pub,
                             const std::string& fpr, bool replace) {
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
        remove_tree_at(keys_fd, kArchiveFolder);
    if (::renameat(keys_fd, name.c_str(), keys_fd, kArchiveFolder) != 0) {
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
        auto home = make_home();
        if (!home)
            return std::unexpected(home.error());
        auto fpr = import_secret(home->context.get(), std::string_view(contents, length));
        std::memset(contents, 0, length);
        base::Result<std::string> secret = base::fail("");
        base::Result<std::string> pub = base::fail("");
        if (fpr) {
            secret = export_key(home->context.get(), *fpr, GPGME_EXPORT_MODE_SECRET);
            pub = export_key(home->context.get(), *fpr, 0);
        }
        home->context.reset();
        remove_home(home->path);
        if (!fpr)
            return base::fail(import_file + ": " + fpr.error().message);
        if (!secret || !pub)
            return std::unexpected(!secret ? secret.error() : pub.error());
        if (auto r = store_key(key->keys_fd_.get(), *secret, *pub, *fpr, true); !r)
            return std::unexpected(r.error());
    } else if (entry_kind_at(key->keys_fd_.get(), kArchiveFolder) == EntryKind::missing) {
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
    auto archive = open_folder_at(keys_fd_.get(), {kArchiveFolder}, false);
    if (!archive)
        return base::fail("the archive key folder cannot be used: " + archive.error().message);
    const std::string folder = keys_path_ + "/" + kArchiveFolder;
    if (auto checked = check_key_part(archive->get(), folder, KeyPart::folder); !checked)
        return std::unexpected(checked.error());
    auto secret =
        read_small_file(archive->get(), kSecretFile, folder + "/" + kSecretFile, KeyPart::secret);
    auto pub = read_small_file(archive->get(), kPublicFile, folder + "/" + kPublicFile,
                               KeyPart::open_file);
    auto fpr = read_small_file(archive->get(), kFingerprintFile, folder + "/" + kFingerprintFile,
                               KeyPart::open_file);
    if (!secret || !pub || !fpr)
        return base::fail("the archive key in " + keys_path_ + " cannot be read: " +
                          (!secret ? secret.error()
                           : !pub  ? pub.error()
                                   : fpr.error())
                              .message);
    while (!fpr->empty() && (fpr->back() == '\n' || fpr->back() == ' '))
        fpr->pop_back();
    secret_armored_ = std::move(*secret);
    public_key_ = std::move(*pub);
    fingerprint_ = std::move(*fpr);
    return {};
}

base::Result<void> ArchiveKey::ready() {
    std::lock_guard lock(state_mutex_);
    if (!state_) {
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
                     fingerprint_.c_str(), keys_path_.c_str());
    else
        std::fprintf(stderr,
                     "quorvel-server: uses the archive key %s that another server of this root "
                     "made in %s\n",
                     fingerprint_.c_str(), keys_path_.c_str());
    return loaded;
}

ArchiveKey::~ArchiveKey() {
    std::memset(secret_armored_.data(), 0, secret_armored_.size());
    key_.reset();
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

base::Result<std::shared_ptr<_gpgme_key>> ArchiveKey::signing_key(gpgme_ctx_t ctx) {
    std::lock_guard lock(key_mutex_);
    if (key_)
        return key_;  // looked up once: each look-up is another run of gpg
    gpgme_key_t key = nullptr;
    if (gpgme_get_key(ctx, fingerprint_.c_str(), &key, 1) != 0 || !key) {
        // First use (or a home whose agent lost the key): the secret key goes into the home.
        auto fpr = import_secret(ctx, secret_armored_);
        if (!fpr)
            return std::unexpected(fpr.error());
        if (auto e = gpgme_get_key(ctx, fingerprint_.c_str(), &key, 1); e || !key)
            return base::fail("the archive key's secret half does not match its public half");
    }
    key_.reset(key, gpgme_key_unref);
    return key_;
}

base::Result<std::string> ArchiveKey::sign(std::string_view text, gpgme_sig_mode_t mode) {
    if (auto r = ready(); !r)
        return base::fail("no archive key: " + r.error().message);
    auto context = take_context();
    if (!context)
        return std::unexpected(context.error());
    gpgme_ctx_t ctx = context->get();
    base::Result<std::string> signed_text = base::fail("not signed");
    // A second try looks the key up again (and imports it if the home lost it).
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto key = signing_key(ctx);
        if (!key) {
            signed_text = std::unexpected(key.error());
            break;
        }
        signed_text = sign_with(ctx, key->get(), text, mode);
        if (signed_text)
            break;
        std::lock_guard lock(key_mutex_);
        if (key_ == *key)
            key_.reset();
    }
    give_back(std::move(*context));
    return signed_text;
}

base::Result<std::string> ArchiveKey::sign_with(gpgme_ctx_t ctx, gpgme_key_t key,
                                                std::string_view text, gpgme_sig_mode_t mode) {
    gpgme_signers_clear(ctx);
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
