// The archive key: the OpenPGP key that signs the package manager's indexes. It lives in the
// root's hidden key folder, ROOT/.keys (mode 0700), as an armored secret key file readable only
// by the server (0600); it is made there the first time it is needed (Ed25519, no passphrase),
// or taken from a file given on the command line. Its public half is served and printed for
// clients' "signed-by"; the secret half is never logged, served or printed.
//
// GnuPG works in homes of this process's own, fresh temporary folders (0700): one to make a key,
// one into which the key is imported when it first signs; their agents are stopped and the
// folders removed when done. So servers sharing one root never share an agent or a socket on the
// shared file system, and a key file replaced by hand is read at the next start.
#pragma once

#include "base/owner.h"
#include "base/result.h"

#include <gpgme.h>

#include <optional>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qserver {
inline namespace publish {

// Removes the GnuPG homes that servers of this user left in the temporary folder when they were
// killed (each holds a copy of the secret key), stopping their agents: only folders named as
// this program names its homes, of this user, mode 0700, not links, whose server is gone (its
// pid names no process here, and no process holds the lock that a server keeps on its home while
// it runs, so a server in another PID namespace keeps its home). ArchiveKey::open() calls it, so
// every start cleans up.
void remove_abandoned_gnupg_homes();

class ArchiveKey {
  public:
    // Opens the key in `root` (creating ROOT/.keys when missing). A root without a key gets one
    // when it is first needed (ready()), so that a server that never signs spawns no GnuPG. With
    // `import_file`, that armored (or binary) secret key becomes the root's archive key, replacing
    // the one there. Fails with a one-line reason: the key folder or files links or of the wrong
    // kind, a key file that holds no secret key or one with a passphrase.
    static base::Result<std::unique_ptr<ArchiveKey>> open(const std::string& root,
                                                          const std::string& import_file = {});
    ~ArchiveKey();
    ArchiveKey(const ArchiveKey&) = delete;
    ArchiveKey& operator=(const ArchiveKey&) = delete;

    // Makes the key when the root has none yet; why not, when it could not be made or read.
    base::Result<void> ready();
    // The armored public key and its fingerprint; only after ready() succeeded.
    const std::string& public_key() const { return public_key_; }
    const std::string& fingerprint() const { return fingerprint_; }

    // `text` signed in clear text (an InRelease file), and an armored detached signature of it (a
    // Release.gpg file). Safe to call from several threads.
    base::Result<std::string> clearsign(std::string_view text);
    base::Result<std::string> detached_signature(std::string_view text);
    // Both, made at once.
    struct Signatures {
        std::string clear, detached;
    };
    base::Result<Signatures> sign_both(std::string_view text);

  private:
    ArchiveKey() = default;
    base::Result<void> load();
    base::Result<void> make();
    using Context = base::Owner<gpgme_context, gpgme_release>;
    base::Result<std::string> sign(std::string_view text, gpgme_sig_mode_t mode);
    static base::Result<std::string> sign_with(gpgme_ctx_t ctx, gpgme_key_t key,
                                               std::string_view text, gpgme_sig_mode_t mode);
    base::Result<Context> take_context();
    void give_back(Context context);
    base::Result<std::shared_ptr<_gpgme_key>> signing_key(gpgme_ctx_t ctx);

    base::UniqueFd keys_fd_;  // ROOT/.keys
    std::string keys_path_;
    std::mutex state_mutex_;
    std::optional<base::Result<void>> state_;  // unset until the key is made or loaded

    std::string secret_armored_;  // imported into the signing home when first needed
    std::string public_key_;
    std::string fingerprint_;
    // Signing: GnuPG contexts in one home (made at the first signature), each used by one
    // operation at a time, and the key looked up in it once.
    std::mutex sign_mutex_;  // home_ and idle_
    std::string home_;
    std::vector<Context> idle_;
    std::mutex key_mutex_;
    std::shared_ptr<_gpgme_key> key_;
};

}  // namespace publish
}  // namespace qserver
