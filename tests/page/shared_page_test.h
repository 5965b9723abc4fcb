// A test suite base whose tests share one page.
#pragma once

#include <gtest/gtest.h>

#include "harness.h"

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

}  // namespace pagetest
