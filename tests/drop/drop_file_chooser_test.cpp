// How dropped files reach the page: as the engine's own file-backed File objects, handed over
// through a file-chooser request that the runtime starts and answers itself. The page's own file
// dialog stays the page's, and a dropped file is typed as the dialog types the same file.
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "drop_fixture.h"

namespace droptest {
namespace {

using pagetest::js_string;
using pagetest::PageView;

class DropFileChooser : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pointer.available()) << "the display has no XTest extension";
        ASSERT_TRUE(page.wait_loaded());
        record_drops(page);
        // Keeps every dropped File, so a later drop does not lose the earlier ones.
        page.run(R"JS(
          window.droppedFiles = [];
          document.addEventListener("drop", (e) => window.droppedFiles.push(...e.dataTransfer.files));
        )JS");
    }

    // Drags these paths from the drag source onto the drop zone and waits for the page's drop.
    void drop(const std::vector<std::string>& paths) {
        size_t before = std::stoul(page.text("window.seenDrops.length"));
        std::vector<std::string> args{"--at", "1080,860"};
        args.insert(args.end(), paths.begin(), paths.end());
        DragSourceProcess source(args);
        ASSERT_TRUE(source.ready());
        drag_from(pointer, source, element_centre(page, "dropZone"));
        ASSERT_TRUE(
            page.wait_for("document.getElementById('dropZone').classList.contains('dragging')"));
        ASSERT_TRUE(source.wait_accepted());
        pointer.release();
        ASSERT_TRUE(page.wait_for("window.seenDrops.length > " + std::to_string(before)));
        EXPECT_TRUE(source.wait_drag_end());
    }

    // The type the page's own file dialog gives the file at `path`.
    // Under load the engine now and then lets a script's click on the input open no dialog
    // (no request reaches the view); the click is then made again, and said so.
    std::string type_in_dialog(const std::string& path, const std::string& name) {
        page.answer_file_chooser({path});
        const std::string chosen = "selectedPackageFile?.name === " + js_string(name);
        bool got = false;
        for (int click = 0; click < 3 && !got; ++click) {
            const int requests = page.file_chooser_requests();
            page.run("document.getElementById('packageFileInput').click();");
            got = page.wait_for(chosen, 5000);
            if (!got)
                std::fprintf(stderr, "%s: no file after a click; the view had %d request(s)\n",
                             name.c_str(), page.file_chooser_requests() - requests);
        }
        EXPECT_TRUE(got) << name;
        page.answer_file_chooser({});
        return page.text("selectedPackageFile.type");
    }

    PageView page;
    Pointer pointer;
};

TEST_F(DropFileChooser, DroppedFilesAreTypedAsTheFileDialogTypesThem) {
    const std::vector<std::string> names = {"hello_1.0_amd64.deb",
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
                                            ".hidden",
                                            "disk image.iso"};
    std::string dir = pagetest::make_temp_dir();
    std::vector<std::string> paths;
    for (const auto& name : names)
        paths.push_back(make_file(dir, name, 10));
    drop(paths);  // all in one drop, in this order
    ASSERT_EQ(page.text("window.droppedFiles.length"), std::to_string(names.size()));
    std::vector<std::string> dropped_types;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string file = "window.droppedFiles[" + std::to_string(i) + "]";
        EXPECT_EQ(page.text(file + ".name"), names[i]);
        EXPECT_EQ(page.text(file + " instanceof File"), "true");
        dropped_types.push_back(page.text(file + ".type"));
    }
    EXPECT_EQ(page.file_chooser_requests(), 0) << "the runtime's own request never reaches others";
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(dropped_types[i], type_in_dialog(paths[i], names[i])) << names[i];
}

// The page's own dialog is the page's before and after drops: its requests reach the handler
// that answers them (here the test's, in the program the on-screen dialog), not the runtime's.
TEST_F(DropFileChooser, ThePagesOwnFileDialogWorksAsBefore) {
    std::string dir = pagetest::make_temp_dir();
    std::string before = make_file(dir, "before.deb"), dropped = make_file(dir, "dropped.deb"),
                after = make_file(dir, "after.deb");
    type_in_dialog(before, "before.deb");
    EXPECT_EQ(page.file_chooser_requests(), 1);
    drop({dropped});
    EXPECT_EQ(page.text("selectedPackageFile.name"), "dropped.deb");
    EXPECT_EQ(page.file_chooser_requests(), 1);
    type_in_dialog(after, "after.deb");
    EXPECT_EQ(page.file_chooser_requests(), 2);
    EXPECT_EQ(page.text("document.getElementById('packageFileName').textContent"), "after.deb");
    // A dialog closed without a file changes nothing, as before.
    page.answer_file_chooser({});
    page.run("document.getElementById('packageFileInput').click();");
    ASSERT_TRUE(pagetest::spin_until([&] { return page.file_chooser_requests() == 3; }));
    EXPECT_EQ(page.text("selectedPackageFile.name"), "after.deb");
}

// A file of the drop is the file on disk, not a copy taken at the drop: it is read when the page
// reads it, so once it is gone from disk the page can no longer read it.
TEST_F(DropFileChooser, ADroppedFileIsReadFromDiskWhenThePageReadsIt) {
    std::string path = pagetest::make_temp_dir() + "/live.deb";
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "0123456789", -1, nullptr));
    drop({path});
    ASSERT_EQ(page.text("selectedPackageFile.size"), "10");
    EXPECT_EQ(page.text("selectedPackageFile.slice(2, 6).text()"), "2345");
    ASSERT_EQ(g_remove(path.c_str()), 0);
    EXPECT_EQ(page.text("selectedPackageFile.slice(2, 6).text().then(() => 'read', (e) => e.name)"),
              "NotFoundError");
}

}  // namespace
}  // namespace droptest
