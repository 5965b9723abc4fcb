// The self-signed certificate of the server's guide with the real window, as the guide says: the
// certificate made with the guide's openssl line, the project's nginx site serving it in front of
// the server, and the program (started as a user starts it, the endpoint pasted into Server URL
// and saved) refused by the engine until the guide's lines put the certificate into the system's
// CA store. Those lines run as written, as root, in a mount namespace of this program's own
// (private_system.sh) over copies of the store, the key folder, the store's hooks and /etc/hosts:
// the machine's own are never touched.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "desktop_input.h"
#include "harness.h"
#include "nginx_process.h"
#include "private_mounts.h"
#include "program.h"
#include "server_process.h"
#include "x11_client.h"

namespace fs = std::filesystem;

namespace e2e {
namespace {

constexpr int kWaitMs = 20000;
constexpr const char* kHost = "repo.example";  // the name of the guide's certificate and site

// The guide's command that begins with `start`, with the lines it continues onto; "" when the
// guide has none.
std::string guide_command(const std::string& guide, const std::string& start) {
    std::istringstream lines(guide);
    std::string line, command;
    while (std::getline(lines, line)) {
        if (command.empty() && !line.starts_with(start))
            continue;
        command += line + "\n";
        if (!line.ends_with("\\"))
            break;
    }
    return command;
}

qtest::RunResult run_shell(const std::string& command) {
    return qtest::run_program({"sh", "-e", "-c", command});
}

// The program started on `data_home`, where it keeps its saved endpoint between starts; its
// window once shown.
class Started {
  public:
    Started(X11Client& x, const std::string& data_home) : x_(x) {
        auto env = base_environment(true);
        env["XDG_DATA_HOME"] = data_home;
        program_ = std::make_unique<Program>(QUORVEL_BINARY, env);
        pagetest::spin_until([&] { return (window_ = x_.find("Quorvel")).has_value(); }, kWaitMs);
    }
    ~Started() {
        if (window_)
            x_.request_close(window_->id);
        EXPECT_EQ(program_->wait_exit(kWaitMs), 0) << program_->stderr_text();
    }

    bool shown() const { return window_.has_value(); }
    std::string id() const { return std::to_string(window_->id); }
    std::string stderr_text() const { return program_->stderr_text(); }

    // The page's text as a user copies it: Ctrl+A, Ctrl+C, and what the clipboard then holds.
    std::string copied_text() const {
        if (!xdotool("windowfocus --sync " + id()) || !xdotool("key ctrl+a ctrl+c"))
            return "";
        return clipboard_text();
    }
    // Waits until the copied text holds `wanted`; the last text copied.
    std::string wait_for_text(const std::string& wanted) const {
        std::string text;
        pagetest::spin_until(
            [&] { return (text = copied_text()).find(wanted) != std::string::npos; }, kWaitMs);
        return text;
    }

