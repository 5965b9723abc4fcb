// The server behind Debian's nginx with the site the project ships (data/nginx), over TLS with a
// certificate made here: uploads, lists and syncs with the endpoint https://…/t/TOKEN, a wrong
// token refused, a large upload streamed through both with their memory flat, and no token in
// any log; and Debian's apt-get installing through it with the token in its source line, with
// ranges and conditional requests on the downloads; and a self-signed certificate trusted as the
// guide says (apt's Acquire::https::HOST::CAInfo, dnf's sslcacert=), refused by each without.
#include "apt_support.h"
#include "nginx_process.h"
#include "rpm_support.h"
#include "server_process.h"
#include "token_targets.h"

#include "base/owner.h"
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <sstream>

namespace fs = std::filesystem;
using namespace qtest;

namespace {

// Far above the growth allowed below (1048576 KiB against 98304 KiB), so a process that held the
// upload in memory would exceed the bound. It must stay a multiple of the 1 MiB block that the
// test hashes.
constexpr std::uint64_t kLargeUpload = 1ull << 30;  // 1 GiB
// How much a process may grow while the large upload passes through it.
constexpr std::uint64_t kGrowthBoundKib = 96 * 1024;

// Lets the server's own command add a token to `file` and returns the first line it prints, which
// is the token. A failed command is recorded but does not end the test; the result is then
// whatever was printed.
std::string new_token(const fs::path& file, const std::string& role) {
    RunResult r = run_server_to_end({"token", "new", "--role", role, "--tokens", file.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
}

// The curl arguments of an upload form, without the URL, which the caller must append. The
// ";filename=" part replaces the name on disk, so small.msi is sent as kelbo-core-1.0.0.msi and
// agrees with the filename field and the checksum line.
std::vector<std::string> form_args(const std::string& filename, const fs::path& file,
                                   const fs::path& checksum) {
    return {"-F", "os=windows",
            "-F", "package=kelbo-core",
            "-F", "version=1.0.0",
            "-F", "filename=" + filename,
            "-F", "checksum_filename=" + filename + ".checksum",
            "-F", "file=@" + file.string() + ";filename=" + filename,
            "-F", "checksum_file=@" + checksum.string() + ";filename=" + filename + ".checksum"};
}

// One server and one nginx serve all the steps, from the small upload to the large one. The logs
// are searched only at the end, so that they cover every request made, the refused ones included.
TEST(BehindNginx, UploadListSyncThroughTlsWithTheTokenInTheEndpoint) {
    TempDir dir;
    const fs::path tokens = dir.path() / "tokens";
    const std::string write_token = new_token(tokens, "write");
    const std::string read_token = new_token(tokens, "read");
    ServerProcess server(dir.path() / "root",
                         {"--tokens", tokens.string(), "--trusted-proxy", "127.0.0.1"});
    ASSERT_TRUE(server.ok()) << server.log();
    NginxProcess nginx(dir.path(), server.port());
    ASSERT_EQ(nginx.error(), "");

    // A small package, stored, listed and synced through nginx.
    const fs::path small = dir.path() / "small.msi", small_sum = dir.path() / "small.checksum";
    write_file(small, "package bytes");
    write_file(small_sum, checksum_line("package bytes", "kelbo-core-1.0.0.msi"));
    const std::string endpoint_w = nginx.https("/t/" + write_token);
    const std::string endpoint_r = nginx.https("/t/" + read_token);
    std::vector<std::string> upload = form_args("kelbo-core-1.0.0.msi", small, small_sum);
    upload.push_back(endpoint_w + "/packages/upload");
    CurlAnswer stored = curl(nginx, upload);
    EXPECT_EQ(stored.status, 201) << stored.error << stored.body;
    CurlAnswer listed = curl(nginx, {endpoint_r + "/packages?package=kelbo-core"});
    EXPECT_EQ(listed.status, 200) << listed.error;
    EXPECT_NE(listed.body.find("kelbo-core-1.0.0.msi"), std::string::npos) << listed.body;
    CurlAnswer synced = curl(nginx, {"-X", "POST", endpoint_w + "/packages/sync"});
    EXPECT_EQ(synced.status, 200) << synced.error << synced.body;
    // The count is 1 because only the small package is stored so far; the large upload has to stay
    // behind this step.
    EXPECT_NE(synced.body.find("\"scanned_packages\":1"), std::string::npos) << synced.body;

    // Refused: a wrong token, a read token's sync, no token; plain HTTP is sent to HTTPS.
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // One character too many makes the token unknown (401), while the read token is known but may
    // not sync (403). The 301 is seen as such because curl does not follow redirects unless told
    // to.
    const Case refused[] = {
        {{nginx.https("/t/" + write_token + "x/packages/filters")}, 401},
        {{"-X", "POST", endpoint_r + "/packages/sync"}, 403},
        {{nginx.https("/packages/filters")}, 401},
        {{nginx.http("/t/" + read_token + "/packages/filters")}, 301},
    };
    for (const Case& c : refused) {
        CurlAnswer a = curl(nginx, c.args);
        // The URL is the last argument in each case, so back() names the request that failed.
        EXPECT_EQ(a.status, c.status) << c.args.back() << a.error << a.body;
    }

    // A large upload passes through both as it arrives: neither grows with it.
    const fs::path large = dir.path() / "large.msi", large_sum = dir.path() / "large.checksum";
    {
        // The inner block closes the file before curl opens it. A sparse file takes almost no disk
        // space and reads as zeros, which is why the checksum below can be computed without
        // reading it.
        base::UniqueFd fd(::open(large.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kLargeUpload)), 0);  // zeros, sparse
    }
    base::Sha256 sha;
    const std::string zeros(1 << 20, '\0');
    // 1024 rounds of 1 MiB make exactly the 1 GiB of the file; with a size that is no multiple of
    // the block, the last round would hash too much.
    for (std::uint64_t done = 0; done < kLargeUpload; done += zeros.size())
        sha.update(zeros.data(), zeros.size());
    write_file(large_sum, sha.hex() + "  kelbo-core-1.0.0-large.msi\n");
    // The resident size now is compared with VmHWM afterwards, the peak over the whole life of the
    // process. A rise that had already gone back when the upload ended is therefore still seen.
    const auto server_before = server.memory_kib("VmRSS");
    const auto nginx_before = process_memory_kib(nginx.pid(), "VmRSS");
    ASSERT_TRUE(server_before && nginx_before);
    std::vector<std::string> large_upload =
        form_args("kelbo-core-1.0.0-large.msi", large, large_sum);
    large_upload.push_back(endpoint_w + "/packages/upload");
    CurlAnswer large_stored = curl(nginx, large_upload);
    EXPECT_EQ(large_stored.status, 201) << large_stored.error << large_stored.body;
    const auto server_peak = server.memory_kib("VmHWM");
    const auto nginx_peak = process_memory_kib(nginx.pid(), "VmHWM");
    ASSERT_TRUE(server_peak && nginx_peak);
#ifndef QUORVEL_SANITIZED  // the sanitizer's quarantine keeps freed blocks
    // For example, a server at 20000 KiB before the upload must have a peak below 20000 + 98304 =
    // 118304 KiB.
    EXPECT_LT(*server_peak, *server_before + kGrowthBoundKib)
        << "the server grew from " << *server_before << " KiB to " << *server_peak << " KiB";
#endif
    // Outside the #ifndef on purpose: nginx is the installed program and not built with the
    // sanitizer, so its bound holds in every build.
    EXPECT_LT(*nginx_peak, *nginx_before + kGrowthBoundKib)
        << "nginx grew from " << *nginx_before << " KiB to " << *nginx_peak << " KiB";
    // Shows that the whole file went through, since a flat memory figure would mean nothing for an
    // upload cut short.
    EXPECT_EQ(
        fs::file_size(dir.path() / "root/windows/kelbo-core/1.0.0/kelbo-core-1.0.0-large.msi"),
        kLargeUpload);

    // The server's log names the client nginx forwarded, and no log holds a token.
    ASSERT_EQ(server.stop(SIGTERM), 0);
    const std::string server_log = server.log(), nginx_logs = nginx.logs();
    // The two logs mask differently: the server writes the single character U+2026, nginx three
    // dots. Finding these lines also shows that the requests were logged at all.
    EXPECT_NE(server_log.find("127.0.0.1 \"POST /t/\u2026/packages/upload\" 201"),
              std::string::npos)
        << server_log;
    EXPECT_NE(nginx_logs.find("\"POST /t/.../packages/upload\" 201"), std::string::npos)
        << nginx_logs;
    // The first 16 characters are enough to look for, so a token that was only cut short in a log
    // is found as well.
    for (const std::string& token : {write_token, read_token})
        for (const std::string* text : {&server_log, &nginx_logs})
            EXPECT_EQ(text->find(token.substr(0, 16)), std::string::npos) << *text;
}

// The way a user on a network installs: apt over https through the site, the token in the source
// line, the key fetched the same way. Downloads keep their ranges and validators through nginx;
// a wrong token is a clear failure for apt, and no log holds a token.
TEST(BehindNginx, AptInstallsOverTlsWithTheTokenInTheSourceLine) {
    // Checked first, so that a machine without apt-get fails with a clear message and not
    // somewhere in the steps below.
    ASSERT_EQ(run_command({"apt-get", "--version"}).status, 0)
        << "apt-get is needed (scripts/setup)";
    TempDir dir;
    const fs::path tokens = dir.path() / "tokens";
    const std::string write_token = new_token(tokens, "write");
    const std::string read_token = new_token(tokens, "read");
    // Well formed, but in no token file of this server.
    const std::string wrong_token = new_token(dir.path() / "other-tokens", "read");
    ServerProcess server(dir.path() / "root",
                         {"--tokens", tokens.string(), "--trusted-proxy", "127.0.0.1"});
    ASSERT_TRUE(server.ok()) << server.log();
    NginxProcess nginx(dir.path(), server.port());
    ASSERT_EQ(nginx.error(), "");

    // The package is needed in both forms: curl uploads the file left in the work folder, while
    // the bytes returned here are what each later download is compared with.
    const std::string deb = build_deb(dir.path() / "work", "hello-q", "1.0-1", "amd64");
    const fs::path deb_file = dir.path() / "work/hello-q_1.0-1_amd64.deb";
    const fs::path deb_sum = dir.path() / "work/hello-q.checksum";
    write_file(deb_sum, checksum_line(deb, "hello-q_1.0-1_amd64.deb"));
    CurlAnswer stored = curl(
        nginx, {"-F", "os=linux", "-F", "distro=debian", "-F", "release=12", "-F",
                "package=hello-q", "-F", "version=1.0-1", "-F", "filename=hello-q_1.0-1_amd64.deb",
                "-F", "checksum_filename=hello-q_1.0-1_amd64.deb.checksum", "-F",
                "file=@" + deb_file.string() + ";filename=hello-q_1.0-1_amd64.deb", "-F",
                "checksum_file=@" + deb_sum.string() + ";filename=hello-q_1.0-1_amd64.deb.checksum",
                nginx.https("/t/" + write_token + "/packages/upload")});
    ASSERT_EQ(stored.status, 201) << stored.error << stored.body;
    // The read token is enough for the key, as it is for a user who only installs.
    CurlAnswer key = curl(nginx, {nginx.https("/t/" + read_token + "/keys/archive.asc")});
    ASSERT_EQ(key.status, 200) << key.error << key.body;
    ASSERT_TRUE(key.body.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----")) << key.body;

    // This form of the option applies to all https hosts; the test of the self-signed certificate
    // uses the one for a single host.
    const std::vector<std::string> trust = {"Acquire::https::CAInfo=" + nginx.cert().string()};
    auto source = [&](const std::string& token) {
        return nginx.https("/t/" + token + "/apt/debian") + " 12 main";
    };
    AptClient apt(dir.path() / "apt", source(read_token), key.body, "amd64", trust);
    Command updated = apt.update();
    ASSERT_EQ(updated.status, 0) << updated.output << server.log() << nginx.logs();
    // apt-get update can end with status 0 and still have warned, so the output is searched for
    // the "W:" of its warnings.
    EXPECT_EQ(updated.output.find("W:"), std::string::npos) << updated.output;
    EXPECT_NE(updated.output.find("InRelease"), std::string::npos) << updated.output;
    EXPECT_NE(updated.output.find("Packages"), std::string::npos) << updated.output;
    std::string why;
    EXPECT_EQ(apt.download("hello-q", "hello-q_1.0-1_amd64.deb", why), deb) << why;
    // A second update finds the indexes unchanged: the Release names the same Packages.
    updated = apt.update();
    ASSERT_EQ(updated.status, 0) << updated.output;
    EXPECT_EQ(updated.output.find("Packages"), std::string::npos) << updated.output;

    // The download through nginx: its validators, a range, conditional requests.
    const std::string file_url = nginx.https(
        "/t/" + read_token + "/files/linux/debian/12/hello-q/1.0-1/hello-q_1.0-1_amd64.deb");
    CurlAnswer whole = curl(nginx, {file_url});
    ASSERT_EQ(whole.status, 200) << whole.error;
    EXPECT_EQ(whole.body, deb);
    // The expected tag is the SHA-256 of the content in quotes, computed here from the package and
    // not copied from the answer.
    const std::string etag = "\"" + sha256_hex(deb) + "\"";
    EXPECT_EQ(whole.header("etag"), etag);
    EXPECT_EQ(whole.header("accept-ranges"), "bytes");
    EXPECT_EQ(whole.header("content-length"), std::to_string(deb.size()));
    EXPECT_EQ(whole.header("content-type"), "application/vnd.debian.binary-package");
    const std::string modified = whole.header("last-modified");
    EXPECT_TRUE(modified.ends_with(" GMT")) << modified;
    // Kept as text for the Content-Range values and for the range that begins just past the last
    // byte.
    const std::string size = std::to_string(deb.size());
    // One request on the download: the header lines added to it, and the status, body and
    // Content-Range expected back. An empty content_range means that the field must be absent.
    struct Case {
        const char* what;
        std::vector<std::string> headers;
        int status;
        std::string body, content_range;
    };
    const Case cases[] = {
        {"a range", {"Range: bytes=10-19"}, 206, deb.substr(10, 10), "bytes 10-19/" + size},
        {"the last bytes",
         {"Range: bytes=-7"},
         206,
         deb.substr(deb.size() - 7),
         "bytes " + std::to_string(deb.size() - 7) + "-" + std::to_string(deb.size() - 1) + "/" +
             size},
        {"a range past the end", {"Range: bytes=" + size + "-"}, 416, "", "bytes */" + size},
        {"its tag", {"If-None-Match: " + etag}, 304, "", ""},
        {"its tag, weak", {"If-None-Match: W/" + etag}, 304, "", ""},
        {"another tag", {"If-None-Match: \"0000\""}, 200, deb, ""},
        {"its time", {"If-Modified-Since: " + modified}, 304, "", ""},
        {"a range if its tag",
         {"Range: bytes=0-3", "If-Range: " + etag},
         206,
         deb.substr(0, 4),
         "bytes 0-3/" + size},
        {"a range if another tag", {"Range: bytes=0-3", "If-Range: \"0000\""}, 200, deb, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        for (const std::string& h : c.headers)
            args.insert(args.end(), {"-H", h});
        args.push_back(file_url);
        CurlAnswer a = curl(nginx, args);
        EXPECT_EQ(a.status, c.status) << c.what << a.error;
        // An error answer may carry a text of its own, so the body of the 416 is not compared and
        // the empty one in the table is no expectation.
        if (c.status != 416) {
            EXPECT_EQ(a.body, c.body) << c.what;
        }
        // header() gives "" for a missing field, so for the 200 and 304 cases this checks that no
        // Content-Range was sent.
        EXPECT_EQ(a.header("content-range"), c.content_range) << c.what;
        // A partial or unchanged answer must still name the tag, by which a client knows which
        // version of the file it belongs to.
        if (c.status == 304 || c.status == 206) {
            EXPECT_EQ(a.header("etag"), etag) << c.what;
        }
    }

    // A wrong token: apt fails and says why, and uses nothing.
    AptClient refused(dir.path() / "apt-refused", source(wrong_token), key.body, "amd64", trust);
    // Judged by the output and not by the exit status: it must name both the code 401 and the file
    // that was refused.
    Command failed = refused.update();
    EXPECT_NE(failed.output.find("401"), std::string::npos) << failed.output;
    EXPECT_NE(failed.output.find("InRelease"), std::string::npos) << failed.output;
    // An empty result means that nothing was downloaded; `why` then holds the explanation.
    EXPECT_EQ(refused.download("hello-q", "hello-q_1.0-1_amd64.deb", why), "") << why;

    // Both logs name the requests with the token hidden, and hold no token.
    ASSERT_EQ(server.stop(SIGTERM), 0);
    // Read after the server has ended, so its log is complete.
    const std::string server_log = server.log(), nginx_logs = nginx.logs();
    EXPECT_NE(server_log.find("\"GET /t/\u2026/apt/debian/dists/12/InRelease\" 200"),
              std::string::npos)
        << server_log;
    EXPECT_NE(nginx_logs.find("\"GET /t/.../apt/debian/dists/12/InRelease\" 200"),
              std::string::npos)
        << nginx_logs;
    EXPECT_NE(nginx_logs.find("\"GET /t/.../apt/debian/dists/12/InRelease\" 401"),
              std::string::npos)
        << nginx_logs;
    // apt fetches the package under /apt/debian/pool, while the curl requests above used /files;
    // this line shows that apt's own download went through nginx too.
    EXPECT_NE(nginx_logs.find(
                  "\"GET /t/.../apt/debian/pool/12/hello-q/1.0-1/hello-q_1.0-1_amd64.deb\" 200"),
              std::string::npos)
        << nginx_logs;
    // The refused token is searched for as well: a failed request must not leave its token in a
    // log either.
    for (const std::string& token : {write_token, read_token, wrong_token})
        for (const std::string* text : {&server_log, &nginx_logs})
            EXPECT_EQ(text->find(token.substr(0, 16)), std::string::npos) << *text;
}

// Whatever the target holds and wherever it holds it, no log line of nginx's or the server's and
// no answer holds the token: nginx's log masks by what a target could hold, as the server does.
TEST(BehindNginx, ASelfSignedCertificateIsTrustedByAptAndDnfAsTheGuideSays) {
    // Tries apt and dnf twice each against the same nginx, first without the certificate and then
    // with it. All that changes between the two attempts is the trust setting and the client's
    // folder, so a refusal that turns into success is due to the certificate.
    TempDir dir;
    const fs::path tokens = dir.path() / "tokens", work = dir.path() / "work";
    const std::string write_token = new_token(tokens, "write");
    const std::string read_token = new_token(tokens, "read");
    ServerProcess server(dir.path() / "root",
                         {"--tokens", tokens.string(), "--trusted-proxy", "127.0.0.1"});
    ASSERT_TRUE(server.ok()) << server.log();
    NginxProcess nginx(dir.path(), server.port());
    ASSERT_EQ(nginx.error(), "");
    fs::create_directories(work);
    const std::string deb = build_deb(work, "hello-c", "1.0", "all");
    // The name of the rpm file comes from the build and is used again for the upload and the
    // download, so it is not spelled out here.
    const auto [rpm_name, rpm] = build_rpm(work, "hello-c", "1.0", "noarch");
    // Stores one package as a user would: writes the file and its checksum side by side into the
    // work folder, sends both through nginx with the write token and returns only the HTTP status.
    // Both package formats go this way and differ in distro and release.
    auto upload = [&](const std::string& file, const std::string& bytes, const std::string& distro,
                      const std::string& release) {
        write_file(work / file, bytes);
        write_file(work / (file + ".checksum"), checksum_line(bytes, file));
        return curl(nginx, {"-F", "os=linux", "-F", "distro=" + distro, "-F", "release=" + release,
                            "-F", "package=hello-c", "-F", "version=1.0", "-F", "filename=" + file,
                            "-F", "checksum_filename=" + file + ".checksum", "-F",
                            "file=@" + (work / file).string() + ";filename=" + file, "-F",
                            "checksum_file=@" + (work / file).string() +
                                ".checksum;filename=" + file + ".checksum",
                            nginx.https("/t/" + write_token + "/packages/upload")})
            .status;
    };
    ASSERT_EQ(upload("hello-c_1.0_all.deb", deb, "debian", "12"), 201);
    ASSERT_EQ(upload(rpm_name, rpm, "fedora", "40"), 201);
    CurlAnswer key = curl(nginx, {nginx.https("/t/" + read_token + "/keys/archive.asc")});
    ASSERT_EQ(key.status, 200) << key.error;

    // apt: refused without trust, with apt's own words; trusted for this host alone.
    const std::string source = nginx.https("/t/" + read_token + "/apt/debian") + " 12 main";
    // No trust option is passed, so apt falls back on the system's certificates, which do not
    // include the one made for this test.
    AptClient untrusting(dir.path() / "apt-untrusting", source, key.body, "amd64");
    Command refused = untrusting.update();
    EXPECT_NE(refused.output.find("Certificate verification failed"), std::string::npos)
        << refused.output;
    // The option names the host without the port, and the certificate is then accepted for that
    // host only.
    AptClient apt(dir.path() / "apt", source, key.body, "amd64",
                  {"Acquire::https::127.0.0.1::CAInfo=" + nginx.cert().string()});
    Command updated = apt.update();
    ASSERT_EQ(updated.status, 0) << updated.output << nginx.logs();
    EXPECT_EQ(updated.output.find("W:"), std::string::npos) << updated.output;
    std::string why;
    EXPECT_EQ(apt.download("hello-c", "hello-c_1.0_all.deb", why), deb) << why;

    // dnf: refused without sslcacert=, trusted with it.
    const std::string baseurl = nginx.https("/t/" + read_token + "/rpm/fedora/40/");
    write_file(dir.path() / "archive.asc", key.body);
    const std::string gpgkey = "file://" + (dir.path() / "archive.asc").string();
    // As with apt, each client has a folder of its own, so the second cannot profit from what the
    // first left there, nor the other way round.
    DnfClient dnf_untrusting(dir.path() / "dnf-untrusting", baseurl, gpgkey);
    Command dnf_refused = dnf_untrusting.makecache();
    // Unlike the apt case, the exit status is checked here too: makecache must fail, and its
    // message must speak of the certificate.
    EXPECT_NE(dnf_refused.status, 0) << dnf_refused.output;
    EXPECT_NE(dnf_refused.output.find("certificate"), std::string::npos) << dnf_refused.output;
    // The last argument is a line for the repository's configuration, so it has to end with a
    // newline.
    DnfClient dnf(dir.path() / "dnf", baseurl, gpgkey, "x86_64",
                  "sslcacert=" + nginx.cert().string() + "\n");
    Command cached = dnf.makecache();
    ASSERT_EQ(cached.status, 0) << cached.output << nginx.logs();
    // This download() is compared by SHA-256 and not by the bytes themselves, as apt's is.
    EXPECT_EQ(dnf.download("hello-c", rpm_name, why), sha256_hex(rpm)) << why;
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// Sends the token in many places and spellings of the request target, then searches each answer's
// body and header values and, at the end, both logs. The last checks look for particular masked
// lines, because logs that held no requests would pass the search as well.
TEST(BehindNginx, NoTargetOfAnyFormPutsTheTokenIntoEitherLogOrAnAnswer) {
    TempDir dir;
    const fs::path tokens = dir.path() / "tokens";
    const std::string T = new_token(tokens, "write");
    ServerProcess server(dir.path() / "root",
                         {"--tokens", tokens.string(), "--trusted-proxy", "127.0.0.1"});
    ASSERT_TRUE(server.ok()) << server.log();
    NginxProcess nginx(dir.path(), server.port());
    ASSERT_EQ(nginx.error(), "");
    // Slides a window of 16 characters over the token and looks for each piece, plain and
    // percent-encoded. A token of 40 characters gives 25 pieces, from offset 0 to 24. Thus a
    // fragment from the middle or the end is found too, which a search for the beginning would
    // miss. A token shorter than 16 characters would give no piece, and the result would be false.
    auto holds_token = [&](const std::string& text) {
        for (std::size_t at = 0; at + 16 <= T.size(); ++at)
            if (text.find(T.substr(at, 16)) != std::string::npos ||
                text.find(percent_encoded(T.substr(at, 16))) != std::string::npos)
                return true;
        return false;
    };
    std::vector<TokenTarget> forms = token_targets(T);
    // More runs than the site's log mask replaces one by one: it cuts the rest.
    forms.push_back({"five runs", "/x/" + T + "/" + T + "/" + T + "/" + T + "/" + T});
    // A digest is no token: it stays in the log, beside a token masked.
    const std::string digest = sha256_hex("an index");
    // The token stands in the query here, directly behind the digest, so the mask has to tell the
    // two apart within one target.
    forms.push_back({"a digest and a token",
                     "/apt/debian/dists/12/main/binary-amd64/by-hash/SHA256/" + digest + "?" + T});
    int n = 0;
    for (const TokenTarget& f : forms) {
        // Each as a client of its own behind nginx: the failures are answered, not slowed.
        CurlAnswer a =
            curl(nginx, {"--path-as-is", "-H", "X-Forwarded-For: 198.51.100." + std::to_string(++n),
                         nginx.https(f.target)});
        // The status is left open but for 429, since the forms end differently; what must hold for
        // each is that an answer came.
        EXPECT_EQ(a.error, "") << f.what;
        EXPECT_NE(a.status, 429) << f.what;
        EXPECT_FALSE(holds_token(a.body)) << f.what << " (" << f.target << "): " << a.body;
        // Header values count too: a redirect's Location, for one, can repeat the target.
        for (const auto& [name, value] : a.headers)
            EXPECT_FALSE(holds_token(value)) << f.what << ": the header " << name;
    }
    // The token must still open the endpoint after all the refused forms; otherwise the search
    // would have been made for a token that gives no access.
    ASSERT_EQ(curl(nginx, {nginx.https("/t/" + T + "/packages/filters")}).status, 200);
    ASSERT_EQ(server.stop(SIGTERM), 0);
    // Searched line by line, so that a failure prints the one line concerned and not the whole
    // log.
    for (const std::string& text : {server.log(), nginx.logs()}) {
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line))
            EXPECT_FALSE(holds_token(line)) << line;
    }
    const std::string nginx_logs = nginx.logs();
    // "//t/" and "/%74/" (an encoded "t") are refused with 401, yet the token in them must be
    // masked just as in the regular form.
    EXPECT_NE(nginx_logs.find("\"GET //t/.../packages/filters\" 401"), std::string::npos)
        << nginx_logs;
    EXPECT_NE(nginx_logs.find("\"GET /%74/.../packages/filters\" 401"), std::string::npos)
        << nginx_logs;
    // Two tokens in one path, each masked on its own.
    EXPECT_NE(nginx_logs.find("\"GET /t/.../t/.../packages/filters\" 404"), std::string::npos)
        << nginx_logs;
    // The pattern has no closing quote: it asks for the four masks at the start and leaves open
    // how the rest of the target is cut.
    EXPECT_NE(nginx_logs.find("\"GET /x/.../.../.../..."), std::string::npos) << nginx_logs;
    // The digest has to survive whole, while the token behind the question mark is masked. The
    // closing quote shows that nothing follows the mask.
    EXPECT_NE(nginx_logs.find("/by-hash/SHA256/" + digest + "?...\""), std::string::npos)
        << nginx_logs;
    // The same line in the server's log, with its own mask character.
    EXPECT_NE(server.log().find("/by-hash/SHA256/" + digest + "?\u2026\""), std::string::npos)
        << server.log();
}

}  // namespace
