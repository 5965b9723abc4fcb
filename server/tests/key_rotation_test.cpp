// Moving the archive to a new key with `quorvel-server key new|retire|list`, seen by the real
// clients: while the root holds two keys, apt and dnf clients that trust only the old key and
// only the new one all update; after the old key is retired only the new one's clients do, and
// the old one's get their own signature error. Two servers share the root and are never
// restarted: each picks the change up by itself.
#include "apt_support.h"
#include "rpm_support.h"
#include "server_process.h"
#include "test_index.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace qtest;

namespace {

// Puts `key` ahead of the arguments and runs the program to its end, so callers pass only the
// subcommand and its options. With no arguments it runs a bare `key`, which the bad-input table
// below relies on.
RunResult key_command(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"key"};
    all.insert(all.end(), args.begin(), args.end());
    return run_server_to_end(all);
}

// The fingerprints `key list` prints, in order.
std::vector<std::string> listed(const fs::path& root) {
    // The exit status is not looked at here: a command that prints nothing on its output gives an
    // empty list, which then fails the caller's comparison with the fingerprints it expects.
    RunResult r = key_command({"list", "--root", root.string()});
    std::vector<std::string> fprs;
    std::size_t at = 0;
    while (at < r.out.size()) {
        // On a last line without a newline `end` is npos; `end - at` is then still longer than
        // what is left, so substr stops at the end of the output, and the step below ends the
        // loop.
        const std::size_t end = r.out.find('\n', at);
        const std::string line = r.out.substr(at, end - at);
        // The fingerprint is what stands before the first space; a line without a space is taken
        // whole.
        fprs.push_back(line.substr(0, line.find(' ')));
        at = end == std::string::npos ? r.out.size() : end + 1;
    }
    return fprs;
}

// Waits (by asking again, at most 20 s) until `fetch` answers other bytes than `before`.
std::string changed_from(const std::string& before, const std::function<std::string()>& fetch) {
    // Monotonic time is in microseconds, so the limit is 20,000,000 ahead, and a change of the
    // wall clock neither shortens nor stretches it.
    const std::int64_t deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    std::string now = fetch();
    // There is no sleep, since each ask is itself a request to a server. At the deadline the
    // unchanged bytes are returned, so callers compare the result with `before` again to tell a
    // change from a timeout.
    while (now == before && g_get_monotonic_time() < deadline)
        now = fetch();
    return now;
}

// A key's folder is either plain `archive` or `archive-FINGERPRINT`. The plain name does not say
// whose key it holds, so the `fingerprint` file inside, the fingerprint and a newline, decides.
// The result is empty when neither folder matches.
std::string public_key_of(const fs::path& root, const std::string& fpr) {
    for (const std::string& folder : {std::string("archive"), "archive-" + fpr}) {
        const fs::path file = root / ".keys" / folder / "fingerprint";
        if (fs::exists(file) && read_file(file) == fpr + "\n")
            return read_file(root / ".keys" / folder / "public.asc");
    }
    return {};
}

