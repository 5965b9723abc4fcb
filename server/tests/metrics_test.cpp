// The metrics as Prometheus reads them: the page of --metrics-listen parsed by
// python3-prometheus-client's own parser of the text format, its figures following the requests
// made, and nothing else served on that address (nor the metrics on the server's own).
#include "apt_support.h"
#include "server_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using namespace qtest;

namespace {

// Every sample of the page as "NAME{LABELS} VALUE" lines (labels sorted), through the parser.
constexpr const char* kParse = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
text = open(sys.argv[1]).read()
for family in text_string_to_metric_families(text):
    for s in family.samples:
        labels = ",".join("%s=%s" % (k, s.labels[k]) for k in sorted(s.labels))
        print("%s{%s} %r" % (s.name, labels, float(s.value)))
)";

// Runs the page through kParse in a separate interpreter and turns each printed line into a map
// entry. Since the script sorts the labels, a key has one spelling, such as
// "quorvel_http_requests_total{method=GET,route=list,status=200}", and a sample without labels
// ends in "{}". When the parser exits with an error the failure is recorded and the map comes back
// empty, so the caller's lookups fail too.
std::map<std::string, double> parsed_samples(const fs::path& dir, const std::string& page) {
    write_file(dir / "metrics.txt", page);
    write_file(dir / "parse.py", kParse);
    // Debian's interpreter, the one python3-prometheus-client is installed for (a python3 of
    // one's own earlier on PATH may lack it).
    Command c = run_command(
        {"/usr/bin/python3", (dir / "parse.py").string(), (dir / "metrics.txt").string()});
    EXPECT_EQ(c.status, 0) << "the parser refused the page: " << c.output << "\n" << page;
    std::map<std::string, double> samples;
    std::istringstream lines(c.output);
    std::string line;
    while (std::getline(lines, line)) {
        // Splits at the last space, because a label's value may hold spaces and the printed number
        // has none: "quorvel_uploads_total{} 1.0" gives the key "quorvel_uploads_total{}" and 1.0.
        auto gap = line.rfind(' ');
        if (gap != std::string::npos && c.status == 0)
            samples[line.substr(0, gap)] = std::strtod(line.c_str() + gap + 1, nullptr);
    }
    return samples;
}

// Takes the port out of the log line that announces the metrics address; 0 when no such line is
// there, which the caller must treat as a failure.
int metrics_port(const std::string& log) {
    std::smatch m;
    static const std::regex line(
        R"(quorvel-server metrics: listening on http://127\.0\.0\.1:(\d+)/)");
    return std::regex_search(log, m, line) ? std::stoi(m[1]) : 0;
}

