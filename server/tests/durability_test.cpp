// The server under stress: killed in the middle of an upload, stopped by a signal during one,
// a large upload streamed through, and its command line.
#include "server_process.h"
#include "test_index.h"

#include "base/sha256.h"

#include <gtest/gtest.h>

#include <csignal>

namespace fs = std::filesystem;
using namespace qtest;

namespace {

// An upload written by hand over a socket, so that the test decides when each byte goes out.
class SlowUpload {
  public:
    SlowUpload(int port, const std::string& filename, std::uint64_t file_size)
        : conn_(port), filename_(filename), file_size_(file_size) {
        if (!conn_.connected())
            return;
        const std::string boundary = "----WebKitFormBoundarySlowUpload0001";
        head_ = "--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"os\"\r\n\r\nwindows\r\n" + "--" +
                boundary + "\r\nContent-Disposition: form-data; name=\"package\"\r\n\r\nslow\r\n" +
                "--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"version\"\r\n\r\n1.0\r\n" + "--" +
                boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
        boundary_ = boundary;
        std::uint64_t length =
            head_.size() + file_size +
            tail_for("0000000000000000000000000000000000000000000000000000000000000000").size();
        std::string request =
            "POST /packages/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: quorvel://localhost\r\n"
            "Content-Type: multipart/form-data; boundary=" +
            boundary + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
        conn_.send(request + head_);
    }
    bool connected() const { return conn_.connected(); }

    // Sends `n` more bytes of the file: a repeating pattern that the test can digest as it goes.
    bool send_file_bytes(std::uint64_t n) {
        std::string block(1 << 20, '\0');
        while (n > 0) {
            std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, block.size()));
            for (std::size_t i = 0; i < k; ++i)
                block[i] = static_cast<char>((sent_ + i) * 31 % 251);
            sum_.update(block.data(), k);
            if (!conn_.send(block.substr(0, k)))
                return false;
            sent_ += k;
            n -= k;
        }
        return true;
    }
    // Sends the rest of the form and reads the whole answer.
    std::string finish() {
        send_file_bytes(file_size_ - sent_);
        conn_.send(tail_for(sum_.hex()));
        return conn_.read_answer();
    }
    std::uint64_t sent() const { return sent_; }

  private:
    std::string tail_for(const std::string& digest) const {
        const std::string& b = boundary_;
        return "\r\n--" + b +
               "\r\nContent-Disposition: form-data; name=\"checksum_file\"; filename=\"" +
               filename_ + ".checksum\"\r\nContent-Type: text/plain\r\n\r\n" + digest + "  " +
               filename_ + "\n\r\n--" + b +
               "\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\n" + filename_ +
               "\r\n--" + b +
               "\r\nContent-Disposition: form-data; name=\"checksum_filename\"\r\n\r\n" +
               filename_ + ".checksum\r\n--" + b + "--\r\n";
    }

    RawConnection conn_;
    std::string filename_, boundary_, head_;
    std::uint64_t file_size_, sent_ = 0;
    base::Sha256 sum_;
};

// Waits until the staged file of an upload under way in `staging` holds `bytes`.
bool wait_for_staged(const fs::path& staging, std::uint64_t bytes) {
    return wait_in_folder(staging, [&] {
        std::error_code ec;
        for (auto& e : fs::directory_iterator(staging, ec))
            if (e.path().filename().string().rfind("file-", 0) == 0 && e.file_size(ec) >= bytes)
                return true;
        return false;
    });
}

// Each case runs once with each index.
class Durability : public ::testing::TestWithParam<IndexKind> {
  protected:
    TestIndex index_{GetParam()};
    TempDir dir_;
    fs::path staging() const { return index_.staging(dir_.path()); }
};

TEST_P(Durability, KilledInTheMiddleOfAnUploadLeavesNothing) {
    {
        ServerProcess server(dir_.path(), index_.args());
        ASSERT_TRUE(server.ok()) << server.log();
        SlowUpload upload(server.port(), "big.bin", 64u << 20);
        ASSERT_TRUE(upload.connected());
        ASSERT_TRUE(upload.send_file_bytes(8u << 20));
        ASSERT_TRUE(wait_for_staged(staging(), 4u << 20)) << server.log();
        server.stop(SIGKILL);
    }
    ServerProcess again(dir_.path(), index_.args());
    ASSERT_TRUE(again.ok()) << again.log();
    EXPECT_TRUE(fs::is_empty(staging()));
    EXPECT_TRUE(package_files(dir_.path()).empty());
    Client client;
    EXPECT_EQ(client.get(again.url("/packages?os=windows&package=slow")).body, "{\"packages\":[]}");
    Form f = upload_form("windows", "slow", "1.0", "big.bin", "now it works");
    EXPECT_EQ(client.post_form(again.url("/packages/upload"), f).status, 201);
    EXPECT_EQ(package_files(dir_.path()),
              (std::vector<std::string>{"windows/slow/1.0/big.bin",
                                        "windows/slow/1.0/big.bin.checksum"}));
}

