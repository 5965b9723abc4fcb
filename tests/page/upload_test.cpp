// The upload flow: its checks, the form the server receives (checked byte for byte, with the
// checksum line against a digest computed here), every kind of answer, the button while the
// server holds the answer, and a package file that can no longer be read.
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "page_actions.h"
#include "shared_page_test.h"

namespace pagetest {
namespace {

struct Fields {
    std::string os = "linux", distro = "debian", release = "12", package = "kelbo-core",
                version = "1.0.8";
};

class UploadTest : public ServedPageTest<UploadTest> {
  public:
    static Reply startup_answer() { return Reply::json(200, "{}"); }

  protected:
    void SetUp() override {
        server->clear();
        type_into(*page, "serverUrl", server->url());
    }

    static void fill(const Fields& f) {
        choose(*page, "os", f.os);
        type_into(*page, "distro", f.distro);
        type_into(*page, "release", f.release);
        type_into(*page, "package", f.package);
        type_into(*page, "version", f.version);
    }

    // Chooses a real file in the file dialog; returns its path.
    static std::string choose_in_dialog(const std::string& name, const std::string& bytes) {
        std::string path = write_file(name, bytes);
        page->answer_file_chooser({path});
        click(*page, "selectPackageBtn");
        EXPECT_TRUE(page->wait_for("selectedPackageFile && selectedPackageFile.name === " +
                                   js_string(name)));
        page->answer_file_chooser({});
        return path;
    }

    static void drop_file(const std::string& file_js) {
        page->run("const dt = new DataTransfer(); dt.items.add(" + file_js + ");\n" +
                  element("dropZone") +
                  ".dispatchEvent(new DragEvent('drop', {bubbles: true, cancelable: true,"
                  " dataTransfer: dt}));");
    }

    // Presses Upload and waits for the outcome.
    static std::string upload() {
        mark_status(*page);
        click(*page, "uploadBtn");
        EXPECT_TRUE(wait_settled(*page));
        return status_of(*page);
    }

    static bool upload_enabled() {
        return page->eval(element("uploadBtn") + ".disabled") == "false";
    }

