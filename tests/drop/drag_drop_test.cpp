// Real drags from a desktop-style drag source (another process) onto the program's page in a
// real main window, with real pointer events.
#include <gtest/gtest.h>

#include "drop_fixture.h"

namespace droptest {
namespace {

using pagetest::js_string;
using pagetest::PageView;

// These are JavaScript expressions for the page to evaluate. This one is a single method call, so
// a "!" put in front of it negates the whole expression, and as text it reads "true" or "false".
const char* kDragging = "document.getElementById('dropZone').classList.contains('dragging')";
const char* kPackageLabel = "document.getElementById('packageFileName').textContent";
const char* kChecksumLabel = "document.getElementById('checksumFileName').textContent";

class DragDrop : public testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on to drag
        // with a pointer that cannot move.
        ASSERT_TRUE(pointer.available()) << "the display has no XTest extension";
    }
    // The option comes first and the dragged items follow in the order given, which is the order
    // the page is later expected to list them in. The tail may also hold further options, such as
    // "--text" with its words.
    std::vector<std::string> source_args(const std::vector<std::string>& paths) {
        std::vector<std::string> args{"--at", "1080,860"};
        args.insert(args.end(), paths.begin(), paths.end());
        return args;
    }

    // A new fixture object is built for each test, so tests do not share this directory, but the
    // cases looped over inside one test do.
    std::string dir = pagetest::make_temp_dir();
    Pointer pointer;
};

// The size comes last because it has a default; a case names it only when the amount of data
// matters.
struct DropCase {
    const char* label;
    std::vector<std::string> names;  // dragged in this order; "x/" is a folder
    const char* chosen;              // the package file the page takes; nullptr: none
    size_t size = 4096;              // bytes of each file
};