TEST(KeyRotation, ClientsOfEitherKeyUpdateWhileBothSignAndOnlyTheNewOnesAfterTheRetirement) {
    ASSERT_EQ(run_command({"dnf", "--version"}).status, 0) << "dnf is needed (scripts/setup)";
    TestIndex index(IndexKind::postgresql);  // shared by the root's servers
    TempDir dir;
    const fs::path root = dir.path() / "root";
    std::vector<std::string> seeded = index.args("first");
    seeded.push_back("--seed-demo");
    ServerProcess first(root, seeded);
    ASSERT_TRUE(first.ok()) << first.log();
    // Started only once the first server is up, and without --seed-demo: it has to serve the
    // packages and sign with the key that the first one put in the shared root and index.
    ServerProcess second(root, index.args("second"));
    ASSERT_TRUE(second.ok()) << second.log();
    Client client;
    const std::string old_key = client.get(first.url("/keys/archive.asc")).body;
    ASSERT_TRUE(old_key.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----")) << old_key;
    const std::vector<std::string> before = listed(root);
    // Exactly one key must exist before the rotation, or `old_fpr` would not be the key that
    // signed the answers taken so far.
    ASSERT_EQ(before.size(), 1u);
    const std::string old_fpr = before.front();

    // The apt side is watched through the first server and the rpm side through the second, so
    // each server has to notice a key change by itself for the waits below to succeed.
    const std::string in_release_url = first.url("/apt/debian/dists/12/InRelease");
    const std::string repomd_sig_url = second.url("/rpm/fedora/40/repodata/repomd.xml.asc");
    auto in_release = [&] { return client.get(in_release_url).body; };
    // Its signature is of the repomd.xml this client was last answered: that one first.
    auto repomd_sig = [&] {
        (void)client.get(second.url("/rpm/fedora/40/repodata/repomd.xml"));
        return client.get(repomd_sig_url).body;
    };
    // Taken before the new key exists: the waits after `key new` need the bytes signed by the old
    // key alone to compare with.
    const std::string signed_once = in_release();
    const std::string rpm_signed_once = repomd_sig();
    ASSERT_NE(signed_once.find("BEGIN PGP SIGNATURE"), std::string::npos) << signed_once;

    RunResult added = key_command({"new", "--root", root.string()});
    ASSERT_EQ(added.status, 0) << added.err;
    const std::string new_fpr = added.out.substr(0, added.out.find('\n'));
    // The order counts: the older key is listed first and the new one after it.
    EXPECT_EQ(listed(root), (std::vector<std::string>{old_fpr, new_fpr}));
    // Masking with perms::all leaves the nine read, write and execute bits, so the secret key must
    // have exactly mode 0600, no more and no less.
    EXPECT_EQ(fs::status(root / ".keys" / ("archive-" + new_fpr) / "secret.asc").permissions() &
                  fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Read from the root rather than from a server, because the servers are to serve both keys
    // together and a client trusting only the new one needs it alone.
    const std::string new_key = public_key_of(root, new_fpr);
    ASSERT_FALSE(new_key.empty());

    // Both servers sign with both keys from their next look, and serve both public keys.
    EXPECT_NE(changed_from(signed_once, in_release), signed_once) << first.log();
    EXPECT_NE(changed_from(rpm_signed_once, repomd_sig), rpm_signed_once) << second.log();
    const std::string both = client.get(second.url("/keys/archive.asc")).body;
    EXPECT_NE(both, old_key);
    EXPECT_EQ(client.get(first.url("/keys/archive.asc")).body, both);

    const std::string source = first.url("/apt/debian") + " 12 main";
    // These clients are kept for the whole test. Each first updates while both keys sign, so after
    // the retirement the same client, with the state it has gathered, shows what changed for it.
    AptClient apt_old(dir.path() / "apt-old", source, old_key);
    AptClient apt_new(dir.path() / "apt-new", source, new_key);
    AptClient apt_both(dir.path() / "apt-both", source, both);
    write_file(dir.path() / "old.asc", old_key);
    write_file(dir.path() / "new.asc", new_key);
    const std::string rpm_url = second.url("/rpm/fedora/40/");
    DnfClient dnf_old(dir.path() / "dnf-old", rpm_url,
                      "file://" + (dir.path() / "old.asc").string());
    DnfClient dnf_new(dir.path() / "dnf-new", rpm_url,
                      "file://" + (dir.path() / "new.asc").string());
    DnfClient dnf_served(dir.path() / "dnf-served", rpm_url, second.url("/keys/archive.asc"));
    for (AptClient* apt : {&apt_old, &apt_new, &apt_both}) {
        Command updated = apt->update();
        EXPECT_EQ(updated.status, 0) << updated.output;
        // The exit status alone is not enough: apt-get update can report a signature problem as a
        // mere warning and still exit 0.
        EXPECT_EQ(updated.output.find("NO_PUBKEY"), std::string::npos) << updated.output;
        std::string why;
        EXPECT_FALSE(apt->download("kelbo-core", "kelbo-core_1.10.0_amd64.deb", why).empty())
            << why;
    }
    for (DnfClient* dnf : {&dnf_old, &dnf_new, &dnf_served}) {
        Command made = dnf->makecache();
        EXPECT_EQ(made.status, 0) << made.output << second.log();
    }

    // Fresh baselines are needed, now signed with both keys. Compared with `signed_once`, the
    // first answer would already differ and the wait would end before the retirement was picked
    // up.
    const std::string signed_twice = in_release();
    const std::string rpm_signed_twice = repomd_sig();
    RunResult retired = key_command({"retire", old_fpr, "--root", root.string()});
    ASSERT_EQ(retired.status, 0) << retired.err;
    EXPECT_EQ(listed(root), std::vector<std::string>{new_fpr});
    EXPECT_NE(changed_from(signed_twice, in_release), signed_twice) << first.log();
    EXPECT_NE(changed_from(rpm_signed_twice, repomd_sig), rpm_signed_twice) << second.log();
    // Byte for byte the new key's own public.asc: nothing of the retired key is served any longer.
    EXPECT_EQ(client.get(first.url("/keys/archive.asc")).body, new_key);

    for (AptClient* apt : {&apt_new, &apt_both}) {
        Command updated = apt->update();
        EXPECT_EQ(updated.status, 0) << updated.output;
        EXPECT_EQ(updated.output.find("NO_PUBKEY"), std::string::npos) << updated.output;
    }
    // No status is checked here, unlike for dnf below: apt may keep the lists of its earlier
    // update and only warn, so the refusal is recognised by its text.
    Command refused = apt_old.update();
    EXPECT_NE(refused.output.find("NO_PUBKEY"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("The repository is not updated"), std::string::npos)
        << refused.output;
    for (DnfClient* dnf : {&dnf_new, &dnf_served}) {
        Command made = dnf->makecache();
        EXPECT_EQ(made.status, 0) << made.output;
    }
    Command unverified = dnf_old.makecache();
    EXPECT_NE(unverified.status, 0) << unverified.output;
    EXPECT_NE(unverified.output.find("repomd.xml GPG signature verification error"),
              std::string::npos)
        << unverified.output;

    // A server started now on the root signs with the key that is left.
    ServerProcess third(root, index.args("third"));
    ASSERT_TRUE(third.ok()) << third.log();
    EXPECT_EQ(client.get(third.url("/keys/archive.asc")).body, new_key);
    for (ServerProcess* s : {&first, &second, &third})
        EXPECT_EQ(s->stop(SIGTERM), 0) << s->log();
}

// Each subcommand answers --help; bad input gets a clear message and leaves the keys as they were.
TEST(KeyRotation, BadInputToTheKeyCommandsLeavesTheKeysUntouched) {
    TempDir dir;
    const fs::path root = dir.path() / "root";
    // No server runs in this test, so the root is made by hand; the key commands refuse a folder
    // that does not exist, as the `missing` case shows.
    fs::create_directories(root);
    for (const char* command : {"new", "list", "retire"}) {
        RunResult help = key_command({command, "--help"});
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_TRUE(help.out.starts_with(std::string("usage: quorvel-server key ") + command))
            << help.out;
    }
    RunResult made = key_command({"new", "--root", root.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string only = made.out.substr(0, made.out.find('\n'));
    // The first key of an empty root goes into plain `archive`. Its secret is kept here to compare
    // with after each refused command.
    const std::string secret = read_file(root / ".keys/archive/secret.asc");
    write_file(dir.path() / "file", "");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // Status 2 is for a wrong command line, 1 for a well-formed command that the root or its keys
    // do not allow. The fingerprint cut to 39 characters shows that a prefix does not name a key,
    // and the last case that the only key cannot be retired.
    const std::vector<Case> cases = {
        {{}, 2, "key: name a command (new, list or retire)"},
        {{"rotate", "--root", root.string()}, 2, "key: unknown command 'rotate'"},
        {{"new"}, 2, "key new needs --root ROOT"},
        {{"new", "--root", root.string(), "extra"}, 2, "key new: unexpected argument 'extra'"},
        {{"new", "--root", root.string(), "--force"}, 2, "--force"},
        {{"new", "--root", (dir.path() / "file").string()}, 1, "is not a folder"},
        {{"list", "--root", (dir.path() / "missing").string()}, 1, "is not a folder"},
        {{"retire", "--root", root.string()}, 2, "key retire needs the FINGERPRINT of a key"},
        {{"retire", "ABCDEF", "--root", root.string()}, 1, "no archive key ABCDEF in"},
        {{"retire", only.substr(0, 39), "--root", root.string()}, 1, "no archive key"},
        {{"retire", only, "--root", root.string()}, 1, "is the root's only archive key"},
    };
    // All cases run in turn on the same root, so the list and the secret are checked after each
    // one, and `line` names the command that did the damage.
    for (const auto& c : cases) {
        RunResult r = key_command(c.args);
        std::string line;
        for (const auto& a : c.args)
            line += a + " ";
        EXPECT_EQ(r.status, c.status) << line << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << line << r.err;
        EXPECT_EQ(listed(root), std::vector<std::string>{only}) << line;
        EXPECT_EQ(read_file(root / ".keys/archive/secret.asc"), secret) << line;
    }
    // A key file others may read refuses every command, with what to fix, and nothing changes.
    fs::permissions(root / ".keys/archive/secret.asc", fs::perms::group_read,
                    fs::perm_options::add);
    // `list` is refused as well, so `listed` is of no use from here on, and the checks below read
    // the root's files directly.
    for (const char* command : {"new", "list"}) {
        RunResult r = key_command({command, "--root", root.string()});
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_NE(r.err.find("chmod 600"), std::string::npos) << command << r.err;
    }
    RunResult r = key_command({"retire", only, "--root", root.string()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(read_file(root / ".keys/archive/secret.asc"), secret);
    // One folder per key: a second one would mean that the refused `new` had left a key, or part
    // of one, behind.
    std::size_t folders = 0;
    for (const auto& e : fs::directory_iterator(root / ".keys"))
        folders += e.is_directory();
    EXPECT_EQ(folders, 1u);
}

}  // namespace
