// Downloads of stored files over HTTP: which paths are served, their headers, conditional and
// range requests, and that a file's bytes never sit in the server's memory.
#include "server_process.h"

#include <gtest/gtest.h>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace qtest;

namespace {

// The path is relative to the server's root and follows from the upload in SetUp: platform,
// distribution, release, package, version and file name. Changing a form value there means
// changing it here too.
constexpr const char* kDebPath = "linux/debian/12/kelbo/1.0/kelbo_1.0_amd64.deb";

// Every test gets its own temporary folder and its own server process with one uploaded package,
// so files and links added by one test cannot affect another.
class DownloadTest : public ::testing::Test {
  protected:
    // A fatal failure here keeps googletest from running the test body, so the tests can rely on a
    // running server and a stored package.
    void SetUp() override {
        server_ = std::make_unique<ServerProcess>(root());
        ASSERT_TRUE(server_->ok()) << server_->log();
        // The package goes in through the upload address instead of being written to disk, because
        // the tests also expect its checksum file and its digest as the entity tag.
        Response r = client_.post_form(server_->url("/packages/upload"),
                                       upload_form("linux", "kelbo", "1.0", "kelbo_1.0_amd64.deb",
                                                   deb_bytes_, "debian", "12"));
        ASSERT_EQ(r.status, 201) << r.body;
    }
    fs::path root() const { return dir_.path() / "root"; }

    // One raw request (the target exactly as written) and its answer.
    std::string raw(const std::string& method, const std::string& target,
                    const std::string& fields = "") {
        // The request is written by hand so that targets such as "/../" or a broken escape arrive
        // unchanged; an ordinary client might normalise them. Each field in fields must bring its
        // own line break.
        RawConnection c(server_->port());
        EXPECT_TRUE(c.connected());
        c.send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields +
               "Connection: close\r\n\r\n");
        // An answer to HEAD announces a length but carries no body, so the reader has to be told
        // not to wait for one.
        return c.read_answer(method == "HEAD");
    }

    static std::string header_of(const std::string& answer, const std::string& name) {
        // Only the head is searched, so text in the body cannot pass for a header. The lowered
        // copy is a prefix of the same length as in answer, so positions found in it also hold
        // there, and the value keeps its original case.
        std::string lower = answer.substr(0, answer.find("\r\n\r\n"));
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The leading line break ties the match to the start of a line, so the end of a longer
        // header name does not match.
        std::string key = "\r\n" + name + ": ";
        auto at = lower.find(key);
        if (at == std::string::npos)
            return "<none>";
        auto end = answer.find("\r\n", at + key.size());
        return answer.substr(at + key.size(), end - at - key.size());
    }

