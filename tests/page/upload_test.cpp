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

// Drives the page's upload flow from outside and checks both ends of it: the status text and
// button the page shows, and the requests the scripted test server has recorded. A test fills the
// fields, picks a file through the file chooser or a synthetic drop, presses the button, and
// compares the outcome with a table of cases. The static helpers all work on one page and one
// server, so a chosen file or a recorded request stays for the next case unless it is replaced or
// cleared. The chooser's answer and the server's answer must be in place before the click that
// leads to them, and a claim that nothing was sent needs a barrier request first.
struct Fields {
    // The defaults are a complete, valid linux form, so a case written as {} passes the field
    // checks and tests something else.
    std::string os = "linux", distro = "debian", release = "12", package = "kelbo-core",
                version = "1.0.8";
};

class UploadTest : public ServedPageTest<UploadTest> {
  public:
    static Reply startup_answer() { return Reply::json(200, "{}"); }

  protected:
    // Loads no page itself: it only drops the recorded requests and types the endpoint again. A
    // test that needs a page with no file chosen has to load it, and then type the endpoint once
    // more.
    void SetUp() override {
        server->clear();
        type_into(*page, "serverUrl", server->url());
    }

    // Puts the values in exactly as given, blanks included, so that trimming is left to the page
    // and can be tested.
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
        // The answer is prepared before the click, because the click is what opens the chooser.
        page->answer_file_chooser({path});
        click(*page, "selectPackageBtn");
        // The wait goes by name alone. If the file chosen before had the same name, it would end
        // at once, before the new choice has arrived, so successive choices on one page need
        // different names.
        EXPECT_TRUE(page->wait_for("selectedPackageFile && selectedPackageFile.name === " +
                                   js_string(name)));
        // Puts the prepared answer back to an empty list, so that this path is not handed to a
        // later chooser.
        page->answer_file_chooser({});
        return path;
    }

    // Takes a JavaScript expression that yields a File, not a path. The event is built by script
    // and sent straight to the drop zone, so no real drag takes place; it bubbles and can be
    // cancelled, as a browser's own drop event does.
    static void drop_file(const std::string& file_js) {
        page->run("const dt = new DataTransfer(); dt.items.add(" + file_js + ");\n" +
                  element("dropZone") +
                  ".dispatchEvent(new DragEvent('drop', {bubbles: true, cancelable: true,"
                  " dataTransfer: dt}));");
    }

    // Presses Upload and waits for the outcome.
    static std::string upload() {
        // The mark goes on before the click, since a failed check writes its message during the
        // click itself; a mark made afterwards would come too late for that outcome.
        mark_status(*page);
        click(*page, "uploadBtn");
        EXPECT_TRUE(wait_settled(*page));
        return status_of(*page);
    }

    static bool upload_enabled() {
        // The result of eval is compared as text: a boolean arrives as the bare word, while a
        // string arrives with its quotes.
        return page->eval(element("uploadBtn") + ".disabled") == "false";
    }

    // Requests the page makes before this one have reached the server by the time it answers.
    static void barrier() {
        // Without this, a check for an empty request list could pass merely because a stray upload
        // had not arrived yet. The barrier has a path of its own, so it does not count among the
        // upload requests.
        page->run("await fetch(" + js_string(server->url() + "/barrier") + ");");
    }
};

struct CheckCase {
    const char* name;
    // "*" stands for the test server's own URL, which is known only at run time; other values are
    // typed as they are.
    const char* endpoint;
    bool file;
    Fields fields;
    const char* message;
};

