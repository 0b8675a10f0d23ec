#include "ui/key_filter.h"

#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>

namespace kv::ui {

bool is_arrow(const QString& keysym) {
    return keysym == QLatin1String("Up") || keysym == QLatin1String("Down") || keysym == QLatin1String("Left") ||
           keysym == QLatin1String("Right");
}

bool ctrl_event(const QString& keysym, unsigned state) {
    if (is_arrow(keysym)) return true;
    const bool copy_chord = state == (x11::control | x11::mod1) || state == (x11::control | x11::mod2);
    return copy_chord && keysym == QLatin1String("c");
}

bool moves_focus(const QString& keysym, unsigned state) {
    // Under X11 Shift+Tab is the keysym ISO_Left_Tab.
    const bool tab = keysym == QLatin1String("Tab") || keysym == QLatin1String("ISO_Left_Tab");
    return tab && (state & (x11::control | x11::mod1)) == 0;
}

namespace {

struct Named {
    unsigned keysym;
    int qt_key;
    const char* name;
};

// The keys that matter to the filter, and the ones a user is likely to try on a log.
constexpr Named named_keys[] = {
    {0xff51, Qt::Key_Left, "Left"},
    {0xff52, Qt::Key_Up, "Up"},
    {0xff53, Qt::Key_Right, "Right"},
    {0xff54, Qt::Key_Down, "Down"},
    {0xff08, Qt::Key_Backspace, "BackSpace"},
    {0xff09, Qt::Key_Tab, "Tab"},
    {0xfe20, Qt::Key_Backtab, "ISO_Left_Tab"},
    {0xff0d, Qt::Key_Return, "Return"},
    {0xff8d, Qt::Key_Enter, "KP_Enter"},
    {0xff1b, Qt::Key_Escape, "Escape"},
    {0xffff, Qt::Key_Delete, "Delete"},
    {0xff63, Qt::Key_Insert, "Insert"},
    {0xff50, Qt::Key_Home, "Home"},
    {0xff57, Qt::Key_End, "End"},
    {0xff55, Qt::Key_PageUp, "Prior"},
    {0xff56, Qt::Key_PageDown, "Next"},
    {0x0020, Qt::Key_Space, "space"},
};

// Keypad arrows with NumLock off: distinct keysyms under X11, which the filter stops.
constexpr Named keypad_arrows[] = {
    {0xff96, Qt::Key_Left, "KP_Left"},
    {0xff97, Qt::Key_Up, "KP_Up"},
    {0xff98, Qt::Key_Right, "KP_Right"},
    {0xff99, Qt::Key_Down, "KP_Down"},
};

QString name_from_qt(const QKeyEvent& event) {
    const int key = event.key();
    if (event.modifiers() & Qt::KeypadModifier) {
        for (const Named& n : keypad_arrows)
            if (n.qt_key == key) return QString::fromLatin1(n.name);
    }
    for (const Named& n : named_keys)
        if (n.qt_key == key) return QString::fromLatin1(n.name);
    // Letters: Qt reports the upper-case key code whatever the case; the keysym is
    // the shifted one only with Shift.
    if (key >= Qt::Key_A && key <= Qt::Key_Z) {
        const char c = static_cast<char>(key - Qt::Key_A + ((event.modifiers() & Qt::ShiftModifier) ? 'A' : 'a'));
        return QString(QLatin1Char(c));
    }
    if (key > 0x20 && key < 0x7f) return QString(QLatin1Char(static_cast<char>(key)));
    return QString::asprintf("0x%x", static_cast<unsigned>(key));
}

unsigned state_from_qt(Qt::KeyboardModifiers m) {
    unsigned state = 0;
    if (m & Qt::ShiftModifier) state |= x11::shift;
    if (m & Qt::ControlModifier) state |= x11::control;
    if (m & Qt::AltModifier) state |= x11::mod1;
    if (m & Qt::MetaModifier) state |= 64;
    return state;
}

}  // namespace

QString keysym_name(unsigned keysym) {
    for (const Named& n : named_keys)
        if (n.keysym == keysym) return QString::fromLatin1(n.name);
    for (const Named& n : keypad_arrows)
        if (n.keysym == keysym) return QString::fromLatin1(n.name);
    // Latin-1 keysyms are the characters themselves.
    if ((keysym > 0x20 && keysym < 0x7f) || (keysym >= 0xa0 && keysym <= 0xff))
        return QString(QChar(static_cast<char16_t>(keysym)));
    return QString::asprintf("0x%x", keysym);
}

// Native values are X11's keysyms only where native is set.
KeyPress key_press_of(const QKeyEvent& event, bool native) {
    if (native && event.nativeVirtualKey() != 0)
        return {keysym_name(event.nativeVirtualKey()), event.nativeModifiers()};
    return {name_from_qt(event), state_from_qt(event.modifiers())};
}

namespace {

// Wayland's native values are no keysyms, and Windows' are virtual-key codes.
bool native_is_x11(const QString& platform) {
    return !platform.startsWith(QLatin1String("wayland")) && platform != QLatin1String("windows");
}

}  // namespace

KeyFilter::KeyFilter(QPlainTextEdit* log)
    : QObject(log), log_(log), native_(native_is_x11(QGuiApplication::platformName())) {}

bool KeyFilter::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress: {
            const KeyPress k = seen(*static_cast<QKeyEvent*>(event));
            if (moves_focus(k.keysym, k.state)) return false;
            if (!ctrl_event(k.keysym, k.state)) return true;
            if (is_arrow(k.keysym)) return false;
            log_->copy();
            return true;
        }
        case QEvent::InputMethod:
            // Composed text from an input method would be typed into the log as well.
            return true;
        default: return QObject::eventFilter(watched, event);
    }
}

}  // namespace kv::ui
