// The four requests against the running server.
#include "server_process.h"
#include "test_index.h"

#include "base/gobject_ptr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <set>

namespace fs = std::filesystem;
using namespace qtest;

namespace {

// The origin the helpers send. A server started without --allow-origin answers with it even when a
// request carries no Origin header.
constexpr const char* kPageOrigin = "quorvel://localhost";

// A server on a fresh root inside a fresh parent folder, so that writes outside the root show;
// once with each index.
class ServerTest : public ::testing::TestWithParam<IndexKind> {
  protected:
    // Puts the index's own arguments before the test's. It returns void because ASSERT_TRUE leaves
    // the function with a plain return, so a failure here ends start() and not the test that
    // called it.
    void start(std::vector<std::string> extra = {}) {
        auto args = index_.args();
        extra.insert(extra.begin(), args.begin(), args.end());
        server_ = std::make_unique<ServerProcess>(root(), extra);
        ASSERT_TRUE(server_->ok()) << server_->log();
    }
    // Tests that need files in the tree before the server runs create this folder themselves and
    // call start() afterwards.
    fs::path root() const { return parent_.path() / "root"; }
    // Where unfinished uploads are kept depends on the index, so the index is asked for the
    // folder.
    fs::path staging() const { return index_.staging(root()); }
    // Valid only after start(), which creates the process.
    ServerProcess& server() { return *server_; }

    // Upload, get and sync check the cross-origin header on whatever answer comes back, so
    // refusals are covered as well as successes. Tests that use client_ directly have to check it
    // themselves.
    Response upload(const Form& f) {
        Response r = client_.post(server_->url("/packages/upload"), f.content_type(), f.body(),
                                  {{"Origin", kPageOrigin}});
        EXPECT_EQ(r.header("access-control-allow-origin"), kPageOrigin)
            << r.status << " " << r.body;
        return r;
    }
    Response get(const std::string& path_and_query) {
        Response r = client_.get(server_->url(path_and_query), {{"Origin", kPageOrigin}});
        EXPECT_EQ(r.header("access-control-allow-origin"), kPageOrigin) << path_and_query;
        return r;
    }
    Response sync() {
        Response r =
            client_.post(server_->url("/packages/sync"), "", "", {{"Origin", kPageOrigin}});
        EXPECT_EQ(r.header("access-control-allow-origin"), kPageOrigin);
        return r;
    }
    // Package files in the tree (the server's hidden files left out).
    std::vector<std::string> stored_files() { return package_files(root()); }

