/*
 * Has the page measure the element and return four numbers in one space-separated string, parsed
 * back here.
 */
#include "element_box.h"

#include <cstdio>

namespace pagetest {

std::optional<ElementBox> element_box(PageView& page, const std::string& id) {
    const std::string box =
        page.text("(() => { const e = document.getElementById(" + js_string(id) +
                  "); if (!e) return ''; const r = e.getBoundingClientRect();"
                  " return [r.left, r.top, r.width, r.height].join(' '); })()");
    ElementBox b;
    // A missing element gives an empty string and a script error gives words, so neither yields
    // four numbers.
    if (std::sscanf(box.c_str(), "%lf %lf %lf %lf", &b.left, &b.top, &b.width, &b.height) != 4)
        return std::nullopt;
    return b;
}

}  // namespace pagetest
