// Where the window goes: centred, 20 pixels above the middle, fractions cut toward
// zero, offsets free to go negative on a small screen.
#include <gtest/gtest.h>

#include "ui/geometry.h"

using kv::ui::center_on_screen;
using kv::ui::Placement;

namespace {

struct Screen {
    int sw, sh;
    int x, y;
};

class Geometry : public ::testing::TestWithParam<Screen> {};

TEST_P(Geometry, CentresTheMainWindow) {
    const Screen s = GetParam();
    const Placement p = center_on_screen(s.sw, s.sh, 810, 640);
    EXPECT_EQ(p.w, 810);
    EXPECT_EQ(p.h, 640);
    EXPECT_EQ(p.x, s.x);
    EXPECT_EQ(p.y, s.y);
}

INSTANTIATE_TEST_SUITE_P(Screens, Geometry,
                         ::testing::Values(Screen{1920, 1080, 555, 200},
                                           Screen{1365, 767, 277, 43},   // 277.5 and 43.5 cut
                                           Screen{800, 600, -5, -40},    // above the top edge
                                           Screen{801, 599, -4, -40}));  // -4.5 and -40.5 toward zero

}  // namespace