// Several cases fail more than one check at once, and this is what shows the order: endpoint,
// file, the fields required for every os, then distro and release for linux. "no file, fields
// empty", for instance, must report the file, and "everything empty" must report os, package and
// version rather than distro. Fields of blanks count as empty.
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
        // Loading afresh drops the file of the case before, without which the "no file" cases
        // would find one chosen. It also undoes the endpoint typed in SetUp, hence the typing on
        // the next line.
        ASSERT_TRUE(page->load("quorvel://localhost"));  // nothing chosen yet
        // The conversion to std::string makes this a comparison of contents; two const char* would
        // be compared by address.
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
    // A std::string rather than a const char*, because the contents may include zero bytes.
    std::string bytes;
    bool by_dialog;  // else dropped, as a File of type `drop_type`
    const char* drop_type;
};

// Gives the 256 byte values in order, zero and line breaks included, so a body that was cut at a
// zero or converted as text would not compare equal. The counter is an int because an unsigned
// char would wrap from 255 to 0 and the loop would not end.
std::string all_bytes() {
    std::string s;
    for (int i = 0; i < 256; ++i)
        s += static_cast<char>(i);
    return s;
}

// Each case goes the whole way from choosing the file to the parsed multipart body. The parts are
// compared by position, so the list of their names is asserted first and the indexes below rest on
// it.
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
        // The request list is compared as a whole further down, so it must hold nothing from the
        // case before.
        server->clear();
        server->script("/packages/upload", Reply::text(200, "stored " + c.file_name));
        if (c.by_dialog) {
            choose_in_dialog(c.file_name, c.bytes);
        } else {
            std::string bytes_js = "new Uint8Array([";
            // Reading the bytes as unsigned char keeps those above 127 positive: 0xFF is written
            // as "255," and not as "-1,". The comma left after the last number is valid in a
            // JavaScript array and adds no element.
            for (unsigned char b : c.bytes)
                bytes_js += std::to_string(b) + ",";
            bytes_js += "])";
            drop_file("new File([" + bytes_js + "], " + js_string(c.file_name) +
                      ", {type: " + js_string(c.drop_type) + "})");
        }
        // Kept as eval returns it, quotes included, so a file without a type gives two quote
        // characters and not an empty string.
        const std::string reported_type = page->eval("selectedPackageFile.type");
        fill(c.fields);
        EXPECT_EQ(upload(), "Upload succeeded:\nstored " + c.file_name);
        EXPECT_TRUE(upload_enabled());

        // A simple request: no preflight (OPTIONS) goes before it, so a server that answers
        // only POST here still gets the upload.
        std::vector<std::string> sent;
        for (const auto& any : server->requests())
            sent.push_back(any.method + " " + any.path);
        // An ASSERT, because the next line takes element 0, which an empty list does not have.
        ASSERT_EQ(sent, std::vector<std::string>{"POST /packages/upload"});
        const RecordedRequest r = server->requests()[0];
        EXPECT_EQ(r.header("Access-Control-Request-Method"), "");
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/packages/upload");
        EXPECT_FALSE(r.has_query);
        // rfind with position 0 tests for a prefix; the boundary after it is chosen by the browser
        // and cannot be known here.
        EXPECT_EQ(r.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
        EXPECT_EQ(r.header("Origin"), "quorvel://localhost");
        EXPECT_EQ(r.header("Authorization"), "");
        EXPECT_EQ(r.header("Cookie"), "");

        const bool linux = c.fields.os == "linux";
        // Strips spaces only, which is the only padding these cases use. For a string of nothing
        // but spaces the first erase empties it, and the second, given npos + 1 = 0, has nothing
        // left to remove.
        auto trim = [](std::string s) {
            s.erase(0, s.find_first_not_of(' '));
            s.erase(s.find_last_not_of(' ') + 1);
            return s;
        };
        // The suffix is added whatever the name is, so "left.checksum" goes with
        // "left.checksum.checksum".
        const std::string checksum_name = c.file_name + ".checksum";
        // The form sha256sum writes: the digest in hex, two spaces, the file name and a newline.
        const std::string line = sha256_hex(c.bytes) + "  " + c.file_name + "\n";
        std::vector<std::string> names;
        for (const auto& p : r.parts)
            names.push_back(p.name);
        std::vector<std::string> want_names = {
            "os", "package", "version", "file", "checksum_file", "filename", "checksum_filename"};
        if (linux) {
            // These two come last, so indexes 0 to 6 mean the same part for both systems. In the
            // windows case with "stale" and "old" typed in, the shorter list proves that those
            // values are not sent.
            want_names.push_back("distro");
            want_names.push_back("release");
        }
        ASSERT_EQ(names, want_names);
        EXPECT_EQ(r.parts[0].body, c.fields.os);
        EXPECT_EQ(r.parts[1].body, trim(c.fields.package));
        EXPECT_EQ(r.parts[2].body, trim(c.fields.version));
        // The plain fields; parts 3 and 4 are the two files and must carry a file name.
        for (size_t i : {0u, 1u, 2u, 5u, 6u}) {
            EXPECT_FALSE(r.parts[i].has_filename) << names[i];
        }
        EXPECT_EQ(r.parts[3].filename, c.file_name);
        EXPECT_EQ(r.parts[3].body, c.bytes);
        // A file without a type is sent as application/octet-stream. Otherwise the surrounding
        // quotes are cut off, so "application/x-thing" in quotes becomes the bare type.
        const std::string type = reported_type == "\"\""
                                     ? "application/octet-stream"
                                     : reported_type.substr(1, reported_type.size() - 2);
        EXPECT_EQ(r.parts[3].content_type, type);
        // Compares with the type from the table as well, so the check does not rest only on what
        // the page reported. The dereference is false for an empty drop_type.
        if (!c.by_dialog && *c.drop_type) {
            EXPECT_EQ(r.parts[3].content_type, c.drop_type);
        }
        EXPECT_EQ(r.parts[4].filename, checksum_name);
        EXPECT_EQ(r.parts[4].content_type, "text/plain");
        EXPECT_EQ(r.parts[4].body, line);
        // 64 hex digits, two spaces and a newline make 67, so "empty.bin" with its 9 bytes gives a
        // line of 76. Both sizes count bytes, which keeps the sum right for names outside ASCII.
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

// One file, chosen once, serves every upload here, so this also shows that the choice outlives
// both success and failure. The body is expected word for word after the prefix: JSON is not
// unpacked, and an empty body leaves the prefix alone.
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
        // The same answers again, now unreadable to the page: fetch rejects with a TypeError, so
        // even a 200 must be reported as an error.
        reply.cors = false;
        server->script("/packages/upload", reply);
        // Only the start is compared, because the text after "TypeError: " is the browser engine's
        // own.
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
    // Once the server holds the request, the flow is known to be waiting for the answer, so the
    // status and the button can be checked without a race.
    ASSERT_TRUE(spin_until([] { return server->held() == 1; }));
    EXPECT_EQ(status_of(*page), "Uploading package...");
    EXPECT_EQ(page->eval(element("uploadBtn") + ".disabled"), "true");
    // The page goes on answering the user.
    click(*page, "tabList");
    EXPECT_EQ(page->eval(element("tabList") + ".classList.contains('active')"), "true");
    click(*page, "tabUpload");
    click(*page, "saveServerUrl");
    // Saving replaces the upload's status text, yet the button must stay disabled: its state
    // belongs to the upload and not to the message shown.
    EXPECT_EQ(status_of(*page), "Saved endpoint: " + server->url());
    EXPECT_EQ(page->eval(element("uploadBtn") + ".disabled"), "true");
    server->release_held(Reply::text(200, "late"));
    // Waits for the button, since the status no longer shows the upload's own text. The check
    // after it requires the outcome to be written by the time the button is enabled.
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
            // Removed after the page has taken the file but before it is uploaded, so the page
            // holds a File with nothing behind it.
            ASSERT_EQ(g_remove(path.c_str()), 0);
        } else {
            // New bytes and a later modification time than the one the file was chosen with.
            const auto chosen_at = std::filesystem::last_write_time(path);
            write_file_at(path, "something else, longer");
            // The time is set explicitly because a rewrite this soon could leave the same
            // timestamp on a coarse clock. It has to follow the write, which would otherwise
            // replace it with the current time.
            std::filesystem::last_write_time(path, chosen_at + std::chrono::seconds(2));
        }
        std::string status = upload();
        EXPECT_EQ(status.rfind("Upload error: ", 0), 0u) << status;
        // The prefix check alone would accept an error without a reason; this asks for some text
        // after it.
        EXPECT_NE(status, "Upload error: ");
        EXPECT_TRUE(upload_enabled());
        barrier();
        EXPECT_TRUE(server->requests_to("/packages/upload").empty());
    }
}

