// The health checks as a load balancer reads them: /healthz while the server runs, /readyz while
// the index answers and the root takes files (a root on a small file system of the test's own,
// filled up, and a read-only one over its staging folder), neither asking for a token. (The index
// lost is in shared_index_test.)
#include "server_process.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

namespace fs = std::filesystem;
using namespace qtest;

namespace {

// A tmpfs of `size` mounted at `where` for the test's life.
class SmallFileSystem {
  public:
    SmallFileSystem(const fs::path& where, const std::string& size) : where_(where) {
        fs::create_directories(where);
        const std::string options = "size=" + size + ",mode=0755";
        if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0)
            error_ = std::string(
                         "cannot mount a tmpfs for the test (it runs as root, as CI "
                         "does): ") +
                     std::strerror(errno);
    }
    ~SmallFileSystem() {
        if (error_.empty())
            ::umount2(where_.c_str(), MNT_DETACH);
    }
    const std::string& error() const { return error_; }
    bool remount(bool read_only) {
        unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
        return ::mount("tmpfs", where_.c_str(), "tmpfs", flags, nullptr) == 0;
    }

  private:
    fs::path where_;
    std::string error_;
};

TEST(Health, ReadyWhileTheRootTakesFilesAndSaysWhyNot) {
    TempDir dir;
    SmallFileSystem small(dir.path() / "mnt", "4m");
    ASSERT_EQ(small.error(), "");
    const fs::path root = dir.path() / "mnt" / "root";
    const fs::path tokens = dir.path() / "tokens";
    RunResult made = run_server_to_end({"token", "new", "--role", "read", "--tokens", tokens});
    ASSERT_EQ(made.status, 0) << made.err;
    ServerProcess server(root, {"--tokens", tokens.string()});
    ASSERT_TRUE(server.ok()) << server.log();
    Client client;
    auto status = [&](const std::string& path, std::string* body = nullptr) {
        Response r = client.get(server.url(path));
        if (body)
            *body = r.body;
        return r.status;
    };
    EXPECT_EQ(status("/healthz"), 200);
    EXPECT_EQ(status("/readyz"), 200);
    EXPECT_EQ(status("/packages/filters?"), 401);  // the rest still asks for a token

    // The disk filled by another writer.
    {
        std::ofstream filler(dir.path() / "mnt" / "filler", std::ios::binary);
        const std::string block(64 * 1024, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
            filler.flush();
    }
    std::string why;
    EXPECT_EQ(status("/readyz", &why), 503);
    EXPECT_EQ(why, "not ready: the disk under the root is full\n");
    EXPECT_EQ(status("/healthz"), 200);
    fs::remove(dir.path() / "mnt" / "filler");
    EXPECT_EQ(status("/readyz"), 200);

    // A file system that turned read-only under the folder where uploads are staged (the whole
    // root cannot be made so while the index is open for writing in it).
    {
        SmallFileSystem staging(root / ".staging", "1m");
        ASSERT_EQ(staging.error(), "");
        ASSERT_TRUE(staging.remount(true)) << std::strerror(errno);
        EXPECT_EQ(status("/readyz", &why), 503);
        EXPECT_EQ(why, "not ready: the root is not writable: Read-only file system\n");
    }
    EXPECT_EQ(status("/readyz"), 200);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
