// Where an element of the page is, for tests that point at it from outside the page.
#pragma once

#include <cmath>
#include <optional>
#include <string>

#include "harness.h"

namespace pagetest {

// An element's box in CSS pixels from the web view's top left corner.
struct ElementBox {
    double left = 0, top = 0, width = 0, height = 0;
    int centre_x() const { return static_cast<int>(std::lround(left + width / 2)); }
    int centre_y() const { return static_cast<int>(std::lround(top + height / 2)); }
};

// The box of the element with this identifier; nullopt when the page has none.
std::optional<ElementBox> element_box(PageView& page, const std::string& id);

}  // namespace pagetest