// Records, from now on, every state of the upload's progress display: "none" while the Files card
// holds no progress element, else "<value>/<max>" of the one it holds ("-" for no value), and
// whether it stands right after the Upload button, with no attribute but value and max.
void watch_progress(PageView& page) {
    // The first note() records the state before anything changes. After that the observer's
    // callback runs once the script that made the changes has finished, so changes made in one go
    // show up as a single entry holding the last state. A bar at 0 of 100 reads "0/100", and the
    // same bar without a value reads "-/100".
    page.run(R"JS(
      window.progressSeen = [];
      const card = document.getElementById("uploadBtn").parentElement;
      const note = () => {
        const bars = document.querySelectorAll("progress");
        if (bars.length === 0) { progressSeen.push("none"); return; }
        const bar = bars[0];
        const placed = bars.length === 1 && bar.previousElementSibling?.id === "uploadBtn" &&
            Array.from(bar.attributes).every((a) => a.name === "value" || a.name === "max");
        progressSeen.push((placed ? "" : "misplaced ") +
            `${bar.hasAttribute("value") ? bar.value : "-"}/${bar.max}`);
      };
      note();
      new MutationObserver(note).observe(card, {attributes: true, childList: true, subtree: true});
    )JS");
}

// A file of more than 32 MiB: a progress element beside the Upload button follows the checksum
// from 0 to the file's size, then runs without a value while the file is sent, and is gone once
// the outcome is written. The status texts are the flow's own.
TEST_F(UploadTest, AProgressElementFollowsALargeFileWhileItIsDigestedAndSent) {
    const std::string bar = "document.querySelector('progress')";
    // 40 MiB and one byte, 41943041 in all, which is above the 32 MiB (33554432) up to which no
    // progress element appears.
    const std::string bytes((size_t{40} << 20) + 1, 'q');  // five slices
    const std::string size = std::to_string(bytes.size());
    choose_in_dialog("progress.iso", bytes);
    fill({});
    EXPECT_EQ(page->eval(bar), "null") << "no progress element while idle";
    // Installed while the page is idle and before the click, so that the list begins with "none".
    watch_progress(*page);
    server->script("/packages/upload", Reply::hold());
    click(*page, "uploadBtn");
    // Holding the answer freezes the flow in its sending stage, where the bar without a value can
    // be looked at directly.
    ASSERT_TRUE(spin_until([] { return server->held() == 1; }, 30000));
    EXPECT_EQ(status_of(*page), "Uploading package...");
    EXPECT_EQ(
        page->eval("[" + bar + ".previousElementSibling.id, " + bar + ".hasAttribute('value')]"),
        R"(["uploadBtn",false])")
        << "without a value beside the Upload button while the body goes out";
    server->release_held(Reply::text(200, "done"));
    ASSERT_TRUE(wait_settled(*page, 30000));
    EXPECT_EQ(status_of(*page), "Upload succeeded:\ndone");
    EXPECT_EQ(page->eval(bar), "null");
    std::vector<std::string> sent;
    for (const auto& any : server->requests())
        sent.push_back(any.method + " " + any.path);
    EXPECT_EQ(sent, std::vector<std::string>{"POST /packages/upload"});

    // None, the checksum's values counting up to the size, no value while sent, none again.
    const std::string seen = page->eval("window.progressSeen");
    // Leaves out the idle entries and those without a value, so what remains are the checksum's
    // own steps.
    const std::string values =
        "window.progressSeen.filter((t) => t !== 'none' && !t.startsWith('-'))";
    // Checks the frame of the list: idle at both ends, the bar without a value as the last state
    // before it goes, and no entry where it was misplaced.
    EXPECT_EQ(page->text("(s => s[0] === 'none' && s.at(-1) === 'none' &&"
                         " s.at(-2) === '-/" +
                         size + "' && !s.some((t) => t.startsWith('misplaced')))(progressSeen)"),
              "true")
        << seen;
    // parseInt stops at the slash, so it reads the value in front of it. The values may repeat but
    // not fall, must begin at 0 and end at the full size, and at least one must lie strictly
    // between, which a bar that jumped from empty to full would not pass. An empty list fails too,
    // as parseInt then gives NaN for the first value.
    EXPECT_EQ(
        page->text("(v => v.every((t, i) => t.endsWith('/" + size +
                   "') && (i === 0 || parseInt(t) >= parseInt(v[i - 1]))) &&"
                   " parseInt(v[0]) === 0 && v.at(-1) === '" +
                   size + "/" + size + "' && v.some((t) => parseInt(t) > 0 && parseInt(t) < " +
                   size + "))(" + values + ")"),
        "true")
        << seen;
}

