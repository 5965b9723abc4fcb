/*
 * Adds, lists and retires the archive keys of one root from the command line. Each run_ function
 * starts with parse, which checks the arguments and the root and opens its keys. When that ends
 * the command early, the function returns the status it was given; otherwise it works through the
 * opened key set. Fingerprints that were made or listed go to stdout and remarks to stderr, so the
 * output can be piped.
 */
#include "key_command.h"

#include "bucket_archive_key.h"
#include "server/publish/archive_key.h"
#include "subcommand.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

namespace qserver {
inline namespace top {

namespace {

constexpr const char* kUsage =
    "usage: quorvel-server key new --root ROOT\n"
    "       quorvel-server key list --root ROOT\n"
    "       quorvel-server key retire FINGERPRINT --root ROOT";

constexpr const char* kNewHelp =
    "usage: quorvel-server key new --root ROOT\n"
    "Adds an archive key to ROOT/.keys (Ed25519, no passphrase, its secret half mode 0600) and\n"
    "prints its fingerprint. While the root holds more than one key, InRelease, Release.gpg and\n"
    "repomd.xml.asc carry a signature by each, and /keys/archive.asc serves every public key:\n"
    "clients that trust the old key and clients that trust the new one both update. The\n"
    "root's servers sign with it from their next look at a release, without a restart.\n"
    "A root whose keys are a copy of a bucket's (a server with --store and no --archive-key)\n"
    "is refused: the bucket's key prefix holds the keys there (the message says how).\n";

constexpr const char* kListHelp =
    "usage: quorvel-server key list --root ROOT\n"
    "Prints the fingerprint of each archive key of ROOT and when it was made, one a line, the\n"
    "oldest first; never a secret key.\n";

constexpr const char* kRetireHelp =
    "usage: quorvel-server key retire FINGERPRINT --root ROOT\n"
    "Removes the archive key FINGERPRINT (the whole fingerprint, or its last 16 hex digits)\n"
    "from ROOT: the indexes are signed without it from the servers' next look at a release,\n"
    "and clients that trust only it fail to update. The root's only key is never retired.\n"
    "A root whose keys are a copy of a bucket's is refused, as key new says.\n";

constexpr CommandUsage kKey("key", kUsage);

// The flags of `key COMMAND`: --root ROOT and, for retire, one word. The root opened, or the
// exit status.
struct Parsed {
    // Null whenever `done` is true, so callers test `done` first.
    std::unique_ptr<ArchiveKey> key;
    std::string root;
    std::vector<std::string> words;
    int status = 0;
    // The command ends here and its caller returns `status`.
    bool done = false;
};

Parsed parse(const std::vector<std::string>& args, const std::string& command, const char* help,
             std::size_t words) {
    Parsed p;
    // Moves `p` out, so every call must be the operand of a return; nothing may use `p`
    // afterwards.
    auto finish = [&](int status) -> Parsed {
        p.status = status;
        p.done = true;
        return std::move(p);
    };
    // The 2 skips "key" and the command's name: in "key retire F --root R", F is at index 2.
    auto parsed = kKey.parse(args, 2, "key " + command, help, {"--root"}, words);
    if (const int* status = std::get_if<int>(&parsed))
        return finish(*status);
    const CommandFlags& flags = std::get<CommandFlags>(parsed);
    // Only retire passes a count above 0, so the message can speak of a fingerprint; with 0 the
    // test is never true.
    if (flags.words.size() < words)
        return finish(kKey.error("key " + command + " needs the FINGERPRINT of a key"));
    p.words = flags.words;
    p.root = flags.value("--root");
    if (p.root.empty())
        return finish(kKey.error("key " + command + " needs --root ROOT"));
    std::error_code ec;
    // With `ec` a missing or unreadable path gives false instead of an exception, and is refused
    // like a plain file.
    if (!std::filesystem::is_directory(p.root, ec))
        return finish(command_refused("root " + p.root + " is not a folder"));
    // A root whose keys are a copy of a bucket's: a key added or retired here would be undone
    // at the server's next start.
    if (command != "list") {
        // list changes nothing, so it skips this test and also works on a copy. The marker's first
        // line names the bucket in the message; a marker that is absent or has no bytes lets the
        // command go on.
        std::ifstream marker(p.root + "/.keys/" + kKeysFromStoreFile);
        std::string bucket;
        if (marker && std::getline(marker, bucket))
            return finish(command_refused(
                "the archive keys of " + p.root + " are a copy of those in the " + bucket +
                ", taken at every start: add a key there as an object archive-FINGERPRINT.asc (an "
                "armored secret key, such as key new makes in a root of its own, written with the "
                "store's own tools and the bucket's credentials), retire one by deleting its "
                "object, then restart each server"));
    }
    auto key = ArchiveKey::open(p.root, "");
    if (!key)
        return finish(command_refused(key.error().message));
    p.key = std::move(*key);
    return p;
}

// Seconds since 1970 as UTC text: 0 gives "1970-01-01 00:00:00 UTC". A time that gmtime_r cannot
// express gives an empty text, as the buffer starts out empty.
std::string utc_text(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    char text[32] = "";
    if (::gmtime_r(&t, &tm))
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

int run_new(const std::vector<std::string>& args) {
    Parsed p = parse(args, "new", kNewHelp, 0);
    if (p.done)
        return p.status;
    auto fpr = p.key->add_key();
    if (!fpr)
        return command_refused("key new: " + fpr.error().message);
    std::printf("%s\n", fpr->c_str());
    // The key has been added by now, so a failed listing does not fail the command. The count only
    // serves the message and falls back to 1, the least the root can hold.
    auto listed = p.key->list();
    const std::size_t count = listed ? listed->size() : 1;
    std::fprintf(stderr,
                 "quorvel-server: added the archive key %s to %s/.keys; the root has %zu key%s\n",
                 fpr->c_str(), p.root.c_str(), count, count == 1 ? "" : "s");
    return 0;
}

int run_list(const std::vector<std::string>& args) {
    Parsed p = parse(args, "list", kListHelp, 0);
    if (p.done)
        return p.status;
    auto listed = p.key->list();
    if (!listed)
        return command_refused("key list: " + listed.error().message);
    // An empty root is no error: the note goes to stderr, stdout stays empty and the status is 0.
    if (listed->empty())
        std::fprintf(stderr,
                     "quorvel-server: %s has no archive key yet (a server makes it when first "
                     "needed, or key new now)\n",
                     p.root.c_str());
    for (const auto& k : *listed)
        std::printf("%s  %s\n", k.fingerprint.c_str(), utc_text(k.made).c_str());
    return 0;
}

int run_retire(const std::vector<std::string>& args) {
    Parsed p = parse(args, "retire", kRetireHelp, 1);
    if (p.done)
        return p.status;
    // parse has made sure of at least one word, so front() is valid here. The word is handed on as
    // typed, and the message below repeats it in that form.
    if (auto r = p.key->retire(p.words.front()); !r)
        return command_refused("key retire: " + r.error().message);
    std::fprintf(stderr, "quorvel-server: retired the archive key %s of %s\n",
                 p.words.front().c_str(), p.root.c_str());
    return 0;
}

}  // namespace

// The empty test must come first, as front() on an empty vector is undefined.
bool is_key_command(const std::vector<std::string>& args) {
    return !args.empty() && args.front() == "key";
}

int run_key_command(const std::vector<std::string>& args) {
    // The names here must match those the run_ functions pass to parse, where "list" decides
    // whether the marker is looked at and the name appears in error messages.
    return kKey.dispatch(args, {{"new", run_new}, {"list", run_list}, {"retire", run_retire}});
}

}  // namespace top
}  // namespace qserver
