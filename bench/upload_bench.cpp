// Upload benchmark: the built program against the reference server on loopback, the package
// chosen in the real file dialog and, separately, dropped from a desktop-style drag source, from
// the Upload key press to the server's answer; beside `sha256sum FILE` then `curl -F` of the same
// form to the same server. Also, in the same engine, the page's read-only rate for the file and
// its checksum step alone; the time from a drop to the file's name on screen; and the peak
// memory of the program's web, network and UI processes.
//
//   upload_bench [MiB [runs]]   (needs a display, a free port 8080, xdotool, sha256sum, curl)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/gobject_ptr.h"
#include "drop_fixture.h"
#include "element_box.h"
#include "harness.h"
#include "program.h"
#include "x11_client.h"

namespace {

using droptest::Point;

// Every time in this program comes from this one monotonic clock, in seconds, so a key press
// stamped here can be subtracted from a log line stamped by the reader thread.
double now_s() {
    return static_cast<double>(g_get_monotonic_time()) / 1e6;
}

// Takes its own copy, since sorting would disturb the caller's run order. An even count gives the
// upper of the two middle values: {1, 2, 3, 4} yields 3. An empty list yields 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The reference server, its log lines read as they come, each with the time it arrived.
class ServerProcess {
  public:
    // If the spawn fails, process_ stays null and no reader thread is started. The object can
    // still be used: wait_line then just times out, which is how main learns that nothing is
    // listening.
    ServerProcess(const std::string& root) {
        base::GErrorPtr error;
        process_ = base::GObjectPtr<GSubprocess>::adopt(
            g_subprocess_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDERR_PIPE |
                                                           G_SUBPROCESS_FLAGS_STDOUT_SILENCE),
                             out(error), QUORVEL_SERVER_BINARY, "--listen", "127.0.0.1:8080",
                             "--root", root.c_str(), "--allow-origin", "quorvel://localhost",
                             "--max-upload-bytes", "1099511627776", nullptr));
        if (!process_) {
            std::fprintf(stderr, "upload_bench: %s\n", error->message);
            return;
        }
        // The thread blocks in the read until a line comes and leaves the loop at end of stream,
        // which happens once the server's end of the pipe is closed.
        reader_ = std::thread([this] {
            auto in = base::GObjectPtr<GDataInputStream>::adopt(
                g_data_input_stream_new(g_subprocess_get_stderr_pipe(process_.get())));
            while (base::GCharPtr line{
                g_data_input_stream_read_line(in.get(), nullptr, nullptr, nullptr)}) {
                // The lock is taken only after a line has been read, so pollers are not held up
                // while the server is quiet. Stamping the time here, on arrival, keeps the polling
                // interval of wait_line out of the measured figures.
                std::lock_guard lock(mutex_);
                lines_.emplace_back(now_s(), line.get());
            }
        });
    }
    ~ServerProcess() {
        // Without a process there is no thread either, and joining a thread that was never started
        // would throw.
        if (!process_)
            return;
        // The order matters: the reader returns only when the pipe closes, so the server has to
        // end before the join. The join in turn has to come before the members go, because the
        // thread still uses mutex_ and lines_.
        g_subprocess_send_signal(process_.get(), SIGTERM);
        g_subprocess_wait(process_.get(), nullptr, nullptr);
        reader_.join();
    }
    // Waits for a log line (after the first `from` lines) that holds `text`; returns its index.
    std::optional<size_t> wait_line(const std::string& text, size_t from, int timeout_ms) {
        std::optional<size_t> found;
        // The lock is taken afresh for each poll, so the reader can append between polls. A
        // timeout leaves `found` empty.
        pagetest::spin_until(
            [&] {
                std::lock_guard lock(mutex_);
                for (size_t i = from; i < lines_.size(); ++i) {
                    if (lines_[i].second.find(text) != std::string::npos) {
                        found = i;
                        return true;
                    }
                }
                return false;
            },
            timeout_ms);
        return found;
    }
    // Gives 0 when the server never started; cpu_seconds reads that as 0 seconds, as there is no
    // /proc/0.
    int pid() { return process_ ? std::atoi(g_subprocess_get_identifier(process_.get())) : 0; }
    // Returns a copy made under the lock, since an append by the reader may move the vector's
    // storage. The index is not checked and has to come from wait_line; lines are only ever
    // appended, so it stays valid.
    std::pair<double, std::string> line(size_t i) {
        std::lock_guard lock(mutex_);
        return lines_[i];
    }
    // Serves as a bookmark: take it before an action and pass it as `from`, so that matching lines
    // of earlier runs are not mistaken for the new one.
    size_t count() {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }

  private:
    base::GObjectPtr<GSubprocess> process_;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::pair<double, std::string>> lines_;
};

