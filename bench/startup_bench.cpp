// Start-up benchmark: Quorvel beside the least GTK + WebKitGTK program that shows a page
// (bare_webview, in the engine's default settings), in one run, the programs taking turns.
// For each program: time from starting it to the page's first request at a local server, time
// to the first frame that is not blank (read from the X server's image of the window), the
// proportional memory (PSS) of its whole process tree 3 s after that request, and the processor
// time the tree uses while the window sits idle. Then the cost of serving each page file from
// the asset table. Prints figures and ratios; checks nothing.
//
//   startup_bench [runs] [--variants] [--threads]
//     --after-use in each run, also Quorvel's PSS 3 s after start and again after one upload of
//                 256 MiB (chosen in the real file dialog) and ten list loads of 10,000 records
//                 (needs xdotool), beside the bare program's idle figure of the same run
//     --variants  also run the bare program with each engine setting changed on its own
//     --threads   name the threads that used processor time while idle, and each process's PSS
//     --quorvel-env=NAME=VALUE[,NAME=VALUE...]  also run Quorvel with these in its environment
//                 (to try engine variables before choosing them); each option given is a program
//                 of its own
// Needs a display and a free port 8080 (scripts/bench-startup runs it in a network namespace).
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app_config.h"
#include "harness.h"
#include "process_tree.h"
#include "program.h"
#include "runtime/assets/asset_resolver.h"
#include "usage_drive.h"
#include "x11_client.h"