    // Members are destroyed in reverse order: the server goes first, then the client, the folder
    // and at last the index. Keep server_ below the things it works on.
    TestIndex index_{GetParam()};
    TempDir parent_;
    Client client_;
    std::unique_ptr<ServerProcess> server_;
};

// --- JSON reading for the answers, through JSON-free means: the server writes compact JSON,
// and the tests compare whole texts or pick members with a small scanner.

std::vector<std::string> strings_of(const std::string& json, const std::string& member) {
    // Collects the strings of one array member in the order they are written, so comparing the
    // result also checks the server's sorting.
    std::vector<std::string> out;
    auto at = json.find("\"" + member + "\":[");
    // The marker tells an absent member from an empty array, which gives an empty vector.
    if (at == std::string::npos)
        return {"<missing>"};
    // Skips the two quotes, the colon and the bracket around the name: for "os_options", ten
    // letters, the text begins 14 characters after the match.
    std::size_t i = at + member.size() + 4;
    // A bracket inside a string does not end the array, because the inner loop consumes a string
    // whole.
    while (i < json.size() && json[i] != ']') {
        if (json[i] == '"') {
            std::string s;
            for (++i; json[i] != '"'; ++i) {
                // The character after a backslash is taken as it stands, which is right for an
                // escaped quote or backslash; other escapes are not decoded.
                if (json[i] == '\\')
                    ++i;
                s.push_back(json[i]);
            }
            out.push_back(s);
        }
        // Steps over a comma or over the closing quote, which would otherwise be taken for the
        // start of another string.
        ++i;
    }
    return out;
}

// One server takes the cases in turn, so the tree grows with the accepted ones and a refused case
// has to leave it exactly as the cases before it did.
TEST_P(ServerTest, UploadCases) {
    start();
    const std::string bytes =
        "package bytes \x00\x01\xff with a NUL and high bytes\r\n--not-a-boundary\r\n";
    struct Case {
        std::string what;
        // A function rather than a form, because the loop builds the form twice: once to send it
        // and once to learn which bytes were sent.
        std::function<Form()> form;
        int status;
        std::string says;         // part of the answer's text
        std::string stored_path;  // set when the case stores a file
    };
    auto linux_form = [&] {
        return upload_form("linux", "kelbo", "1.0", "kelbo_1.0.deb", bytes, "debian", "12");
    };
    auto windows_form = [&] {
        return upload_form("windows", "kelbo", "1.0", "kelbo-1.0.msi", bytes);
    };
    // Takes the form by value, so the change stays in the copy that is returned. The form must
    // already have a part of that name, since the result of find is used at once; a missing part
    // is made with remove instead.
    auto with = [](Form f, const std::string& name, const std::string& value) {
        f.find(name)->value = value;
        return f;
    };
    // upload_form derives the checksum's name and line from the file name, so in these cases the
    // name itself is the one thing wrong with the form.
    auto renamed = [&](const std::string& name) {
        return upload_form("windows", "tool", "2.0", name, bytes);
    };
    // Each refusal starts from a form that is accepted and spoils one thing, and `says` ties the
    // answer to that fault. Without it, a 400 given for another reason would pass unnoticed.
    const std::vector<Case> cases = {
        {"linux, nine parts", linux_form, 201, "stored linux/debian/12/kelbo/1.0/kelbo_1.0.deb",
         "linux/debian/12/kelbo/1.0/kelbo_1.0.deb"},
        {"windows, seven parts", windows_form, 201, "windows/kelbo/1.0/kelbo-1.0.msi",
         "windows/kelbo/1.0/kelbo-1.0.msi"},
        {"windows with distro and release parts ignores them",
         [&] {
             // The stored path has no distro or release folder, which shows that the two extra
             // parts had no influence on it.
             return upload_form("windows", "other", "3", "o.zip", bytes)
                 .text("distro", "debian")
                 .text("release", "12");
         },
         201, "windows/other/3/o.zip", "windows/other/3/o.zip"},
        {"empty package file",
         [] { return upload_form("windows", "empty", "0.1", "empty.bin", ""); }, 201,
         "windows/empty/0.1/empty.bin", "windows/empty/0.1/empty.bin"},
        {"name with blanks, quotes and letters outside ASCII",
         [&] {
             // The path on disk keeps blanks, quotes and letters as they were sent; the loop below
             // reads the file back under exactly this name.
             return upload_form("linux", "pакет", "1.0 beta", "pакет \"ü\" 1.0.deb", bytes,
                                "debian", "12");
         },
         201, "stored", "linux/debian/12/pакет/1.0 beta/pакет \"ü\" 1.0.deb"},
        {"missing os", [&] { return linux_form().remove("os"); }, 400, "missing field \"os\"", ""},
        {"empty os", [&] { return with(windows_form(), "os", ""); }, 400, "field \"os\" is empty",
         ""},
        {"blank package", [&] { return with(windows_form(), "package", "  "); }, 400,
         "field \"package\" is empty", ""},
        {"missing version", [&] { return windows_form().remove("version"); }, 400, "\"version\"",
         ""},
        {"missing file part", [&] { return windows_form().remove("file"); }, 400,
         "missing part \"file\"", ""},
        {"missing checksum part", [&] { return windows_form().remove("checksum_file"); }, 400,
         "missing part \"checksum_file\"", ""},
        {"missing filename", [&] { return windows_form().remove("filename"); }, 400, "\"filename\"",
         ""},
        {"missing checksum_filename", [&] { return windows_form().remove("checksum_filename"); },
         400, "\"checksum_filename\"", ""},
        {"linux without distro", [&] { return linux_form().remove("distro"); }, 400, "\"distro\"",
         ""},
        {"linux with empty release", [&] { return with(linux_form(), "release", ""); }, 400,
         "\"release\"", ""},
        {"package climbing out",
         [&] { return with(windows_form(), "package", "../../../../escaped"); }, 400,
         "invalid package", ""},
        {"version ..", [&] { return with(windows_form(), "version", ".."); }, 400,
         "invalid version", ""},
        {"os .", [&] { return with(windows_form(), "os", "."); }, 400, "invalid os", ""},
        {"distro with a slash", [&] { return with(linux_form(), "distro", "debian/../../x"); }, 400,
         "invalid distro", ""},
        {"release with a backslash", [&] { return with(linux_form(), "release", "12\\..\\x"); },
         400, "invalid release", ""},
        {"package with a NUL",
         [&] { return with(windows_form(), "package", std::string("a\0b", 3)); }, 400,
         "invalid package", ""},
        {"version with a line feed", [&] { return with(windows_form(), "version", "1\n2"); }, 400,
         "invalid version", ""},
        {"filename with a control character", [&] { return renamed("evil\x1b.bin"); }, 400,
         "invalid filename", ""},
        {"filename of 256 bytes", [&] { return renamed(std::string(256, 'f')); }, 400,
         "invalid filename", ""},
        {"filename absolute path", [&] { return renamed("/etc/passwd"); }, 400, "invalid filename",
         ""},
        {"filename hidden", [&] { return renamed(".profile"); }, 400, "invalid filename", ""},
        {"filename not UTF-8", [&] { return renamed("bad\xff.bin"); }, 400, "invalid filename", ""},
        {"filename ending in .checksum", [&] { return renamed("x.checksum"); }, 400,
         "invalid filename", ""},
        {"filename differs from the file part's name",
         [&] {
             // Both fields change together, so the checksum name still fits the file name and the
             // disagreement left is the one with the file part, which is still called
             // kelbo-1.0.msi.
             return with(with(windows_form(), "filename", "other.msi"), "checksum_filename",
                         "other.msi.checksum");
         },
         400, "does not match the file part's name", ""},
        {"checksum_filename not filename.checksum",
         [&] { return with(windows_form(), "checksum_filename", "kelbo-1.0.msi.sha256"); }, 400,
         "must be \"kelbo-1.0.msi.checksum\"", ""},
        {"checksum part named otherwise",
         [&] {
             // The checksum_filename field stays right; the name given in the part's own header is
             // what differs.
             Form f = windows_form();
             f.find("checksum_file")->filename = "x.checksum";
             return f;
         },
         400, "checksum_file part's name", ""},
        {"checksum file of two lines",
         [&] {
             // The same valid line twice, so nothing but the number of lines can be the reason for
             // the refusal.
             Form f = windows_form();
             f.find("checksum_file")->value += f.find("checksum_file")->value;
             return f;
         },
         400, "exactly one line", ""},
        {"checksum file for another name",
         [&] {
             // The digest is that of the bytes sent; just the name behind it belongs to another
             // file.
             Form f = windows_form();
             f.find("checksum_file")->value = checksum_line(bytes, "other.msi");
             return f;
         },
         400, "other.msi", ""},
        {"checksum file that is not hexadecimal",
         [&] {
             // 64 characters is the length of a SHA-256 digest in hexadecimal, so the length
             // passes and the letters do not.
             Form f = windows_form();
             f.find("checksum_file")->value = std::string(64, 'z') + "  kelbo-1.0.msi\n";
             return f;
         },
         400, "hexadecimal", ""},
        {"digest that does not match",
         [&] {
             // A well-formed line with the digest of other bytes gives 422, where malformed input
             // gives 400. The second case has already stored these very bytes under this path, and
             // the wrong digest is still reported. The answer quotes both digests, the announced
             // one first.
             Form f = windows_form();
             f.find("checksum_file")->value = checksum_line("other bytes", "kelbo-1.0.msi");
             return f;
         },
         422, sha256_hex("other bytes") + ", the received file has " + sha256_hex(bytes), ""},
        {"part given twice", [&] { return windows_form().text("os", "linux"); }, 400, "given twice",
         ""},
    };
    // The paths the tree should hold so far. It is compared after each case, so a stray or lost
    // file is reported under the case that caused it.
    std::set<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Response r = upload(c.form());
        EXPECT_EQ(r.status, c.status) << r.body << r.error;
        EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
        // Counts line feeds: the answer is one line that ends in a line feed, also when it quotes
        // a bad value such as the version with a line feed in it.
        EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 1) << "one line: " << r.body;
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
        if (!c.stored_path.empty()) {
            // An accepted upload leaves two files, the package and its checksum file beside it.
            expected.insert(c.stored_path);
            expected.insert(c.stored_path + ".checksum");
            std::string sent = c.form().find("file")->value;
            EXPECT_EQ(read_file(root() / c.stored_path), sent);
            EXPECT_EQ(read_file(root() / (c.stored_path + ".checksum")),
                      checksum_line(sent, fs::path(c.stored_path).filename().string()));
        }
        // Nothing else in the tree, nothing beside the root, nothing left in the staging folder.
        auto now = stored_files();
        EXPECT_EQ(std::set<std::string>(now.begin(), now.end()), expected);
        // Both counts are equal only while no file lies in the parent folder outside the root,
        // which is where a name that climbs out could end up.
        EXPECT_EQ(files_under(parent_.path()).size(), files_under(root()).size());
        EXPECT_TRUE(fs::is_empty(staging()));
    }
    // The stored uploads are listed, each once.
    Response list = get("/packages?os=linux&package=kelbo&distro=debian&release=12");
    EXPECT_NE(list.body.find("\"stored_path\":\"linux/debian/12/kelbo/1.0/kelbo_1.0.deb\""),
              std::string::npos);
    EXPECT_NE(list.body.find("\"sha256\":\"" + sha256_hex(bytes) + "\""), std::string::npos);
    EXPECT_NE(list.body.find("\"size\":" + std::to_string(bytes.size())), std::string::npos);
}

