/*
 * Starts the drag source as a child process and turns each line of its standard output into a
 * report in a growing list. One asynchronous read is in flight at a time, and its callback stores
 * a report and starts the next read, so the list keeps the order of the output. The wait methods
 * run the main loop until the list shows what they look for, the output ends or time runs out.
 * Positions, answers and drag ends are matched by their place in that list, so a test should wait
 * for each drag's end before relying on the next drag's answers.
 */
#include "drag_source_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "harness.h"

namespace droptest {

// One line of the source's output.
struct DragSourceProcess::Report {
    enum class Kind { Ready, Position, Status, DragEnd, Other };
    Kind kind = Kind::Other;
    // Filled from the line only for its own kind; for the other kinds it says nothing about the
    // drag.
    Point at;              // Position
    bool accepts = false;  // Status
    std::string line;
};

// Reads the source's lines as they come, while the main loop runs. Shared with the read in
// flight, which may finish after the process object is gone.
struct DragSourceProcess::Reader {
    base::GObjectPtr<GDataInputStream> stream;
    base::GObjectPtr<GCancellable> cancellable;
    std::vector<Report> reports;
    // Set when a read yields no line, whether through end of output, an error or cancellation. No
    // further read is started, so the list is final from then on.
    bool closed = false;

    // The raw pointers are taken out first because self is moved from within the call below, whose
    // arguments are evaluated in no fixed order. The heap-held shared pointer keeps the Reader
    // alive until the callback runs.
    static void read_next(std::shared_ptr<Reader> self) {
        GDataInputStream* stream = self->stream.get();
        GCancellable* cancellable = self->cancellable.get();
        g_data_input_stream_read_line_async(stream, G_PRIORITY_DEFAULT, cancellable, on_line,
                                            new std::shared_ptr<Reader>(std::move(self)));
    }

    static void on_line(GObject* stream, GAsyncResult* result, gpointer p) {
        // Takes back ownership of the holder made by read_next, so it is freed on each way out.
        std::unique_ptr<std::shared_ptr<Reader>> self(static_cast<std::shared_ptr<Reader>*>(p));
        base::GCharPtr line(g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(stream),
                                                                 result, nullptr, nullptr));
        if (!line) {
            (*self)->closed = true;
            return;
        }
        (*self)->reports.push_back(parse(line.get()));
        read_next(std::move(*self));
    }

    // A line that fits no known form keeps the kind Other and its text, so it still shows up in
    // failure messages.
    static Report parse(const std::string& line) {
        Report r;
        r.line = line;
        if (line.starts_with("ready ")) {
            // Only the kind is set here; the constructor reads the numbers out of the stored line.
            r.kind = Report::Kind::Ready;
        } else if (std::sscanf(line.c_str(), "position %d %d", &r.at.x, &r.at.y) == 2) {
            r.kind = Report::Kind::Position;
        } else if (line == "status accept" || line == "status refuse") {
            r.kind = Report::Kind::Status;
            r.accepts = line == "status accept";
        } else if (line == "drag-end") {
            r.kind = Report::Kind::DragEnd;
        }
        return r;
    }

    size_t count(Report::Kind kind) const {
        size_t n = 0;
        for (const auto& r : reports)
            n += r.kind == kind;
        return n;
    }
};

namespace {
using Kind = DragSourceProcess::Report::Kind;
// The largest size_t, which no index into the list can reach.
constexpr size_t kNone = static_cast<size_t>(-1);

// The index of the last report of this kind at or after `from` that `fits`, or kNone.
template <typename Fits>
size_t last_of(const std::vector<DragSourceProcess::Report>& reports, size_t from, Kind kind,
               Fits fits) {
    // The test comes before the decrement, so with five reports and from = 3 it looks at 4, then
    // 3, and stops. An empty list, or a from at or past the end, gives kNone without touching an
    // element.
    for (size_t i = reports.size(); i-- > from;) {
        if (reports[i].kind == kind && fits(reports[i]))
            return i;
    }
    return kNone;
}
size_t last_of(const std::vector<DragSourceProcess::Report>& reports, size_t from, Kind kind) {
    return last_of(reports, from, kind, [](const auto&) { return true; });
}
}  // namespace

DragSourceProcess::DragSourceProcess(const std::vector<std::string>& args) {
    // The array borrows its strings from args, which outlives the launch, and needs the closing
    // null pointer that marks its end.
    std::vector<const char*> argv{DRAG_SOURCE_BINARY};
    for (const auto& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    base::GErrorPtr error;
    process_ = base::GObjectPtr<GSubprocess>::adopt(
        g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, base::out(error)));
    // Without a process there is no reader either; the wait methods check for that and return
    // false.
    if (!process_) {
        ADD_FAILURE() << "cannot start the drag source: " << (error ? error->message : "");
        return;
    }
    reader_ = std::make_shared<Reader>();
    reader_->stream = base::GObjectPtr<GDataInputStream>::adopt(
        g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_.get())));
    reader_->cancellable = base::GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    Reader::read_next(reader_);
    // Also stops when the output ends, so a helper that exits early fails at once instead of using
    // up the whole timeout.
    pagetest::spin_until(
        [&] { return reader_->closed || last_of(reader_->reports, 0, Kind::Ready) != kNone; },
        20000);
    size_t at = last_of(reader_->reports, 0, Kind::Ready);
    // All five numbers must parse. For example, "ready 1080 860 200 100 7" gives window 7 and a
    // centre of (1180, 910).
    ready_ = at != kNone && std::sscanf(reader_->reports[at].line.c_str(), "ready %d %d %d %d %lu",
                                        &x_, &y_, &w_, &h_, &window_) == 5;
    if (!ready_)
        ADD_FAILURE() << "the drag source did not come up; it said: " << recent();
}

