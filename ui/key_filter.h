// The log's key filter: only the arrow keys and the copy chord reach the log, so the
// keyboard can move through it and copy from it but never change it; Tab and
// Shift+Tab still move the focus on, so that the keyboard is never trapped there.
#pragma once

#include <QObject>
#include <QString>

class QEvent;
class QKeyEvent;
class QPlainTextEdit;

namespace kv::ui {

// Modifier bits in the layout of the X11 key-event state.
namespace x11 {
inline constexpr unsigned shift = 1;
inline constexpr unsigned lock = 2;
inline constexpr unsigned control = 4;
inline constexpr unsigned mod1 = 8;
inline constexpr unsigned mod2 = 16;
}  // namespace x11

// A key press as the filter sees it: the X11 keysym name ("Up", "c", "BackSpace")
// and the X11 modifier state.
struct KeyPress {
    QString keysym;
    unsigned state;
};

// True if the key press may go on to the log: an arrow key with any modifiers, or
// "c" with the state exactly Control+Mod1 (12) or Control+Mod2 (20).
bool ctrl_event(const QString& keysym, unsigned state);
bool is_arrow(const QString& keysym);
// True for Tab and Shift+Tab without Control or Mod1: they go on to the window's
// focus traversal, which moves out of the log and changes nothing in it. (The log
// is read-only, so Qt never takes Tab as text there.)
bool moves_focus(const QString& keysym, unsigned state);

// Under X11 Qt hands over the keysym and the X11 state as the native values, so
// NumLock shows as Mod2 and the keypad arrows as "KP_Up" etc. Where the platform
// gives no native values (the offscreen platform, Windows, macOS), or where they are
// not X11's (native: false; Wayland, whose state is in the bit layout of whatever
// keymap the compositor sent), both come from Qt's key and modifiers: Shift -> 1,
// Control -> 4, Alt -> 8, Meta -> 64 (Mod4); Lock and Mod2 cannot be told from Qt's
// modifiers there and stay clear, so Control+Alt+c copies whatever NumLock is.
KeyPress key_press_of(const QKeyEvent& event, bool native = true);
QString keysym_name(unsigned keysym);

// The filter as installed on the log and its viewport. A passing "c" copies the
// selection itself, because Qt's own copy binding wants Ctrl+C with no further
// modifier and would ignore the Ctrl+Alt chord.
class KeyFilter : public QObject {
    Q_OBJECT
public:
    // Takes the native values unless the application runs on Wayland.
    explicit KeyFilter(QPlainTextEdit* log);
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The key press as this filter reads it.
    KeyPress seen(const QKeyEvent& event) const { return key_press_of(event, native_); }

private:
    QPlainTextEdit* log_;
    bool native_;
};

}  // namespace kv::ui