    // The length is 8 + 1000 + 2 = 1010 bytes, and the range test depends on it. The last part
    // needs an explicit length because its first byte is NUL, where a plain C string would end.
    const std::string deb_bytes_ =
        std::string("!<arch>\n") + std::string(1000, 'x') + std::string("\x00\xff", 2);
    // Members are destroyed in reverse order, so the server object goes before the folder it works
    // in. Keep dir_ declared ahead of server_.
    TempDir dir_;
    Client client_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(DownloadTest, OnlyRegularFilesOfTheTreeAreServed) {
    write_file(root() / "windows/tool/2.0/tool 2.0.rpm", "rpm bytes");
    write_file(root() / "windows/tool/2.0/café.msi", "msi bytes");
    write_file(dir_.path() / "outside.txt", "secret");
    fs::create_directories(root() / "windows/linked/1.0");
    fs::create_symlink(dir_.path() / "outside.txt", root() / "windows/linked/1.0/x.msi");
    fs::create_directory_symlink(dir_.path(), root() / "windows/escape");
    ASSERT_EQ(::mkfifo((root() / "windows/tool/2.0/fifo.bin").c_str(), 0644), 0);
    const std::string checksum = checksum_line(deb_bytes_, "kelbo_1.0_amd64.deb");

    struct Case {
        std::string target;
        int status;
        std::string body;  // for 200
        std::string type;  // for 200
    };
    const std::string deb_type = "application/vnd.debian.binary-package";
    const std::string octets = "application/octet-stream";
    const std::vector<Case> cases = {
        {"/files/" + std::string(kDebPath), 200, deb_bytes_, deb_type},
        {"/files/" + std::string(kDebPath) + ".checksum", 200, checksum, octets},
        {"/files/" + std::string(kDebPath) + "?x=1", 200, deb_bytes_, deb_type},
        {"/files/windows/tool/2.0/tool%202.0.rpm", 200, "rpm bytes", "application/x-rpm"},
        {"/files/windows/tool/2.0/caf%C3%A9.msi", 200, "msi bytes", octets},
        {"/files/windows/tool/2.0/missing.msi", 404, "", ""},
        {"/files/windows/tool/2.0", 404, "", ""},  // a folder
        {"/files/windows/tool/2.0/fifo.bin", 404, "", ""},
        {"/files/windows/linked/1.0/x.msi", 404, "", ""},    // a link to a file outside
        {"/files/windows/escape/outside.txt", 404, "", ""},  // through a linked folder
        {"/files/.index.sqlite3", 404, "", ""},
        {"/files/.staging", 404, "", ""},
        {"/files/windows/../../outside.txt", 404, "", ""},
        {"/files/windows/%2e%2e/%2e%2e/outside.txt", 404, "", ""},
        {"/files/windows%2F..%2F..%2Foutside.txt", 404, "", ""},
        {"/files/", 404, "", ""},
        {"/files//windows/tool/2.0/tool%202.0.rpm", 404, "", ""},
        {"/files/windows/tool/2.0/tool%2", 400, "", ""},  // malformed: refused with the head
    };
    for (const auto& c : cases) {
        std::string answer = raw("GET", c.target);
        ASSERT_EQ(status_of(answer), c.status) << c.target << "\n" << answer;
        if (c.status != 200)
            continue;
        EXPECT_EQ(body_of(answer), c.body) << c.target;
        EXPECT_EQ(header_of(answer, "content-type"), c.type) << c.target;
        EXPECT_EQ(header_of(answer, "content-length"), std::to_string(c.body.size()));
        EXPECT_NE(header_of(answer, "last-modified"), "<none>");
        EXPECT_EQ(header_of(answer, "cache-control"), "<none>") << "downloads may be cached";
    }
    // The package's tag is its stored digest.
    EXPECT_EQ(header_of(raw("GET", "/files/" + std::string(kDebPath)), "etag"),
              "\"" + sha256_hex(deb_bytes_) + "\"");
    // Other methods than these and the removal's DELETE are refused.
    std::string post = raw("POST", "/files/" + std::string(kDebPath), "Content-Length: 0\r\n");
    EXPECT_EQ(status_of(post), 405) << post;
    EXPECT_EQ(header_of(post, "allow"), "GET, HEAD, DELETE, OPTIONS");
}

TEST_F(DownloadTest, HeadConditionalAndRangeRequests) {
    const std::string target = "/files/" + std::string(kDebPath);
    // HEAD comes first because its tag and modification date feed the conditional rows below. Its
    // length must be that of the full file although no body follows.
    std::string head = raw("HEAD", target);
    ASSERT_EQ(status_of(head), 200) << head;
    EXPECT_EQ(body_of(head), "");
    EXPECT_EQ(header_of(head, "content-length"), std::to_string(deb_bytes_.size()));
    const std::string etag = header_of(head, "etag");
    const std::string modified = header_of(head, "last-modified");
    const std::string size = std::to_string(deb_bytes_.size());

    struct Case {
        std::string fields;
        int status;
        // Compared for 200 and 206 only; the empty strings in the 304 and 416 rows are not
        // checked.
        std::string body;
        std::string content_range;
    };
    const std::vector<Case> cases = {
        {"If-None-Match: " + etag + "\r\n", 304, "", "<none>"},
        {"If-None-Match: \"nope\", " + etag + "\r\n", 304, "", "<none>"},
        {"If-None-Match: \"nope\"\r\n", 200, deb_bytes_, "<none>"},
        {"If-Modified-Since: " + modified + "\r\n", 304, "", "<none>"},
        {"If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 200, deb_bytes_, "<none>"},
        {"Range: bytes=0-7\r\n", 206, "!<arch>\n", "bytes 0-7/" + size},
        {"Range: bytes=-2\r\n", 206, std::string("\x00\xff", 2), "bytes 1008-1009/" + size},
        {"Range: bytes=1009-\r\n", 206, "\xff", "bytes 1009-1009/" + size},
        {"Range: bytes=1010-\r\n", 416, "", "bytes */" + size},
        {"Range: bytes=0-1,4-5\r\n", 200, deb_bytes_, "<none>"},
        {"Range: bytes=0-7\r\nIf-Range: " + etag + "\r\n", 206, "!<arch>\n", "bytes 0-7/" + size},
        {"Range: bytes=0-7\r\nIf-Range: \"old\"\r\n", 200, deb_bytes_, "<none>"},
    };
    for (const auto& c : cases) {
        std::string answer = raw("GET", target, c.fields);
        ASSERT_EQ(status_of(answer), c.status) << c.fields << "\n" << answer;
        EXPECT_EQ(header_of(answer, "content-range"), c.content_range) << c.fields;
        if (c.status == 200 || c.status == 206) {
            EXPECT_EQ(body_of(answer), c.body) << c.fields;
        }
        // A 304 still has to carry the tag, so that the client knows which stored copy it
        // confirms.
        if (c.status == 304) {
            EXPECT_EQ(header_of(answer, "etag"), etag);
        }
    }
}

// A file's bytes go from the kernel's cache to the socket: neither a whole download nor clients
// that do not read make the server hold the file in memory.
TEST_F(DownloadTest, FilesAreSentWithoutBeingHeldInMemory) {
    const std::uint64_t size = 160u << 20;
    const fs::path big = root() / "windows/big/1.0/big.bin";
    fs::create_directories(big.parent_path());
    {
        std::ofstream out(big, std::ios::binary);
        std::string block(1 << 20, 'b');
        for (std::uint64_t i = 0; i < size >> 20; ++i)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const std::string request =
        "GET /files/windows/big/1.0/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::optional<std::uint64_t> before = server_->memory_kib("RssAnon");
    ASSERT_TRUE(before) << "no RssAnon in the server's /proc status";
    // The peak is measured from the server's own at start (a sanitizer build starts near
    // 100 MiB): the file is five times the bound, so holding it would show whatever the start.
    const std::optional<std::uint64_t> peak_at_start = server_->memory_kib("VmHWM");
    ASSERT_TRUE(peak_at_start);
    {
        // Eight clients that take the head and then read nothing: the answers are under way.
        std::vector<std::unique_ptr<RawConnection>> idle;
        for (int i = 0; i < 8; ++i) {
            idle.push_back(std::make_unique<RawConnection>(server_->port()));
            ASSERT_TRUE(idle.back()->send(request));
            std::string head;
            char c = 0;
            while (head.find("\r\n\r\n") == std::string::npos &&
                   ::read(idle.back()->fd(), &c, 1) == 1)
                head.push_back(c);
            ASSERT_EQ(status_of(head), 200) << head;
        }
        const std::optional<std::uint64_t> during = server_->memory_kib("RssAnon");
        ASSERT_TRUE(during);
        EXPECT_LT(*during, *before + 32 * 1024)
            << "anonymous memory in KiB with 8 stalled downloads of " << (size >> 20) << " MiB";
    }
    RawConnection whole(server_->port());
    ASSERT_TRUE(whole.send(request));
    std::string answer = whole.read_answer();
    ASSERT_EQ(status_of(answer), 200);
    EXPECT_EQ(body_of(answer).size(), size);
    const std::optional<std::uint64_t> peak = server_->memory_kib("VmHWM");
    ASSERT_TRUE(peak);
    EXPECT_LT(*peak, *peak_at_start + 32u * 1024)
        << "peak resident memory in KiB, " << *peak_at_start << " at start";
}

// A file's bytes leave in full segments: a connection that pushed every bit of them as soon as
// the client's window opened sent the same bytes in 1.6 to 1.9 times as many segments.
TEST_F(DownloadTest, FilesLeaveInFullSegments) {
    const fs::path big = root() / "windows/segments/1.0/large.bin";
    fs::create_directories(big.parent_path());
    {
        std::ofstream out(big, std::ios::binary);
        std::string block(1 << 20, 'l');
        for (int i = 0; i < 32; ++i)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    struct Case {
        std::string fields;
        int status;
        std::uint64_t body_size;
    };
    const std::string target = "/files/windows/segments/1.0/large.bin";
    const std::vector<Case> cases = {
        {"", 200, 32u << 20},
        {"Range: bytes=1000-8389607\r\n", 206, 8u << 20},
        {"", 200, 32u << 20},  // after others on the same connection
    };
    // One connection for all, as a client that keeps it open between downloads.
    RawConnection c(server_->port());
    ASSERT_TRUE(c.connected());
    auto received = [&c] {
        tcp_info info{};
        socklen_t size = sizeof info;
        EXPECT_EQ(::getsockopt(c.fd(), IPPROTO_TCP, TCP_INFO, &info, &size), 0);
        return info;
    };
    for (const auto& k : cases) {
        const tcp_info before = received();
        ASSERT_TRUE(
            c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + k.fields + "\r\n"));
        const std::string answer = c.read_answer();
        ASSERT_EQ(status_of(answer), k.status) << k.fields;
        ASSERT_EQ(body_of(answer).size(), k.body_size) << k.fields;
        const tcp_info after = received();
        const std::uint64_t bytes = after.tcpi_bytes_received - before.tcpi_bytes_received;
        const std::uint32_t segments = after.tcpi_data_segs_in - before.tcpi_data_segs_in;
        ASSERT_EQ(bytes, answer.size());
        // The segment size the client announced; the head leaves in a segment of its own, and a
        // window smaller than a segment, or a push of the kernel's own (every half window), may
        // cut a few short.
        const std::uint64_t full = after.tcpi_advmss;
        ASSERT_GT(full, 0u);
        const std::uint64_t fewest = 1 + (k.body_size + full - 1) / full;
        EXPECT_LE(segments, fewest + fewest / 4) << k.fields << ": " << bytes << " bytes in "
                                                 << segments << " segments of at most " << full;
    }
}

}  // namespace