    // Requests the page makes before this one have reached the server by the time it answers.
    static void barrier() {
        page->run("await fetch(" + js_string(server->url() + "/barrier") + ");");
    }
};

struct CheckCase {
    const char* name;
    const char* endpoint;
    bool file;
    Fields fields;
    const char* message;
};

TEST_F(UploadTest, ChecksRunInOrderAndTheFirstFailingOneIsReported) {
    const std::string url = server->url();
    const CheckCase cases[] = {
        {"no endpoint and no file",
         " // ",
         false,
         {"linux", "", "", "", ""},
         "Please configure server URL first."},
        {"no endpoint", "", true, {}, "Please configure server URL first."},
        {"no file", "*", false, {}, "Please drop a package file."},
        {"no file, fields empty",
         "*",
         false,
         {"linux", "", "", "", ""},
         "Please drop a package file."},
        {"no package",
         "*",
         true,
         {"linux", "debian", "12", "", "1.0.8"},
         "os, package and version are required."},
        {"version of blanks",
         "*",
         true,
         {"linux", "debian", "12", "kelbo-core", "   "},
         "os, package and version are required."},
        {"everything empty",
         "*",
         true,
         {"linux", "", "", "", ""},
         "os, package and version are required."},
        {"windows, no version",
         "*",
         true,
         {"windows", "", "", "kelbo-core", ""},
         "os, package and version are required."},
        {"linux, no distro",
         "*",
         true,
         {"linux", "", "12", "kelbo-core", "1.0.8"},
         "distro and release are required for linux."},
        {"linux, release of blanks",
         "*",
         true,
         {"linux", "debian", " \t ", "kelbo-core", "1.0.8"},
         "distro and release are required for linux."},
        {"linux, neither",
         "*",
         true,
         {"linux", "", "", "kelbo-core", "1.0.8"},
         "distro and release are required for linux."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(page->load("quorvel://localhost"));  // nothing chosen yet
        type_into(*page, "serverUrl", std::string(c.endpoint) == "*" ? url : c.endpoint);
        if (c.file)
            drop_file("new File(['abc'], 'p.deb')");
        fill(c.fields);
        mark_status(*page);
        click(*page, "uploadBtn");
        // The checks end the flow before it first waits: the message is already there.
        EXPECT_EQ(status_of(*page), c.message);
        EXPECT_TRUE(upload_enabled());
        barrier();
        EXPECT_TRUE(server->requests_to("/packages/upload").empty());
    }
}

struct FormCase {
    const char* name;
    Fields fields;  // as typed
    std::string file_name;
    std::string bytes;
    bool by_dialog;  // else dropped, as a File of type `drop_type`
    const char* drop_type;
};

std::string all_bytes() {
    std::string s;
    for (int i = 0; i < 256; ++i)
        s += static_cast<char>(i);
    return s;
}

TEST_F(UploadTest, ServerReceivesTheFormWithTheChecksumFile) {
    const FormCase cases[] = {
        {"linux",
         {"linux", " debian ", " 12 ", " kelbo-core ", " 1.0.8 "},
         "kelbo-core_1.0.8_amd64.deb",
         "package bytes\n",
         true,
         ""},
        {"windows ignores distro and release",
         {"windows", "stale", "old", "kelbo-core", "2.0"},
         "setup.exe",
         all_bytes() + all_bytes(),
         true,
         ""},
        {"windows with empty distro and release",
         {"windows", "", "", "tool", "3"},
         "tool.zip",
         "zip",
         true,
         ""},
        {"empty file", {}, "empty.bin", "", true, ""},
        {"blanks and letters outside ASCII",
         {"linux", "débian", "12", "paquet", "1"},
         "paquet à jour ü.tar.gz",
         "contenu",
         true,
         ""},
        {"a checksum file chosen in the dialog", {}, "left.checksum", "abc", true, ""},
        {"dropped file with a type", {}, "dropped.deb", all_bytes(), false, "application/x-thing"},
        {"dropped file without a type", {}, "dropped.bin", "\x01\x02", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->clear();
        server->script("/packages/upload", Reply::text(200, "stored " + c.file_name));
        if (c.by_dialog) {
            choose_in_dialog(c.file_name, c.bytes);
        } else {
            std::string bytes_js = "new Uint8Array([";
            for (unsigned char b : c.bytes)
                bytes_js += std::to_string(b) + ",";
            bytes_js += "])";
            drop_file("new File([" + bytes_js + "], " + js_string(c.file_name) +
                      ", {type: " + js_string(c.drop_type) + "})");
        }
        const std::string reported_type = page->eval("selectedPackageFile.type");
        fill(c.fields);
        EXPECT_EQ(upload(), "Upload succeeded:\nstored " + c.file_name);
        EXPECT_TRUE(upload_enabled());

        // A simple request: no preflight (OPTIONS) goes before it, so a server that answers
        // only POST here still gets the upload.
        std::vector<std::string> sent;
        for (const auto& any : server->requests())
            sent.push_back(any.method + " " + any.path);
        ASSERT_EQ(sent, std::vector<std::string>{"POST /packages/upload"});
        const RecordedRequest r = server->requests()[0];
        EXPECT_EQ(r.header("Access-Control-Request-Method"), "");
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/packages/upload");
        EXPECT_FALSE(r.has_query);
        EXPECT_EQ(r.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
        EXPECT_EQ(r.header("Origin"), "quorvel://localhost");
        EXPECT_EQ(r.header("Authorization"), "");
        EXPECT_EQ(r.header("Cookie"), "");

        const bool linux = c.fields.os == "linux";
        auto trim = [](std::string s) {
            s.erase(0, s.find_first_not_of(' '));
            s.erase(s.find_last_not_of(' ') + 1);
            return s;
        };
        const std::string checksum_name = c.file_name + ".checksum";
        const std::string line = sha256_hex(c.bytes) + "  " + c.file_name + "\n";
        std::vector<std::string> names;
        for (const auto& p : r.parts)
            names.push_back(p.name);
        std::vector<std::string> want_names = {
            "os", "package", "version", "file", "checksum_file", "filename", "checksum_filename"};
        if (linux) {
            want_names.push_back("distro");
            want_names.push_back("release");
        }
        ASSERT_EQ(names, want_names);
        EXPECT_EQ(r.parts[0].body, c.fields.os);
        EXPECT_EQ(r.parts[1].body, trim(c.fields.package));
        EXPECT_EQ(r.parts[2].body, trim(c.fields.version));
        for (size_t i : {0u, 1u, 2u, 5u, 6u}) {
            EXPECT_FALSE(r.parts[i].has_filename) << names[i];
        }
        EXPECT_EQ(r.parts[3].filename, c.file_name);
        EXPECT_EQ(r.parts[3].body, c.bytes);
        const std::string type = reported_type == "\"\""
                                     ? "application/octet-stream"
                                     : reported_type.substr(1, reported_type.size() - 2);
        EXPECT_EQ(r.parts[3].content_type, type);
        if (!c.by_dialog && *c.drop_type) {
            EXPECT_EQ(r.parts[3].content_type, c.drop_type);
        }
        EXPECT_EQ(r.parts[4].filename, checksum_name);
        EXPECT_EQ(r.parts[4].content_type, "text/plain");
        EXPECT_EQ(r.parts[4].body, line);
        EXPECT_EQ(r.parts[4].body.size(), c.file_name.size() + 67);
        EXPECT_EQ(r.parts[5].body, c.file_name);
        EXPECT_EQ(r.parts[6].body, checksum_name);
        if (linux) {
            EXPECT_EQ(r.parts[7].body, trim(c.fields.distro));
            EXPECT_EQ(r.parts[8].body, trim(c.fields.release));
        }
    }
}

struct AnswerCase {
    int status;
    const char* body;
    const char* message;
};

TEST_F(UploadTest, EveryAnswerIsReportedAndTheButtonComesBack) {
    choose_in_dialog("answer.deb", "answer");
    fill({});
    const AnswerCase cases[] = {
        {200, R"({"stored":true})", "Upload succeeded:\n{\"stored\":true}"},
        {200, "stored it", "Upload succeeded:\nstored it"},
        {200, "", "Upload succeeded:\n"},
        {200, "null", "Upload succeeded:\nnull"},
        {201, "line one\nline two", "Upload succeeded:\nline one\nline two"},
        {404, R"({"detail":"no such repository"})",
         "Upload failed (404): {\"detail\":\"no such repository\"}"},
        {404, "not here", "Upload failed (404): not here"},
        {404, "", "Upload failed (404): "},
        {404, "null", "Upload failed (404): null"},
        {500, R"({"detail":"disk full"})", "Upload failed (500): {\"detail\":\"disk full\"}"},
        {500, "broken\nsecond line", "Upload failed (500): broken\nsecond line"},
        {500, "", "Upload failed (500): "},
        {500, "null", "Upload failed (500): null"},
        {409, "<b>exists</b>", "Upload failed (409): <b>exists</b>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        server->script("/packages/upload", Reply::text(c.status, c.body));
        EXPECT_EQ(upload(), c.message);
        EXPECT_TRUE(upload_enabled());
        // Server text is shown as text, never as markup.
        EXPECT_EQ(page->eval(element("status") + ".childElementCount"), "0");
    }
    // Without the cross-origin permission, or without an answer, the page sees no status.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("no permission: ") + std::to_string(c.status) + " " + c.body);
        Reply reply = Reply::text(c.status, c.body);
        reply.cors = false;
        server->script("/packages/upload", reply);
        EXPECT_EQ(upload().rfind("Upload error: TypeError: ", 0), 0u) << status_of(*page);
        EXPECT_TRUE(upload_enabled());
    }
    server->script("/packages/upload", Reply::broken());
    EXPECT_EQ(upload().rfind("Upload error: TypeError: ", 0), 0u) << status_of(*page);
    EXPECT_TRUE(upload_enabled());
}

TEST_F(UploadTest, ButtonStaysDisabledWhileTheServerHoldsTheAnswerAndThePageStaysUsable) {
    choose_in_dialog("held.deb", "held");
    fill({});
    server->script("/packages/upload", Reply::hold());
    click(*page, "uploadBtn");
    ASSERT_TRUE(spin_until([] { return server->held() == 1; }));
    EXPECT_EQ(status_of(*page), "Uploading package...");
    EXPECT_EQ(page->eval(element("uploadBtn") + ".disabled"), "true");
    // The page goes on answering the user.
    click(*page, "tabList");
    EXPECT_EQ(page->eval(element("tabList") + ".classList.contains('active')"), "true");
    click(*page, "tabUpload");
    click(*page, "saveServerUrl");
    EXPECT_EQ(status_of(*page), "Saved endpoint: " + server->url());
    EXPECT_EQ(page->eval(element("uploadBtn") + ".disabled"), "true");
    server->release_held(Reply::text(200, "late"));
    ASSERT_TRUE(page->wait_for(element("uploadBtn") + ".disabled === false"));
    EXPECT_EQ(status_of(*page), "Upload succeeded:\nlate");
}

TEST_F(UploadTest, AFileThatCanNoLongerBeReadIsReportedAndNothingIsSent) {
    struct Case {
        const char* name;
        bool remove;  // else its content is replaced
    };
    const Case cases[] = {{"removed", true}, {"rewritten", false}};
    fill({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->clear();
        const std::string path = choose_in_dialog(std::string(c.name) + ".deb", "original");
        if (c.remove) {
            ASSERT_EQ(g_remove(path.c_str()), 0);
        } else {
            // New bytes and a later modification time than the one the file was chosen with.
            const auto chosen_at = std::filesystem::last_write_time(path);
            write_file_at(path, "something else, longer");
            std::filesystem::last_write_time(path, chosen_at + std::chrono::seconds(2));
        }
        std::string status = upload();
        EXPECT_EQ(status.rfind("Upload error: ", 0), 0u) << status;
        EXPECT_NE(status, "Upload error: ");
        EXPECT_TRUE(upload_enabled());
        barrier();
        EXPECT_TRUE(server->requests_to("/packages/upload").empty());
    }
}

// Records, from now on, every state of the progress bar as "hidden" or "<value>|<text>" (the
// value "none" for a bar without one), and which interval timers the page leaves running.
void watch_progress(PageView& page) {
    page.run(R"JS(
      window.progressSeen = [];
      const box = document.getElementById("transferProgress");
      const bar = document.getElementById("transferProgressBar");
      const note = () => window.progressSeen.push(box.classList.contains("hidden") ? "hidden" :
          `${bar.hasAttribute("value") ? bar.value : "none"}|` +
          document.getElementById("transferProgressText").textContent);
      new MutationObserver(note).observe(box, {attributes: true, childList: true, subtree: true,
                                               characterData: true});
      if (!window.liveIntervals) {
        window.liveIntervals = new Set();
        const set = window.setInterval, clear = window.clearInterval;
        window.setInterval = (...args) => { const id = set(...args); liveIntervals.add(id);
                                            return id; };
        window.clearInterval = (id) => { liveIntervals.delete(id); clear(id); };
      }
    )JS");
}

// The checksum shows its percentage and rate from 0 % to 100 %. The transfer cannot know the
// bytes sent without a preflight, so its bar has no value and its text gives the package's size
// and the seconds elapsed, counting up. Hidden before and after; status texts as they were.
TEST_F(UploadTest, TheProgressBarFollowsTheChecksumThenTimesTheTransferAndHidesAfter) {
    const std::string hidden = element("transferProgress") + ".classList.contains('hidden')";
    const std::string text = element("transferProgressText") + ".textContent";
    std::string bytes(size_t{40} << 20, 'q');  // five slices, 41.9 MB
    choose_in_dialog("progress.iso", bytes);
    fill({});
    EXPECT_EQ(page->eval(hidden), "true") << "hidden while idle";
    watch_progress(*page);
    server->script("/packages/upload", Reply::hold());
    click(*page, "uploadBtn");
    ASSERT_TRUE(spin_until([] { return server->held() == 1; }, 30000));
    EXPECT_EQ(status_of(*page), "Uploading package...");
    EXPECT_EQ(page->eval(hidden), "false");
    EXPECT_EQ(page->eval(element("transferProgressBar") + ".hasAttribute('value')"), "false")
        << "indeterminate while the body goes out";
    // The elapsed time counts on while the server holds the answer.
    ASSERT_TRUE(page->wait_for(text + " === '41.9 MB · 1 s'", 5000)) << page->eval(text);
    ASSERT_TRUE(page->wait_for(text + " === '41.9 MB · 2 s'", 5000)) << page->eval(text);
    server->release_held(Reply::text(200, "done"));
    ASSERT_TRUE(wait_settled(*page, 30000));
    EXPECT_EQ(status_of(*page), "Upload succeeded:\ndone");
    EXPECT_EQ(page->eval(hidden), "true");
    EXPECT_EQ(page->eval("[...liveIntervals].length"), "0") << "the clock stopped";
    std::vector<std::string> sent;
    for (const auto& any : server->requests())
        sent.push_back(any.method + " " + any.path);
    EXPECT_EQ(sent, std::vector<std::string>{"POST /packages/upload"});

    // The checksum's states, then the transfer's, then hidden.
    const std::string seen = page->eval("window.progressSeen");
    ASSERT_EQ(page->text("window.progressSeen.at(-1)"), "hidden") << seen;
    const std::string states = "window.progressSeen.slice(0, -1)";
    const std::string checksum = states + ".filter((t) => !t.startsWith('none|'))";
    const std::string transfer = states + ".filter((t) => t.startsWith('none|'))";
    EXPECT_EQ(
        page->text(states + ".findIndex((t) => t.startsWith('none|')) === " + checksum + ".length"),
        "true")
        << "the checksum's states all come first: " << seen;
    EXPECT_EQ(
        page->text(checksum + ".every((t) =>"
                              " /^(100|[1-9]?[0-9])\\|\\1 % · [0-9]+\\.[0-9] MB\\/s$/.test(t))"),
        "true")
        << seen;
    const std::string percents = checksum + ".map((t) => parseInt(t, 10))";
    EXPECT_EQ(page->eval("(p => [p[0], p.at(-1)])(" + percents + ")"), "[0,100]") << seen;
    EXPECT_EQ(page->text("(p => p.every((v, i) => i === 0 || v >= p[i - 1]))(" + percents + ")"),
              "true")
        << seen;
    EXPECT_EQ(page->text(percents + ".some((v) => v > 0 && v < 100)"), "true")
        << "progress shows between 0 and 100: " << seen;
    EXPECT_EQ(page->text(transfer + ".every((t) => /^none\\|41\\.9 MB · [0-9]+ s$/.test(t))"),
              "true")
        << seen;
    EXPECT_EQ(page->text("(s => s[0] === 0 && s.includes(2) && s.every((v, i) => i === 0 ||"
                         " v >= s[i - 1]))(" +
                         transfer + ".map((t) => parseInt(t.split('· ')[1], 10)))"),
              "true")
        << "seconds from 0, counting up: " << seen;
}

TEST_F(UploadTest, TheProgressBarHidesAndItsClockStopsAfterEveryKindOfFailure) {
    const std::string hidden = element("transferProgress") + ".classList.contains('hidden')";
    fill({});
    watch_progress(*page);
    Reply no_permission = Reply::text(500, "x");
    no_permission.cors = false;
    struct Case {
        const char* label;
        bool remove_file;
        Reply reply;
        const char* status_start;
    };
    const Case cases[] = {
        {"the file is gone", true, Reply::text(200, "x"), "Upload error: NotFoundError"},
        {"a refusal", false, Reply::text(409, "exists"), "Upload failed (409): exists"},
        {"no permission", false, no_permission, "Upload error: TypeError"},
        {"a broken connection", false, Reply::broken(), "Upload error: TypeError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A name of its own, so that the choice of this case is the one waited for.
        const std::string path = choose_in_dialog(std::string(c.label) + ".deb", "fails");
        if (c.remove_file) {
            ASSERT_EQ(g_remove(path.c_str()), 0);
        }
        server->script("/packages/upload", c.reply);
        EXPECT_EQ(upload().rfind(c.status_start, 0), 0u) << status_of(*page);
        EXPECT_EQ(page->eval(hidden), "true");
        EXPECT_EQ(page->eval("[...liveIntervals].length"), "0") << "the clock stopped";
    }
}

}  // namespace
}  // namespace pagetest
