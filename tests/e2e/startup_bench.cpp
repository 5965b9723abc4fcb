// Start-up benchmark: time from starting the program to the page's first request at a local
// server, and the memory of the program with its engine processes once that request has come,
// for Quorvel beside a bare GTK + WebKitGTK program that does the least to make such a request.
//
//   startup_bench [runs]        (needs a display and a free port 8080)
#include <gtk/gtk.h>

#include <dirent.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "program.h"
#include "x11_client.h"

namespace {

// Resident memory of a process and all its descendants, in KiB.
long tree_rss_kib(int root) {
    std::map<int, int> parent;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* e = readdir(proc)) {
            int pid = std::atoi(e->d_name);
            if (pid <= 0)
                continue;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            auto close = line.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream rest(line.substr(close + 2));
            char state;
            int ppid = 0;
            rest >> state >> ppid;
            parent[pid] = ppid;
        }
        closedir(proc);
    }
    long total = 0;
    for (const auto& [pid, ppid] : parent) {
        int p = pid;
        while (p > 1 && p != root)
            p = parent.count(p) ? parent[p] : 0;
        if (p != root)
            continue;
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0)
                total += std::atol(line.c_str() + 6);
    }
    return total;
}

struct Sample {
    double first_request_ms;
    long rss_kib;
};

bool measure(const std::string& binary, const std::string& title, Sample& out) {
    pagetest::RecordingServer server("*", 8080);
    if (!server.listening()) {
        std::fprintf(stderr, "startup_bench: port 8080 is taken\n");
        return false;
    }
    auto env = e2e::base_environment(true);
    env["XDG_DATA_HOME"] = pagetest::make_temp_dir();
    gint64 start = g_get_monotonic_time();
    e2e::Program program(binary, env);
    if (!server.wait_for_requests(1, 30000))
        return false;
    out.first_request_ms = (g_get_monotonic_time() - start) / 1000.0;
    pagetest::spin_for(500);  // let the page settle before memory is read
    out.rss_kib = tree_rss_kib(program.pid());
    e2e::X11Client x;
    std::optional<e2e::WindowInfo> window;
    pagetest::spin_until([&] { return (window = x.find(title)).has_value(); }, 5000);
    if (window)
        x.request_close(window->id);
    program.wait_exit(10000);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "startup_bench: needs a display\n");
        return 1;
    }
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    struct Subject {
        const char* name;
        const char* binary;
        const char* title;
    } subjects[] = {{"quorvel", QUORVEL_BINARY, "Quorvel"},
                    {"bare webview (baseline)", BARE_WEBVIEW_BINARY, "Baseline"}};
    std::printf("%-26s %12s %12s %14s\n", "program", "median ms", "best ms", "median RSS MiB");
    for (const auto& s : subjects) {
        std::vector<double> times;
        std::vector<long> rss;
        for (int i = 0; i < runs; ++i) {
            Sample sample{};
            if (!measure(s.binary, s.title, sample))
                return 1;
            times.push_back(sample.first_request_ms);
            rss.push_back(sample.rss_kib);
        }
        std::sort(times.begin(), times.end());
        std::sort(rss.begin(), rss.end());
        std::printf("%-26s %12.0f %12.0f %14.1f\n", s.name, times[times.size() / 2], times.front(),
                    rss[rss.size() / 2] / 1024.0);
    }
    return 0;
}