TEST(Metrics, APrometheusParserReadsThePageAndItsFiguresFollowTheRequests) {
    TempDir dir;
    ServerProcess server(dir.path() / "root", {"--metrics-listen", "127.0.0.1:0"});
    ASSERT_TRUE(server.ok()) << server.log();
    // Port 0 above lets the system choose, so the log is where the test learns the port. The line
    // has to be there before metrics_port() searches for it.
    ASSERT_TRUE(server.wait_for_log("quorvel-server metrics: listening on")) << server.log();
    const int port = metrics_port(server.log());
    ASSERT_NE(port, 0) << server.log();
    const std::string metrics_url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
    Client client;
    const std::map<std::string, std::string> page = {{"Origin", "quorvel://localhost"}};

    Form form = upload_form("windows", "kelbo", "1.0", "kelbo.msi", std::string(5000, 'k'));
    ASSERT_EQ(
        client.post(server.url("/packages/upload"), form.content_type(), form.body(), page).status,
        201);
    // Asked twice, so that the counter and the histogram of route=list must both reach 2 below.
    ASSERT_EQ(client.get(server.url("/packages?os=&package=kelbo"), page).status, 200);
    ASSERT_EQ(client.get(server.url("/packages?os=&package=kelbo"), page).status, 200);
    ASSERT_EQ(client.get(server.url("/files/windows/kelbo/1.0/kelbo.msi")).status, 200);
    ASSERT_EQ(client.get(server.url("/apt/debian/dists/12/InRelease")).status, 404);
    ASSERT_EQ(client.get(server.url("/nothing")).status, 404);
    // This and /nothing are the two requests that route=other, status=404 expects below; the
    // missing InRelease is not counted among them.
    EXPECT_EQ(client.get(server.url("/metrics")).status, 404);  // not on the server's own address
    // Methods of a client's own making are counted as one, not as a series each.
    for (const char* method : {"BREW", "FROB", "X123"}) {
        RawConnection conn(server.port());
        ASSERT_TRUE(
            conn.send(std::string(method) +
                      " /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        EXPECT_NE(status_of(conn.read_answer()), 0) << method;
    }

    Response scraped = client.get(metrics_url);
    ASSERT_EQ(scraped.status, 200);
    EXPECT_EQ(scraped.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    const auto s = parsed_samples(dir.path(), scraped.body);
    // Looks a sample up without dereferencing end(): a missing key records a failure and yields
    // -1, a value that fails each comparison below as well.
    auto at = [&](const std::string& key) {
        auto it = s.find(key);
        EXPECT_NE(it, s.end()) << "no sample " << key << " in\n" << scraped.body;
        return it == s.end() ? -1.0 : it->second;
    };
    EXPECT_EQ(at("quorvel_http_requests_total{method=POST,route=upload,status=201}"), 1);
    EXPECT_EQ(at("quorvel_http_requests_total{method=GET,route=list,status=200}"), 2);
    EXPECT_EQ(at("quorvel_http_requests_total{method=GET,route=files,status=200}"), 1);
    EXPECT_EQ(at("quorvel_http_requests_total{method=GET,route=other,status=404}"), 2);
    EXPECT_EQ(at("quorvel_http_request_duration_seconds_count{route=list}"), 2);
    // The label le sorts before route in the key. Histogram buckets are cumulative, so the +Inf
    // bucket must equal the count.
    EXPECT_EQ(at("quorvel_http_request_duration_seconds_bucket{le=+Inf,route=list}"), 2);
    EXPECT_GT(at("quorvel_http_request_duration_seconds_sum{route=upload}"), 0);
    // Received bytes are the form's body exactly, without the request's head; sent bytes must
    // exceed the 5000 of the file itself.
    EXPECT_EQ(at("quorvel_http_received_bytes_total{route=upload}"),
              static_cast<double>(form.body().size()));
    EXPECT_GT(at("quorvel_http_sent_bytes_total{route=files}"), 5000);
    // The status of the made-up methods is left open, so the prefix stops before the status label
    // and the sum takes in whatever statuses the three requests got.
    double made_up = 0;
    for (const auto& [key, value] : s)
        if (key.starts_with("quorvel_http_requests_total{method=other,route=healthz,"))
            made_up += value;
    EXPECT_EQ(made_up, 3);
    for (const auto& [key, value] : s)
        EXPECT_EQ(key.find("BREW"), std::string::npos) << key;
    EXPECT_EQ(at("quorvel_uploads_total{}"), 1);
    EXPECT_EQ(at("quorvel_removals_total{}"), 0);
    EXPECT_EQ(at("quorvel_index_errors_total{}"), 0);
    // With -1 standing for a missing sample, "at least 0" asks only that the sample is on the
    // page.
    EXPECT_GE(at("quorvel_publishes_total{view=apt}"), 0);
    EXPECT_GE(at("quorvel_pinned_clients{view=rpm}"), 0);
    EXPECT_GE(at("quorvel_open_connections{}"), 1);  // the client's kept-alive connection
    EXPECT_EQ(at("quorvel_request_memory_bytes{}"), 0);

    // A second scrape counts on; the metrics' address serves nothing else.
    ASSERT_EQ(client.post(server.url("/packages/sync"), "", "", page).status, 200);
    const auto again = parsed_samples(dir.path(), client.get(metrics_url).body);
    // std::map::at throws on a missing key, which GoogleTest reports as a failure of the test.
    EXPECT_EQ(again.at("quorvel_http_requests_total{method=POST,route=sync,status=200}"), 1);
    EXPECT_EQ(
        client.get("http://127.0.0.1:" + std::to_string(port) + "/packages?package=kelbo").status,
        404);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