// Three answers for one path: 201 when it is new, 200 when the same bytes come again and 409 when
// other bytes come under the name. The stored file has to survive the second and third untouched.
TEST_P(ServerTest, SameUploadTwiceAndOtherBytesUnderTheSameName) {
    start();
    Form first = upload_form("linux", "kelbo", "1.0", "kelbo.deb", "first bytes", "debian", "12");
    ASSERT_EQ(upload(first).status, 201);
    const fs::path stored = root() / "linux/debian/12/kelbo/1.0/kelbo.deb";
    // Comparing contents would not show a rewrite with the same bytes; the modification time does.
    auto before = fs::last_write_time(stored);

    Response again = upload(first);
    EXPECT_EQ(again.status, 200);
    EXPECT_NE(again.body.find("already stored"), std::string::npos);

    Response other =
        upload(upload_form("linux", "kelbo", "1.0", "kelbo.deb", "other bytes", "debian", "12"));
    EXPECT_EQ(other.status, 409);
    // The refusal quotes the digest of the stored file, so the sender can see what is there
    // already.
    EXPECT_NE(other.body.find(sha256_hex("first bytes")), std::string::npos) << other.body;

    EXPECT_EQ(read_file(stored), "first bytes");
    EXPECT_EQ(fs::last_write_time(stored), before);
    Response list = get("/packages?os=linux&package=kelbo&distro=debian&release=12");
    // A second record for the repeated upload would bring the count of opening braces to three.
    EXPECT_EQ(std::count(list.body.begin(), list.body.end(), '{'), 2)
        << list.body;  // the answer and one record
}

