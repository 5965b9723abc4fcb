// A package far larger than memory should ever hold, dragged from the desktop onto the page and
// uploaded: the runtime hands the page the file itself, the page digests it in slices and sends it
// from disk, so the web process stays near its idle size. The server digests the body as it
// streams in and keeps none of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "base/owner.h"
#include "digesting_upload_server.h"
#include "drop_fixture.h"

namespace droptest {
namespace {

using pagetest::js_string;
using pagetest::PageView;

constexpr std::uint64_t kLargeSize = std::uint64_t{5} << 30;
// The digest of the sparse file below: zeros but for three marks, one of them across 4 GiB.
constexpr const char* kLargeSha256 =
    "c385cdd4f55d7ba4c4c0f2fecbdebd984b5e68ab803e39e8ccd3fb67eb7f217f";
// How far above its idle size the web process may grow while it uploads such a file.
constexpr long kWebProcessGrowthBoundKiB = 256 * 1024;

bool write_at(int fd, std::uint64_t offset, const std::string& text) {
    return pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset)) ==
           static_cast<ssize_t>(text.size());
}

// A sparse file of kLargeSize bytes: cheap on disk, and every read of it goes through the engine.
std::string make_large_file(const std::string& dir) {
    std::string path = dir + "/large image 5G.iso";
    base::UniqueFd fd(open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600));
    EXPECT_TRUE(fd) << path;
    EXPECT_EQ(ftruncate(fd.get(), static_cast<off_t>(kLargeSize)), 0);
    EXPECT_TRUE(write_at(fd.get(), 0, "Quorvel large package: head\n"));
    EXPECT_TRUE(write_at(fd.get(), (std::uint64_t{1} << 32) - 2, "past 4 GiB"));
    EXPECT_TRUE(write_at(fd.get(), kLargeSize - 5, "tail\n"));
    return path;
}

// The engine's child processes of this test program with this command name.
std::set<int> children_named(const std::string& comm) {
    std::set<int> out;
    base::Owner<GDir, g_dir_close> dir(g_dir_open("/proc", 0, nullptr));
    if (!dir)
        return out;
    while (const char* entry = g_dir_read_name(dir.get())) {
        int pid = std::atoi(entry);
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::string(entry) + "/stat");
        std::string line;
        std::getline(stat, line);
        size_t open_paren = line.find('('), close_paren = line.rfind(')');
        if (open_paren == std::string::npos || close_paren == std::string::npos)
            continue;
        std::string name = line.substr(open_paren + 1, close_paren - open_paren - 1);
        std::istringstream rest(line.substr(close_paren + 2));
        char state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == getpid() && name == comm)
            out.insert(pid);
    }
    return out;
}

// A field of /proc/PID/status in KiB (VmRSS: now, VmHWM: the peak); -1 when unreadable.
long status_kib(int pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":"))
            return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