// The server's own duration of a request, from its log line ("... 12.3ms").
double logged_seconds(const std::string& line) {
    // Works back from the last "ms" to the space before it: a line ending in " 12.3ms" gives
    // "12.3", hence 0.0123 seconds. A line without "ms" gives 0.
    size_t end = line.rfind("ms");
    size_t start = line.rfind(' ', end);
    return end == std::string::npos
               ? 0
               : std::atof(line.substr(start + 1, end - start - 1).c_str()) / 1000;
}

// Reads one memory field of /proc/PID/status. "VmRSS:   204800 kB" gives 204800, because atol
// skips the blanks and stops at the unit; callers divide by 1024 to get 200 MiB. The result is -1
// when the process is gone or has no such field.
long status_kib(int pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field + ":"))
            return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// User plus system CPU seconds a process has used so far; 0 when unreadable.
double cpu_seconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
    // can only be counted reliably after the last ')'. Skipping two characters from there lands on
    // field 3, the state.
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    // Fields keep their numbering from the proc manual, starting at 3, so 14 is user time and 15
    // system time.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::atof(field.c_str());
        if (i == 15)
            stime = std::atof(field.c_str());
    }
    // Both values are in clock ticks: with 100 ticks a second, 250 user and 50 system ticks make 3
    // seconds.
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The first child of `parent` with this command name (truncated to 15 characters by the kernel).
int child_named(int parent, const std::string& comm) {
    // Scans the whole of /proc and compares parent and name from each stat file. A later match
    // replaces an earlier one, so the last entry read wins. The result is 0 when nothing matches
    // or /proc cannot be opened.
    base::Owner<GDir, g_dir_close> dir(g_dir_open("/proc", 0, nullptr));
    int found = 0;
    while (const char* entry = dir ? g_dir_read_name(dir.get()) : nullptr) {
        std::ifstream stat(std::string("/proc/") + entry + "/stat");
        std::string text;
        std::getline(stat, text);
        size_t open = text.find('('), close = text.rfind(')');
        // Entries that are not processes, and processes that ended during the scan, give no usable
        // text and are passed over here.
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        int ppid = 0;
        rest >> state >> ppid;
        // The parent check is what tells the measured program's WebKit processes from those of the
        // pages this benchmark opens itself, which carry the same names.
        if (ppid == parent && text.substr(open + 1, close - open - 1) == comm)
            found = std::atoi(entry);
    }
    return found;
}

// Goes through the shell and blocks until the command ends, so any text put into the command has
// to pass through quoted() first. 0 means success.
int run(const std::string& command) {
    return std::system(command.c_str());
}
// The std::string is built from the GLib buffer before the temporary owner frees it at the end of
// the statement.
std::string quoted(const std::string& text) {
    return base::GCharPtr(g_shell_quote(text.c_str())).get();
}

// Whole pixels, relative to the window when held in Bench::at_ and relative to the screen once
// screen_rect has added the origin.
struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// Where the page's elements are inside the window at its opening size, measured on the same
// page in the same engine.
std::map<std::string, Rect> element_rects(pagetest::PageView& twin,
                                          const std::vector<std::string>& ids) {
    std::map<std::string, Rect> out;
    for (const auto& id : ids) {
        // An element that cannot be measured becomes an empty rectangle at 0,0, so a click on it
        // would land on the window's top left corner.
        const pagetest::ElementBox box =
            pagetest::element_box(twin, id).value_or(pagetest::ElementBox{});
        out[id] = {static_cast<int>(std::lround(box.left)), static_cast<int>(std::lround(box.top)),
                   static_cast<int>(std::lround(box.width)),
                   static_cast<int>(std::lround(box.height))};
    }
    return out;
}

// A digest of what the screen shows in a rectangle, to see when it changes.
std::string screen_pixels(Display* display, Rect r) {
    // Reads from the root window, so the result covers whatever is visible there, including
    // anything lying over the program. The rectangle has to be inside the screen, or X refuses the
    // request.
    XImage* image =
        XGetImage(display, DefaultRootWindow(display), r.x, r.y, static_cast<unsigned>(r.w),
                  static_cast<unsigned>(r.h), AllPlanes, ZPixmap);
    if (!image)
        return "";
    // Uses bytes_per_line rather than the width, because X may pad each row. The copy has to be
    // made before XDestroyImage frees the pixels.
    std::string bytes(image->data, static_cast<size_t>(image->bytes_per_line) * image->height);
    XDestroyImage(image);
    base::GCharPtr hex(g_compute_checksum_for_string(G_CHECKSUM_SHA256, bytes.data(),
                                                     static_cast<gssize>(bytes.size())));
    return hex.get();
}