// The limit is checked in two ways, by the announced length and by the bytes that arrive, and both
// have to give 413 with nothing left behind.
TEST_P(ServerTest, OversizeUploadsAreRefusedAndLeaveNothing) {
    start({"--max-upload-bytes", "4096"});
    // The file alone is over the limit of 4096, whatever the form adds around it.
    const std::string big(5000, 'x');
    Form f = upload_form("windows", "big", "1", "big.bin", big);
    Response r = upload(f);
    EXPECT_EQ(r.status, 413) << r.body;
    EXPECT_NE(r.body.find("4096"), std::string::npos);

    // Without a declared length the limit applies to what arrives.
    std::string body = f.body();
    // The stream owns a copy of the body and releases it with g_free. A plain stream does not tell
    // its length, so the client has none to announce.
    auto stream = base::GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_data(
        g_memdup2(body.data(), body.size()), static_cast<gssize>(body.size()), g_free));
    Response chunked =
        client_.post_stream(server().url("/packages/upload"), f.content_type(), stream.get());
    EXPECT_EQ(chunked.status, 413) << chunked.body << chunked.error;
    // post_stream does not go through the upload helper, so the header is checked here.
    EXPECT_EQ(chunked.header("access-control-allow-origin"), kPageOrigin);

    // A small one still passes.
    EXPECT_EQ(upload(upload_form("windows", "small", "1", "small.bin", "tiny")).status, 201);
    // The tree holds the small package and its checksum file, so neither oversize upload left a
    // partial file or an empty entry.
    EXPECT_EQ(stored_files(), (std::vector<std::string>{"windows/small/1/small.bin",
                                                        "windows/small/1/small.bin.checksum"}));
    EXPECT_TRUE(fs::is_empty(staging()));
}

// These requests use client_ directly, since the upload helper sends a well-formed form. Apart
// from the one for an unknown path they carry no Origin header.
TEST_P(ServerTest, RequestsThatAreNotUploadForms) {
    start();
    Response json = client_.post(server().url("/packages/upload"), "application/json", "{}");
    EXPECT_EQ(json.status, 415);
    // The type is right, but without a boundary the body cannot be divided into parts, so this
    // counts as an unsupported type too.
    Response no_boundary =
        client_.post(server().url("/packages/upload"), "multipart/form-data", "x");
    EXPECT_EQ(no_boundary.status, 415);
    // Here the header is complete and the body is at fault, hence 400 and not 415.
    Response garbage = client_.post(server().url("/packages/upload"),
                                    "multipart/form-data; boundary=zz", "garbage");
    EXPECT_EQ(garbage.status, 400) << garbage.body;
    // A known path with the wrong method gives 405 and names the methods it takes; an unknown path
    // gives 404.
    Response get_upload = client_.get(server().url("/packages/upload"));
    EXPECT_EQ(get_upload.status, 405);
    EXPECT_EQ(get_upload.header("allow"), "POST, OPTIONS");
    Response post_list = client_.post(server().url("/packages"), "", "");
    EXPECT_EQ(post_list.status, 405);
    Response unknown = client_.get(server().url("/nothing/here"), {{"Origin", kPageOrigin}});
    EXPECT_EQ(unknown.status, 404);
    // A browser shows a page the text of a refusal only if the header allows its origin, so
    // refusals need both the header and a body.
    for (const auto* r : {&json, &no_boundary, &garbage, &get_upload, &post_list, &unknown}) {
        EXPECT_EQ(r->header("access-control-allow-origin"), kPageOrigin) << r->status;
        EXPECT_FALSE(r->body.empty()) << r->status;
    }
    EXPECT_TRUE(stored_files().empty());
}

