/*
 * Writes and hashes test files, turns page elements into screen points and drives a drag as far as
 * the target. drag_from leaves the button down, so the caller decides when to release it.
 * record_drops installs a listener in the loaded page and has to run before the drop it should
 * see.
 */
#include "drop_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>

#include "element_box.h"

namespace droptest {

std::string make_file(const std::string& dir, const std::string& name, size_t size) {
    std::string path = dir + "/" + name;
    if (name.ends_with("/")) {
        g_mkdir_with_parents(path.c_str(), 0700);
        return path;
    }
    std::string bytes = "contents of " + name + "\n";
    // The fill varies with the length of the name: for "a.deb" the 18-byte opening line is
    // followed by the bytes 5, 36, 67 and so on.
    for (size_t i = 0; bytes.size() < size; ++i)
        bytes += static_cast<char>((i * 31 + name.size()) & 0xff);
    // Cuts the opening line when `size` is shorter than it.
    bytes.resize(size);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

const std::vector<std::string>& linux_upload_fields() {
    static const std::vector<std::string> fields{
        "os",       "package",           "version", "file",   "checksum_file",
        "filename", "checksum_filename", "distro",  "release"};
    return fields;
}

std::string sha256_of_file(const std::string& path) {
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr))
        return "";
    // Takes over the buffer before hashing, so it is freed on return.
    base::GCharPtr owned(contents);
    base::GCharPtr hex(g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(contents), length));
    return hex.get();
}

Point element_centre(pagetest::PageView& page, const std::string& id) {
    const std::optional<pagetest::ElementBox> box = pagetest::element_box(page, id);
    EXPECT_TRUE(box) << "the page has no element " << id;
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(page.web_view())), &ox, &oy);
    // A missing element has failed the test without stopping it, so a point is still needed.
    return box ? Point{ox + box->centre_x(), oy + box->centre_y()} : Point{ox, oy};
}

void record_drops(pagetest::PageView& page) {
    page.run(R"JS(
      window.seenDrops = [];
      document.addEventListener("drop", (event) => {
        window.seenDrops.push({
          status: document.getElementById("status").textContent,
          names: [...(event.dataTransfer?.files ?? [])].map((f) => f.name),
        });
      });
    )JS");
}

void drag_from(Pointer& pointer, DragSourceProcess& source, Point to) {
    Point from = source.centre();
    pointer.move_to(from);
    pointer.press();
    // Set after the press and before the first glide, so that the moves of the drag can wait for
    // the window under them.
    pointer.follow(source);
    Point started{from.x - 24, from.y - 24};  // past GTK's drag threshold
    pointer.glide(from, started, 4);
    pointer.glide(started, to, 12);
}

}  // namespace droptest