DragSourceProcess::~DragSourceProcess() {
    // The pending read is cancelled, but its callback may run later from the main loop; it holds
    // its own reference to the Reader, so it does not touch this object.
    if (reader_)
        g_cancellable_cancel(reader_->cancellable.get());
    if (process_) {
        g_subprocess_force_exit(process_.get());
        // Waits for the killed process to be gone before the destructor returns.
        g_subprocess_wait(process_.get(), nullptr, nullptr);
    }
}

// The count is also the index the next report will get, so a search from the mark skips everything
// reported earlier.
size_t DragSourceProcess::mark() const {
    return reader_ ? reader_->reports.size() : 0;
}

std::string DragSourceProcess::recent() const {
    if (!reader_ || reader_->reports.empty())
        return "(nothing)";
    std::ostringstream out;
    const auto& reports = reader_->reports;
    // Shows the last twelve lines at most: with 15 reports it starts at index 3. The text then
    // opens with a separator, a hint that earlier lines were cut.
    for (size_t i = reports.size() > 12 ? reports.size() - 12 : 0; i < reports.size(); ++i)
        out << (i ? " | " : "") << reports[i].line;
    if (reader_->closed)
        out << " | (its output ended)";
    return out.str();
}

bool DragSourceProcess::wait_answered(size_t mark, Point to, int timeout_ms) {
    if (!reader_)
        return false;
    const auto& reports = reader_->reports;
    size_t asked = kNone;
    const bool done = pagetest::spin_until(
        [&] {
            // Looked up afresh on each pass. If the source sends the same position again, the
            // search moves to the later one, and an answer given before it no longer counts.
            asked = last_of(reports, mark, Kind::Position,
                            [&](const Report& r) { return r.at.x == to.x && r.at.y == to.y; });
            return reader_->closed ||
                   (asked != kNone && last_of(reports, asked, Kind::Status) != kNone);
        },
        timeout_ms);
    // Once the output has ended the wait fails, even if the answer had already arrived.
    if (done && !reader_->closed)
        return true;
    // Tells the two failures apart: the source never sent the position, or the window under it
    // never replied.
    if (asked == kNone) {
        ADD_FAILURE() << "the drag source did not send the drag's position (" << to.x << ", "
                      << to.y << ") to the window under the pointer within " << timeout_ms
                      << " ms; it said: " << recent();
    } else {
        ADD_FAILURE() << "the window under the drag did not answer the drag's position (" << to.x
                      << ", " << to.y << ") within " << timeout_ms
                      << " ms; the source said: " << recent();
    }
    return false;
}

bool DragSourceProcess::wait_answer(bool accepting, int timeout_ms) {
    if (!reader_)
        return false;
    const auto& reports = reader_->reports;
    const size_t ends = ends_waited_;
    bool ended = false;
    const bool done = pagetest::spin_until(
        [&] {
            // Checked before the answer, so an accepting reply followed by the drag's end is a
            // failure: a release could no longer act on it.
            ended = reader_->closed || reader_->count(Kind::DragEnd) > ends;
            if (ended)
                return true;
            // Only the latest answer after the last position decides. After "position 1 1",
            // "status accept", "position 2 2" the wait goes on, because the accept belongs to the
            // older position. An answer of the other sort does not end the wait either, as a later
            // one may replace it.
            const size_t asked = last_of(reports, 0, Kind::Position);
            if (asked == kNone)
                return false;
            const size_t answer = last_of(reports, asked, Kind::Status);
            return answer != kNone && reports[answer].accepts == accepting;
        },
        timeout_ms);
    if (done && !ended)
        return true;
    ADD_FAILURE() << "the window under the drag did not " << (accepting ? "take" : "refuse")
                  << " the drop at the drag's last position "
                  << (ended ? "before the drag ended" : "in " + std::to_string(timeout_ms) + " ms")
                  << "; the source said: " << recent();
    return false;
}

bool DragSourceProcess::wait_accepted(int timeout_ms) {
    return wait_answer(true, timeout_ms);
}

bool DragSourceProcess::wait_refused(int timeout_ms) {
    return wait_answer(false, timeout_ms);
}

bool DragSourceProcess::wait_drag_end(int timeout_ms) {
    if (!reader_)
        return false;
    // The count is tested again after the wait, because the end of the output also stops it. A
    // drag end reported just before the output closed still succeeds.
    if (!pagetest::spin_until(
            [&] { return reader_->closed || reader_->count(Kind::DragEnd) > ends_waited_; },
            timeout_ms) ||
        reader_->count(Kind::DragEnd) <= ends_waited_) {
        ADD_FAILURE() << "the drag did not end within " << timeout_ms
                      << " ms; the source said: " << recent();
        return false;
    }
    // Each success uses up one drag end: after the first, the next call needs a count of two.
    // wait_answer compares against the same number, so an end not yet waited for makes it fail.
    ++ends_waited_;
    return true;
}

}  // namespace droptest