namespace {

constexpr int kSettleMs = 3000;  // from the first request to the memory reading
// The idle window over which processor time is summed begins once the engine's one-off work
// after a load (collecting garbage, releasing memory: about 5 s) is over.
constexpr int kIdleFromMs = 8000;  // after the first request
constexpr int kIdleMs = 6000;
const char* kFilters = R"({"os_options":["linux","windows"],"package_options":["kelbo-core"]})";

struct Subject {
    std::string name;
    const char* binary;
    std::vector<std::string> args;
    const char* title;
    std::map<std::string, std::string> env;  // added to the environment
};

struct Sample {
    double request_ms = 0, paint_ms = 0;
    double pss_mib = 0, private_mib = 0, idle_cpu_percent = 0;
    std::map<std::string, double> idle_threads;  // seconds per thread over the idle window
    std::map<std::string, long> pss_by_process;  // KiB
};

double ms_since(gint64 start) {
    return static_cast<double>(g_get_monotonic_time() - start) / 1000.0;
}

bool measure(const Subject& s, Sample& out) {
    pagetest::RecordingServer server("*", 8080);
    if (!server.listening()) {
        std::fprintf(stderr, "startup_bench: port 8080 is taken\n");
        return false;
    }
    server.script("/packages/filters", pagetest::Reply::json(200, kFilters));
    auto env = e2e::base_environment(true);
    env["XDG_DATA_HOME"] = pagetest::make_temp_dir();
    for (const auto& [k, v] : s.env)
        env[k] = v;
    e2e::X11Client x;

    const gint64 start = g_get_monotonic_time();
    e2e::Program program(s.binary, env, s.args);
    std::optional<e2e::WindowInfo> window;
    bool requested = false, painted = false;
    gint64 last_look = 0;
    bool done = pagetest::spin_until(
        [&] {
            if (!requested && !server.requests().empty()) {
                requested = true;
                out.request_ms = ms_since(start);
            }
            // Look at the window at most every 5 ms, so that looking costs little.
            if (!painted && g_get_monotonic_time() - last_look >= 5000) {
                last_look = g_get_monotonic_time();
                if (!window)
                    window = x.find(s.title);
                if (window && x.shows_content(window->id)) {
                    painted = true;
                    out.paint_ms = ms_since(start);
                }
            }
            return requested && painted;
        },
        30000);
    if (!done) {
        std::fprintf(stderr, "startup_bench: %s: %s\n%s", s.name.c_str(),
                     requested ? "no frame was painted" : "no request came",
                     program.stderr_text().c_str());
        return false;
    }
    const gint64 request_at = start + static_cast<gint64>(out.request_ms * 1000);
    pagetest::spin_for(static_cast<int>(kSettleMs - (g_get_monotonic_time() - request_at) / 1000));
    out.pss_by_process = e2e::tree_pss_kib_by_process(program.pid());
    long pss = 0;
    for (const auto& [name, kib] : out.pss_by_process)
        pss += kib;
    out.pss_mib = static_cast<double>(pss) / 1024.0;
    out.private_mib = static_cast<double>(e2e::tree_private_kib(program.pid())) / 1024.0;

    pagetest::spin_for(
        static_cast<int>(kIdleFromMs - (g_get_monotonic_time() - request_at) / 1000));
    auto before = e2e::tree_thread_cpu_seconds(program.pid());
    const gint64 idle_start = g_get_monotonic_time();
    pagetest::spin_for(kIdleMs);
    auto after = e2e::tree_thread_cpu_seconds(program.pid());
    const double idle_s = static_cast<double>(g_get_monotonic_time() - idle_start) / 1e6;
    double used = 0;
    for (const auto& [name, seconds] : after) {
        double d = seconds - (before.count(name) ? before[name] : 0.0);
        if (d > 0) {
            used += d;
            out.idle_threads[name] = d;
        }
    }
    out.idle_cpu_percent = 100.0 * used / idle_s;

    x.request_close(window->id);
    program.wait_exit(10000);
    return true;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Series {
    std::vector<double> request, paint, pss, own, idle;
    std::map<std::string, double> idle_threads;                 // summed over the runs
    std::map<std::string, std::vector<double>> pss_by_process;  // MiB
};

// Quorvel's memory after use beside its own idle figure and the bare program's, with the
// ratios (median of the runs' ratios), then where it lies, process by process, at each reading.
void print_after_use(const std::vector<std::vector<e2e::UsageFigures>>& runs,
                     const std::vector<std::vector<double>>& bare_idle_of_runs,
                     const std::vector<Subject>& subjects) {
    std::printf(
        "\nafter use: one upload of 256 MiB (chosen in the file dialog), then ten list loads of "
        "10,000 records; PSS of the process tree in MiB (medians)\n");
    std::printf("%-26s %8s %8s %8s %14s %15s %13s %14s\n", "program", "idle", "after", "bare",
                "after/own idle", "after/bare idle", "list hidden", "hidden/own idle");
    for (size_t i = 0; i < subjects.size(); ++i) {
        if (runs[i].empty())
            continue;
        const std::vector<double>& bare_idle = bare_idle_of_runs[i];
        std::vector<double> idle, after, hidden, own_ratio, bare_ratio, hidden_ratio;
        for (size_t k = 0; k < runs[i].size(); ++k) {
            const e2e::UsageFigures& f = runs[i][k];
            idle.push_back(f.pss_start_mib);
            after.push_back(f.pss_after_mib);
            hidden.push_back(f.pss_list_hidden_mib);
            own_ratio.push_back(f.pss_after_mib / f.pss_start_mib);
            bare_ratio.push_back(f.pss_after_mib / bare_idle[k]);
            hidden_ratio.push_back(f.pss_list_hidden_mib / f.pss_start_mib);
        }
        std::printf("%-26s %8.1f %8.1f %8.1f %14.2f %15.2f %13.1f %14.2f\n",
                    subjects[i].name.c_str(), median(idle), median(after), median(bare_idle),
                    median(own_ratio), median(bare_ratio), median(hidden), median(hidden_ratio));
    }
    std::printf(
        "(idle: 3 s after the first request; after: 30 s after the last list request, the table "
        "of 10,000 rows shown; bare: the bare program's idle figure of the same runs; list "
        "hidden: 5 s after going back to the Upload screen. Ratios are medians of the runs' "
        "ratios. Goal for quorvel: after use within 1.10 of its idle figure)\n");
    for (size_t i = 0; i < subjects.size(); ++i) {
        if (runs[i].empty())
            continue;
        std::printf("\n%s by process, median MiB: PSS = anonymous + file + shared memory\n",
                    subjects[i].name.c_str());
        const auto& first = runs[i].front().stages;
        for (size_t st = 0; st < first.size(); ++st) {
            std::printf("  %-34s", first[st].first.c_str());
            for (const auto& [process, unused] : first[st].second) {
                std::vector<double> pss, anon, file, shmem;
                for (const auto& run : runs[i]) {
                    if (st >= run.stages.size() || !run.stages[st].second.count(process))
                        continue;
                    const e2e::MemoryParts& p = run.stages[st].second.at(process);
                    pss.push_back(static_cast<double>(p.pss) / 1024.0);
                    anon.push_back(static_cast<double>(p.anon) / 1024.0);
                    file.push_back(static_cast<double>(p.file) / 1024.0);
                    shmem.push_back(static_cast<double>(p.shmem) / 1024.0);
                }
                std::printf("  %s %.0f = %.0f + %.0f + %.0f", process.c_str(), median(pss),
                            median(anon), median(file), median(shmem));
            }
            std::printf("\n");
        }
    }
}

// Microseconds per request to resolve and decode each page file (and a fallback) from the
// asset table, as the asset scheme does for every request.
void asset_path_figures() {
    const runtime::core::Context context = quorvel::make_context().value();
    const std::string origin = context.config.page_origin();
    std::printf(
        "\nasset path: resolve + Brotli-decode per request (the scheme's work before "
        "handing the body over)\n");
    std::printf("  %-34s %10s %12s\n", "request", "bytes", "us/request");
    for (const char* path : {"/", "/styles.css", "/main.js", "/index.html", "/upload"}) {
        const std::string uri = origin + path;
        const int n = 2000;
        size_t bytes = 0;
        const gint64 t0 = g_get_monotonic_time();
        for (int i = 0; i < n; ++i)
            bytes = runtime::assets::resolve_asset(uri, origin, context.assets).body.size();
        const double us = static_cast<double>(g_get_monotonic_time() - t0) / n;
        std::printf("  %-34s %10zu %12.1f\n", uri.c_str(), bytes, us);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "startup_bench: needs a display\n");
        return 1;
    }
    int runs = 7;
    bool variants = false, threads = false, after_use = false;
    std::vector<std::map<std::string, std::string>> quorvel_env;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--quorvel-env=", 14) == 0) {
            std::map<std::string, std::string> pairs;
            std::string list = argv[i] + 14;
            for (size_t at = 0; at < list.size();) {
                size_t end = std::min(list.find(',', at), list.size());
                std::string kv = list.substr(at, end - at);
                if (size_t eq = kv.find('='); eq != std::string::npos)
                    pairs[kv.substr(0, eq)] = kv.substr(eq + 1);
                at = end + 1;
            }
            if (!pairs.empty())
                quorvel_env.push_back(std::move(pairs));
        } else if (std::strcmp(argv[i], "--after-use") == 0) {
            after_use = true;
        } else if (std::strcmp(argv[i], "--variants") == 0)
            variants = true;
        else if (std::strcmp(argv[i], "--threads") == 0)
            threads = true;
        else
            runs = std::max(1, std::atoi(argv[i]));
    }

    std::vector<Subject> subjects = {{"quorvel", QUORVEL_BINARY, {}, "Quorvel", {}},
                                     {"bare (baseline)", BARE_WEBVIEW_BINARY, {}, "Baseline", {}}};
    for (const auto& pairs : quorvel_env) {
        std::string name = "quorvel";
        for (const auto& [k, v] : pairs)
            name += " " + k + "=" + v;
        subjects.push_back({name, QUORVEL_BINARY, {}, "Quorvel", pairs});
    }
    if (variants) {
        for (const char* flag : {"--accel-never", "--document-cache", "--no-webgl", "--no-webaudio",
                                 "--no-media", "--no-page-cache", "--memory-limit=256"})
            subjects.push_back(
                {std::string("bare ") + flag, BARE_WEBVIEW_BINARY, {flag}, "Baseline", {}});
    }

    std::printf("Quorvel's engine settings:\n%s",
                runtime::core::describe(quorvel::make_config().engine).c_str());
    std::printf("bare program: the engine's defaults\n");
    std::printf(
        "%d interleaved run(s); memory read %d ms after the first request, idle processor "
        "time summed from %d ms after it, over %d ms\n\n",
        runs, kSettleMs, kIdleFromMs, kIdleMs);

    std::vector<Series> series(subjects.size());
    std::vector<std::vector<e2e::UsageFigures>> after_use_series(subjects.size());
    std::vector<std::vector<double>> after_use_bare_idle(subjects.size());  // the same runs'

    for (int run = 0; run < runs; ++run) {
        for (size_t i = 0; i < subjects.size(); ++i) {
            Sample sample;
            if (!measure(subjects[i], sample))
                return 1;
            series[i].request.push_back(sample.request_ms);
            series[i].paint.push_back(sample.paint_ms);
            series[i].pss.push_back(sample.pss_mib);
            series[i].own.push_back(sample.private_mib);
            series[i].idle.push_back(sample.idle_cpu_percent);
            for (const auto& [name, s] : sample.idle_threads)
                series[i].idle_threads[name] += s;
            for (const auto& [name, kib] : sample.pss_by_process)
                series[i].pss_by_process[name].push_back(static_cast<double>(kib) / 1024.0);
        }
        // After use, for each Quorvel (the bare program's page has nothing to use).
        for (size_t i = 0; i < subjects.size() && after_use; ++i) {
            if (subjects[i].binary != std::string(QUORVEL_BINARY))
                continue;
            // Driving the page through the X server can miss under load (a dialog too slow to
            // come up): such a run is tried once more, then left out.
            std::optional<e2e::UsageFigures> f;
            for (int attempt = 0; attempt < 2 && !f; ++attempt)
                f = e2e::measure_after_use(QUORVEL_BINARY, size_t{256} << 20, 10, 10000,
                                           subjects[i].env);
            if (!f) {
                std::fprintf(stderr, "%s: after use not measured in run %d\n",
                             subjects[i].name.c_str(), run + 1);
                continue;
            }
            std::fprintf(stderr,
                         "%s: PSS at start %.1f MiB, after use %.1f MiB, list hidden %.1f\n",
                         subjects[i].name.c_str(), f->pss_start_mib, f->pss_after_mib,
                         f->pss_list_hidden_mib);
            after_use_series[i].push_back(*f);
            after_use_bare_idle[i].push_back(series[1].pss.back());
        }
        std::fprintf(stderr, "run %d of %d done\n", run + 1, runs);
    }

    std::printf("%-24s %20s %20s %18s %10s %10s\n", "program (medians)", "first request ms",
                "first paint ms", "PSS MiB", "private", "idle CPU %");
    for (size_t i = 0; i < subjects.size(); ++i) {
        const Series& s = series[i];
        auto range = [](const std::vector<double>& v) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.0f (%.0f-%.0f)", median(v),
                          *std::min_element(v.begin(), v.end()),
                          *std::max_element(v.begin(), v.end()));
            return std::string(buf);
        };
        std::printf("%-24s %20s %20s %18s %10.1f %10.2f\n", subjects[i].name.c_str(),
                    range(s.request).c_str(), range(s.paint).c_str(), range(s.pss).c_str(),
                    median(s.own), median(s.idle));
    }

    // Ratios against the bare program: of the medians, and the median of the ratios of the runs
    // taken side by side (less moved by a machine whose load drifts during the benchmark).
    const Series& base = series[1];
    std::printf("\nratio to the bare program  %18s %18s %18s %18s\n", "first request",
                "first paint", "PSS", "private");
    for (size_t i = 0; i < subjects.size(); ++i) {
        if (i == 1)
            continue;
        auto ratios = [&](const std::vector<double>& a, const std::vector<double>& b) {
            std::vector<double> r;
            for (size_t k = 0; k < a.size(); ++k)
                r.push_back(a[k] / b[k]);
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.2f / %.2f", median(a) / median(b), median(r));
            return std::string(buf);
        };
        std::printf("%-26s %18s %18s %18s %18s\n", subjects[i].name.c_str(),
                    ratios(series[i].request, base.request).c_str(),
                    ratios(series[i].paint, base.paint).c_str(),
                    ratios(series[i].pss, base.pss).c_str(),
                    ratios(series[i].own, base.own).c_str());
    }
    std::printf(
        "(median of ratio / ratio of runs side by side; goals for quorvel: first request "
        "<= 0.95, first paint <= 0.95, PSS <= 0.75, idle CPU near 0)\n");

    if (threads) {
        for (size_t i = 0; i < subjects.size(); ++i) {
            std::printf("\nPSS of %s by process (median MiB):", subjects[i].name.c_str());
            for (const auto& [name, mib] : series[i].pss_by_process)
                std::printf("  %s %.1f", name.c_str(), median(mib));
            std::printf("\nidle processor time of %s, by process/thread (ms per second idle):\n",
                        subjects[i].name.c_str());
            std::vector<std::pair<double, std::string>> top;
            for (const auto& [name, s] : series[i].idle_threads)
                top.push_back({s, name});
            std::sort(top.rbegin(), top.rend());
            const double idle_s = runs * kIdleMs / 1000.0;
            for (size_t k = 0; k < top.size() && k < 8; ++k)
                std::printf("  %-40s %8.2f\n", top[k].second.c_str(), 1000 * top[k].first / idle_s);
        }
    }

    if (after_use)
        print_after_use(after_use_series, after_use_bare_idle, subjects);

    asset_path_figures();
    return 0;
}
