// What the style sheet makes of the document at the main window's opening size.
#include <gtest/gtest.h>

#include "shared_page_test.h"

namespace pagetest {
namespace {

// Tests that alter the document put it back before they return, so the tests after them find the
// page unchanged.
class LayoutTest : public SharedPageTest<LayoutTest> {};

TEST_F(LayoutTest, WindowOpensAt980By760) {
    ASSERT_TRUE(page->wait_for("window.innerWidth === 980"));
    EXPECT_EQ(page->eval("[window.innerWidth, window.innerHeight]"), "[980,760]");
}

// For a grid that is laid out, the computed gridTemplateColumns lists the track widths in pixels,
// such as "290px 290px 290px", which splits at its spaces into 3. Under display: none there are no
// laid-out tracks to list, so the card has to be visible while its grid is measured.
TEST_F(LayoutTest, BothGridsShowThreeColumnsAtFullWidth) {
    // Column count of each grid, and the List card's grid measured while its card is shown.
    std::string got = page->run(R"(
        const cols = g => getComputedStyle(g).gridTemplateColumns.split(' ').length;
        const [uploadGrid, listGrid] = document.querySelectorAll('.grid');
        const card = document.querySelector('.list-screen');
        card.classList.remove('hidden');
        const result = [cols(uploadGrid), cols(listGrid)];
        card.classList.add('hidden');
        return result;)");
    EXPECT_EQ(got, "[3,3]");
}

TEST_F(LayoutTest, ListCardAndFileInputAreHidden) {
    EXPECT_EQ(page->eval("getComputedStyle(document.querySelector('.list-screen')).display"),
              "\"none\"");
    EXPECT_EQ(page->eval("getComputedStyle(document.getElementById('packageFileInput')).display"),
              "\"none\"");
    EXPECT_EQ(page->eval("getComputedStyle(document.getElementById('status').closest('.card'))"
                         ".display"),
              "\"block\"");
}

// If line feeds collapsed, the ten short lines would run together and stay near the panel's
// minimum height; with a single line at 80 px they must pass 120 px. The 600 words must grow the
// panel downwards, and scrollWidth within clientWidth shows that they don't spill sideways.
TEST_F(LayoutTest, StatusAreaKeepsLineFeedsAndWraps) {
    std::string got = page->run(R"(
        const s = document.getElementById('status');
        const before = s.textContent;
        s.textContent = 'one';
        const single = s.getBoundingClientRect().height;
        // The panel is at least 80 px high, so compare with enough lines to pass that.
        s.textContent = Array.from({length: 10}, (_, i) => 'line ' + i).join('\n');
        const ten = s.getBoundingClientRect().height;
        s.textContent = 'word '.repeat(600);
        const wrapped = s.getBoundingClientRect().height;
        const fits = s.scrollWidth <= s.clientWidth;
        s.textContent = before;
        return [ten > single * 1.5, wrapped > single * 2, fits];)");
    EXPECT_EQ(got, "[true,true,true]");
}

}  // namespace
}  // namespace pagetest
