// Where the main window goes on the screen: a pure function, so that the arithmetic
// can be checked for any screen without one.
#pragma once

namespace kv::ui {

struct Placement {
    int w;
    int h;
    int x;
    int y;
};

// Centres a w x h window on a screen of screen_w x screen_h pixels, 20 pixels above
// the exact centre. Fractions are dropped toward zero (277.5 -> 277, -40.5 -> -40);
// the offsets are not clamped, so a screen smaller than the window gives negative ones.
Placement center_on_screen(int screen_w, int screen_h, int w, int h);

}  // namespace kv::ui