// Holds one entry per successful run for one way of choosing the file. name_shown_ms is filled by
// drops only. A run that fails midway may leave some lists longer than others, but main stops then
// and prints no medians.
struct Figures {
    std::vector<double> total, transfer, name_shown_ms;
    // CPU seconds used from the Upload key to the answer.
    std::vector<double> web_cpu, network_cpu, ui_cpu, server_cpu;
    // The idle value is resident memory just before the upload key. The peaks are high-water marks
    // over the whole life of each process, start-up included.
    std::vector<double> web_idle_mib, web_peak_mib, network_peak_mib, ui_peak_mib;
};

enum class Way { Dialog, Drop };

// Drives the real program through the X server by pointer and keys, one fresh process per call of
// once(). It keeps a reference to the server, which therefore has to outlive it.
class Bench {
  public:
    Bench(std::string file, std::map<std::string, Rect> at, ServerProcess& server)
        : file_(std::move(file)), at_(std::move(at)), server_(server) {
        // A connection of its own, used for screen captures.
        display_ = XOpenDisplay(nullptr);
    }
    ~Bench() {
        if (display_)
            XCloseDisplay(display_);
    }

    // Performs one complete upload and appends its figures to `f`. Returns false as soon as a step
    // fails. The new data directory keeps what one run stores from reaching the next.
    bool once(Way way, int index, Figures& f) {
        auto env = e2e::base_environment(true);
        env["XDG_DATA_HOME"] = pagetest::make_temp_dir();
        // Taken before the program starts, so the filters request awaited below is this program's
        // and not one left in the log by an earlier run.
        size_t from = server_.count();
        e2e::Program program(QUORVEL_BINARY, env);
        e2e::X11Client x;
        std::optional<e2e::WindowInfo> window;
        // A window alone does not show that its page is ready for input. The page's request for
        // the filters in the server's log does, so both are awaited.
        if (!pagetest::spin_until([&] { return (window = x.find("Quorvel")).has_value(); },
                                  20000) ||
            !server_.wait_line("GET /packages/filters", from, 20000)) {
            std::fprintf(stderr, "upload_bench: the program did not come up\n");
            return false;
        }
        // The window's place on the screen is read once per run and added to each element
        // position, so the window must not move after this.
        auto [ox, oy] = x.origin(window->id);
        origin_ = {ox, oy};
        pagetest::spin_for(500);
        // The version differs for each upload: run 0 sends "0d" by dialog and "0x" by drop, while
        // the engine transfers use "f0" and "x0" and curl uses "0c". No two uploads of one
        // invocation share a version.
        for (const auto& [id, text] : std::vector<std::pair<std::string, std::string>>{
                 {"distro", "debian"},
                 {"release", "12"},
                 {"package", "bench"},
                 {"version", std::to_string(index) + (way == Way::Dialog ? "d" : "x")}}) {
            click(id);
            run("xdotool type --delay 5 " + quoted(text));
            pagetest::spin_for(300);
        }
        const std::string name = file_.substr(file_.rfind('/') + 1);
        if (way == Way::Dialog) {
            // Clicking the version field puts the keyboard focus at a known place; one Tab from
            // there reaches the file button and Return opens the dialog.
            click("version");
            run("xdotool key --delay 50 Tab Return");
            // On a busy machine the dialog may not take the focus or the keys at the first try.
            bool closed = false;
            for (int attempt = 0; attempt < 5 && !closed; ++attempt) {
                // Looks for the dialog and gives it the focus in one command. The keys sent next
                // go to whichever window has the focus, so typing before this succeeds would put
                // the path elsewhere.
                pagetest::spin_until(
                    [] {
                        return run("xdotool search --sync --onlyvisible --name '^Select File$'"
                                   " windowfocus --sync 2>/dev/null") == 0;
                    },
                    20000);
                // In the GTK file dialog Ctrl+L opens the location entry, which lets the full path
                // be typed instead of browsed to.
                run("xdotool key ctrl+l");
                pagetest::spin_for(500);
                run("xdotool type --delay 5 " + quoted(file_));
                pagetest::spin_for(500);
                run("xdotool key Return");
                // The dialog's disappearance is the sign that it took the path; otherwise the next
                // attempt focuses it and types again.
                closed = pagetest::spin_until([&] { return !x.find("Select File"); }, 10000);
            }
            if (!closed) {
                std::fprintf(stderr, "upload_bench: the file dialog did not take the file\n");
                return false;
            }
            // The focus has to go back to the program's window, as the Tab and Return that start
            // the upload are sent to the focused window.
            run("xdotool windowfocus --sync " + std::to_string(window->id));
        } else {
            droptest::Pointer pointer;
            droptest::DragSourceProcess source({"--at", "1000,100", file_});
            if (!source.ready())
                return false;
            // The name is set by the page's drop handler, which also takes the drag's look off
            // the drop zone; the label itself is below the window's fold, the zone is not.
            Rect zone = screen_rect("dropZone");
            // The zone is captured in three states: before the drag, while the drag hovers, and
            // after the release. Each wait ends when the picture differs from the one before.
            std::string plain = screen_pixels(display_, zone);
            droptest::drag_from(pointer, source, centre("dropZone"));
            pagetest::spin_until([&] { return screen_pixels(display_, zone) != plain; }, 10000);
            // Lets the hover look settle before it is captured. If it were still changing, the
            // next difference would be seen at once and be taken for the drop.
            pagetest::spin_for(300);
            std::string dragging = screen_pixels(display_, zone);
            // The release has to wait until the target has accepted the drag, since letting go
            // earlier would end it without a drop.
            source.wait_accepted();
            // Stamped before the button is released, so the time of the release call itself counts
            // towards the figure.
            double released = now_s();
            pointer.release();
            pagetest::spin_until([&] { return screen_pixels(display_, zone) != dragging; }, 60000);
            f.name_shown_ms.push_back((now_s() - released) * 1000);
            source.wait_drag_end();
            // Brings the focus to the file button, where the dialog way also leaves it, so the
            // same keys start the upload in both cases.
            click("version");
            run("xdotool key --delay 50 Tab");
        }
        // The names are cut as the kernel cuts them: "WebKitWebProcess" has 16 characters and
        // loses its last one. With a wrong length nothing would match and the lookup would give 0.
        const int web = child_named(program.pid(), "WebKitWebProces");
        const int network = child_named(program.pid(), "WebKitNetworkPr");
        f.web_idle_mib.push_back(status_kib(web, "VmRSS") / 1024.0);
        // A new bookmark, so that only an upload logged from here on counts.
        from = server_.count();
        // The order is web, network, UI, server; the indexes 0 to 3 in the subtractions below
        // depend on it.
        const double cpu_before[] = {cpu_seconds(web), cpu_seconds(network),
                                     cpu_seconds(program.pid()), cpu_seconds(server_.pid())};
        // Taken before xdotool starts, so its start-up and the delay between its keys are part of
        // the total.
        double pressed = now_s();
        run("xdotool key --delay 50 Tab Return");  // from Select Package File to Upload
        auto done = server_.wait_line("POST /packages/upload", from, 30 * 60 * 1000);
        if (!done) {
            std::fprintf(stderr, "upload_bench: no upload arrived\n");
            return false;
        }
        // Uses the time at which the line arrived, not the current time, so the polling delay does
        // not lengthen the total.
        auto [at, line] = server_.line(*done);
        // The closing quote of the logged request comes before the status, so a 200 or 201
        // elsewhere in the line, such as in a size, does not match.
        if (line.find("\" 201 ") == std::string::npos &&
            line.find("\" 200 ") == std::string::npos) {
            std::fprintf(stderr, "upload_bench: the server answered %s\n", line.c_str());
            return false;
        }
        f.total.push_back(at - pressed);
        // CPU times and peaks have to be read while the processes still run, because their /proc
        // entries vanish on exit. That is why the window is closed only after the last reading.
        f.web_cpu.push_back(cpu_seconds(web) - cpu_before[0]);
        f.network_cpu.push_back(cpu_seconds(network) - cpu_before[1]);
        f.ui_cpu.push_back(cpu_seconds(program.pid()) - cpu_before[2]);
        f.server_cpu.push_back(cpu_seconds(server_.pid()) - cpu_before[3]);
        f.transfer.push_back(logged_seconds(line));
        f.web_peak_mib.push_back(status_kib(web, "VmHWM") / 1024.0);
        f.network_peak_mib.push_back(status_kib(network, "VmHWM") / 1024.0);
        f.ui_peak_mib.push_back(status_kib(program.pid(), "VmHWM") / 1024.0);
        x.request_close(window->id);
        // Waiting for the exit keeps this window from being found as the next run's window, since
        // the search goes by title.
        program.wait_exit(20000);
        return true;
    }

