// The page against the reference server: a user uploads a package through the real page and then
// finds it on the List screen.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "server_process.h"

namespace pagetest {
namespace {

// Uploads one Debian package to a server started on an empty temporary folder, restarts the page,
// and walks down the List screen's selects until the package's single row shows. Each select is
// filled as a result of the choice before it, so the test waits for an option to appear before
// choosing it. The expected row ties the two halves together: its stored path is built from the
// values typed for the upload.
std::string write_file(const std::string& dir, const std::string& name, const std::string& bytes) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Sets a control's value and tells the page, as the user's choice would.
std::string choose(const std::string& id, const std::string& value) {
    // The braces give `e` a scope of its own, so several of these snippets can be joined into one
    // script without declaring the same const twice.
    return "{ const e = document.getElementById(" + js_string(id) +
           "); e.value = " + js_string(value) + "; e.dispatchEvent(new Event('change')); }\n";
}

TEST(ServerRoundTrip, UploadedPackageIsListedWithItsStoredPath) {
    qtest::TempDir root;
    qtest::ServerProcess server(root.path());
    ASSERT_TRUE(server.ok()) << server.log();
    std::string endpoint = server.url("");
    // Strips the slashes so that exactly one can be added back when the field is filled: the page
    // is always given an endpoint ending in a single "/", whatever url("") returns.
    while (endpoint.ends_with('/'))
        endpoint.pop_back();

    std::string files = make_temp_dir();
    // The space in the name has to survive the upload, the listing and the stored path. The
    // content is 70003 bytes, with an ending that differs from the rest.
    std::string package =
        write_file(files, "kelbo core_1.2.0.deb", std::string(70000, 'k') + "end");

    PageView page;
    ASSERT_TRUE(page.wait_loaded());
    page.answer_file_chooser({package});
    // The package name is typed with blanks around it, while the row expected at the end has plain
    // "kelbo-core", so they must be trimmed on the way. Linux is chosen before distro and release
    // are filled in, as those fields belong to that choice.
    ASSERT_EQ(page.run("document.getElementById('serverUrl').value = " + js_string(endpoint + "/") +
                       ";\n" + choose("os", "linux") +
                       "document.getElementById('distro').value = 'debian';\n"
                       "document.getElementById('release').value = '12';\n"
                       "document.getElementById('package').value = ' kelbo-core ';\n"
                       "document.getElementById('version').value = '1.2.0';\n"
                       "document.getElementById('selectPackageBtn').click();"),
              "");
    ASSERT_TRUE(
        page.wait_for("document.getElementById('packageFileName').textContent === "
                      "'kelbo core_1.2.0.deb'"));
    page.run("document.getElementById('uploadBtn').click();");
    ASSERT_TRUE(page.wait_for("document.getElementById('status').textContent.startsWith('Upload ')",
                              20000));
    EXPECT_EQ(
        page.text("document.getElementById('status').textContent").rfind("Upload succeeded:\n", 0),
        0u)
        << page.text("document.getElementById('status').textContent") << "\n"
        << server.log();

    // Save the endpoint and start the page again: its start-up refresh offers what was stored.
    page.run("document.getElementById('saveServerUrl').click();");
    // The upload above worked from the unsaved field; from here on the page has only the saved
    // endpoint to go by.
    ASSERT_TRUE(page.load("quorvel://localhost"));
    ASSERT_TRUE(
        page.wait_for("[...document.getElementById('listOs').options]"
                      ".some(o => o.value === 'linux')"));
    // The tab is clicked and the OS chosen in one script; the distro options come later, hence the
    // wait that follows.
    page.run("document.getElementById('tabList').click();\n" + choose("listOs", "linux"));
    ASSERT_TRUE(
        page.wait_for("[...document.getElementById('listDistro').options]"
                      ".some(o => o.value === 'debian')"));
    page.run(choose("listDistro", "debian"));
    ASSERT_TRUE(
        page.wait_for("[...document.getElementById('listRelease').options]"
                      ".some(o => o.value === '12')"));
    page.run(choose("listRelease", "12"));
    ASSERT_TRUE(
        page.wait_for("[...document.getElementById('listPackage').options]"
                      ".some(o => o.value === 'kelbo-core')"));
    page.run(choose("listPackage", "kelbo-core"));
    ASSERT_TRUE(
        page.wait_for("document.getElementById('status').textContent === "
                      "'Loaded 1 package records.'"))
        << page.text("document.getElementById('status').textContent");
    // One row of four cells: version, file, checksum file, stored path. The path reads OS, distro,
    // release, package, version, file, so "linux", "debian", "12", "kelbo-core" and "1.2.0" come
    // before the file name, with its space kept.
    EXPECT_EQ(page.eval("[...document.querySelectorAll('#packageTableBody td')]"
                        ".map(td => td.textContent)"),
              "[\"1.2.0\",\"kelbo core_1.2.0.deb\",\"kelbo core_1.2.0.deb.checksum\","
              "\"linux/debian/12/kelbo-core/1.2.0/kelbo core_1.2.0.deb\"]");
}

// What the user's guide and the README say of a server that asks for a token: opened without one,
// the page's first request is answered 401 in plain text, which it reads as JSON and so reports
// as the engine's JSON error, these very words; with the token in the endpoint, saved, the next
// start is "Ready" with the server's choices.
TEST(ServerRoundTrip, AServerThatAsksForATokenShowsTheDocumentedMessageUntilTheTokenIsTyped) {
    qtest::TempDir root;
    const std::filesystem::path tokens = root.path() / "tokens";
    qtest::RunResult made =
        qtest::run_server_to_end({"token", "new", "--role", "read", "--tokens", tokens.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string token = made.out.substr(0, made.out.find('\n'));
    qtest::ServerProcess server(root.path() / "root", {"--seed-demo", "--tokens", tokens.string()});
    ASSERT_TRUE(server.ok()) << server.log();
    std::string endpoint = server.url("");
    while (endpoint.ends_with('/'))
        endpoint.pop_back();

    PageView page;
    ASSERT_TRUE(page.wait_loaded());
    page.run("localStorage.setItem('quorvel_server_url', " + js_string(endpoint) + ");");
    ASSERT_TRUE(page.load("quorvel://localhost"));
    const std::string status = "document.getElementById('status').textContent";
    ASSERT_TRUE(page.wait_for(status + " !== 'Ready'")) << server.log();
    EXPECT_EQ(page.text(status),
              R"(Initial filter load error: Error: {"error":"a valid access token is required"})");

    page.run("document.getElementById('serverUrl').value = " + js_string(endpoint + "/t/" + token) +
             ";\ndocument.getElementById('saveServerUrl').click();");
    ASSERT_TRUE(page.load("quorvel://localhost"));
    ASSERT_TRUE(
        page.wait_for("[...document.getElementById('listOs').options].some(o => o.value === "
                      "'linux')"))
        << page.text(status) << "\n"
        << server.log();
    EXPECT_EQ(page.text(status), "Ready");
}

}  // namespace
}  // namespace pagetest
