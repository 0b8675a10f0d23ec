// Windows has one display and one platform: Qt's own choice stands, and none of the
// X11 and Wayland logic of display.cpp applies (Wine passes DISPLAY on to us).
#include "ui/display.h"

#include <QApplication>

namespace kv::ui {

std::unique_ptr<QApplication> start_application(int argc, char** argv) {
    // QApplication keeps a reference to the count for its life, the program's.
    static int count = 0;
    count = argc;
    return std::make_unique<QApplication>(count, argv);
}

}  // namespace kv::ui
