// What the drag-and-drop tests share: the page in a real main window, files to drop, the
// pointer, and where the page's elements are on the screen.
#pragma once

#include <string>
#include <vector>

#include "drag_source_process.h"
#include "harness.h"
#include "pointer.h"

namespace droptest {

// A file `name` in `dir` holding `size` bytes that differ from file to file; a name that ends
// in "/" makes a folder. Returns the path.
std::string make_file(const std::string& dir, const std::string& name, size_t size = 4096);
// The fields of a Linux package's upload form, in the order the page sends them.
const std::vector<std::string>& linux_upload_fields();
// SHA-256 of a file, as lowercase hex.
std::string sha256_of_file(const std::string& path);

// The screen position of the centre of the page element with this id.
Point element_centre(pagetest::PageView& page, const std::string& id);

// Records every "drop" that reaches the document in window.seenDrops: the status text right
// after the page's handlers ran and the names in the drop's file list.
void record_drops(pagetest::PageView& page);

// Presses on the drag source and drags to `to` in steps, as a user does; the pointer follows the
// drag until its release. A release that should drop waits for source.wait_accepted() first,
// one that should drop nothing for source.wait_refused() where a window of another client is
// under the pointer.
void drag_from(Pointer& pointer, DragSourceProcess& source, Point to);

}  // namespace droptest