TEST_F(DragDrop, DroppedFilesReachThePageAndItChoosesThePackage) {
    // The page is expected to take the first dropped file that is neither a folder nor a .checksum
    // file, wherever it stands in the list. Three packages therefore give "first.rpm", and a
    // folder before "pkg.deb" still gives "pkg.deb".
    const DropCase cases[] = {
        {"package alone", {"hello_1.0_amd64.deb"}, "hello_1.0_amd64.deb"},
        {"package, then its checksum",
         {"tool-2.1.tar.gz", "tool-2.1.tar.gz.checksum"},
         "tool-2.1.tar.gz"},
        {"checksum, then its package",
         {"tool-2.1.tar.gz.checksum", "tool-2.1.tar.gz"},
         "tool-2.1.tar.gz"},
        {"checksum files only", {"a.rpm.checksum", "b.rpm.checksum"}, nullptr},
        {"three packages", {"first.rpm", "second.rpm", "third.rpm"}, "first.rpm"},
        {"a folder and a package", {"folder/", "pkg.deb"}, "pkg.deb"},
        {"a folder alone", {"folder/"}, nullptr},
        {"blanks and accents in the name", {"paquet été 1.0.deb"}, "paquet été 1.0.deb"},
        {"an empty package", {"empty.deb"}, "empty.deb", 0},
        {"a large package", {"big.iso"}, "big.iso", size_t{24} << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PageView page;  // each drop on a fresh page
        ASSERT_TRUE(page.wait_loaded());
        record_drops(page);
        // Names repeat between cases, "tool-2.1.tar.gz" for one, so each case writes into a
        // directory of its own.
        std::string case_dir = pagetest::make_temp_dir();
        std::vector<std::string> paths, file_names;
        for (const auto& name : c.names) {
            paths.push_back(make_file(case_dir, name, c.size));
            // A folder is dragged like the rest but is left out of the expected list, because the
            // page's file list should hold files only.
            if (!name.ends_with("/"))
                file_names.push_back(name);
        }
        DragSourceProcess source(source_args(paths));
        ASSERT_TRUE(source.ready());

        drag_from(pointer, source, element_centre(page, "dropZone"));
        EXPECT_TRUE(page.wait_for(kDragging)) << "the zone shows the drag while it hovers";
        // The release has to wait for this answer: what a release does depends on the window's
        // latest reply to the drag's position.
        ASSERT_TRUE(source.wait_accepted());
        pointer.release();
        ASSERT_TRUE(page.wait_for("window.seenDrops.length > 0"));
        EXPECT_TRUE(source.wait_drag_end());

        EXPECT_EQ(page.text(kDragging), "false");
        // Builds the expected JSON by hand. Names a and b give [["a","b"]], and a folder alone
        // gives [[]]. The outer brackets hold one entry per drop, so a second recorded drop would
        // fail the comparison too.
        std::string names_json = "[";
        for (size_t i = 0; i < file_names.size(); ++i)
            names_json += (i ? "," : "") + js_string(file_names[i]);
        EXPECT_EQ(page.eval("window.seenDrops.map((d) => d.names)"), "[" + names_json + "]]")
            << "the drop's file list holds the dropped files, in order";
        // Even with nothing to choose, the page has seen the drop; it reports a status and its
        // labels show that no file is selected.
        if (!c.chosen) {
            EXPECT_EQ(page.text("window.seenDrops[0].status"), "No valid package file detected.");
            EXPECT_EQ(page.text(kPackageLabel), "None");
            EXPECT_EQ(page.text(kChecksumLabel), "Auto-generated on upload");
            EXPECT_EQ(page.text("selectedPackageFile"), "null");
            continue;
        }
        std::string chosen = c.chosen;
        std::string path = case_dir + "/" + chosen;
        EXPECT_EQ(page.text(kPackageLabel), chosen);
        // The label names a checksum derived from the package, even in the cases where a .checksum
        // file was dropped beside it.
        EXPECT_EQ(page.text(kChecksumLabel), chosen + ".checksum (auto)");
        EXPECT_EQ(page.text("selectedPackageFile instanceof File"), "true");
        EXPECT_EQ(page.text("selectedPackageFile.name"), chosen);
        EXPECT_EQ(page.text("selectedPackageFile.size"), std::to_string(c.size));
        // The hash is computed in the page from the File's contents and compared with the hash of
        // the file on disk. Padding to two digits keeps leading zeros: byte 10 becomes "0a", not
        // "a".
        EXPECT_EQ(page.run("const d = await crypto.subtle.digest('SHA-256', await "
                           "selectedPackageFile.arrayBuffer());"
                           "return [...new Uint8Array(d)].map((b) => b.toString(16).padStart(2, "
                           "'0')).join('');"),
                  js_string(sha256_of_file(path)))
            << "the page reads the file's own bytes";
    }
}

// A drag that leaves the zone takes its look away; released where the page takes no drop, it
// drops nothing. The next real drop is then the first that the page sees.
TEST_F(DragDrop, LeavingTheZoneEndsItsLookAndReleasingElsewhereDropsNothing) {
    struct Case {
        const char* label;
        const char* leave_to;  // "source": out of the window, back onto the drag source; else a
                               // page element, which refuses the drop
    };
    const Case cases[] = {
        {"out of the window", "source"},
        {"onto the Server URL field", "serverUrl"},
        {"onto the status area", "status"},
    };
    // Made once and dragged in every case; only its name has to differ from the file whose drop is
    // refused.
    std::string package = make_file(dir, "later.deb");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PageView page;
        ASSERT_TRUE(page.wait_loaded());
        record_drops(page);
        std::string ignored = make_file(dir, "ignored.deb");
        {
            // The inner scope ends this helper process before the second one starts, since both
            // are asked to open at the same place on the screen.
            DragSourceProcess source(source_args({ignored}));
            ASSERT_TRUE(source.ready());
            Point zone = element_centre(page, "dropZone");
            drag_from(pointer, source, zone);
            ASSERT_TRUE(page.wait_for(kDragging));
            // Leaving the window aims at the centre of the source's own window; the other cases
            // stay inside the page, over an element outside the drop zone.
            Point away = std::string(c.leave_to) == "source" ? source.centre()
                                                             : element_centre(page, c.leave_to);
            pointer.glide(zone, away, 8);
            EXPECT_TRUE(page.wait_for(std::string("!") + kDragging))
                << "the look goes with the drag";
            // Over the drag source's own window the source asks itself, not through the X server.
            if (std::string(c.leave_to) != "source") {
                ASSERT_TRUE(source.wait_refused());
            }
            // Nothing is dropped here, yet the source still has to report the end of its drag.
            pointer.release();
            EXPECT_TRUE(source.wait_drag_end());
        }
        DragSourceProcess source(source_args({package}));
        ASSERT_TRUE(source.ready());
        drag_from(pointer, source, element_centre(page, "dropZone"));
        ASSERT_TRUE(page.wait_for(kDragging));
        ASSERT_TRUE(source.wait_accepted());
        pointer.release();
        ASSERT_TRUE(page.wait_for("window.seenDrops.length > 0"));
        EXPECT_TRUE(source.wait_drag_end());
        // Had the first release dropped anything, "ignored.deb" would be listed ahead of this
        // entry, so the exact match also proves that the refused drag left no trace.
        EXPECT_EQ(page.eval("window.seenDrops.map((d) => d.names)"), "[[\"later.deb\"]]");
        EXPECT_EQ(page.text(kPackageLabel), "later.deb");
    }
}

// Drags that carry no local files stay with the engine, which drops text into a text field.
TEST_F(DragDrop, DragsWithoutFilesStayWithTheEngine) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        const char* inserted;
    };
    const Case cases[] = {
        {"plain text", {"--text", "dropped words"}, "dropped words"},
        {"a web link as a URI list",
         {"https://example.invalid/pkg.deb"},
         "https://example.invalid/pkg.deb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PageView page;
        ASSERT_TRUE(page.wait_loaded());
        // The page's drop recorder is not installed in this test, because the outcome is read from
        // the text field itself.
        DragSourceProcess source(source_args(c.args));
        ASSERT_TRUE(source.ready());
        drag_from(pointer, source, element_centre(page, "serverUrl"));
        pointer.glide(element_centre(page, "serverUrl"), element_centre(page, "serverUrl"), 2);
        ASSERT_TRUE(source.wait_accepted());
        pointer.release();
        EXPECT_TRUE(source.wait_drag_end());
        // Looks for the words inside the value instead of comparing all of it, so other text in
        // the field does not matter. On failure the message shows what the field held.
        EXPECT_TRUE(page.wait_for("document.getElementById('serverUrl').value.includes(" +
                                  js_string(c.inserted) + ")"))
            << page.text("document.getElementById('serverUrl').value");
    }
}

}  // namespace
}  // namespace droptest
