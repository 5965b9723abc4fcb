// The private Swift that `scripts/swift-store run` started for a test program (its endpoint and
// key pair in QUORVEL_TEST_S3_*): a fresh bucket per test, and stopping and starting the store.
#pragma once

#include <string>

namespace qtest {

struct S3TestStore {
    std::string endpoint, access_key, secret, dir;
};

// Throws with a clear reason when the program does not run under `scripts/swift-store run`.
S3TestStore s3_test_store();
// Creates a bucket of a new name (also unique across test programs running at once) and returns
// its name.
std::string make_test_bucket();
// Stops or starts the store (for tests of a lost store); throws on failure.
void s3_store_stop();
void s3_store_start();

}  // namespace qtest
