// A desktop-style drag source for the drag-and-drop tests: a window whose one widget drags the
// given files as text/uri-list, the way a file manager does (or, with --text, plain text).
//
//   drag_source [--at X,Y] [--text TEXT] [PATH or URI]...
//
// A PATH is offered as its file:// URI; an argument with "://" is offered as it stands. It runs
// until it is killed, and tells on standard output, one line each, what a test needs to wait for:
//
//   ready X Y W H XID     the window is on screen: the widget's place on the screen, and the X
//                         window of its top level
//   position X Y          an XdndPosition for X,Y went out to the X server
//   status accept|refuse  an XdndStatus came in: the window under the drag takes a drop or not
//   drag-end              a drag ended (dropped or cancelled)
//
// The position and status lines come from libX11 itself, as requests are flushed and as events
// are read, so an answer is always told after the position it answers (GTK's own handlers would
// see the answers first, and report only changes). Until a position is answered GTK sends no
// further one and forgets the moves in between, so a test moves on only once the answer has come.
// Over a window of its own the source asks itself without the X server: nothing is told then.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/gobject_ptr.h"

// libX11's hooks for extensions (last: it defines min and max as macros).
#include <X11/Xlibint.h>
#undef min
#undef max

namespace {

struct Source {
    std::vector<std::string> uris;
    std::string text;
    bool as_text = false;
    GtkWidget* area = nullptr;
};

void say(const char* line) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// --- what libX11 sends and reads ---------------------------------------------------------------

Atom xdnd_position = None, xdnd_status = None;
Bool (*read_client_message)(Display*, XEvent*, xEvent*) = nullptr;

// Called as libX11 turns a client message from the wire into an event, before anyone handles it.
Bool on_client_message(Display* display, XEvent* event, xEvent* wire) {
    const Bool kept = read_client_message(display, event, wire);
    if (event->type == ClientMessage && event->xclient.message_type == xdnd_status) {
        // data.l[1] bit 0: the target takes a drop; data.l[4]: the action it would take.
        const bool accepts = (event->xclient.data.l[1] & 1) && event->xclient.data.l[4] != None;
        say(accepts ? "status accept" : "status refuse");
    }
    return kept;
}

// Called with each piece of the request buffer as libX11 flushes it: whole requests, the data of
// the last one possibly following in the next pieces. Finds the XdndPosition messages among
// the SendEvent requests.
void on_flush(Display*, XExtCodes*, const char* data, long size) {
    static long rest = 0;  // bytes of the last request still to come in later pieces
    long at = std::min(rest, size);
    rest -= at;
    while (at + 4 <= size) {
        const auto* request = reinterpret_cast<const unsigned char*>(data + at);
        uint16_t words16 = 0;
        std::memcpy(&words16, request + 2, 2);
        uint64_t length = uint64_t{words16} * 4;
        if (words16 == 0 && at + 8 <= size) {  // a big request: the length follows
            uint32_t words32 = 0;
            std::memcpy(&words32, request + 4, 4);
            length = uint64_t{words32} * 4;
        }
        if (length == 0)
            break;  // not a request boundary after all: nothing more can be read here
        if (request[0] == X_SendEvent && length == sizeof(xSendEventReq) &&
            at + static_cast<long>(length) <= size) {
            xSendEventReq req;
            std::memcpy(&req, request, sizeof req);
            if ((req.event.u.u.type & 0x7f) == ClientMessage &&
                req.event.u.clientMessage.u.l.type == xdnd_position) {
                const uint32_t xy = static_cast<uint32_t>(req.event.u.clientMessage.u.l.longs2);
                std::printf("position %u %u\n", xy >> 16, xy & 0xffff);
                std::fflush(stdout);
            }
        }
        if (at + static_cast<long>(length) > size) {
            rest = at + static_cast<long>(length) - size;
            return;
        }
        at += static_cast<long>(length);
    }
}

void watch_xdnd_messages(Display* display) {
    xdnd_position = XInternAtom(display, "XdndPosition", False);
    xdnd_status = XInternAtom(display, "XdndStatus", False);
    read_client_message = XESetWireToEvent(display, ClientMessage, on_client_message);
    XExtCodes* codes = XAddExtension(display);
    XESetBeforeFlush(display, codes->extension, on_flush);
}

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer p) {
    auto* s = static_cast<Source*>(p);
    if (s->as_text) {
        gtk_selection_data_set_text(data, s->text.c_str(), -1);
        return;
    }
    std::vector<gchar*> uris;
    for (auto& u : s->uris)
        uris.push_back(u.data());
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(data, uris.data());
}

gboolean report_ready(gpointer p) {
    auto* s = static_cast<Source*>(p);
    GdkWindow* window = gtk_widget_get_window(s->area);
    int x = 0, y = 0;
    gdk_window_get_origin(window, &x, &y);
    GtkAllocation a;
    gtk_widget_get_allocation(s->area, &a);
    std::printf("ready %d %d %d %d %lu\n", x + a.x, y + a.y, a.width, a.height,
                gdk_x11_window_get_xid(gdk_window_get_toplevel(window)));
    std::fflush(stdout);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    Source source;
    int at_x = 0, at_y = 0;
    bool placed = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--at" && i + 1 < argc) {
            placed = std::sscanf(argv[++i], "%d,%d", &at_x, &at_y) == 2;
        } else if (arg == "--text" && i + 1 < argc) {
            source.as_text = true;
            source.text = argv[++i];
        } else if (arg.find("://") != std::string::npos) {
            source.uris.push_back(arg);
        } else {
            base::GCharPtr uri(g_filename_to_uri(arg.c_str(), nullptr, nullptr));
            if (!uri) {
                std::fprintf(stderr, "drag_source: not an absolute path: %s\n", arg.c_str());
                return 2;
            }
            source.uris.emplace_back(uri.get());
        }
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 160, 120);
    if (placed)
        gtk_window_move(GTK_WINDOW(window), at_x, at_y);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    source.area = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(source.area), gtk_label_new("drag me"));
    gtk_container_add(GTK_CONTAINER(window), source.area);
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    if (source.as_text) {
        gtk_target_list_add_text_targets(targets, 0);
    } else {
        gtk_target_list_add_uri_targets(targets, 0);
    }
    gtk_drag_source_set(source.area, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_source_set_target_list(source.area, targets);
    gtk_target_list_unref(targets);
    g_signal_connect(source.area, "drag-data-get", G_CALLBACK(on_data_get), &source);
    g_signal_connect(source.area, "drag-end",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) { say("drag-end"); }),
                     nullptr);
    // Ready once the window is mapped and has been drawn, so that a pointer press lands on it.
    g_signal_connect(window, "map-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                         g_idle_add(report_ready, p);
                         return FALSE;
                     }),
                     &source);
    GdkDisplay* display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display)) {
        std::fprintf(stderr, "drag_source: needs an X11 display\n");
        return 2;
    }
    Display* xdisplay = gdk_x11_display_get_xdisplay(display);
    watch_xdnd_messages(xdisplay);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
