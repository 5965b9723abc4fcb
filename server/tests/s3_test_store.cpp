/*
 * Reads the endpoint and keys of the running test store from the environment, makes buckets on it,
 * and stops or starts it through its script. The environment is read again on each call, so a
 * missing variable throws at first use, not at program start.
 */
#include "s3_test_store.h"

#include "server/store/s3/s3_client.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace qtest {

namespace {

std::string required_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v)
        throw std::runtime_error(std::string(name) +
                                 " is not set: run the object store tests through ctest or "
                                 "'scripts/swift-store run -- PROGRAM'");
    return v;
}

void run_script(const std::string& verb) {
    // Only standard output is dropped, so the script's error messages still reach the test's log.
    std::string command = std::string("'") + QUORVEL_SWIFT_STORE_SCRIPT + "' " + verb + " '" +
                          required_env("QUORVEL_TEST_S3_DIR") + "' >/dev/null";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("swift-store " + verb + " failed");
}

}  // namespace

S3TestStore s3_test_store() {
    return S3TestStore{required_env("QUORVEL_TEST_S3_ENDPOINT"),
                       required_env("QUORVEL_TEST_S3_ACCESS_KEY"),
                       required_env("QUORVEL_TEST_S3_SECRET"), required_env("QUORVEL_TEST_S3_DIR")};
}

std::string make_test_bucket() {
    static std::atomic<int> counter{0};
    const S3TestStore s = s3_test_store();
    // Process 812 makes quorvel-812-0, then quorvel-812-1. The counter is atomic, so threads
    // cannot get the same name.
    const std::string name =
        "quorvel-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    qserver::s3::Client client({s.endpoint, name}, {s.access_key, s.secret, ""});
    auto made = client.send(qserver::s3::Request{"PUT", ""});
    if (!made || !made->ok())
        throw std::runtime_error("creating bucket " + name + " failed: " +
                                 (made ? "HTTP " + std::to_string(made->status) + " " + made->body
                                       : made.error().message));
    return name;
}

void s3_store_stop() {
    run_script("stop");
}

void s3_store_start() {
    run_script("start");
}

}  // namespace qtest