TEST_P(Durability, StopSignalLetsTheUploadUnderWayFinish) {
    ServerProcess server(dir_.path(), index_.args());
    ASSERT_TRUE(server.ok()) << server.log();
    SlowUpload upload(server.port(), "late.bin", 4u << 20);
    ASSERT_TRUE(upload.connected());
    ASSERT_TRUE(upload.send_file_bytes(1u << 20));
    ASSERT_TRUE(wait_for_staged(staging(), 1u << 20));
    ::kill(server.pid(), SIGTERM);
    std::string answer = upload.finish();
    EXPECT_NE(answer.find("HTTP/1.1 201"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Access-Control-Allow-Origin: quorvel://localhost"), std::string::npos)
        << answer;
    EXPECT_EQ(server.stop(0), 0) << server.log();
    EXPECT_EQ(fs::file_size(dir_.path() / "windows/slow/1.0/late.bin"), 4u << 20);

    ServerProcess again(dir_.path(), index_.args());
    ASSERT_TRUE(again.ok());
    Client client;
    EXPECT_NE(client.get(again.url("/packages?os=windows&package=slow")).body.find("late.bin"),
              std::string::npos);
}

TEST_P(Durability, LargeUploadStreamsThroughWithoutBeingHeldInMemory) {
    ServerProcess server(dir_.path(), index_.args());
    ASSERT_TRUE(server.ok()) << server.log();
    const std::uint64_t size = 192u << 20;
    SlowUpload upload(server.port(), "large.bin", size);
    ASSERT_TRUE(upload.connected());
    std::string answer = upload.finish();
    ASSERT_NE(answer.find("HTTP/1.1 201"), std::string::npos) << answer;
    EXPECT_EQ(fs::file_size(dir_.path() / "windows/slow/1.0/large.bin"), size);
    // The whole file never sat in the server's memory.
#ifdef QUORVEL_SANITIZED
    GTEST_SKIP() << "peak memory is not meaningful under the address sanitizer";
#endif
    std::optional<std::uint64_t> peak = server.memory_kib("VmHWM");
    ASSERT_TRUE(peak) << "no VmHWM in the server's /proc status";
    EXPECT_GT(*peak, 0u);
    EXPECT_LT(*peak, 96u * 1024) << "peak resident memory in KiB";
}

INSTANTIATE_TEST_SUITE_P(Index, Durability,
                         ::testing::Values(IndexKind::sqlite, IndexKind::postgresql),
                         [](const auto& info) { return index_name(info.param); });

TEST(CommandLine, HelpBadFlagsAndUnusableRoots) {
    RunResult help = run_server_to_end({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* flag :
         {"--listen", "--root", "--allow-origin", "--max-upload-bytes", "--seed-demo"})
        EXPECT_NE(help.out.find(flag), std::string::npos) << flag;

    TempDir dir;
    write_file(dir.path() / "a-file", "x");
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--listen", "nowhere"}, "--listen"},
        {{"--max-upload-bytes", "lots"}, "--max-upload-bytes"},
        {{"--root", (dir.path() / "a-file").string(), "--listen", "127.0.0.1:0"}, "not a folder"},
        {{"--root", (dir.path() / "a-file" / "below").string(), "--listen", "127.0.0.1:0"},
         "cannot create root"},
        {{"--index", "sqlite:///tmp/x"}, "bad --index"},
        {{"--instance-id", "a"}, "--instance-id needs a shared index"},
        {{"--index", "postgresql://127.0.0.1/db", "--instance-id", "../up"}, "bad --instance-id"},
        // Nothing listens on port 1: the server does not start without its index.
        {{"--root", (dir.path() / "pg").string(), "--listen", "127.0.0.1:0", "--index",
          "postgresql://nobody:secret@127.0.0.1:1/none"},
         "cannot connect to the index at 127.0.0.1:1/none: "},
    };
    for (const auto& c : cases) {
        RunResult r = run_server_to_end(c.args);
        EXPECT_EQ(r.status, 2) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("quorvel-server: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    }
}

TEST(CommandLine, OneServerPerRootAndPortInUse) {
    TempDir dir;
    ServerProcess first(dir.path() / "root");
    ASSERT_TRUE(first.ok());
    RunResult same_root =
        run_server_to_end({"--root", (dir.path() / "root").string(), "--listen", "127.0.0.1:0"});
    EXPECT_EQ(same_root.status, 2);
    EXPECT_NE(same_root.err.find("in use by another quorvel-server"), std::string::npos)
        << same_root.err;
    RunResult same_port = run_server_to_end({"--root", (dir.path() / "other").string(), "--listen",
                                             "127.0.0.1:" + std::to_string(first.port())});
    EXPECT_EQ(same_port.status, 1);
    EXPECT_NE(same_port.err.find("cannot listen on 127.0.0.1:"), std::string::npos)
        << same_port.err;
}

}  // namespace
