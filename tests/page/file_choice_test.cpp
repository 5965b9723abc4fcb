// Choosing the package file: by a drop on the drop zone (real DOM drag events carrying files) and
// by the file dialog (the web view's file-chooser request, answered with real files).
#include <gtest/gtest.h>

#include "page_actions.h"
#include "shared_page_test.h"

namespace pagetest {
namespace {

class FileChoiceTest : public ServedPageTest<FileChoiceTest> {
  public:
    static Reply startup_answer() { return Reply::json(200, "{}"); }

  protected:
    // The two labels, the chosen file's name (null when none) and the status text.
    static std::string choice() {
        return page->eval("[" + element("packageFileName") + ".textContent, " +
                          element("checksumFileName") + ".textContent, " +
                          "selectedPackageFile && selectedPackageFile.name, " + element("status") +
                          ".textContent]");
    }

    // Drops files with these names on the drop zone; returns whether the drop's default action
    // was cancelled and whether the zone still shows a drag.
    static std::string drop(const std::vector<std::string>& names) {
        std::string files = "[";
        for (const auto& n : names)
            files += "new File(['x'], " + js_string(n) + "),";
        files += "]";
        return page->run(
            "const zone = " + element("dropZone") +
            ";\n"
            "const dt = new DataTransfer();\n"
            "for (const f of " +
            files +
            ") dt.items.add(f);\n"
            "zone.dispatchEvent(new DragEvent('dragover', {bubbles: true, cancelable: true,"
            " dataTransfer: dt}));\n"
            "const notCancelled = zone.dispatchEvent(new DragEvent('drop', {bubbles: true,"
            " cancelable: true, dataTransfer: dt}));\n"
            "return [!notCancelled, zone.classList.contains('dragging')];");
    }
};

std::string chosen(const std::string& name, const std::string& status) {
    return "[" + js_string(name) + "," + js_string(name + ".checksum (auto)") + "," +
           js_string(name) + "," + js_string(status) + "]";
}

TEST_F(FileChoiceTest, NothingIsChosenBeforeTheFirstChoice) {
    ASSERT_TRUE(page->load("quorvel://localhost"));
    EXPECT_EQ(choice(), R"(["None","Auto-generated on upload",null,"Ready"])");
}

struct DropCase {
    const char* name;
    std::vector<std::string> files;
    const char* chosen;  // nullptr: the earlier choice stays and the drop is refused
};

TEST_F(FileChoiceTest, DropChoosesTheFirstFileThatIsNotAChecksumFile) {
    const DropCase cases[] = {
        {"package then checksum", {"kelbo-core.deb", "kelbo-core.deb.checksum"}, "kelbo-core.deb"},
        {"checksum then package", {"kelbo-core.deb.checksum", "kelbo-core.deb"}, "kelbo-core.deb"},
        {"one package", {"tool.tar.gz"}, "tool.tar.gz"},
        {"three packages", {"one.deb", "two.deb", "three.deb"}, "one.deb"},
        {"checksum, then two packages", {"a.checksum", "b.rpm", "c.rpm"}, "b.rpm"},
        {"capitals are not the ending", {"PKG.CHECKSUM", "pkg.deb"}, "PKG.CHECKSUM"},
        {"mixed case is not the ending", {"pkg.Checksum"}, "pkg.Checksum"},
        {"ending inside the name", {"x.checksum.deb"}, "x.checksum.deb"},
        {"blanks and letters outside ASCII", {"paquet à jour ü.deb"}, "paquet à jour ü.deb"},
        {"checksum files only", {"a.checksum", "b.deb.checksum"}, nullptr},
        {"bare ending", {".checksum"}, nullptr},
        {"no files", {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(drop({"earlier.bin"}), "[true,false]");
        mark_status(*page);
        EXPECT_EQ(drop(c.files), "[true,false]");
        if (c.chosen) {
            EXPECT_EQ(choice(), chosen(c.chosen, "-"));
        } else {
            EXPECT_EQ(choice(), chosen("earlier.bin", "No valid package file detected."));
        }
    }
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(FileChoiceTest, DropZoneShowsADragUntilItLeavesOrDrops) {
    struct Step {
        const char* event;
        bool dragging;
        bool cancelled;  // whether the zone cancels the event's default action
    };
    const Step steps[] = {
        {"dragover", true, true},    {"dragover", true, true}, {"dragleave", false, false},
        {"dragleave", false, false}, {"dragover", true, true}, {"drop", false, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.event);
        std::string got =
            page->run("const zone = " + element("dropZone") +
                      ";\n"
                      "const dt = new DataTransfer(); dt.items.add(new File(['x'], 'drag.deb'));\n"
                      "const notCancelled = zone.dispatchEvent(new DragEvent(" +
                      js_string(s.event) +
                      ", {bubbles: true, cancelable: true, dataTransfer: dt}));\n"
                      "return [zone.classList.contains('dragging'), !notCancelled];");
        EXPECT_EQ(got, std::string("[") + (s.dragging ? "true" : "false") + "," +
                           (s.cancelled ? "true" : "false") + "]");
    }
}

TEST_F(FileChoiceTest, DialogChoosesAnyFileAndACancelChangesNothing) {
    struct Case {
        const char* name;  // nullptr: the dialog is cancelled
    };
    const Case cases[] = {
        {"kelbo-core_1.0.8_amd64.deb"},  {"setup.exe"}, {"left.checksum"},
        {"name with blanks ü é.tar.gz"}, {nullptr},     {"no-extension"},
    };
    std::string last;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "cancelled");
        page->answer_file_chooser(c.name ? std::vector<std::string>{write_file(c.name, "data")}
                                         : std::vector<std::string>{});
        mark_status(*page);
        const int before = page->file_chooser_requests();
        click(*page, "selectPackageBtn");
        ASSERT_TRUE(spin_until([&] { return page->file_chooser_requests() == before + 1; }));
        if (c.name) {
            ASSERT_TRUE(page->wait_for(element("packageFileName") +
                                       ".textContent === " + js_string(c.name)));
            last = c.name;
        } else {
            // The cancellation reached the page before this call did; a change event, had there
            // been one, would have run by the end of the task turn the call waits for.
            ASSERT_EQ(page->run("await new Promise(done => setTimeout(done, 0)); return true;"),
                      "true");
        }
        EXPECT_EQ(choice(), chosen(last, "-"));
    }
    EXPECT_TRUE(server->requests().empty());
}

}  // namespace
}  // namespace pagetest