  private:
    X11Client& x_;
    std::unique_ptr<Program> program_;
    std::optional<WindowInfo> window_;
};

TEST(SystemTrust, TheWindowReachesASelfSignedSiteOnceTheSystemStoreHoldsItsCertificate) {
    const std::string refusal = PrivateMounts::refusal();
    ASSERT_EQ(refusal, "") << refusal;
    PrivateMounts mounts;
    ASSERT_EQ(mounts.error(), "");
    for (const char* folder : {"/etc/ssl/certs", "/usr/local/share/ca-certificates"})
        ASSERT_EQ(mounts.copy_over(folder), "");
    // The guide's line writes the key there.
    ASSERT_EQ(mounts.empty_over("/etc/ssl/private"), "");
    // update-ca-certificates runs the hooks of the machine's packages, and Java's runs dpkg: none
    // of them belongs to this test.
    if (fs::exists("/etc/ca-certificates/update.d")) {
        ASSERT_EQ(mounts.empty_over("/etc/ca-certificates/update.d"), "");
    }
    ASSERT_EQ(mounts.file_over("/etc/hosts",
                               qtest::read_file("/etc/hosts") + "127.0.0.1 " + kHost + "\n"),
              "");

    const std::string guide = qtest::read_file(QUORVEL_SERVER_GUIDE);
    const std::string make_certificate = guide_command(guide, "openssl req -x509 ");
    const std::string copy_certificate =
        guide_command(guide, "cp /etc/ssl/certs/repo.example.pem /usr/local/share/");
    const std::string update_store = guide_command(guide, "update-ca-certificates");
    for (const std::string* line : {&make_certificate, &copy_certificate, &update_store})
        ASSERT_NE(*line, "") << "the guide no longer has the lines this test follows";
    qtest::RunResult made = run_shell(make_certificate);
    ASSERT_EQ(made.status, 0) << make_certificate << made.err;

    qtest::TempDir dir;
    const fs::path tokens = dir.path() / "tokens";
    qtest::RunResult token =
        qtest::run_server_to_end({"token", "new", "--role", "read", "--tokens", tokens.string()});
    ASSERT_EQ(token.status, 0) << token.err;
    qtest::ServerProcess server(
        dir.path() / "root",
        {"--tokens", tokens.string(), "--trusted-proxy", "127.0.0.1", "--allow-host", kHost});
    ASSERT_TRUE(server.ok()) << server.log();
    qtest::NginxProcess nginx(dir.path(), server.port(),
                              qtest::CertificateFiles{"/etc/ssl/certs/repo.example.pem",
                                                      "/etc/ssl/private/repo.example.key"});
    ASSERT_EQ(nginx.error(), "");
    const std::string endpoint = std::string("https://") + kHost + ":" +
                                 std::to_string(nginx.https_port()) + "/t/" +
                                 token.out.substr(0, token.out.find('\n'));

    X11Client x;
    ASSERT_TRUE(x.connected());
    ASSERT_FALSE(x.find("Quorvel")) << "another Quorvel window is open";
    const int tabs = tab_presses_to("serverUrl");
    ASSERT_EQ(tab_presses_to("saveServerUrl"), tabs + 1);
    // The default endpoint, until the one pasted is saved.
    pagetest::RecordingServer first_endpoint("quorvel://localhost", 8080);
    ASSERT_TRUE(first_endpoint.listening())
        << "port 8080 is taken: ctest runs this test in a network namespace of its own";
    first_endpoint.clear();  // the twin pages asked for their filters too
    const std::string data_home = pagetest::make_temp_dir();
    {
        // The endpoint pasted into Server URL and saved, as the README says, once the page is up
        // (it asked the default endpoint for its filters).
        Started first(x, data_home);
        ASSERT_TRUE(first.shown()) << first.stderr_text();
        ASSERT_TRUE(first_endpoint.wait_for_requests(1, kWaitMs));
        ASSERT_TRUE(xdotool("windowfocus --sync " + first.id()));
        ASSERT_TRUE(xdotool("key --delay 20" + repeated(" Tab", tabs)));
        ClipboardOffer offer(endpoint);
        ASSERT_TRUE(offer.owned());
        ClipboardOffer::flush();
        ASSERT_TRUE(xdotool("key ctrl+v"));
        ASSERT_TRUE(pagetest::spin_until([&] { return offer.pastes() > 0; }, kWaitMs));
        ASSERT_TRUE(xdotool("key --delay 50 Tab Return"));
        const std::string saved = "Saved endpoint: " + endpoint;
        const std::string text = first.wait_for_text(saved);
        ASSERT_NE(text.find(saved), std::string::npos) << text;
    }
    {
        // Not yet trusted: the engine refuses the connection before any request. Only the store
        // changes before the next start, which reaches the server: the name, the address and
        // the site are the same.
        Started untrusting(x, data_home);
        ASSERT_TRUE(untrusting.shown()) << untrusting.stderr_text();
        const std::string refused = "Initial filter load error: TypeError: Load failed";
        const std::string text = untrusting.wait_for_text(refused);
        EXPECT_NE(text.find(refused), std::string::npos) << text;
    }
    EXPECT_EQ(server.log().find("/packages/filters"), std::string::npos) << server.log();
    EXPECT_EQ(nginx.logs().find("/packages/filters"), std::string::npos) << nginx.logs();

    // The guide's lines for the system's store, then a new start.
    for (const std::string* line : {&copy_certificate, &update_store}) {
        qtest::RunResult r = run_shell(*line);
        ASSERT_EQ(r.status, 0) << *line << r.out << r.err;
    }
    const std::string bundle = qtest::read_file("/etc/ssl/certs/ca-certificates.crt");
    EXPECT_NE(bundle.find(qtest::read_file("/etc/ssl/certs/repo.example.pem")), std::string::npos);
    {
        Started trusting(x, data_home);
        ASSERT_TRUE(trusting.shown()) << trusting.stderr_text();
        // The server's log line of the page's request, or the page's error, whichever comes.
        const std::string reached = "/packages/filters?\" 200 ";
        std::string text;
        pagetest::spin_until(
            [&] {
                text = trusting.copied_text();
                return server.log().find(reached) != std::string::npos ||
                       text.find("error") != std::string::npos;
            },
            kWaitMs);
        ASSERT_NE(server.log().find(reached), std::string::npos)
            << text << server.log() << nginx.logs();
        text = trusting.copied_text();
        EXPECT_NE(text.find("Ready"), std::string::npos) << text;
        EXPECT_EQ(text.find("error"), std::string::npos) << text;
    }
    // Both later starts asked the saved endpoint alone.
    EXPECT_EQ(first_endpoint.requests().size(), 1u);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace e2e
