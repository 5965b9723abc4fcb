// How long the object store itself takes to take one file by multipart upload, from a client
// that does nothing else: parts of the server's size read from the file, each signed with its
// SHA-256 and sent with the server's parallelism, then one completion. Run by
// scripts/bench-server --store beside the server's own upload, so that a reader sees which part
// of the server's time is the store's.
//
// Usage: s3_upload_floor ENDPOINT BUCKET KEY CREDENTIALS_FILE FILE [PART_MIB [IN_FLIGHT]]
// Prints the seconds from the first request to the completion's answer.
#include "base/owner.h"
#include "server/store/s3/credentials.h"
#include "server/store/s3/s3_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using qserver::s3::Client;
using qserver::s3::Request;
using qserver::s3::Response;

int fail(const std::string& what) {
    std::fprintf(stderr, "s3_upload_floor: %s\n", what.c_str());
    return 1;
}

std::string describe(const Response& r) {
    return "HTTP " + std::to_string(r.status) + " " + r.error_code();
}

bool read_at(int fd, std::string& into, std::size_t size, off_t at) {
    into.resize(size);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, into.data() + got, size - got, at + static_cast<off_t>(got));
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6 || argc > 8)
        return fail(
            "usage: s3_upload_floor ENDPOINT BUCKET KEY CREDENTIALS_FILE FILE "
            "[PART_MIB [IN_FLIGHT]]");
    const std::string key = argv[3];
    const std::size_t part_bytes = (argc > 6 ? std::strtoul(argv[6], nullptr, 10) : 8) << 20;
    const std::size_t in_flight = argc > 7 ? std::strtoul(argv[7], nullptr, 10) : 8;
    if (part_bytes < (5u << 20) || in_flight < 1 || in_flight > 64)
        return fail("a part is 5 MiB or more, and 1 to 64 parts are in flight");
    auto credentials = qserver::s3::read_credentials_file(argv[4]);
    if (!credentials)
        return fail(credentials.error().message);
    base::UniqueFd file(::open(argv[5], O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || st.st_size <= 0)
        return fail(std::string("cannot read ") + argv[5]);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::size_t parts = (size + part_bytes - 1) / part_bytes;

    Client client({argv[1], argv[2]}, *credentials);
    const auto t0 = std::chrono::steady_clock::now();
    auto started = client.send(Request{"POST", key, {{"uploads", ""}}});
    if (!started)
        return fail("starting the upload: " + started.error().message);
    auto ids = qserver::s3::xml_texts(started->body, "UploadId");
    if (!started->ok() || !ids || ids->empty())
        return fail("starting the upload: " + describe(*started));
    const std::string upload_id = ids->front();

    // Each worker reads the next part into its own buffer and sends it, as the server's part
    // slots do.
    std::vector<std::string> etags(parts);
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::string failure;
    auto work = [&] {
        std::string body;
        for (std::size_t i = next++; i < parts; i = next++) {
            const auto at = static_cast<off_t>(i * part_bytes);
            const std::size_t take = static_cast<std::size_t>(
                std::min<std::uint64_t>(part_bytes, size - i * part_bytes));
            std::string why;
            if (!read_at(file.get(), body, take, at)) {
                why = "reading the file";
            } else {
                auto sent = client.send(
                    Request{"PUT",
                            key,
                            {{"partNumber", std::to_string(i + 1)}, {"uploadId", upload_id}},
                            {},
                            body});
                if (!sent)
                    why = sent.error().message;
                else if (!sent->ok() || !sent->header("etag"))
                    why = describe(*sent);
                else
                    etags[i] = *sent->header("etag");
            }
            if (!why.empty()) {
                std::lock_guard lock(failure_mutex);
                failure = "part " + std::to_string(i + 1) + ": " + why;
                next = parts;
                return;
            }
        }
    };
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < std::min(in_flight, parts); ++w)
        workers.emplace_back(work);
    for (auto& w : workers)
        w.join();
    if (!failure.empty()) {
        (void)client.send(Request{"DELETE", key, {{"uploadId", upload_id}}});
        return fail(failure);
    }
    std::string body = "<CompleteMultipartUpload>";
    for (std::size_t i = 0; i < parts; ++i) {
        body += "<Part><PartNumber>";
        body += std::to_string(i + 1);
        body += "</PartNumber><ETag>";
        body += etags[i];
        body += "</ETag></Part>";
    }
    body += "</CompleteMultipartUpload>";
    Request complete{"POST", key, {{"uploadId", upload_id}}, {{"If-None-Match", "*"}}, body};
    complete.idempotent = false;
    auto done = client.send(complete);
    if (!done)
        return fail("completing the upload: " + done.error().message);
    if (!done->ok() || done->body.find("<Error>") != std::string::npos)
        return fail("completing the upload: " + describe(*done));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    std::printf("%.3f\n", took.count());
    return 0;
}