TEST(LargeDrop, AFiveGibFileDroppedIsUploadedWithItsChecksumWhileTheWebProcessStaysSmall) {
    Pointer pointer;
    ASSERT_TRUE(pointer.available()) << "the display has no XTest extension";
    DigestingUploadServer server;
    ASSERT_TRUE(server.listening());
    std::string dir = pagetest::make_temp_dir();
    std::string path = make_large_file(dir);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_LT(st.st_blocks * 512, 1 << 20) << "the file is sparse";

    std::set<int> before = children_named("WebKitWebProces");
    PageView page;
    ASSERT_TRUE(page.wait_loaded());
    std::set<int> web;
    for (int pid : children_named("WebKitWebProces"))
        if (!before.contains(pid))
            web.insert(pid);
    ASSERT_EQ(web.size(), 1u) << "the page's web process";
    const int web_pid = *web.begin();

    page.run(
        "const set = (id, v) => { const e = document.getElementById(id); e.value = v;"
        " e.dispatchEvent(new Event('change', {bubbles: true})); };"
        "set('serverUrl', " +
        js_string(server.url()) +
        "); set('distro', 'debian'); set('release', '12'); set('package', 'large');"
        " set('version', '5');");
    // Records every state of the upload's progress element: "none" while there is none, else
    // "<value>/<max>" ("-" for no value).
    page.run(R"JS(
      window.progressSeen = [];
      new MutationObserver(() => {
        const bar = document.querySelector("progress");
        window.progressSeen.push(!bar ? "none" :
            `${bar.hasAttribute("value") ? bar.value : "-"}/${bar.max}`);
      }).observe(document.getElementById("uploadBtn").parentElement,
                 {attributes: true, childList: true, subtree: true});
    )JS");

    DragSourceProcess source({"--at", "1080,860", path});
    ASSERT_TRUE(source.ready());
    drag_from(pointer, source, element_centre(page, "dropZone"));
    ASSERT_TRUE(
        page.wait_for("document.getElementById('dropZone').classList.contains('dragging')"));
    const long idle_kib = status_kib(web_pid, "VmRSS");
    ASSERT_GT(idle_kib, 0);
    ASSERT_TRUE(source.wait_accepted());
    auto released = std::chrono::steady_clock::now();
    pointer.release();
    ASSERT_TRUE(page.wait_for("document.getElementById('packageFileName').textContent === " +
                              js_string("large image 5G.iso")));
    auto named = std::chrono::steady_clock::now();
    EXPECT_TRUE(source.wait_drag_end());
    EXPECT_EQ(page.text("selectedPackageFile.size"), std::to_string(kLargeSize));

    page.run("document.getElementById('uploadBtn').click();");
    ASSERT_TRUE(page.wait_for("!document.getElementById('status').textContent.endsWith('...')",
                              20 * 60 * 1000));
    auto done = std::chrono::steady_clock::now();
    EXPECT_EQ(page.text("document.getElementById('status').textContent"),
              "Upload succeeded:\nstored");
    const long peak_kib = status_kib(web_pid, "VmHWM");

    // The upload is the one request: no preflight went before it.
    auto uploads = server.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const auto& upload = uploads[0];
    EXPECT_EQ(upload.method, "POST");
    EXPECT_EQ(upload.path, "/packages/upload");
    EXPECT_TRUE(upload.complete);
    std::vector<std::string> names;
    for (const auto& part : upload.parts)
        names.push_back(part.name);
    ASSERT_EQ(names, linux_upload_fields());
    EXPECT_EQ(upload.parts[3].filename, "large image 5G.iso");
    EXPECT_EQ(upload.parts[3].size, kLargeSize);
    EXPECT_EQ(upload.parts[3].sha256, kLargeSha256) << "the file's bytes arrived unchanged";
    EXPECT_EQ(upload.parts[4].body, std::string(kLargeSha256) + "  large image 5G.iso\n");

    // The checksum's progress reached the file's size, the transfer ran without a value, and the
    // progress element is gone now.
    const std::string whole = std::to_string(kLargeSize);
    EXPECT_EQ(page.text("window.progressSeen.at(-1)"), "none");
    EXPECT_EQ(page.text("window.progressSeen.includes('" + whole + "/" + whole + "')"), "true")
        << page.eval("window.progressSeen");
    EXPECT_EQ(page.text("window.progressSeen.includes('-/" + whole + "')"), "true")
        << page.eval("window.progressSeen");

    EXPECT_LE(peak_kib - idle_kib, kWebProcessGrowthBoundKiB)
        << "web process: idle " << idle_kib << " KiB, peak " << peak_kib << " KiB";
    auto ms = [](auto d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    std::printf(
        "large drop: name shown %lld ms after the drop; upload %lld ms; web process idle "
        "%ld KiB, peak %ld KiB\n",
        static_cast<long long>(ms(named - released)), static_cast<long long>(ms(done - named)),
        idle_kib, peak_kib);
}

std::string sha256_of(const std::string& bytes) {
    base::Sha256 sum;
    sum.update(bytes.data(), bytes.size());
    return sum.hex();
}

// The test server's own reading of a form, against libsoup's, for a body split anywhere.
TEST(MultipartDigester, ReadsAFormFedInPiecesOfAnySize) {
    std::string boundary = "----WebKitFormBoundaryAbC123";
    std::string big(200000, 'x');
    for (size_t i = 0; i < big.size(); i += 7)
        big[i] = static_cast<char>(i & 0xff);
    big.replace(5000, 6, "\r\n----");  // a near-delimiter inside the data
    std::string body =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"os\"\r\n\r\nlinux\r\n--" +
        boundary +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a b.deb\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        big + "\r\n--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n--" + boundary + "--\r\n";
    std::mt19937 random(7);
    for (size_t max_piece : {size_t{1}, size_t{3}, size_t{64}, size_t{70000}, body.size()}) {
        SCOPED_TRACE(max_piece);
        MultipartDigester digester(boundary);
        for (size_t at = 0; at < body.size();) {
            size_t n = std::min(body.size() - at, size_t{1} + random() % max_piece);
            digester.feed(body.data() + at, n);
            at += n;
        }
        EXPECT_TRUE(digester.complete());
        ASSERT_EQ(digester.parts.size(), 3u);
        EXPECT_EQ(digester.parts[0].name, "os");
        EXPECT_EQ(digester.parts[0].body, "linux");
        EXPECT_EQ(digester.parts[1].name, "file");
        EXPECT_EQ(digester.parts[1].filename, "a b.deb");
        EXPECT_EQ(digester.parts[1].size, big.size());
        EXPECT_EQ(digester.parts[1].sha256, sha256_of(big));
        EXPECT_EQ(digester.parts[2].name, "empty");
        EXPECT_EQ(digester.parts[2].size, 0u);
    }
}

}  // namespace
}  // namespace droptest
