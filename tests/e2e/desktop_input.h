// Input from outside the program, as a desktop delivers it: keys through xdotool, and text the
// test offers on the clipboard for the program to paste; and what the program copies.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace e2e {

// Runs `xdotool ARGS` (ARGS as the shell reads them); true when it succeeded.
bool xdotool(const std::string& args);

// A text argument for xdotool, quoted for the shell.
std::string shell_quoted(const std::string& text);

// `text` `times` times over.
std::string repeated(const std::string& text, int times);

// How many presses of Tab take the keyboard focus from nowhere (the page as it opens) to the
// element with this id: its place in the page's sequential focus order, measured on the same
// page. Every element here has the default tab index, so that order is the document's order of
// the elements that can take the focus and are shown.
int tab_presses_to(const std::string& id);

// The text on the clipboard, as a paste gets it from whoever holds it ("" when no one does).
std::string clipboard_text();

// Owns the clipboard and hands out one text to whoever pastes, counting the pastes. A path
// pasted arrives whole, where typed keys race the file dialog's completion.
class ClipboardOffer {
  public:
    explicit ClipboardOffer(std::string text);
    ~ClipboardOffer();
    ClipboardOffer(const ClipboardOffer&) = delete;
    ClipboardOffer& operator=(const ClipboardOffer&) = delete;

    // Whether this process holds the clipboard, and how often the text was pasted.
    bool owned() const { return owned_; }
    int pastes() const { return pastes_; }
    // Sends what this process has queued for the X server, the pasted text among it, so that
    // input faked after this call reaches the program after the text.
    static void flush();

  private:
    std::string text_;
    int pastes_ = 0;
    bool owned_ = false;
};

}  // namespace e2e
