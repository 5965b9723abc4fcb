/*
 * Runs the drag source as a child process and follows it through the lines it prints on its
 * standard output. The constructor starts it and takes the window's place from the first line; the
 * wait methods then read on until the line they want. Lines are consumed as they are read, so the
 * waits must be called in the order in which the events happen. A failed start, a timeout and the
 * end of the output all show up as an empty line, which ends each wait with false.
 */
#include "drag_source_process.h"

#include <cstdio>

#include "harness.h"

namespace droptest {

using base::GCharPtr;
using base::GErrorPtr;
using base::GObjectPtr;

DragSourceProcess::DragSourceProcess(const std::vector<std::string>& args) {
    // Borrows the strings in `args`, which outlive the spawn call; the list must end in a null
    // pointer.
    std::vector<const char*> argv{DRAG_SOURCE_BINARY};
    for (const auto& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    base::GErrorPtr error;
    process_ = base::GObjectPtr<GSubprocess>::adopt(
        g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, base::out(error)));
    if (!process_) {
        g_printerr("cannot start the drag source: %s\n", error ? error->message : "");
        return;
    }
    out_ = base::GObjectPtr<GDataInputStream>::adopt(
        g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_.get())));
    std::string line = next_line();
    // All four numbers must parse: "ready 1080 860 200 100" gives the centre (1180, 910).
    ready_ = std::sscanf(line.c_str(), "ready %d %d %d %d", &x_, &y_, &w_, &h_) == 4;
}

DragSourceProcess::~DragSourceProcess() {
    if (process_) {
        // The wait after the kill reaps the child, so its window's process is gone before a next
        // one starts.
        g_subprocess_force_exit(process_.get());
        g_subprocess_wait(process_.get(), nullptr, nullptr);
    }
}

// Reads one line while the main loop runs (the page lives in this process). "" at the end.
std::string DragSourceProcess::next_line() {
    if (!out_)
        return "";
    struct Read {
        bool done = false;
        std::string line;
    } read;
    g_data_input_stream_read_line_async(
        out_.get(), G_PRIORITY_DEFAULT, nullptr,
        [](GObject* stream, GAsyncResult* result, gpointer p) {
            auto* r = static_cast<Read*>(p);
            base::GCharPtr line(g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(stream),
                                                                     result, nullptr, nullptr));
            if (line)
                r->line = line.get();
            r->done = true;
        },
        &read);
    pagetest::spin_until([&] { return read.done; }, 20000);
    if (!read.done) {  // the pending read must not outlive `read`
        // Killing the child closes its end of the pipe, so the read finishes and the callback runs
        // while `read` still exists.
        g_subprocess_force_exit(process_.get());
        pagetest::spin_until([&] { return read.done; }, 20000);
    }
    return read.line;
}

// Drops other lines on the way. A "drag-end" met here is used up, so a later wait_drag_end() would
// not see it.
bool DragSourceProcess::wait_accepted() {
    for (std::string line = next_line();; line = next_line()) {
        if (line == "accepted")
            return true;
        if (line.empty() || line == "drag-end")
            return false;
    }
}

bool DragSourceProcess::wait_drag_end() {
    for (std::string line = next_line();; line = next_line()) {
        if (line == "drag-end")
            return true;
        if (line.empty())
            return false;
    }
}

}  // namespace droptest