// A list is narrowed by the choices before it and not by its own: os by nothing, distro by os,
// release by os and distro, package by all three. With os=linux, distro=fedora and release=12 the
// releases are still 40, the one Fedora has, while no package fits both choices.
TEST_P(ServerTest, FiltersNarrow) {
    start({"--seed-demo"});
    struct Case {
        std::string query;
        std::vector<std::string> os, distro, release, package;
    };
    // The expected lists are in sorted order, and strings_of keeps the order of the answer, so the
    // sorting is tested too.
    const std::vector<std::string> all_os = {"linux", "windows"};
    const std::vector<std::string> all_distros = {"debian", "fedora", "ubuntu"};
    const std::vector<std::string> both = {"kelbo-core", "kelbo-tools"};
    const std::vector<std::string> core = {"kelbo-core"};
    const std::vector<std::string> none;
    // In the demo data kelbo-tools exists for Debian 12 and Windows, which is why the rows for
    // ubuntu and for release 40 expect kelbo-core alone. Under windows, distro and release are
    // ignored and their lists are empty. An unknown value is not an error; it gives empty lists
    // below it.
    const Case cases[] = {
        {"", all_os, all_distros, {"12", "24.04", "40"}, both},
        {"os=linux", all_os, all_distros, {"12", "24.04", "40"}, both},
        {"os=linux&distro=ubuntu", all_os, all_distros, {"24.04"}, core},
        {"os=linux&distro=debian&release=12", all_os, all_distros, {"12"}, both},
        {"os=linux&distro=fedora&release=12", all_os, all_distros, {"40"}, none},
        {"os=linux&release=40", all_os, all_distros, {"12", "24.04", "40"}, core},
        {"os=windows", all_os, none, none, both},
        {"os=windows&distro=ubuntu&release=24.04", all_os, none, none, both},
        {"os=macos", all_os, none, none, none},
        {"os=&distro=&release=", all_os, all_distros, {"12", "24.04", "40"}, both},
        {"os=linux&distro=no%20such", all_os, all_distros, {}, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Response r = get("/packages/filters?" + c.query);
        // Stops here on a refusal, whose plain text would otherwise show up as four missing
        // members.
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
        EXPECT_EQ(strings_of(r.body, "os_options"), c.os);
        EXPECT_EQ(strings_of(r.body, "distro_options"), c.distro);
        EXPECT_EQ(strings_of(r.body, "release_options"), c.release);
        EXPECT_EQ(strings_of(r.body, "package_options"), c.package);
    }
}

TEST_P(ServerTest, ListOrderAndMeaningOfAnEmptyOs) {
    // Besides the demo packages, this test uploads five versions in mixed order. Newest comes
    // first: 1.10.0 is above 1.9, where plain text would reverse them, and the tilde puts
    // 1.10.0~rc1 below 1.10.0 but still above 1.9.
    start({"--seed-demo"});
    // Versions that sort differently as text and as versions.
    for (const char* v : {"1.9", "1.10.0~rc1", "2.0", "1.10.0", "1.2.0"})
        ASSERT_EQ(upload(upload_form("windows", "order", v, std::string("order-") + v + ".zip", v))
                      .status,
                  201);
    struct Case {
        std::string query;
        int status;
        std::vector<std::string> versions;
    };
    // The row for kelbo-core with an empty os adds up the systems: two versions each for Debian 12
    // and Windows and 1.10.0 alone for Ubuntu and Fedora, so 1.10.0 comes four times and 1.2.0
    // twice. A query that fits nothing gives 200 and an empty list; a missing or empty package
    // gives 400.
    const Case cases[] = {
        {"os=windows&package=order", 200, {"2.0", "1.10.0", "1.10.0~rc1", "1.9", "1.2.0"}},
        {"os=windows&package=kelbo-core", 200, {"1.10.0", "1.2.0"}},
        {"os=linux&package=kelbo-core&distro=debian&release=12", 200, {"1.10.0", "1.2.0"}},
        {"os=linux&package=kelbo-core&distro=ubuntu&release=24.04", 200, {"1.10.0"}},
        {"os=linux&package=kelbo-core&distro=ubuntu&release=12", 200, {}},
        // An empty or absent os means every operating system.
        {"os=&package=kelbo-core", 200, {"1.10.0", "1.10.0", "1.10.0", "1.10.0", "1.2.0", "1.2.0"}},
        {"package=kelbo-tools", 200, {"0.3.1", "0.3.1"}},
        // distro and release narrow only under linux.
        {"os=windows&package=kelbo-core&distro=debian&release=12", 200, {"1.10.0", "1.2.0"}},
        {"os=windows&package=nothing", 200, {}},
        {"os=windows", 400, {}},
        {"os=windows&package=", 400, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Response r = get("/packages?" + c.query);
        EXPECT_EQ(r.status, c.status) << r.body;
        // A refusal is plain text without records, so its message is checked and the scan for
        // versions skipped.
        if (c.status != 200) {
            EXPECT_NE(r.body.find("package is required"), std::string::npos);
            continue;
        }
        std::vector<std::string> versions;
        for (std::size_t at = r.body.find("\"version\":\""); at != std::string::npos;
             at = r.body.find("\"version\":\"", at + 1)) {
            // 11 is the length of the searched text, the member name with its quotes, the colon
            // and the opening quote, so start is the first character of the version.
            auto start = at + 11;
            versions.push_back(r.body.substr(start, r.body.find('"', start) - start));
        }
        EXPECT_EQ(versions, c.versions) << r.body;
    }
    // Each record names a stored file whose bytes have the recorded digest and size.
    Response r = get("/packages?os=&package=kelbo-core");
    // Counted so that a list without records cannot pass by skipping the loop.
    std::size_t records = 0;
    for (std::size_t at = r.body.find("\"stored_path\":\""); at != std::string::npos;
         at = r.body.find("\"stored_path\":\"", at + 1), ++records) {
        // 15 characters for the member name, its quotes, the colon and the opening quote.
        auto start = at + 15;
        std::string path = r.body.substr(start, r.body.find('"', start) - start);
        // The digest and size are computed from the file on disk and then looked for side by side
        // in the answer, so the index is compared with the tree and not with itself.
        std::string bytes = read_file(root() / path);
        EXPECT_NE(r.body.find("\"sha256\":\"" + sha256_hex(bytes) +
                              "\",\"size\":" + std::to_string(bytes.size())),
                  std::string::npos)
            << path;
    }
    // The four records of 1.10.0 and the two of 1.2.0 from the table above.
    EXPECT_EQ(records, 6u);
}

// A list answer may be kept and sent again, but never once the index has changed: after an
// upload, a sync, and a write to the index by another program, each list shows the change.
TEST_P(ServerTest, AListAnswerShowsEveryChangeOfTheIndex) {
    start();
    // Asks the server anew on each call and gives the versions in the order of the answer.
    auto versions = [&](const std::string& query) {
        Response r = get("/packages?" + query);
        EXPECT_EQ(r.status, 200) << r.body;
        std::vector<std::string> out;
        for (std::size_t at = r.body.find("\"version\":\""); at != std::string::npos;
             at = r.body.find("\"version\":\"", at + 1)) {
            auto from = at + 11;
            out.push_back(r.body.substr(from, r.body.find('"', from) - from));
        }
        return out;
    };
    using V = std::vector<std::string>;
    // Both this query and the one without os match the same records, so a change has to show in
    // two separate answers.
    const std::string query = "os=windows&package=app";
    ASSERT_EQ(upload(upload_form("windows", "app", "1.0", "app-1.0.msi", "one")).status, 201);
    EXPECT_EQ(versions(query), V{"1.0"});
    EXPECT_EQ(versions(query), V{"1.0"});  // the same answer again, perhaps kept

    // The list has just been asked for twice, so an answer kept from then would lack 2.0.
    ASSERT_EQ(upload(upload_form("windows", "app", "2.0", "app-2.0.msi", "two")).status, 201);
    EXPECT_EQ(versions(query), (V{"2.0", "1.0"}));
    // Another query of the same records is answered on its own.
    EXPECT_EQ(versions("package=app"), (V{"2.0", "1.0"}));

    // Written straight into the tree, so the server learns of the file through the sync that
    // follows.
    write_file(root() / "windows/app/3.0/app-3.0.msi", "three");
    ASSERT_EQ(sync().status, 200);
    EXPECT_EQ(versions(query), (V{"3.0", "2.0", "1.0"}));
    EXPECT_EQ(versions("package=app"), (V{"3.0", "2.0", "1.0"}));

    // A HEAD request announces the length of the answer a GET sends.
    RawConnection raw(server().port());
    // Sent by hand, so the header can be read as the server wrote it.
    ASSERT_TRUE(raw.send("HEAD /packages?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string head = raw.read_answer(true);
    // The length is compared with the body of a GET for the same query. It has to be the real
    // length although a HEAD answer carries no body.
    EXPECT_NE(head.find("Content-Length: " + std::to_string(get("/packages?" + query).body.size()) +
                        "\r\n"),
              std::string::npos)
        << head;

    // Another program writes to the index while the server runs.
    const std::string insert =
        "INSERT INTO packages (os, distro, release, package, version, filename, "
        "checksum_filename, stored_path, sha256, size) VALUES ('windows', '', '', 'app', '4.0', "
        "'app-4.0.msi', 'app-4.0.msi.checksum', 'windows/app/4.0/app-4.0.msi', '" +
        std::string(64, '0') + "', 4)";
    // The row goes in past the server, through a second connection to whichever index this run
    // uses, so the server gets no request that would tell it of the change.
    if (GetParam() == IndexKind::sqlite) {
        SqliteDb other = open_sqlite_index(root());
        ASSERT_TRUE(other);
        EXPECT_EQ(sqlite3_exec(other.get(), insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(other.get());
    } else {
        cluster_exec(index_.uri(), insert);
    }
    // Version 4.0 has a row but no file in the tree: a list is answered from the index and does
    // not look at the disk.
    EXPECT_EQ(versions(query), (V{"4.0", "3.0", "2.0", "1.0"}));
    EXPECT_EQ(versions("package=app"), (V{"4.0", "3.0", "2.0", "1.0"}));
}

// The tree is built before the server starts, and nothing but sync puts it into the index. A Linux
// package lies under os, distro, release, package and version; for the other systems distro and
// release are left out.
TEST_P(ServerTest, SyncIndexesAPreparedTreeOnceAndSkipsWhatDoesNotFit) {
    fs::create_directories(root());
    write_file(root() / "linux/debian/12/tool/1.0/tool_1.0.deb", "deb bytes");
    write_file(root() / "linux/debian/12/tool/1.0/tool_1.0.deb.checksum",
               checksum_line("deb bytes", "tool_1.0.deb"));
    // This file and the next have no checksum file, which makes the two restored ones in the first
    // answer.
    write_file(root() / "windows/tool/2.0/tool-2.0.msi", "msi bytes");
    write_file(root() / "macos/tool/2.0/tool-2.0.pkg", "pkg bytes");
    // Files that do not fit the layout.
    write_file(root() / "README", "not a package");
    // Two folders above the file where linux needs five. The next two miss the three that windows
    // needs, with two and with four.
    write_file(root() / "linux/debian/tool_1.0.deb", "too shallow");
    write_file(root() / "windows/tool/tool.msi", "too shallow");
    write_file(root() / "windows/tool/2.0/extra/tool.msi", "too deep");
    write_file(root() / "linux/debian/12/tool/1.0/bad\x01name.deb", "control character");
    // The link lies at the right depth, so being a link is what excludes it. With the five files
    // above it this makes the six skipped ones.
    fs::create_symlink("/etc/hostname", root() / "windows/tool/2.0/link.msi");
    // Hidden files are the server's own and are not looked at.
    write_file(root() / "windows/tool/2.0/.partial", "temporary");
    start();

    // Three packages are found and three are new. The checksum file beside the .deb counts neither
    // as a package nor as skipped.
    Response first = sync();
    ASSERT_EQ(first.status, 200) << first.body;
    // The two packages put there without a checksum file get one.
    EXPECT_EQ(first.body,
              "{\"scanned_packages\":3,\"inserted_packages\":3,\"skipped_files\":6,"
              "\"missing_packages\":0,\"changed_packages\":0,\"restored_checksum_files\":2,"
              "\"failed_files\":[],\"unpublishable_packages\":1}");
    // The restored file has the same form as one that came with an upload: digest, name and line
    // feed.
    EXPECT_EQ(read_file(root() / "windows/tool/2.0/tool-2.0.msi.checksum"),
              checksum_line("msi bytes", "tool-2.0.msi"));
    // Nothing changed in between, so the counts of what was found stay the same, while inserted
    // and restored fall to zero: the records and checksum files from the first run are recognised.
    Response second = sync();
    EXPECT_EQ(second.body,
              "{\"scanned_packages\":3,\"inserted_packages\":0,\"skipped_files\":6,"
              "\"missing_packages\":0,\"changed_packages\":0,\"restored_checksum_files\":0,"
              "\"failed_files\":[],\"unpublishable_packages\":1}");
    // The .deb that holds no Debian package is stored and listed, and the log says why it is not
    // in the APT view.
    EXPECT_TRUE(
        server().wait_for_log("tool_1.0.deb is left out of the APT view: not a Debian package"))
        << server().log();
    // The log is read on a thread of its own: wait for the line rather than race it.
    EXPECT_TRUE(server().wait_for_log("sync: skipped README")) << server().log();

    Response list = get("/packages?os=linux&package=tool&distro=debian&release=12");
    EXPECT_NE(
        list.body.find("\"stored_path\":\"linux/debian/12/tool/1.0/tool_1.0.deb\",\"sha256\":\"" +
                       sha256_hex("deb bytes") + "\",\"size\":9"),
        std::string::npos)
        << list.body;
    EXPECT_NE(list.body.find("\"checksum_filename\":\"tool_1.0.deb.checksum\""), std::string::npos);
    // macos is offered because a package for it is now in the index; the demo data, which has
    // none, does not offer it.
    Response filters = get("/packages/filters?");
    EXPECT_EQ(strings_of(filters.body, "os_options"),
              (std::vector<std::string>{"linux", "macos", "windows"}));

    // What sync recorded takes part in the upload checks.
    EXPECT_EQ(upload(upload_form("windows", "tool", "2.0", "tool-2.0.msi", "msi bytes")).status,
              200);
    // Same path, other bytes: the digest that sync took from the disk decides, just as one from an
    // upload would.
    EXPECT_EQ(upload(upload_form("windows", "tool", "2.0", "tool-2.0.msi", "new bytes")).status,
              409);
    // Sync removed nothing.
    EXPECT_TRUE(fs::exists(root() / "README"));
    // Being skipped means being left out of the index; the file itself stays where it is.
    EXPECT_TRUE(fs::exists(root() / "windows/tool/2.0/extra/tool.msi"));
}

// No sync runs here, so the index knows nothing of the file and the server has to look at the disk
// before it accepts an upload for that path.
TEST_P(ServerTest, FileOnDiskButNotIndexedDecidesByItsBytes) {
    fs::create_directories(root());
    write_file(root() / "windows/app/1.0/app.exe", "bytes on disk");
    start();
    EXPECT_EQ(upload(upload_form("windows", "app", "1.0", "app.exe", "different")).status, 409);
    Response same = upload(upload_form("windows", "app", "1.0", "app.exe", "bytes on disk"));
    // 200 and not 201, since the bytes were there already. The upload still adds the missing
    // record, as the list on the next line shows.
    EXPECT_EQ(same.status, 200) << same.body;
    EXPECT_NE(get("/packages?os=windows&package=app").body.find("app.exe"), std::string::npos);
    EXPECT_EQ(read_file(root() / "windows/app/1.0/app.exe"), "bytes on disk");
}

// An allowed origin is answered with itself, and anything else with the first --allow-origin
// value, so the order of the two options matters here.
TEST_P(ServerTest, CrossOriginPermission) {
    start({"--allow-origin", "http://a.example", "--allow-origin", kPageOrigin});
    struct Case {
        std::string origin;
        std::string allowed;
    };
    const Case cases[] = {
        {kPageOrigin, kPageOrigin},
        {"http://a.example", "http://a.example"},
        {"http://evil.example", "http://a.example"},  // not allowed: the browser will refuse it
        {"", "http://a.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        std::map<std::string, std::string> h;
        // An empty origin stands for a request without the header. The preflight sends "null" in
        // that case, which is not on the list either and gets the same answer.
        if (!c.origin.empty())
            h["Origin"] = c.origin;
        Response ok = client_.get(server().url("/packages/filters?"), h);
        // Left without a package on purpose: the 400 must carry the same header as a success.
        Response bad = client_.get(server().url("/packages?os=linux"), h);
        Response preflight = client_.options(server().url("/packages/upload"),
                                             {{"Origin", c.origin.empty() ? "null" : c.origin},
                                              {"Access-Control-Request-Method", "POST"},
                                              {"Access-Control-Request-Headers", "content-type"}});
        EXPECT_EQ(ok.header("access-control-allow-origin"), c.allowed);
        EXPECT_EQ(bad.status, 400);
        EXPECT_EQ(bad.header("access-control-allow-origin"), c.allowed);
        // A preflight is answered without a body; the permission is in its headers.
        EXPECT_EQ(preflight.status, 204);
        EXPECT_NE(preflight.header("access-control-allow-methods").find("POST"), std::string::npos);
        EXPECT_EQ(preflight.header("access-control-allow-headers"), "content-type");
        // The answer differs with the Origin header, so a cache must not give one origin's answer
        // to another.
        EXPECT_NE(ok.header("vary").find("Origin"), std::string::npos);
    }
}

// With "*" the answer is the star itself and not the origin of the request.
TEST_P(ServerTest, AnyOriginAndAccessLog) {
    start({"--allow-origin", "*"});
    Response r = client_.get(server().url("/packages/filters?os=linux"),
                             {{"Origin", "http://anything.example"}});
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    // Stopping comes before the look at the log, and the exit status shows that SIGTERM is an
    // orderly end.
    EXPECT_EQ(server().stop(SIGTERM), 0);
    EXPECT_NE(server().log().find("\"GET /packages/filters?os=linux\" 200"), std::string::npos)
        << server().log();
}

// Twenty uploads to different paths run at once, and each has to end in its own file and its own
// record.
TEST_P(ServerTest, TwentyConcurrentUploads) {
    start();
    constexpr int kUploads = 20;
    // Sized before the threads start: each writes its own element, so no lock is needed and
    // nothing moves.
    std::vector<int> status(kUploads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kUploads; ++i)
        threads.emplace_back([&, i] {
            // Each thread has a client of its own instead of sharing client_. The loop counter is
            // captured by value because it moves on while the thread runs.
            Client c;
            std::string name = "pkg" + std::to_string(i);
            // Size and letter both depend on the number: upload 0 sends 262144 times 'a', upload
            // 19 sends 262163 times 't'. Bytes that landed in the wrong file would show in the
            // size check below.
            std::string bytes(256 * 1024 + static_cast<std::size_t>(i), static_cast<char>('a' + i));
            Form f = upload_form("linux", name, "1." + std::to_string(i), name + ".deb", bytes,
                                 "debian", "12");
            status[static_cast<std::size_t>(i)] =
                c.post(server().url("/packages/upload"), f.content_type(), f.body()).status;
        });
    // The results may be read only after every thread has been joined.
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kUploads; ++i)
        EXPECT_EQ(status[static_cast<std::size_t>(i)], 201) << i;
    // Each upload has a package name of its own, so a lost record would make the list shorter than
    // twenty.
    Response filters = get("/packages/filters?os=linux&distro=debian&release=12");
    EXPECT_EQ(strings_of(filters.body, "package_options").size(),
              static_cast<std::size_t>(kUploads));
    for (int i = 0; i < kUploads; ++i) {
        std::string name = "pkg" + std::to_string(i);
        std::string path =
            "linux/debian/12/" + name + "/1." + std::to_string(i) + "/" + name + ".deb";
        EXPECT_EQ(read_file(root() / path).size(), 256u * 1024 + static_cast<std::size_t>(i));
        EXPECT_NE(
            get("/packages?os=linux&package=" + name + "&distro=debian&release=12").body.find(path),
            std::string::npos);
    }
    // Uploads running side by side have to clear their temporary files as a single one does.
    EXPECT_TRUE(fs::is_empty(staging()));
}

// Runs each test above once per index. The last argument turns the index into part of the test's
// name, which GoogleTest requires to be unique.
INSTANTIATE_TEST_SUITE_P(Index, ServerTest,
                         ::testing::Values(IndexKind::sqlite, IndexKind::postgresql),
                         [](const auto& info) { return index_name(info.param); });

}  // namespace
