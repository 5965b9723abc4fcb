// A test suite base whose tests share one page.
#pragma once

#include <gtest/gtest.h>

#include "harness.h"
#include "page_actions.h"

namespace pagetest {

// A suite whose tests share one loaded page, since a new one costs about half a second.
// Each suite (the Suite parameter) gets a page of its own.
template <typename Suite>
class SharedPageTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        page = new PageView();
        ASSERT_TRUE(page->wait_loaded());
    }
    static void TearDownTestSuite() {
        delete page;
        page = nullptr;
    }
    static inline PageView* page = nullptr;
};

// A suite whose tests share one page and one recording server; the page's start-up refresh was
// answered with Suite::startup_answer(). The server forgets its requests before each test.
template <typename Suite>
class ServedPageTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        server = new RecordingServer();
        page = open_page_on(*server, Suite::startup_answer()).release();
    }
    static void TearDownTestSuite() {
        delete page;
        page = nullptr;
        delete server;
        server = nullptr;
    }
    void SetUp() override { server->clear(); }

    static inline PageView* page = nullptr;
    static inline RecordingServer* server = nullptr;
};

}  // namespace pagetest