  private:
    Rect screen_rect(const std::string& id) {
        // An id that was not measured beforehand yields an empty rectangle here, so ids used in
        // once() have to be in the list that main passes to element_rects.
        Rect r = at_[id];
        r.x += origin_.x;
        r.y += origin_.y;
        return r;
    }
    Point centre(const std::string& id) {
        Rect r = screen_rect(id);
        // Integer halves: a box at x 100 with width 51 has its centre at 125.
        return {r.x + r.w / 2, r.y + r.h / 2};
    }
    void click(const std::string& id) {
        droptest::Pointer pointer;
        pointer.move_to(centre(id));
        pointer.press();
        pointer.release();
        // Gives the page a moment to handle the click before keys follow.
        pagetest::spin_for(100);
    }

    std::string file_;
    std::map<std::string, Rect> at_;
    ServerProcess& server_;
    Display* display_ = nullptr;
    Point origin_;
};

struct EngineFigures {
    // The former checksum stays at -1 when the file is too large for it, which main uses to leave
    // out that row.
    double read_s = 0, digest_s = 0, checksum_s = 0, former_checksum_s = -1;
    // CPU seconds of the web and network processes in each of the first three (load-proof).
    double read_cpu = 0, digest_cpu = 0, checksum_cpu = 0;
    double fetch_s = 0, xhr_s = 0;
    double fetch_network_mib = 0, xhr_network_mib = 0;
};

