// The log's key filter through the real event filter of a real window: what a key
// does to the log shows whether it was let through; Tab and Shift+Tab move the focus
// on to the window's next widget, leaving the log as it was.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QtTest/QTest>

#include <functional>
#include <memory>

#include "tests/support/ui_test_util.h"

namespace {

using kv::uitest::make_window;

enum class Effect { None, Moves, Copies, LeavesFocus };

struct Case {
    const char* name;
    std::function<std::unique_ptr<QEvent>()> event;
    Effect effect;
};

// An event as Qt delivers it under X11: the keysym and the X11 state as native values.
std::function<std::unique_ptr<QEvent>()> x11_key(int qt_key, Qt::KeyboardModifiers mods, unsigned keysym,
                                                 unsigned state, const char* text = "") {
    return [=] {
        return std::make_unique<QKeyEvent>(QEvent::KeyPress, qt_key, mods, 0u, keysym, state,
                                           QString::fromLatin1(text));
    };
}

// An event as the offscreen platform, Windows or macOS deliver it: no native values.
std::function<std::unique_ptr<QEvent>()> qt_key(int qt_key, Qt::KeyboardModifiers mods, const char* text = "") {
    return [=] { return std::make_unique<QKeyEvent>(QEvent::KeyPress, qt_key, mods, QString::fromLatin1(text)); };
}

const Qt::KeyboardModifiers none = Qt::NoModifier;
const Qt::KeyboardModifiers ctrl_alt = Qt::ControlModifier | Qt::AltModifier;

const Case cases[] = {
    // Arrows pass whatever the modifiers.
    {"Up", qt_key(Qt::Key_Up, none), Effect::Moves},
    {"Down", qt_key(Qt::Key_Down, none), Effect::Moves},
    {"Left", qt_key(Qt::Key_Left, none), Effect::Moves},
    {"Right", qt_key(Qt::Key_Right, none), Effect::Moves},
    {"ShiftLeft", qt_key(Qt::Key_Left, Qt::ShiftModifier), Effect::Moves},
    {"CtrlRight", qt_key(Qt::Key_Right, Qt::ControlModifier), Effect::Moves},
    {"X11DownWithNumLock", x11_key(Qt::Key_Down, none, 0xff54, 16), Effect::Moves},
    // Keypad arrows are other keysyms; with NumLock off they are stopped.
    {"X11KeypadUp", x11_key(Qt::Key_Up, Qt::KeypadModifier, 0xff97, 0), Effect::None},
    {"KeypadUp", qt_key(Qt::Key_Up, Qt::KeypadModifier), Effect::None},
    // The copy chord: "c" with exactly Control+Mod1 or Control+Mod2.
    {"X11CtrlAltC", x11_key(Qt::Key_C, ctrl_alt, 0x63, 12, "c"), Effect::Copies},
    {"X11CtrlNumLockC", x11_key(Qt::Key_C, Qt::ControlModifier, 0x63, 20, "c"), Effect::Copies},
    {"X11CtrlC", x11_key(Qt::Key_C, Qt::ControlModifier, 0x63, 4, "c"), Effect::None},
    {"X11CtrlShiftAltC", x11_key(Qt::Key_C, ctrl_alt | Qt::ShiftModifier, 0x43, 13, "C"), Effect::None},
    {"X11CtrlAltLockC", x11_key(Qt::Key_C, ctrl_alt, 0x43, 14, "C"), Effect::None},
    {"X11AltC", x11_key(Qt::Key_C, Qt::AltModifier, 0x63, 8, "c"), Effect::None},
    {"CtrlAltC", qt_key(Qt::Key_C, ctrl_alt), Effect::Copies},
    {"CtrlC", qt_key(Qt::Key_C, Qt::ControlModifier), Effect::None},
    {"CtrlShiftAltC", qt_key(Qt::Key_C, ctrl_alt | Qt::ShiftModifier), Effect::None},
    // Everything else is stopped: typing, deleting, pasting, moving by other keys.
    {"Letter", qt_key(Qt::Key_A, none, "a"), Effect::None},
    {"PlainC", qt_key(Qt::Key_C, none, "c"), Effect::None},
    {"Backspace", qt_key(Qt::Key_Backspace, none), Effect::None},
    {"Delete", qt_key(Qt::Key_Delete, none), Effect::None},
    {"Return", qt_key(Qt::Key_Return, none, "\r"), Effect::None},
    // Focus traversal goes on: Tab and Shift+Tab leave the log, Control or Alt held they do nothing.
    {"Tab", qt_key(Qt::Key_Tab, none, "\t"), Effect::LeavesFocus},
    {"ShiftTab", qt_key(Qt::Key_Backtab, Qt::ShiftModifier), Effect::LeavesFocus},
    {"X11Tab", x11_key(Qt::Key_Tab, none, 0xff09, 0, "\t"), Effect::LeavesFocus},
    {"X11TabWithNumLock", x11_key(Qt::Key_Tab, none, 0xff09, 16, "\t"), Effect::LeavesFocus},
    {"X11ShiftTab", x11_key(Qt::Key_Backtab, Qt::ShiftModifier, 0xfe20, 1), Effect::LeavesFocus},
    {"CtrlTab", qt_key(Qt::Key_Tab, Qt::ControlModifier), Effect::None},
    {"X11AltTab", x11_key(Qt::Key_Tab, Qt::AltModifier, 0xff09, 8), Effect::None},
    {"X11CtrlShiftTab", x11_key(Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, 0xfe20, 5), Effect::None},
    {"Home", qt_key(Qt::Key_Home, none), Effect::None},
    {"PageDown", qt_key(Qt::Key_PageDown, none), Effect::None},
    {"CtrlV", qt_key(Qt::Key_V, Qt::ControlModifier), Effect::None},
    {"CtrlX", qt_key(Qt::Key_X, Qt::ControlModifier), Effect::None},
    {"X11Letter", x11_key(Qt::Key_Q, none, 0x71, 16, "q"), Effect::None},
    {"InputMethod",
     [] {
         auto e = std::make_unique<QInputMethodEvent>();
         e->setCommitString(QStringLiteral("typed"));
         return e;
     },
     Effect::None},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class KeyFilter : public ::testing::TestWithParam<Case> {};

TEST_P(KeyFilter, LetsThroughOnlyArrowsTheCopyChordAndFocusTraversal) {
#ifdef Q_OS_WIN
    if (std::string(GetParam().name).rfind("X11", 0) == 0) GTEST_SKIP() << "no X11 native values on Windows";
#endif
    auto w = make_window();
    QPlainTextEdit* log = w->text1;
    log->setPlainText(QStringLiteral("line one\nline two\nline three\n"));
    // "two" selected, the cursor after it.
    QTextCursor c(log->document());
    c.setPosition(14);
    c.setPosition(17, QTextCursor::KeepAnchor);
    log->setTextCursor(c);
    QGuiApplication::clipboard()->setText(QStringLiteral("on the clipboard"));
    const QString before = log->toPlainText();
    w->master->show();
    w->master->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w->master));
    log->setFocus();
    QWidget* focus = QApplication::focusWidget();

    std::unique_ptr<QEvent> event = GetParam().event();
    QApplication::sendEvent(log, event.get());

    EXPECT_EQ(log->toPlainText(), before);
    if (GetParam().effect == Effect::LeavesFocus) {
        EXPECT_NE(QApplication::focusWidget(), focus);
        EXPECT_TRUE(w->master->isAncestorOf(QApplication::focusWidget()));
    } else {
        EXPECT_EQ(QApplication::focusWidget(), focus);
    }
    const QTextCursor after = log->textCursor();
    const bool moved = after.position() != 17 || after.anchor() != 14;
    const QString clip = QGuiApplication::clipboard()->text();
    switch (GetParam().effect) {
        case Effect::None:
        case Effect::LeavesFocus:
            EXPECT_FALSE(moved);
            EXPECT_EQ(clip, QStringLiteral("on the clipboard"));
            break;
        case Effect::Moves:
            EXPECT_TRUE(moved);
            EXPECT_EQ(clip, QStringLiteral("on the clipboard"));
            break;
        case Effect::Copies:
            EXPECT_FALSE(moved);
            EXPECT_EQ(clip, QStringLiteral("two"));
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyFilter, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
