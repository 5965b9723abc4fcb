// The page in the real engine against the reference server behind nginx over TLS, with a token in
// the endpoint, as a team's repository on its own machine is used: the endpoint saved, a package
// uploaded, listed and synced; then a wrong token refused. The web view trusts the test's own
// certificate; the program itself changes nothing for TLS.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "harness.h"
#include "nginx_process.h"
#include "server_process.h"

namespace pagetest {
namespace {

// Runs the server program once to make a write token, starts the server on that tokens file, puts
// nginx in front of its port, and then drives the page through nginx's https address. The steps
// depend on their order: nginx needs the running server's port, the List and Sync checks count on
// exactly the one package uploaded before them, and the logs are searched last, after both the
// good and the wrong token have been sent.
std::string new_token(const std::filesystem::path& file, const std::string& role) {
    qtest::RunResult r =
        qtest::run_server_to_end({"token", "new", "--role", role, "--tokens", file.string()});
    // An EXPECT, since the fatal ASSERT macros return without a value and so do not compile in a
    // function that returns a string.
    EXPECT_EQ(r.status, 0) << r.err;
    // The token is the first line of the output; without a newline, find gives npos and the whole
    // output is returned.
    return r.out.substr(0, r.out.find('\n'));
}

std::string status_text(PageView& page) {
    return page.text("document.getElementById('status').textContent");
}

TEST(BehindNginx, ThePageUploadsListsAndSyncsThroughHttpsWithATokenInTheEndpoint) {
    qtest::TempDir dir;
    const std::filesystem::path tokens = dir.path() / "tokens";
    const std::string token = new_token(tokens, "write");
    qtest::ServerProcess server(dir.path() / "root",
                                {"--tokens", tokens.string(), "--trusted-proxy", "127.0.0.1"});
    ASSERT_TRUE(server.ok()) << server.log();
    qtest::NginxProcess nginx(dir.path(), server.port());
    ASSERT_EQ(nginx.error(), "");

    std::string files = make_temp_dir();
    std::string package = files + "/kelbo-core-2.0.0.msi";
    // The unnamed stream is destroyed at the end of this statement, so the 50000 bytes are written
    // and the file closed before the page reads it.
    std::ofstream(package, std::ios::binary) << std::string(50000, 'w');

    PageView page;
    ASSERT_TRUE(page.wait_loaded());
    base::GErrorPtr error;
    auto cert = base::GObjectPtr<GTlsCertificate>::adopt(
        g_tls_certificate_new_from_file(nginx.cert().c_str(), base::out(error)));
    ASSERT_TRUE(cert) << (error ? error->message : "");
    // The exception holds for this certificate on this host alone, and must be in place before the
    // page's first https request.
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(page.web_view()),
                                                      cert.get(), "127.0.0.1");

    const std::string endpoint = nginx.https("/t/" + token);
    page.answer_file_chooser({package});
    // Setting a select's value from script fires no event, so the change event is sent by hand.
    // The click on the package button comes last, after the chooser's answer was prepared above.
    ASSERT_EQ(page.run("document.getElementById('serverUrl').value = " + js_string(endpoint) +
                       ";\n"
                       "document.getElementById('saveServerUrl').click();\n"
                       "const os = document.getElementById('os');\n"
                       "os.value = 'windows'; os.dispatchEvent(new Event('change'));\n"
                       "document.getElementById('package').value = 'kelbo-core';\n"
                       "document.getElementById('version').value = '2.0.0';\n"
                       "document.getElementById('selectPackageBtn').click();"),
              "");
    ASSERT_TRUE(
        page.wait_for("document.getElementById('packageFileName').textContent === "
                      "'kelbo-core-2.0.0.msi'"));
    page.run("document.getElementById('uploadBtn').click();");
    // Waits for the shared start of the message, not for success, so another "Upload " outcome
    // ends the wait early and is printed by the next check.
    ASSERT_TRUE(page.wait_for("document.getElementById('status').textContent.startsWith('Upload ')",
                              20000));
    EXPECT_EQ(status_text(page).rfind("Upload succeeded:\n", 0), 0u)
        << status_text(page) << "\n"
        << server.log() << nginx.logs();

    // The saved endpoint serves the List screen after a new start.
    ASSERT_TRUE(page.load("quorvel://localhost"));
    // The option must exist before it is chosen below: a select given a value it does not offer
    // ends up with nothing selected.
    ASSERT_TRUE(
        page.wait_for("[...document.getElementById('listPackage').options]"
                      ".some(o => o.value === 'kelbo-core')"))
        << status_text(page);
    page.run(
        "document.getElementById('tabList').click();\n"
        "const p = document.getElementById('listPackage');\n"
        "p.value = 'kelbo-core'; p.dispatchEvent(new Event('change'));");
    ASSERT_TRUE(
        page.wait_for("document.getElementById('status').textContent === "
                      "'Loaded 1 package records.'"))
        << status_text(page);

    page.run("document.getElementById('syncPackagesBtn').click();");
    ASSERT_TRUE(page.wait_for(
        "document.getElementById('status').textContent.startsWith('Sync completed')", 20000))
        << status_text(page);
    EXPECT_NE(status_text(page).find("Scanned: 1"), std::string::npos) << status_text(page);

    // A wrong token: the page says what the server answered.
    page.run("document.getElementById('serverUrl').value = " +
             js_string(nginx.https("/t/" + token + "x")) +
             ";\n"
             "document.getElementById('syncPackagesBtn').click();");
    // The wrong token is the good one plus "x". It was put in the field without saving, so the 401
    // also shows that Sync uses the field's present text.
    ASSERT_TRUE(page.wait_for(
        "document.getElementById('status').textContent.startsWith('Sync failed (401)')", 20000))
        << status_text(page);

    ASSERT_EQ(server.stop(SIGTERM), 0);
    // Sixteen characters are enough to catch a shortened token as well, and the wrong token starts
    // with the same ones. An empty token would be found at position 0 and fail here.
    EXPECT_EQ(server.log().find(token.substr(0, 16)), std::string::npos) << server.log();
    EXPECT_EQ(nginx.logs().find(token.substr(0, 16)), std::string::npos) << nginx.logs();
}

}  // namespace
}  // namespace pagetest