// The newest child of this program with this command name.
int newest_child(const std::string& comm) {
    // Pages opened by the benchmark itself have their WebKit processes as children of this
    // process, hence getpid() and not the program's pid.
    return child_named(getpid(), comm);
}

// Opens the page in the same engine with `path` chosen in its file dialog.
std::unique_ptr<pagetest::PageView> page_with_file(const std::string& path) {
    auto page = std::make_unique<pagetest::PageView>();
    page->wait_loaded();
    // The answer has to be in place before the click, as the click is what opens the chooser.
    page->answer_file_chooser({path});
    page->run("document.getElementById('packageFileInput').click();");
    // The chosen file reaches the page some time after the click, so the callers' scripts may run
    // only once the page's own variable is set.
    page->wait_for("selectedPackageFile");
    return page;
}

// Posts the page's upload form for the chosen file (with a checksum file of the right length)
// by `how` ("fetch" or "xhr") to the server; seconds, and the network process's peak in MiB.
std::pair<double, double> page_transfer(const std::string& path, const std::string& how,
                                        const std::string& version) {
    auto page = page_with_file(path);
    const int network = newest_child("WebKitNetworkPr");
    // The checksum file is 64 zeros in place of a digest, so nothing is hashed and the time is
    // that of the transfer alone. The clock runs inside the page, from just before the request to
    // the end of the answer. In the XHR case the progress listener on x.upload makes a
    // cross-origin request need a CORS preflight, while the fetch of the same form does without.
    std::string seconds = page->run(
        "const f = selectedPackageFile; const form = new FormData();"
        "for (const [k, v] of [['os', 'linux'], ['package', 'bench'], ['version', " +
            pagetest::js_string(version) +
            "]]) form.append(k, v);"
            "form.append('file', f, f.name);"
            "form.append('checksum_file', new Blob(['0'.repeat(64) + '  ' + f.name + '\\n'],"
            " {type: 'text/plain'}), f.name + '.checksum');"
            "form.append('filename', f.name); form.append('checksum_filename', f.name + "
            "'.checksum');"
            "form.append('distro', 'debian'); form.append('release', '12');"
            "const url = 'http://127.0.0.1:8080/packages/upload'; const started = "
            "performance.now();"
            "if (" +
            pagetest::js_string(how) +
            " === 'fetch') { const r = await fetch(url, {method: 'POST', body: form}); await "
            "r.text(); }"
            " else { await new Promise((resolve, reject) => { const x = new XMLHttpRequest();"
            " x.open('POST', url); x.upload.onprogress = () => {}; x.onload = resolve;"
            " x.onerror = reject; x.send(form); }); }"
            "return (performance.now() - started) / 1000;",
        30 * 60 * 1000);
    return {std::atof(seconds.c_str()), status_kib(network, "VmHWM") / 1024.0};
}