// A file of up to 32 MiB gets no progress element; a larger one's goes with every kind of
// outcome, failures included.
TEST_F(UploadTest, TheProgressElementIsOnlyThereWhileALargeFileIsOnItsWay) {
    fill({});
    Reply no_permission = Reply::text(500, "x");
    no_permission.cors = false;
    struct Case {
        const char* label;
        size_t size;
        bool remove_file;
        Reply reply;
        const char* status_start;
        // Whether a progress element must have appeared at some time during the upload; in each
        // case it must be gone at the end.
        bool shown;
    };
    // 33554432 bytes. The first case has exactly this size and must show no bar, while one byte
    // more must show it, which pins the limit as inclusive.
    const size_t limit = size_t{32} << 20;
    const Case cases[] = {
        {"a file of 32 MiB", limit, false, Reply::text(200, "x"), "Upload succeeded:", false},
        {"a file over 32 MiB", limit + 1, false, Reply::text(200, "x"), "Upload succeeded:", true},
        {"the file is gone", limit + 1, true, Reply::text(200, "x"), "Upload error: NotFoundError",
         true},
        {"a refusal", limit + 1, false, Reply::text(409, "exists"), "Upload failed (409): exists",
         true},
        {"no permission", limit + 1, false, no_permission, "Upload error: TypeError", true},
        {"a broken connection", limit + 1, false, Reply::broken(), "Upload error: TypeError", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A name of its own, so that the choice of this case is the one waited for.
        const std::string path =
            choose_in_dialog(std::string(c.label) + ".deb", std::string(c.size, 'f'));
        if (c.remove_file) {
            // The file goes after it was chosen, yet the bar is still expected: it must appear
            // before the failed read ends the upload.
            ASSERT_EQ(g_remove(path.c_str()), 0);
        }
        // Starts an empty list for this case. Observers from earlier cases remain on the page and
        // add to the same list, so entries may repeat; the check below only asks whether some
        // entry differs from "none".
        watch_progress(*page);
        server->script("/packages/upload", c.reply);
        EXPECT_EQ(upload().rfind(c.status_start, 0), 0u) << status_of(*page);
        EXPECT_EQ(page->eval("document.querySelector('progress')"), "null");
        EXPECT_EQ(page->text("progressSeen.some((t) => t !== 'none')"), c.shown ? "true" : "false")
            << page->eval("progressSeen");
    }
}

}  // namespace
}  // namespace pagetest
