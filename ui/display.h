// The display the window opens on, settled before Qt starts: with no display at all
// Qt would abort with a core dump and advice to reinstall, so the program says
// plainly what it needs instead.
#pragma once

#include <memory>

class QApplication;

namespace kv::ui {

// Starts Qt on the display of the session. Where Xwayland is there, the window runs
// on X11 (so it is placed where it asks to be and its keys carry the X11 state), with
// the compositor itself as the fallback should X not answer; on Wayland alone, on
// the compositor; a platform the user named with QT_QPA_PLATFORM or -platform is
// left as it is.
// With no display at all it prints one line and gives null. A platform that cannot
// start ends the program with one line and status 1 rather than Qt's abort.
std::unique_ptr<QApplication> start_application(int argc, char** argv);

}  // namespace kv::ui
