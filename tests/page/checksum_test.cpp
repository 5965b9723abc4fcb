// The checksum worker that digests a package file slice by slice: known digests, and every size
// around a slice boundary, against GLib's own SHA-256; what it reports on the way; a file that
// cannot be read; the faster whole-file digest of a file up to a size limit. Also the page's own
// sizes, through the whole upload flow.
#include <gtest/gtest.h>

#include "page_actions.h"
#include "shared_page_test.h"

namespace pagetest {
namespace {

// Bytes that differ from position to position and do not repeat with any small period.
std::string pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 7919 + (i >> 8) * 31) & 0xff);
    return s;
}
const char* kPatternJs =
    "const pattern = (size) => Uint8Array.from({length: size},"
    " (_, i) => (i * 7919 + Math.floor(i / 256) * 31) & 0xff);\n";

class ChecksumWorker : public SharedPageTest<ChecksumWorker> {
  protected:
    // Runs the page's checksum worker over `file_js` with this slice size, digesting files of at
    // most `whole` bytes whole (none when negative); returns {"hex": ..., "done": [...]} or
    // {"error": "name: message"} as JSON.
    static std::string digest(const std::string& file_js, size_t slice, long long whole = -1) {
        return page->run(
            std::string(kPatternJs) + "const file = " + file_js +
            ";\n"
            "const worker = new Worker('./checksum-worker.js');\n"
            "const done = [];\n"
            "try {\n"
            "  return await new Promise((resolve) => {\n"
            "    worker.onmessage = ({data}) => {\n"
            "      if ('done' in data) done.push(data.done);\n"
            "      else if ('hex' in data) resolve({hex: data.hex, done});\n"
            "      else resolve({error: `${data.error.name}: ${data.error.message}`});\n"
            "    };\n"
            "    worker.postMessage({file, sliceBytes: " +
            std::to_string(slice) + ", wholeFileBytes: " + std::to_string(whole) +
            "});\n"
            "  });\n"
            "} finally { worker.terminate(); }");
    }
    // What the worker reports for a file of `size` bytes: one progress message per slice, or
    // one for a file digested whole.
    static std::string expected(const std::string& hex, size_t size, size_t slice,
                                bool whole = false) {
        std::string done = "[";
        if (whole)
            done += std::to_string(size);
        for (size_t at = slice; !whole && at < size + slice && size > 0; at += slice)
            done += (done.size() > 1 ? "," : "") + std::to_string(std::min(at, size));
        return "{\"hex\":\"" + hex + "\",\"done\":" + done + "]}";
    }
};

TEST_F(ChecksumWorker, KnownDigests) {
    struct Case {
        const char* file_js;
        size_t size;
        const char* hex;
    };
    const Case cases[] = {
        {"new File([], 'empty')", 0,
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"new File(['abc'], 'abc')", 3,
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"new File(['abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq'], 'two blocks')", 56,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        for (size_t slice : {size_t{1}, size_t{2}, size_t{64}, size_t{8} << 20}) {
            SCOPED_TRACE(std::string(c.file_js) + ", slices of " + std::to_string(slice));
            EXPECT_EQ(digest(c.file_js, slice), expected(c.hex, c.size, slice));
        }
        SCOPED_TRACE(std::string(c.file_js) + ", whole");
        EXPECT_EQ(digest(c.file_js, 64, static_cast<long long>(c.size)),
                  expected(c.hex, c.size, 64, true));
    }
}

// Sizes around one and two slices, for slice sizes below, at and above SHA-256's 64-byte block.
TEST_F(ChecksumWorker, EverySizeAroundASliceBoundary) {
    for (size_t slice : {size_t{7}, size_t{64}, size_t{100}}) {
        for (size_t size : {size_t{0}, size_t{1}, slice - 1, slice, slice + 1, 2 * slice - 1,
                            2 * slice, 2 * slice + 1, 10 * slice + 3}) {
            SCOPED_TRACE("slices of " + std::to_string(slice) + ", " + std::to_string(size) +
                         " bytes");
            const std::string file = "new File([pattern(" + std::to_string(size) + ")], 'p.bin')";
            EXPECT_EQ(digest(file, slice), expected(sha256_hex(pattern(size)), size, slice));
            // The size limit of the whole-file digest, either side of the file's size.
            EXPECT_EQ(digest(file, slice, static_cast<long long>(size)),
                      expected(sha256_hex(pattern(size)), size, slice, true));
            if (size > 0) {
                EXPECT_EQ(digest(file, slice, static_cast<long long>(size) - 1),
                          expected(sha256_hex(pattern(size)), size, slice));
            }
        }
    }
}

TEST_F(ChecksumWorker, AFileThatCanNoLongerBeReadIsAnError) {
    std::string path = write_file("gone.deb", pattern(1000));
    page->answer_file_chooser({path});
    page->run("document.getElementById('packageFileInput').click();");
    ASSERT_TRUE(page->wait_for("selectedPackageFile?.name === 'gone.deb'"));
    page->answer_file_chooser({});
    ASSERT_EQ(std::remove(path.c_str()), 0);
    EXPECT_EQ(digest("selectedPackageFile", 64),
              "{\"error\":\"NotFoundError: The object can not be found here.\"}");
}

class ChecksumUpload : public ServedPageTest<ChecksumUpload> {
  public:
    static Reply startup_answer() { return Reply::json(200, "{}"); }
};

// The page's own sizes (the whole-file limit, then the slice size and a size just past it above
// that limit) through the whole upload flow.
TEST_F(ChecksumUpload, TheChecksumLineAroundThePagesSizes) {
    const size_t whole = std::stoul(page->text("CHECKSUM_WHOLE_FILE_BYTES"));
    const size_t slice = std::stoul(page->text("CHECKSUM_SLICE_BYTES"));
    ASSERT_EQ(whole, size_t{32} << 20);
    ASSERT_EQ(slice, size_t{8} << 20);
    type_into(*page, "serverUrl", server->url());
    for (const auto& [id, value] : std::vector<std::pair<std::string, std::string>>{
             {"distro", "debian"}, {"release", "12"}, {"package", "p"}, {"version", "1"}})
        type_into(*page, id, value);
    for (size_t size : {slice, whole, whole + 1, whole + slice + 1}) {
        SCOPED_TRACE(size);
        server->clear();
        const std::string bytes = pattern(size);
        const std::string path = write_file("slice.bin", bytes);
        page->answer_file_chooser({path});
        click(*page, "selectPackageBtn");
        ASSERT_TRUE(page->wait_for("selectedPackageFile?.size === " + std::to_string(size)));
        page->answer_file_chooser({});
        mark_status(*page);
        click(*page, "uploadBtn");
        ASSERT_TRUE(wait_settled(*page, 30000));
        ASSERT_EQ(status_of(*page), "Upload succeeded:\n{}");
        auto posts = server->requests_to("/packages/upload", "POST");
        ASSERT_EQ(posts.size(), 1u);
        ASSERT_EQ(posts[0].parts.size(), 9u);
        EXPECT_EQ(posts[0].parts[4].body, sha256_hex(bytes) + "  slice.bin\n");
    }
}

}  // namespace
}  // namespace pagetest
