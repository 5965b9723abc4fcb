/*
 * Sends keys by running shell commands, works out how many Tab presses reach an element, and reads
 * or holds the clipboard. tab_presses_to loads a page of its own, so the focus in the program
 * under test stays where it is. A ClipboardOffer answers pastes from GTK callbacks, which run only
 * while this process's main loop does.
 */
#include "desktop_input.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/owner.h"
#include "harness.h"

namespace e2e {

bool xdotool(const std::string& args) {
    const std::string command = "xdotool " + args;
    return std::system(command.c_str()) == 0;
}

std::string shell_quoted(const std::string& text) {
    return base::GCharPtr(g_shell_quote(text.c_str())).get();
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

int tab_presses_to(const std::string& id) {
    pagetest::PageView twin;
    EXPECT_TRUE(twin.wait_loaded());
    // indexOf counts from 0, so the third stop gives 3; a missing element gives -1 + 1 = 0, which
    // the check below reports.
    const std::string n = twin.run(
        "const stops = [...document.querySelectorAll('*')].filter((e) => e.tabIndex >= 0 &&"
        " !e.disabled && e.getClientRects().length > 0);"
        "return stops.indexOf(document.getElementById(" +
        pagetest::js_string(id) + ")) + 1;");
    EXPECT_NE(n, "0") << "the page has no focusable element " << id;
    return std::atoi(n.c_str());
}

std::string clipboard_text() {
    base::GCharPtr text(gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)));
    return text ? text.get() : "";
}

ClipboardOffer::ClipboardOffer(std::string text) : text_(std::move(text)) {
    base::Owner<GtkTargetList, gtk_target_list_unref> list(gtk_target_list_new(nullptr, 0));
    gtk_target_list_add_text_targets(list.get(), 0);
    int count = 0;
    GtkTargetEntry* entries = gtk_target_table_new_from_list(list.get(), &count);
    // The second callback runs when another owner takes the clipboard; with owned_ false, the
    // destructor then leaves the new owner's contents alone.
    owned_ = gtk_clipboard_set_with_data(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), entries, static_cast<guint>(count),
        [](GtkClipboard*, GtkSelectionData* data, guint, gpointer self) {
            auto* offer = static_cast<ClipboardOffer*>(self);
            gtk_selection_data_set_text(data, offer->text_.c_str(), -1);
            ++offer->pastes_;
        },
        [](GtkClipboard*, gpointer self) { static_cast<ClipboardOffer*>(self)->owned_ = false; },
        this);
    gtk_target_table_free(entries, count);
}

ClipboardOffer::~ClipboardOffer() {
    if (owned_)  // no paste may reach this object once it is gone
        gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
}

void ClipboardOffer::flush() {
    // Also waits until the server has processed the queued requests.
    gdk_display_sync(gdk_display_get_default());
}

}  // namespace e2e
