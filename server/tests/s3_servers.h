// The fixture of the tests of servers on the object store: a fresh bucket of the private Swift
// (scripts/swift-store), a PostgreSQL index, one archive key and a credentials file, and servers
// on empty roots of their own.
#pragma once

#include "s3_test_store.h"
#include "server_process.h"
#include "test_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace qtest {

class S3Servers : public ::testing::Test {
  protected:
    void SetUp() override {
        store_ = s3_test_store();
        bucket_ = make_test_bucket();
        index_ = std::make_unique<TestIndex>(IndexKind::postgresql);
        // One archive key for every server, as the guide asks.
        RunResult made = run_server_to_end(
            {"--root", (dir_.path() / "keyroot").string(), "--print-archive-key"});
        ASSERT_EQ(made.status, 0) << made.err;
        key_ = dir_.path() / "keyroot/.keys/archive/secret.asc";
        std::filesystem::create_directories(dir_.path() / "cred");
        credentials_ = dir_.path() / "cred/s3";
        std::ofstream(credentials_) << "[default]\naws_access_key_id = " << store_.access_key
                                    << "\naws_secret_access_key = " << store_.secret << "\n";
        std::filesystem::permissions(
            credentials_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    std::vector<std::string> store_args(const std::string& instance,
                                        std::vector<std::string> more = {}) const {
        std::vector<std::string> args = index_->args(instance);
        for (std::string a : std::vector<std::string>{
                 "--store", "s3://" + bucket_ + "/repo", "--s3-endpoint", store_.endpoint,
                 "--s3-credentials", credentials_.string(), "--archive-key", key_.string()})
            args.push_back(a);
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    // A server on an empty root of its own.
    std::unique_ptr<ServerProcess> start(const std::string& instance,
                                         std::vector<std::string> more = {}) {
        auto s = std::make_unique<ServerProcess>(dir_.path() / ("root-" + instance),
                                                 store_args(instance, std::move(more)));
        EXPECT_TRUE(s->ok()) << s->log();
        return s;
    }

    TempDir dir_;
    S3TestStore store_;
    std::string bucket_;
    std::unique_ptr<TestIndex> index_;
    std::filesystem::path key_, credentials_;
};

inline Response upload_to(const ServerProcess& s, const Form& f) {
    Client c;
    return c.post_form(s.url("/packages/upload"), f);
}

}  // namespace qtest
