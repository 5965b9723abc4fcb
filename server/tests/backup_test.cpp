// Backups as an administrator takes them: `quorvel-server backup` while uploads run, restored
// into a new root by the same command, a server on it whose list, APT and RPM views hold what the
// backup holds, signed with the same key; and bad command lines refused, changing nothing.
#include "rpm_support.h"
#include "server_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace qtest;

namespace {

// The loop runs while at <= size, so the text after the last slash counts as a part even when it
// is empty: "a/b" gives a and b, "a/" gives a and an empty part. With no slash left, find returns
// npos, min turns that into the size, and at becomes size + 1, which ends the loop.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at <= path.size();) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}

// The package files of a root (no checksum files, none of the server's own).
std::set<std::string> packages_in(const fs::path& root) {
    // The paths are relative to the root, so sets taken from the root, the backup and the restored
    // root compare directly.
    std::set<std::string> out;
    for (const auto& f : package_files(root))
        if (!f.ends_with(".checksum"))
            out.insert(f);
    return out;
}

TEST(Backup, TakenWhileUploadsRunAndRestoredGivesTheSameRepository) {
    TempDir dir;
    const fs::path root = dir.path() / "root", backup = dir.path() / "backup",
                   restored = dir.path() / "restored", work = dir.path() / "work";
    fs::create_directories(work);
    const std::string deb = build_deb(work, "hello-b", "1.0", "all");
    const auto [rpm_name, rpm] = build_rpm(work, "hello-b", "1.0", "noarch");
    ServerProcess server(root);
    ASSERT_TRUE(server.ok()) << server.log();
    Client client;
    // Uploads, the sync and the package listings are sent with this Origin; the snapshot and prune
    // requests below go without it and are expected to succeed too.
    const std::map<std::string, std::string> page = {{"Origin", "quorvel://localhost"}};
    // The client is a parameter because the uploader thread below brings its own instead of
    // sharing the one of the main thread.
    auto upload = [&](Client& c, const Form& f) {
        return c.post(server.url("/packages/upload"), f.content_type(), f.body(), page).status;
    };
    ASSERT_EQ(upload(client, upload_form("linux", "hello-b", "1.0", "hello-b_1.0_all.deb", deb,
                                         "debian", "12")),
              201);
    ASSERT_EQ(upload(client, upload_form("linux", "hello-b", "1.0", rpm_name, rpm, "fedora", "40")),
              201);
    // Taken from the first server before the backup. Every signature of the restored server is
    // later checked against this copy, so a freshly made key there would fail the test.
    const std::string key = client.get(server.url("/keys/archive.asc")).body;
    // A snapshot naming a package pruned since: its bytes are left only in .snapshots/.
    ASSERT_EQ(upload(client, upload_form("linux", "gone-b", "1.0", "gone-b_1.0.tar.gz",
                                         "bytes of gone-b 1.0", "debian", "12")),
              201);
    // The snapshot has to be taken while 1.0 is the only gone-b version; the 2.0 upload and the
    // prune that follow must not change what it holds.
    ASSERT_EQ(client
                  .post(server.url("/packages/snapshots?os=linux&distro=debian&release=12&name=s"),
                        "", "")
                  .status,
              201);
    ASSERT_EQ(upload(client, upload_form("linux", "gone-b", "2.0", "gone-b_2.0.tar.gz",
                                         "bytes of gone-b 2.0", "debian", "12")),
              201);
    // With keep=1, of gone-b 1.0 and 2.0 only 2.0 stays in the live tree.
    ASSERT_EQ(
        client
            .post(server.url("/packages/prune?os=linux&distro=debian&release=12&package=gone-b&"
                             "keep=1"),
                  "", "")
            .status,
        200);
    ASSERT_FALSE(fs::exists(root / "linux/debian/12/gone-b/1.0/gone-b_1.0.tar.gz"));

    // Uploads go on while the backup is taken.
    std::atomic<bool> stop{false};
    std::atomic<int> stored{0};
    std::thread uploader([&] {
        Client c;
        // The thread stops only when stop is set and five uploads have been stored, so a quick
        // backup still leaves at least five w packages in the root. Each round uses a new package
        // name and new bytes (w0 with "bytes 0", w1 with "bytes 1"), so no upload repeats an
        // earlier one.
        for (int i = 0; !stop || stored < 5; ++i)
            if (upload(c, upload_form("windows", "w" + std::to_string(i), "1.0", "w.msi",
                                      "bytes " + std::to_string(i))) == 201)
                ++stored;
    });
    // Three stored uploads show that the thread is at work before the backup starts, and they give
    // the backup a known minimum of files to hold.
    while (stored < 3)
        std::this_thread::yield();
    // The tokens file lies outside the root, so the backup gets it only through --tokens; it is
    // expected there under the fixed name .tokens.
    const fs::path tokens = dir.path() / "tokens";
    ASSERT_EQ(
        run_server_to_end({"token", "new", "--role", "read", "--tokens", tokens.string()}).status,
        0);
    RunResult taken = run_server_to_end(
        {"backup", "--root", root.string(), "--to", backup.string(), "--tokens", tokens.string()});
    // The thread is joined before the result is asserted: a failed ASSERT returns from the test,
    // and destroying a std::thread that is still joinable ends the process. After the join no
    // upload changes the root, so its files can be counted.
    stop = true;
    uploader.join();
    ASSERT_EQ(taken.status, 0) << taken.err;
    EXPECT_NE(taken.err.find("the SQLite index"), std::string::npos) << taken.err;
    struct stat st {};
    ASSERT_EQ(::stat(backup.c_str(), &st), 0);
    // The mask drops the file type bits that stat puts in the same field. The backup folder must
    // be open to its owner alone, and its .tokens file likewise (0600).
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(read_file(backup / ".tokens"), read_file(tokens));
    ASSERT_EQ(::stat((backup / ".tokens").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Hard links: the same file, not a second copy.
    struct stat a {
    }, b{};
    // Equal inode numbers mean the same file only within one filesystem, which holds here because
    // root and backup share the temporary folder.
    ASSERT_EQ(::stat((root / "linux/debian/12/hello-b/1.0/hello-b_1.0_all.deb").c_str(), &a), 0);
    ASSERT_EQ(::stat((backup / "linux/debian/12/hello-b/1.0/hello-b_1.0_all.deb").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    const std::set<std::string> held = packages_in(backup);
    // Before the backup began the root held the deb, the rpm, gone-b 2.0 and at least three w
    // packages, so five is a cautious lower bound. The upper bound, less than the root's count
    // plus one, means no more files than the root has; fewer is fine, since uploads went on after
    // the backup.
    EXPECT_GE(held.size(), 5u);
    EXPECT_LT(held.size(), packages_in(root).size() + 1);

    // Restored by the same command, copied, into a new root; the server records what uploads under
    // way left unrecorded with a sync.
    RunResult back = run_server_to_end(
        {"backup", "--root", backup.string(), "--to", restored.string(), "--copy"});
    ASSERT_EQ(back.status, 0) << back.err;
    ServerProcess second(restored);
    ASSERT_TRUE(second.ok()) << second.log();
    ASSERT_EQ(client.post(second.url("/packages/sync"), "", "", page).status, 200);
    EXPECT_EQ(client.get(second.url("/keys/archive.asc")).body, key);  // the same key
    std::set<std::string> listed;
    for (const std::string& path : held) {
        // linux/DISTRO/RELEASE/PACKAGE/... or windows/PACKAGE/...
        const auto parts = split_path(path);
        // "linux/debian/12/hello-b/1.0/x.deb" splits into linux, debian, 12, hello-b and so on, so
        // the package is part 3; in "windows/w0/1.0/w.msi" it is part 1. The search below includes
        // the closing quote, so a path that merely begins like another does not match.
        const std::string package = parts.at(path.starts_with("linux/") ? 3 : 1);
        Response r = client.get(second.url("/packages?os=&package=" + package), page);
        ASSERT_EQ(r.status, 200);
        if (r.body.find("\"stored_path\":\"" + path + "\"") != std::string::npos)
            listed.insert(path);
    }
    // listed is filled from held alone, so this can only reveal backup files that the list lacks.
    // The loop after it covers the other direction, files on disk that the backup never had.
    EXPECT_EQ(listed, held);
    for (const std::string& path : packages_in(restored))
        EXPECT_TRUE(held.count(path)) << "restored but not in the backup: " << path;

    // The views of the restored root, signed by the same key.
    Response in_release = client.get(second.url("/apt/debian/dists/12/InRelease"));
    ASSERT_EQ(in_release.status, 200) << in_release.body;
    EXPECT_NE(in_release.body.find("main/binary-all/Packages"), std::string::npos);
    Response packages = client.get(second.url("/apt/debian/dists/12/main/binary-all/Packages"));
    // The pool path is the stored path with linux/debian/ replaced by pool/.
    EXPECT_NE(packages.body.find("Filename: pool/12/hello-b/1.0/hello-b_1.0_all.deb"),
              std::string::npos)
        << packages.body;
    Response release = client.get(second.url("/apt/debian/dists/12/Release"));
    Response release_sig = client.get(second.url("/apt/debian/dists/12/Release.gpg"));
    // An empty result means the signature holds; comparing with "" prints the checker's message
    // when it does not.
    EXPECT_EQ(gpgv_check(work, key, release_sig.body, release.body), "");
    Response repomd = client.get(second.url("/rpm/fedora/40/repodata/repomd.xml"));
    Response repomd_sig = client.get(second.url("/rpm/fedora/40/repodata/repomd.xml.asc"));
    ASSERT_EQ(repomd.status, 200);
    EXPECT_EQ(gpgv_check(work, key, repomd_sig.body, repomd.body), "");
    // The live tree lost 1.0 before the backup, so these bytes can come only from the snapshot
    // that was carried along.
    Response frozen =
        client.get(second.url("/apt/debian/snapshots/s/pool/12/gone-b/1.0/gone-b_1.0.tar.gz"));
    EXPECT_EQ(frozen.status, 200) << frozen.body;
    EXPECT_EQ(frozen.body, "bytes of gone-b 1.0");
    EXPECT_EQ(second.stop(SIGTERM), 0);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(Backup, BadCommandLinesAreRefusedAndChangeNothing) {
    TempDir dir;
    const fs::path root = dir.path() / "root", full = dir.path() / "full";
    fs::create_directories(root / "windows/a/1");
    write_file(root / "windows/a/1/a.msi", "a");
    fs::create_directories(full);
    write_file(full / "kept", "mine");
    const std::string r = root.string();
    struct Case {
        // args is the full command line after the program name; says is a piece of text its
        // standard error must contain.
        std::vector<std::string> args;
        std::string says;
    };
    // Each case that names a fresh target has its own, b1 to b5, so the checks at the end can tell
    // which refusal left a folder behind. The root as its own target is reported as not empty,
    // while a folder below it that does not exist is reported for its place.
    const Case cases[] = {
        {{"backup", "--to", (dir.path() / "b1").string()}, "needs --root ROOT"},
        {{"backup", "--root", r}, "needs --to DIR"},
        {{"backup", "--root", (dir.path() / "none").string(), "--to", (dir.path() / "b2").string()},
         "is not a folder"},
        {{"backup", "--root", r, "--to", full.string()}, "not an empty folder"},
        {{"backup", "--root", r, "--to", (root / "inside").string()}, "outside the root"},
        {{"backup", "--root", r, "--to", r}, "not an empty folder"},
        {{"backup", "--root", r, "--to", (dir.path() / "b3").string(), "--tokens",
          (dir.path() / "none").string()},
         "is not a file"},
        {{"backup", "--root", r, "--to", (dir.path() / "b4").string(), "--what", "x"}, "'--what'"},
        {{"backup", "--root", r, "--to", (dir.path() / "b5").string(), "extra"}, "unexpected"},
    };
    for (const Case& c : cases) {
        RunResult result = run_server_to_end(c.args);
        EXPECT_EQ(result.status, 2) << c.says << ": " << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    }
    EXPECT_EQ(read_file(full / "kept"), "mine");
    // One entry means that nothing was added beside "kept"; the empty braces stand for the end
    // iterator.
    EXPECT_EQ(std::distance(fs::directory_iterator(full), {}), 1);
    for (const char* made : {"b1", "b2", "b3", "b4", "b5"})
        EXPECT_FALSE(fs::exists(dir.path() / made)) << made;
    EXPECT_FALSE(fs::exists(root / "inside"));
    EXPECT_EQ(packages_in(root), std::set<std::string>{"windows/a/1/a.msi"});
    // Help counts as success even without --root and --to: status 0 and text on standard output,
    // where the refusals give 2 and use standard error.
    RunResult help = run_server_to_end({"backup", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("usage: quorvel-server backup")) << help.out;
}

}  // namespace
