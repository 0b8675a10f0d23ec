#include "ui/geometry.h"

namespace kv::ui {

Placement center_on_screen(int screen_w, int screen_h, int w, int h) {
    // In fractions, cut toward zero only at the end: a floor, or integer halves of
    // each term, would turn -40.5 into -41.
    const double x = screen_w / 2.0 - w / 2.0;
    const double y = screen_h / 2.0 - h / 2.0 - 20.0;
    return {w, h, static_cast<int>(x), static_cast<int>(y)};
}

}  // namespace kv::ui
