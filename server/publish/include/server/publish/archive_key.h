// The archive key: the OpenPGP key that signs the package manager's indexes. It lives in the
// root's hidden key folder, ROOT/.keys (mode 0700), as an armored secret key file readable only
// by the server (0600); it is made there the first time it is needed (Ed25519, no passphrase),
// or taken from a file given on the command line. Its public half is served and printed for
// clients' "signed-by"; the secret half is never logged, served or printed.
//
// A root may hold more than one key while the archive moves to a new one: `key new` adds one
// beside it (ROOT/.keys/archive-FINGERPRINT, the same files and modes), and every index is
// signed by each key until `key retire` drops the old one. Servers of the root read the key set
// again whenever a view's state is checked, and a change of the set is a change of the state,
// so clients get the new signatures without a restart.
//
// GnuPG works in homes of this process's own, fresh temporary folders (0700): one to make a key,
// one into which the key is imported when it first signs; their agents are stopped and the
// folders removed when done. So servers sharing one root never share an agent or a socket on the
// shared file system, and a key file replaced by hand is read at the next start.
#pragma once

#include "base/owner.h"
#include "base/result.h"

#include <gpgme.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
    // The armored public keys of the set (one block holding each), and the first key's
    // fingerprint; only after ready() succeeded.
    base::Result<std::string> public_key();
    std::string fingerprint();
    std::vector<std::string> fingerprints();

    // Reads the key set again when the key folder's keys changed; the fingerprints of the set in
    // use, "" when there is no key. Cheap (the folder and the fingerprint files are looked at):
    // called whenever a view checks its state.
    std::string key_set();

    // A root whose keys are kept elsewhere (an object store's key prefix) holds a copy of them.
    // A new key made in no root (Ed25519, no passphrase): its fingerprint and armored secret half.
    struct Made {
        std::string fingerprint, secret;
        Made() = default;
        Made(Made&&) = default;
        Made& operator=(Made&&) = default;
        ~Made() { std::fill(secret.begin(), secret.end(), '\0'); }
    };
    static base::Result<Made> make_apart();
    // Makes the root's key set these armored (or binary) secret keys, the first as the root's
    // "archive", under the key folder's lock: keys of the same fingerprint stay, others are
    // replaced or removed. The fingerprints, in the order given; fails (the set unchanged) when
    // one holds no usable secret key.
    base::Result<std::vector<std::string>> adopt(const std::vector<std::string>& secrets);

    // The key commands (`quorvel-server key new|retire|list`), each under the key folder's lock.
    // A new key beside the others; its fingerprint.
    base::Result<std::string> add_key();
    // Drops the key named by its fingerprint (or the last 16 hex digits of it); never the last.
    base::Result<void> retire(std::string_view fingerprint);
    // The keys, the oldest first.
    struct Listed {
        std::string fingerprint;
        std::int64_t made = 0;  // seconds since the epoch
    };
    base::Result<std::vector<Listed>> list();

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
    struct OneKey {
        std::string folder, secret, public_key, fingerprint;
        OneKey() = default;
        OneKey(const OneKey&) = default;
        OneKey(OneKey&&) = default;
        OneKey& operator=(const OneKey&) = default;
        OneKey& operator=(OneKey&&) = default;
        // The secret key is cleared before its memory is freed.
        ~OneKey() { std::fill(secret.begin(), secret.end(), '\0'); }
    };
    struct KeySet {
        std::vector<OneKey> keys;
        std::string id;  // the fingerprints, one a line
    };
    base::Result<void> load();
    base::Result<void> make();
    std::shared_ptr<const KeySet> current_set();
    using Context = base::Owner<gpgme_context, gpgme_release>;
    base::Result<std::string> sign(std::string_view text, gpgme_sig_mode_t mode);
    static base::Result<std::string> sign_with(gpgme_ctx_t ctx,
                                               const std::vector<gpgme_key_t>& keys,
                                               std::string_view text, gpgme_sig_mode_t mode);
    base::Result<Context> take_context();
    void give_back(Context context);
    base::Result<std::shared_ptr<_gpgme_key>> signing_key(gpgme_ctx_t ctx, const OneKey& key);
    void forget_signing_key(const std::string& fingerprint);

    base::UniqueFd keys_fd_;  // ROOT/.keys
    std::string keys_path_;
    std::mutex state_mutex_;
    std::optional<base::Result<void>> state_;  // unset until the key is made or loaded

    std::mutex set_mutex_;               // set_, public_of_, set_error_
    std::shared_ptr<const KeySet> set_;  // secrets imported into the signing home when first needed
    std::pair<std::string, std::string> public_of_;  // the armored public keys of a set, by id
    std::string set_error_;                          // why the set was last not read again
    // Signing: GnuPG contexts in one home (made at the first signature), each used by one
    // operation at a time, and the key looked up in it once.
    std::mutex sign_mutex_;  // home_ and idle_
    std::string home_;
    std::vector<Context> idle_;
    std::mutex key_mutex_;
    std::map<std::string, std::shared_ptr<_gpgme_key>> signing_keys_;  // by fingerprint
};

}  // namespace publish
}  // namespace qserver
