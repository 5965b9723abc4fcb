// Uploads per second and GET /packages latency at many concurrent clients, for the SQLite index
// and for PostgreSQL with one and with two servers on one root, side by side. Run through
// scripts/bench-server --index, which provides the PostgreSQL database (QUORVEL_TEST_PG).
#include "server_process.h"
#include "test_index.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace qtest;
using Clock = std::chrono::steady_clock;

namespace {

struct Settings {
    int clients = 50;
    int uploads = 2000;
    int gets = 5000;
    std::size_t file_bytes = 4096;
    constexpr static int kPackages = 50;  // uploads spread over this many package names
};

// The failures of both phases, uploads and GETs, are added up in one count.
struct Figures {
    double uploads_per_s = 0;
    double p50_ms = 0, p99_ms = 0;
    int failures = 0;
};

// Takes the value at the nearest rank, without interpolating: for five values and p = 0.5, 0.5 * 4
// + 0.5 = 2.5 is cut to index 2, the middle one. The vector comes by value because it is sorted
// here.
double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

// The first few failures are shown, to tell a refused connection from an error answer.
bool succeeded(const Response& r, int expected) {
    // One count for the whole run, shared by the client threads and by all configurations, so at
    // most five failures are printed in total.
    static std::atomic<int> shown{0};
    if (r.status == expected)
        return true;
    if (shown++ < 5)
        std::fprintf(stderr, "index_bench: %d %s%s\n", r.status, r.error.c_str(),
                     r.body.substr(0, 200).c_str());
    return false;
}

// Runs `count` jobs on `clients` threads, each with its own HTTP client; job(i) says success.
template <typename Job>
int run_concurrently(int clients, int count, Job job) {
    // Each thread takes the next free index, so every job runs once and a fast client does more of
    // them. Each thread also draws one index past the end before it stops: 50 clients and 2,000
    // jobs leave the counter at 2,050.
    std::atomic<int> next{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t)
        threads.emplace_back([&] {
            Client c;
            for (int i = next++; i < count; i = next++)
                if (!job(c, i))
                    ++failures;
        });
    // The threads hold references to the locals here, so all must end before the function returns;
    // only then is the failure count final.
    for (auto& t : threads)
        t.join();
    return failures.load();
}

Figures measure(IndexKind kind, int instances, const Settings& s) {
    // The index and the directory are declared before the servers, so that they outlive them. All
    // servers of one measurement share both.
    TestIndex index(kind);
    TempDir dir;
    std::vector<std::unique_ptr<ServerProcess>> servers;
    for (int i = 0; i < instances; ++i) {
        servers.push_back(
            std::make_unique<ServerProcess>(dir.path(), index.args("bench" + std::to_string(i))));
        if (!servers.back()->ok())
            throw std::runtime_error("the server did not start: " + servers.back()->log());
    }
    // Jobs go to the servers in turn: with two, even numbers reach the first and odd ones the
    // second.
    auto server = [&](int i) -> ServerProcess& {
        return *servers[static_cast<std::size_t>(i % instances)];
    };

    // The forms are made before the clock starts, so that building them does not count as upload
    // time.
    std::vector<Form> forms;
    for (int i = 0; i < s.uploads; ++i) {
        // Each upload gets its own pair of name and version: number 123 becomes bench23 at version
        // 1.2, since 123 % 50 is 23 and 123 / 50 is 2.
        std::string name = "bench" + std::to_string(i % Settings::kPackages);
        std::string version = "1." + std::to_string(i / Settings::kPackages);
        std::string bytes(s.file_bytes, static_cast<char>('a' + i % 26));
        // The fill letter repeats every 26 files, so the number at the end is what makes each
        // file's bytes differ.
        bytes += std::to_string(i);
        forms.push_back(upload_form("linux", name, version, name + "_" + version + ".deb", bytes,
                                    "debian", "12"));
    }
    Figures f;
    auto start = Clock::now();
    f.failures += run_concurrently(s.clients, s.uploads, [&](Client& c, int i) {
        const Form& form = forms[static_cast<std::size_t>(i)];
        return succeeded(
            c.post(server(i).url("/packages/upload"), form.content_type(), form.body()), 201);
    });
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Failed uploads count in the rate too, so it has to be read beside the failures.
    f.uploads_per_s = s.uploads / seconds;

    // Sized in advance, so that each job writes only its own element and the threads need no lock.
    std::vector<double> latencies(static_cast<std::size_t>(s.gets));
    f.failures += run_concurrently(s.clients, s.gets, [&](Client& c, int i) {
        std::string url =
            server(i).url("/packages?os=linux&package=bench" +
                          std::to_string(i % Settings::kPackages) + "&distro=debian&release=12");
        // The time starts after the URL is built and covers the request and the check of its
        // status; failed requests leave a latency as well.
        auto t0 = Clock::now();
        bool ok = succeeded(c.get(url), 200);
        latencies[static_cast<std::size_t>(i)] =
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        return ok;
    });
    f.p50_ms = percentile(latencies, 0.50);
    f.p99_ms = percentile(latencies, 0.99);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    bool with_sqlite = true, with_postgresql = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto number = [&](int& out) {
            // The test for a missing value comes first, so argv is not read past its end. The
            // increment skips the value in the outer loop, and text that is no number is refused
            // because atoi gives 0 for it.
            if (i + 1 >= argc || (out = std::atoi(argv[++i])) <= 0) {
                std::fprintf(stderr, "index_bench: %s needs a positive number\n", a.c_str());
                std::exit(2);
            }
        };
        if (a == "--clients")
            number(s.clients);
        else if (a == "--uploads")
            number(s.uploads);
        else if (a == "--gets")
            number(s.gets);
        else if (a == "--only-sqlite")
            with_postgresql = false;
        else if (a == "--only-postgresql")
            with_sqlite = false;
        else {
            std::fprintf(stderr,
                         "usage: index_bench [--clients N] [--uploads N] [--gets N] "
                         "[--only-sqlite|--only-postgresql]\n");
            return 2;
        }
    }
    std::printf(
        "%d uploads of %zu-byte files, then %d GET /packages (about %d records each), "
        "%d concurrent clients\n\n",
        s.uploads, s.file_bytes, s.gets, s.uploads / Settings::kPackages, s.clients);
    std::printf("%-12s %9s %11s %13s %13s %9s\n", "index", "servers", "uploads/s", "GET p50 ms",
                "GET p99 ms", "failures");
    struct Config {
        IndexKind kind;
        int instances;
        bool wanted;
    };
    const Config configs[] = {{IndexKind::sqlite, 1, with_sqlite},
                              {IndexKind::postgresql, 1, with_postgresql},
                              {IndexKind::postgresql, 2, with_postgresql}};
    int status = 0;
    for (const auto& c : configs) {
        if (!c.wanted)
            continue;
        // A configuration that throws, as when a server does not start, gets a failure row and the
        // next one still runs.
        try {
            Figures f = measure(c.kind, c.instances, s);
            std::printf("%-12s %9d %11.1f %13.2f %13.2f %9d\n", index_name(c.kind).c_str(),
                        c.instances, f.uploads_per_s, f.p50_ms, f.p99_ms, f.failures);
            // Once set, the status stays 1, so a later clean row cannot hide an earlier failure
            // from the exit code.
            status |= f.failures != 0;
        } catch (const std::exception& e) {
            std::printf("%-12s %9d failed: %s\n", index_name(c.kind).c_str(), c.instances,
                        e.what());
            status = 1;
        }
        // Each row can take long to measure, and stdout is buffered when it is not a terminal; the
        // flush shows the row as soon as it is ready.
        std::fflush(stdout);
    }
    return status;
}
