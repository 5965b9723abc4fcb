// The addresses under which dropped files reach the page, asked for from the page in the real
// engine: each serves its file once, to the page only; nothing else is reachable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "drop_fixture.h"
#include "dropped_files.h"
#include "file_drop.h"

namespace droptest {
namespace {

using pagetest::js_string;
using pagetest::PageView;

// Turns paths into one-time addresses the way a drop does, but without a drag. A path that does
// not resolve is reported and left out, so the result can be shorter than `paths`; callers check
// its size before they index it.
std::vector<std::string> issue(PageView& page, const std::vector<std::string>& paths) {
    std::vector<runtime::DroppedFile> files;
    for (const auto& path : paths) {
        runtime::GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
        auto file = runtime::resolve_dropped_file(uri.get());
        EXPECT_TRUE(file) << path;
        if (file)
            files.push_back(*file);
    }
    runtime::FileDrop* drop = runtime::FileDrop::of(page.web_view());
    EXPECT_NE(drop, nullptr) << "the main window takes file drops";
    return drop ? drop->issue_addresses(files) : std::vector<std::string>{};
}

// "<status> <content type> <body>" of a fetch from the page, or "failed".
std::string fetch(PageView& page, const std::string& address) {
    // An HTTP error does not reject a fetch, so a refusal by the scheme reads "404 text/plain not
    // available", while "failed" means that the page got no response at all.
    return page.text(
        "fetch(" + js_string(address) +
        ").then(async (r) => `${r.status} ${r.headers.get('content-type')} ${await r.text()}`,"
        " () => 'failed')");
}

TEST(DroppedFileAddresses, EachServesItsFileOnceToThePage) {
    PageView page;
    ASSERT_TRUE(page.wait_loaded());
    std::string dir = pagetest::make_temp_dir();
    std::string notes = dir + "/notes.txt", package = dir + "/pkg.deb.checksum";
    g_file_set_contents(notes.c_str(), "first file", -1, nullptr);
    g_file_set_contents(package.c_str(), "second file", -1, nullptr);
    auto addresses = issue(page, {notes, package});
    ASSERT_EQ(addresses.size(), 2u);
    // Has the form of an issued address, 32 hex digits after the host, but was never handed out.
    std::string guessed = "dropped-file://localhost/0123456789abcdef0123456789abcdef";
    // Takes the 32 digits off the end of the second address and raises only those; the scheme and
    // host stay as they are, so a 404 is due to the digits alone.
    std::string upper = "dropped-file://localhost/" + addresses[1].substr(addresses[1].size() - 32);
    for (auto& c : upper)
        c = static_cast<char>(g_ascii_toupper(c));

    struct Case {
        const char* label;
        std::string address;
        std::string want;
    };
    // The order counts, because each fetch can use an address up. The capitals are tried before
    // the second file's own address, whose 200 then shows that the failed try did not spend it.
    // Each file is asked for twice in a row to show the change from 200 to 404.
    const Case cases[] = {
        {"a guessed address", guessed, "404 text/plain not available"},
        {"an address in capitals", upper, "404 text/plain not available"},
        {"the first file", addresses[0], "200 text/plain first file"},
        {"the first file again", addresses[0], "404 text/plain not available"},
        {"the second file", addresses[1], "200 application/octet-stream second file"},
        {"the second file again", addresses[1], "404 text/plain not available"},
        {"a file path on the scheme", "dropped-file://localhost" + notes,
         "404 text/plain not available"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fetch(page, c.address), c.want) << c.label;
}

TEST(DroppedFileAddresses, APageOfAnotherOriginGetsNothing) {
    pagetest::RecordingServer server;
    ASSERT_TRUE(server.listening());
    pagetest::Reply other = pagetest::Reply::text(200, "<!doctype html><p>another site</p>");
    other.content_type = "text/html";
    server.script("/other", other);
    PageView page;
    ASSERT_TRUE(page.wait_loaded());
    std::string path = pagetest::make_temp_dir() + "/pkg.deb";
    g_file_set_contents(path.c_str(), "package", -1, nullptr);
    // Issued while the program's page is loaded; the same view then moves to the other site, so
    // the address is valid and unused when that site asks for it.
    auto addresses = issue(page, {path});
    ASSERT_EQ(addresses.size(), 1u);
    ASSERT_TRUE(page.load(server.url() + "/other"));
    // Makes sure that the other site's document is the one running the fetch below.
    ASSERT_EQ(page.text("document.body.textContent"), "another site");
    // Expects a rejected fetch and not a 404, so the foreign page cannot even read a status.
    EXPECT_EQ(fetch(page, addresses[0]), "failed");
}

// A file that is swapped for something else after the drop is not served, and a pipe in its
// place does not stall the program.
TEST(DroppedFileAddresses, AFileReplacedAfterTheDropIsNotServed) {
    struct Case {
        const char* label;
        // A plain function pointer, so the lambdas below must not capture anything; what they need
        // comes in as arguments. Only the link case uses `elsewhere`.
        void (*replace)(const std::string& path, const std::string& elsewhere);
    };
    const Case cases[] = {
        {"removed", [](const std::string& p, const std::string&) { unlink(p.c_str()); }},
        {"replaced by a pipe",
         [](const std::string& p, const std::string&) {
             unlink(p.c_str());
             // Nobody ever opens this pipe for writing, so a plain blocking open for reading would
             // hang; the fetch has to come back with a 404 instead.
             mkfifo(p.c_str(), 0600);
         }},
        {"replaced by a link to another file",
         [](const std::string& p, const std::string& elsewhere) {
             // The link leads to a readable regular file. If it were followed, the reply would be
             // a 200 with the body "not dropped".
             unlink(p.c_str());
             if (symlink(elsewhere.c_str(), p.c_str()) != 0)
                 ADD_FAILURE() << "symlink";
         }},
        {"replaced by a folder",
         [](const std::string& p, const std::string&) {
             unlink(p.c_str());
             mkdir(p.c_str(), 0700);
         }},
    };
    PageView page;
    ASSERT_TRUE(page.wait_loaded());
    std::string dir = pagetest::make_temp_dir();
    std::string secret = dir + "/secret.txt";
    g_file_set_contents(secret.c_str(), "not dropped", -1, nullptr);
    for (const auto& c : cases) {
        // The label makes the path unique, as all cases share one folder and leave their
        // replacements behind.
        std::string path = dir + "/" + c.label + ".deb";
        g_file_set_contents(path.c_str(), "package", -1, nullptr);
        // The address is issued while the path is still a regular file; the swap comes between
        // that and the fetch.
        auto addresses = issue(page, {path});
        ASSERT_EQ(addresses.size(), 1u);
        c.replace(path, secret);
        EXPECT_EQ(fetch(page, addresses[0]), "404 text/plain not available") << c.label;
    }
}

// A dropped file carries the type that the web view gives the same file chosen in its dialog.
TEST(DroppedFileAddresses, TypesMatchTheFileDialogs) {
    // Besides common packages these cover the edges of a lookup by name: no extension, a capital
    // one, a double one, a dot at the end and a dot at the start.
    const char* names[] = {"hello_1.0_amd64.deb",
                           "tool.rpm",
                           "tool.tar.gz",
                           "notes.txt",
                           "pkg.deb.checksum",
                           "README",
                           "archive.zip",
                           "no-extension",
                           "page.html",
                           "script.js",
                           "image.PNG",
                           "trailing.",
                           ".hidden"};
    std::string dir = pagetest::make_temp_dir();
    PageView page;
    ASSERT_TRUE(page.wait_loaded());
    for (const char* name : names) {
        std::string path = dir + "/" + name;
        g_file_set_contents(path.c_str(), "x", -1, nullptr);
        // Set before the click, so the answer is ready when the page's request for a file arrives.
        page.answer_file_chooser({path});
        page.run("document.getElementById('packageFileInput').click();");
        // Waits for this round's name, since the selection from the round before stays until the
        // new file arrives and its type would be read instead.
        ASSERT_TRUE(page.wait_for("selectedPackageFile?.name === " + js_string(name))) << name;
        // No drag takes place: the engine's type for the chosen file is compared with what the
        // runtime derives from the name alone.
        EXPECT_EQ(page.text("selectedPackageFile.type"), runtime::file_type_for_name(name)) << name;
    }
}

}  // namespace
}  // namespace droptest