// In the same engine: the page's read-only pass over the file (slices read one ahead, nothing
// digested), the page's SHA-256 alone over as many bytes held in memory (nothing read), its
// checksum step, the former checksum step (the whole
// file read at once, then the platform's digest; only up to 2 GiB), and the transfer alone by
// fetch and by XMLHttpRequest.
EngineFigures engine_figures(const std::string& path, double bytes, int run_index) {
    EngineFigures out;
    // The limit is in milliseconds: 1,800,000, or 30 minutes, for each script.
    const int minutes = 30 * 60 * 1000;
    {
        // One page serves the three steps that are also measured in CPU time, so that one pair of
        // processes can be followed. The block closes it before the next page opens.
        auto page = page_with_file(path);
        const int web = newest_child("WebKitWebProces"), network = newest_child("WebKitNetworkPr");
        double cpu = cpu_seconds(web) + cpu_seconds(network);
        // The CPU seconds used since the last call.
        auto cpu_since = [&] {
            // Stores the new reading and returns the difference from the old one: readings of 5.0,
            // 7.5 and 9.0 give 2.5, then 1.5. It has to be called exactly once after each step, or
            // one step's time would be charged to the next.
            double before = std::exchange(cpu, cpu_seconds(web) + cpu_seconds(network));
            return cpu - before;
        };
        // Runs in a worker and asks for the next slice as soon as the last one has arrived. With 8
        // MiB slices a 20 MiB file is read at 0, 8 and 16 MiB, the final read giving 4 MiB. `at`
        // advances by the bytes received, so the short last slice ends the loop.
        std::string read = page->run(R"JS(
      const source = `self.onmessage = async ({data: {file, sliceBytes}}) => {
        const started = performance.now();
        const read = (at) => file.slice(at, at + sliceBytes).arrayBuffer();
        let next = read(0);
        for (let at = 0; at < file.size;) {
          const bytes = await next;
          at += bytes.byteLength;
          next = at < file.size ? read(at) : null;
        }
        self.postMessage((performance.now() - started) / 1000);
      };`;
      const worker = new Worker(URL.createObjectURL(new Blob([source], {type: "text/javascript"})));
      const seconds = await new Promise((resolve) => {
        worker.onmessage = (e) => resolve(e.data);
        worker.postMessage({file: selectedPackageFile, sliceBytes: CHECKSUM_SLICE_BYTES});
      });
      worker.terminate();
      return seconds;
    )JS",
                                     minutes);
        out.read_s = std::atof(read.c_str());
        out.read_cpu = cpu_since();
        // Feeds one prepared slice to the hasher again and again and trims the last one, so that
        // exactly the file's size is digested. The elapsed time starts after the hasher and the
        // slice are ready; the CPU figure also covers that preparation.
        std::string digest = page->run(R"JS(
      const source = await (await fetch("./hash-wasm-sha256.js")).text() + `
        self.onmessage = async ({data: {bytes, sliceBytes}}) => {
          const slice = Uint8Array.from({length: sliceBytes}, (_, i) => (i * 7919) & 0xff);
          const hasher = await hashwasm.createSHA256();
          hasher.init();
          const started = performance.now();
          for (let done = 0; done < bytes; done += sliceBytes)
            hasher.update(slice.subarray(0, Math.min(sliceBytes, bytes - done)));
          hasher.digest("hex");
          self.postMessage((performance.now() - started) / 1000);
        };`;
      const worker = new Worker(URL.createObjectURL(new Blob([source], {type: "text/javascript"})));
      const seconds = await new Promise((resolve) => {
        worker.onmessage = (e) => resolve(e.data);
        worker.postMessage({bytes: selectedPackageFile.size, sliceBytes: CHECKSUM_SLICE_BYTES});
      });
      worker.terminate();
      return seconds;
    )JS",
                                       minutes);
        out.digest_s = std::atof(digest.c_str());
        out.digest_cpu = cpu_since();
        // Calls the page's own checksum function, so this step follows whatever the page does.
        out.checksum_s = std::atof(page->run("const started = performance.now();"
                                             " await createChecksumFile(selectedPackageFile);"
                                             " return (performance.now() - started) / 1000;",
                                             minutes)
                                       .c_str());
        out.checksum_cpu = cpu_since();
    }
    // This way needs the entire file in memory as one buffer, hence the size limit. It gets a page
    // of its own, and its CPU time is not recorded.
    if (bytes <= 2.0 * 1024 * 1024 * 1024) {
        auto page = page_with_file(path);
        out.former_checksum_s = std::atof(page->run("const started = performance.now();"
                                                    " await crypto.subtle.digest('SHA-256', await "
                                                    "selectedPackageFile.arrayBuffer());"
                                                    " return (performance.now() - started) / 1000;",
                                                    minutes)
                                              .c_str());
    }
    std::tie(out.fetch_s, out.fetch_network_mib) =
        page_transfer(path, "fetch", "f" + std::to_string(run_index));
    std::tie(out.xhr_s, out.xhr_network_mib) =
        page_transfer(path, "xhr", "x" + std::to_string(run_index));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before any page is created. Unlike gtk_init it returns false without a display,
    // so the program can say so and stop.
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "upload_bench: needs a display\n");
        return 1;
    }
    // Text that is not a number reads as 0 and is raised to 1, as are negative values. The
    // defaults are 256 MiB and one run.
    const long mib = argc > 1 ? std::max(1L, std::atol(argv[1])) : 256;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    const double bytes = static_cast<double>(mib) * 1024 * 1024;

    std::string dir = pagetest::make_temp_dir();
    std::string file = dir + "/bench-" + std::to_string(mib) + "MiB.deb";
    {
        std::ofstream out(file, std::ios::binary);
        // The fixed seed gives the same bytes on each invocation, and random data leaves nothing
        // for compression to gain.
        std::mt19937_64 random(42);
        // 131072 words of 8 bytes are 1,048,576 bytes, exactly the 1 << 20 written per turn; the
        // two numbers have to change together.
        std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
        for (long i = 0; i < mib; ++i) {
            for (auto& word : block)
                word = random();
            out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
        }
    }
    run("cat " + quoted(file) + " > /dev/null");  // in the page cache for every contender

    std::printf("upload of %ld MiB, %d run(s) each, medians\n\n", mib, runs);
    // Declared before the Bench that refers to it, so it is destroyed after it. On each return
    // from here on, its destructor stops the server.
    ServerProcess server(pagetest::make_temp_dir());
    if (!server.wait_line("listening on", 0, 10000)) {
        std::fprintf(stderr, "upload_bench: the server did not start (is port 8080 taken?)\n");
        return 1;
    }
    std::vector<double> read_cpu, digest_cpu, checksum_cpu;
    std::vector<double> read_s, digest_s, page_checksum_s, former_s, fetch_s, xhr_s, fetch_net,
        xhr_net;
    for (int i = 0; i < runs; ++i) {
        EngineFigures e = engine_figures(file, bytes, i);
        read_s.push_back(e.read_s);
        digest_s.push_back(e.digest_s);
        read_cpu.push_back(e.read_cpu);
        digest_cpu.push_back(e.digest_cpu);
        checksum_cpu.push_back(e.checksum_cpu);
        page_checksum_s.push_back(e.checksum_s);
        former_s.push_back(e.former_checksum_s);
        fetch_s.push_back(e.fetch_s);
        xhr_s.push_back(e.xhr_s);
        fetch_net.push_back(e.fetch_network_mib);
        xhr_net.push_back(e.xhr_network_mib);
    }

    std::map<std::string, Rect> at;
    {
        pagetest::PageView twin;
        twin.wait_loaded();
        // Measured once and reused for all runs, which holds as long as the program opens its
        // window at the same size as this page view.
        at = element_rects(twin, {"distro", "release", "package", "version", "dropZone"});
    }
    Bench bench(file, at, server);
    Figures dialog, dropped;
    for (int i = 0; i < runs; ++i) {
        // The two ways alternate, so a slow change in the machine's load affects both alike. The
        // first failure ends the program before any table is printed.
        if (!bench.once(Way::Dialog, i, dialog) || !bench.once(Way::Drop, i, dropped))
            return 1;
    }

    // The baseline: sha256sum, then curl -F of the same form to the same server.
    std::vector<double> base_total, base_sum, base_curl, base_server_cpu;
    const std::string name = file.substr(file.rfind('/') + 1);
    for (int i = 0; i < runs; ++i) {
        double start = now_s();
        std::string sum_path = dir + "/" + name + ".checksum";
        // sha256sum prints the path as given, so sed cuts the directories: "<digest>
        // /tmp/a/b.deb" becomes "<digest>  b.deb", the same shape as the checksum line that
        // page_transfer builds.
        if (run("sha256sum " + quoted(file) + " | sed 's|  .*/|  |' > " + quoted(sum_path)) != 0)
            return 1;
        double summed = now_s();
        // The empty Expect header stops curl from waiting for a "100 Continue" before it sends a
        // large body, a pause that would count against the baseline.
        std::string form =
            "curl -sS -o /dev/null -H 'Expect:' -F os=linux -F package=bench"
            " -F version=" +
            std::to_string(i) + "c -F " + quoted("file=@" + file + ";filename=" + name) + " -F " +
            quoted("checksum_file=@" + sum_path + ";filename=" + name +
                   ".checksum;type=text/plain") +
            " -F " + quoted("filename=" + name) + " -F " +
            quoted("checksum_filename=" + name + ".checksum") +
            " -F distro=debian -F release=12 http://127.0.0.1:8080/packages/upload";
        // Sampled around curl only, as the server has no part in the sha256sum step.
        double server_cpu = cpu_seconds(server.pid());
        if (run(form) != 0)
            return 1;
        base_server_cpu.push_back(cpu_seconds(server.pid()) - server_cpu);
        double end = now_s();
        base_total.push_back(end - start);
        base_sum.push_back(summed - start);
        base_curl.push_back(end - summed);
    }

    const double base = median(base_total);
    auto row = [&](const char* label, const Figures& f) {
        // The checksum column is the difference of two medians, not a median of differences:
        // totals of 10, 12 and 20 with transfers of 4, 5 and 6 give 12 - 5 = 7. It holds
        // everything outside the server's logged duration, key handling included.
        double total = median(f.total), transfer = median(f.transfer);
        std::printf("%-34s %9.2f %11.2f %11.2f %8.2fx\n", label, total, total - transfer, transfer,
                    total / base);
    };
    std::printf("%-34s %9s %11s %11s %9s\n", "Upload key to the server's answer", "total s",
                "checksum s", "transfer s", "vs base");
    row("Quorvel, file dialog", dialog);
    row("Quorvel, dropped", dropped);
    std::printf("%-34s %9.2f %11.2f %11.2f %8.2fx\n", "sha256sum + curl -F (baseline)", base,
                median(base_sum), median(base_curl), 1.0);
    std::printf("\nIn the same engine (the page, the same file):\n");
    std::printf(
        "  (CPU s: of the web and network processes, which load on the machine does not "
        "change)\n");
    // Rates use decimal megabytes although the size is given in MiB: 256 MiB read in 0.5 s is
    // 268.4 MB, or 536.9 MB/s.
    std::printf("  read only, 8 MiB slices one ahead  %7.2f s  %7.1f MB/s  CPU %5.2f s\n",
                median(read_s), bytes / 1e6 / median(read_s), median(read_cpu));
    std::printf(
        "  SHA-256 alone, bytes in memory     %7.2f s  %7.1f MB/s  CPU %5.2f s  "
        "(WebAssembly, nothing read)\n",
        median(digest_s), bytes / 1e6 / median(digest_s), median(digest_cpu));
    std::printf(
        "  checksum step alone                %7.2f s  %7.1f MB/s  CPU %5.2f s  (%.2fx the "
        "read-only time)\n",
        median(page_checksum_s), bytes / 1e6 / median(page_checksum_s), median(checksum_cpu),
        median(page_checksum_s) / median(read_s));
    // The size is the same for all runs, so either each run has this figure or each has -1, and in
    // the second case the row is left out.
    if (median(former_s) > 0) {
        std::printf(
            "  former checksum (whole file, then  %7.2f s  %7.1f MB/s  (new step: %.2fx "
            "faster)\n    crypto.subtle.digest)\n",
            median(former_s), bytes / 1e6 / median(former_s),
            median(former_s) / median(page_checksum_s));
    }
    std::printf("  sha256sum                          %7.2f s  %7.1f MB/s\n", median(base_sum),
                bytes / 1e6 / median(base_sum));
    std::printf(
        "  transfer alone, fetch              %7.2f s  %7.1f MB/s  network process peak "
        "%.0f MiB\n",
        median(fetch_s), bytes / 1e6 / median(fetch_s), median(fetch_net));
    std::printf(
        "  transfer alone, XHR, preflighted   %7.2f s  %7.1f MB/s  network process peak "
        "%.0f MiB\n",
        median(xhr_s), bytes / 1e6 / median(xhr_s), median(xhr_net));
    std::printf("  curl -F alone                      %7.2f s  %7.1f MB/s\n", median(base_curl),
                bytes / 1e6 / median(base_curl));
    std::printf(
        "\nDrop: the page's drop handler done (the zone's drag look gone) %.0f ms after the "
        "release\n",
        median(dropped.name_shown_ms));
    std::printf("\nPeak memory, MiB (VmHWM)        web idle  web peak  network    UI\n");
    // The pairs carry pointers, so the lists of figures are not copied for the loop.
    for (auto [label, f] : {std::pair{"file dialog", &dialog}, std::pair{"dropped", &dropped}})
        std::printf("  %-28s %9.0f %9.0f %8.0f %5.0f\n", label, median(f->web_idle_mib),
                    median(f->web_peak_mib), median(f->network_peak_mib), median(f->ui_peak_mib));
    std::printf("\nCPU seconds from the Upload key to the answer  web  network    UI  server\n");
    for (auto [label, f] : {std::pair{"file dialog", &dialog}, std::pair{"dropped", &dropped}})
        std::printf("  %-44s %5.1f %8.1f %5.1f %7.1f\n", label, median(f->web_cpu),
                    median(f->network_cpu), median(f->ui_cpu), median(f->server_cpu));
    // The baseline has no web, network or UI process, so those columns are left blank and only the
    // server's share can be compared.
    std::printf("  %-44s %5s %8s %5s %7.1f\n", "curl -F (the server's share)", "", "", "",
                median(base_server_cpu));
    // The page transfer here is the server's own logged duration, while curl's time is measured
    // around the whole command, its start-up included.
    std::printf(
        "\nRatios: dialog upload %.2fx baseline, dropped %.2fx; page transfer %.2fx curl;"
        " page checksum %.2fx sha256sum, %.2fx its read-only time, %.2fx its SHA-256 alone\n",
        median(dialog.total) / base, median(dropped.total) / base,
        median(dialog.transfer) / median(base_curl), median(page_checksum_s) / median(base_sum),
        median(page_checksum_s) / median(read_s), median(page_checksum_s) / median(digest_s));
    return 0;
}
