// The log as the user meets it, in-process on the offscreen platform: none of the
// ways in that Qt's text area offers beside the keys (drops, input methods, paste,
// undo) changes the program's record, while selecting, copying and scrolling still
// work; and one tool's text adds a bounded amount to it. The pointer and the X
// selection under a real X server are the end-to-end test's part.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QInputMethodEvent>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextCursor>
#include <QtTest/QTest>

#include <functional>
#include <memory>
#include <optional>

#include "tests/support/virtual_board.h"
#include "tests/support/ui_test_util.h"
#include "ui/log_view.h"

namespace {

using kv::ui::fit_for_log;
using kv::ui::framing_line;
using kv::ui::LOG_TEXT_CAP;
using kv::uitest::make_window;
using kv::uitest::ToolScripts;

QByteArray lines_of(int count, int width, char fill = 'x') {
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += QByteArray::number(i).rightJustified(8, '0') + ' ' + QByteArray(width - 9, fill) + '\n';
    return out;
}

// A window whose log the program has written by an Erase, as a user would find it.
struct Written {
    Written() {
        tools.devices(ToolScripts::board_listing());
        tools.reply(QStringLiteral("flashing unlock"), lines_of(40, 50));
        tools.reply(QStringLiteral("reboot"), "Rebooting  OKAY\n");
        w = make_window();
        w->master->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(w->master));
        w->button3->click();
        text = w->text1->toPlainText();
        EXPECT_TRUE(text.endsWith(framing_line(QStringLiteral(" erase done! ")) + "\n"));
    }
    QWidget* viewport() const { return w->text1->viewport(); }

    kv::vboard::VirtualBoard bus;  // empty: nothing here looks at the machine's USB
    ToolScripts tools;
    std::unique_ptr<kv::ui::Window> w;
    QString text;
};

// ---- Nothing but the program changes the text -------------------------------

struct WayIn {
    const char* name;
    std::function<void(Written&)> act;
};

void PrintTo(const WayIn& w, std::ostream* os) { *os << w.name; }

void drop_text(Written& s, const QString& text) {
    auto* mime = new QMimeData;  // the drop owns it
    mime->setText(text);
    const QPointF at(20, 20);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction | Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(s.viewport(), &enter);
    QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(s.viewport(), &drop);
    delete mime;
}

const WayIn ways_in[] = {
    {"DropOfText", [](Written& s) { drop_text(s, QStringLiteral("dropped\n")); }},
    {"InputMethodCommit",
     [](Written& s) {
         s.w->text1->setFocus();
         QInputMethodEvent commit(QString(), {});
         commit.setCommitString(QStringLiteral("composed"));
         QApplication::sendEvent(s.w->text1, &commit);
         QApplication::sendEvent(s.viewport(), &commit);
     }},
    // What the edit menu's and the keys' paste end in, with and without a selection
    // for it to replace.
    {"PasteOverTheSelection",
     [](Written& s) {
         QApplication::clipboard()->setText(QStringLiteral("pasted"));
         s.w->text1->selectAll();
         s.w->text1->paste();
         s.w->text1->moveCursor(QTextCursor::End);
         s.w->text1->paste();
     }},
    // The history holds none of the program's writes, so there is nothing to undo.
    {"UndoAndRedo",
     [](Written& s) {
         EXPECT_FALSE(s.w->text1->document()->isUndoAvailable());
         s.w->text1->undo();
         s.w->text1->redo();
     }},
    // A client of the accessibility bus: it reads the log, and finds nothing to edit.
    {"AssistiveTechnology",
     [](Written& s) {
         QAccessibleInterface* a = QAccessible::queryAccessibleInterface(s.w->text1);
         ASSERT_NE(a, nullptr);
         if (QAccessibleEditableTextInterface* edit = a->editableTextInterface()) {
             edit->insertText(0, QStringLiteral("inserted"));
             edit->deleteText(0, 20);
             edit->replaceText(0, 5, QStringLiteral("replaced"));
         }
         EXPECT_TRUE(a->state().readOnly);
         QAccessibleTextInterface* text = a->textInterface();
         ASSERT_NE(text, nullptr);
         EXPECT_EQ(text->text(0, text->characterCount()), s.text);
     }},
    {"CutAndTyping",
     [](Written& s) {
         s.w->text1->selectAll();
         s.w->text1->cut();
         s.w->text1->setFocus();
         QTest::keyClicks(s.w->text1, QStringLiteral("typed"));
         QTest::keyClick(s.w->text1, Qt::Key_Backspace);
     }},
};

class LogWayIn : public ::testing::TestWithParam<WayIn> {};

TEST_P(LogWayIn, LeavesTheTextAsTheProgramWroteIt) {
    Written s;
    GetParam().act(s);
    QApplication::processEvents();
    EXPECT_EQ(s.w->text1->toPlainText(), s.text);
    EXPECT_FALSE(s.w->text1->document()->isUndoAvailable());
}

INSTANTIATE_TEST_SUITE_P(Table, LogWayIn, ::testing::ValuesIn(ways_in),
                         [](const ::testing::TestParamInfo<WayIn>& info) { return std::string(info.param.name); });

// ---- What the user can still do ---------------------------------------------

QStringList texts_of(const QMenu& menu) {
    QStringList out;
    for (const QAction* a : menu.actions())
        out << a->text() + (a->shortcut().isEmpty() ? QString() : "\t" + a->shortcut().toString());
    return out;
}

TEST(LogMenu, OffersCopyAndSelectAllOnly) {
    Written s;
    auto* log = qobject_cast<kv::ui::LogView*>(s.w->text1);
    ASSERT_NE(log, nullptr);

    // The pointer's menu is the log's own, with no key shortcut that the key filter
    // would then stop.
    QContextMenuEvent request(QContextMenuEvent::Mouse, QPoint(30, 30), s.viewport()->mapToGlobal(QPoint(30, 30)));
    QApplication::sendEvent(s.viewport(), &request);
    auto* shown = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(shown, nullptr) << "no menu popped up";
    EXPECT_EQ(texts_of(*shown), QStringList({"&Copy", "Select &All"}));
    shown->close();

    // Copy needs a selection; Select All then Copy gives the whole log.
    std::unique_ptr<QMenu> menu(log->create_menu(nullptr));
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_FALSE(menu->actions().at(0)->isEnabled());
    EXPECT_TRUE(menu->actions().at(1)->isEnabled());
    menu->actions().at(1)->trigger();
    menu.reset(log->create_menu(nullptr));
    ASSERT_TRUE(menu->actions().at(0)->isEnabled());
    QApplication::clipboard()->clear();
    menu->actions().at(0)->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), s.text);
}

TEST(LogStillWorks, SelectingByPointerAndKeysAndScrolling) {
    Written s;
    QPlainTextEdit* log = s.w->text1;
    log->setFocus();

    // Shift+Right, which the key filter lets through, selects.
    log->moveCursor(QTextCursor::Start);
    for (int i = 0; i < 8; ++i) QTest::keyClick(log, Qt::Key_Right, Qt::ShiftModifier);
    EXPECT_EQ(log->textCursor().selectedText(), s.text.left(8));
    QTest::keyClick(log, Qt::Key_Down);
    EXPECT_FALSE(log->textCursor().hasSelection());

    // A drag of the pointer across the first line selects part of it.
    const QRect first = log->cursorRect(QTextCursor(log->document()));
    QTest::mousePress(s.viewport(), Qt::LeftButton, {}, first.center());
    QTest::mouseMove(s.viewport(), first.center() + QPoint(120, 0));
    QTest::mouseRelease(s.viewport(), Qt::LeftButton, {}, first.center() + QPoint(120, 0));
    const QString picked = log->textCursor().selectedText();
    EXPECT_FALSE(picked.isEmpty());
    EXPECT_TRUE(s.text.contains(picked));

    // The log is longer than its view; the separate bar moves it.
    ASSERT_GT(s.w->scroll1->maximum(), 0);
    s.w->scroll1->setValue(0);
    EXPECT_EQ(log->verticalScrollBar()->value(), 0);
    EXPECT_EQ(log->toPlainText(), s.text);
}

// ---- One text's share of the log --------------------------------------------

// What fit_for_log keeps of text: its beginning and end, and a line between them
// saying how much is missing, which must add up to the whole.
struct Cut {
    QString head, note, tail;
    qsizetype left_out = -1;
};

std::optional<Cut> split(const QString& fitted) {
    static const QRegularExpression note(
        QStringLiteral("\\n\\[\\.\\.\\. (\\d+) characters \\((\\d+) line breaks\\) left out here \\.\\.\\.\\]\\n"));
    const QRegularExpressionMatch m = note.match(fitted);
    if (!m.hasMatch()) return std::nullopt;
    Cut c;
    c.head = fitted.left(m.capturedStart() + 1);
    c.note = m.captured();
    c.tail = fitted.mid(m.capturedEnd());
    c.left_out = m.captured(1).toLongLong();
    return c;
}

struct Size {
    const char* name;
    QString text;
    bool whole;
};

void PrintTo(const Size& s, std::ostream* os) { *os << s.name; }

QString repeated(const QString& piece, qsizetype chars) {
    QString s;
    while (s.size() < chars) s += piece;
    return s.left(chars);
}

const Size sizes[] = {
    {"ShortAnswer", QStringLiteral("Erasing 'bootloader'  OKAY [  0.400s]\nFinished. Total time: 0.413s"), true},
    {"JustAtTheCap", repeated(QStringLiteral("(bootloader) a line of the board's answer\n"), LOG_TEXT_CAP), true},
    {"OneCharacterMore", repeated(QStringLiteral("(bootloader) a line of the board's answer\n"), LOG_TEXT_CAP + 1),
     false},
    {"ManyLines", QString::fromLatin1(lines_of(30000, 70)), false},
    {"OneLongLine", QString(3 * LOG_TEXT_CAP, QLatin1Char('y')), false},
    // No line breaks, and a surrogate pair across each place where a cut would fall.
    {"Surrogates", "a" + repeated(QString::fromUtf8("\xF0\x9F\x94\xA5"), 3 * LOG_TEXT_CAP) + "b", false},
};

class LogCap : public ::testing::TestWithParam<Size> {};

TEST_P(LogCap, KeepsTheBeginningAndTheEndAndSaysWhatIsMissing) {
    const QString& text = GetParam().text;
    const QString fitted = fit_for_log(text);
    if (GetParam().whole) {
        EXPECT_EQ(fitted, text);
        return;
    }
    const std::optional<Cut> cut = split(fitted);
    ASSERT_TRUE(cut) << "no note of what was left out";
    // The note sits on a line of its own: a head cut inside a line got a line break.
    const QString head = text.startsWith(cut->head) ? cut->head : cut->head.chopped(1);
    // Within the cap, most of it used, and the pieces are the text's own ends.
    EXPECT_LE(head.size() + cut->tail.size(), LOG_TEXT_CAP);
    EXPECT_GE(head.size() + cut->tail.size(), LOG_TEXT_CAP / 2);
    EXPECT_TRUE(text.startsWith(head));
    EXPECT_TRUE(text.endsWith(cut->tail));
    EXPECT_EQ(head.size() + cut->left_out + cut->tail.size(), text.size());
    // Where the text has lines, whole lines are kept.
    if (text.count('\n') > 2) {
        EXPECT_TRUE(text.startsWith(cut->head));
        EXPECT_EQ(text.at(text.size() - cut->tail.size() - 1), QLatin1Char('\n'));
    }
    // A character is never split in two.
    EXPECT_EQ(QString::fromUtf8(fitted.toUtf8()), fitted);
}

INSTANTIATE_TEST_SUITE_P(Table, LogCap, ::testing::ValuesIn(sizes),
                         [](const ::testing::TestParamInfo<Size>& info) { return std::string(info.param.name); });

// A tool that prints a megabyte: its command adds at most the cap and a line, the
// next command's answer follows whole, and the Erase reaches its closing line.
TEST(LogCapInTheWindow, AToolThatPrintsAMegabyte) {
    kv::vboard::VirtualBoard bus;
    ToolScripts tools;
    tools.devices(ToolScripts::board_listing());
    const QByteArray flood = lines_of(16000, 64);
    ASSERT_GT(flood.size(), 1000000);
    tools.reply(QStringLiteral("erase bootloader"), flood);
    tools.reply(QStringLiteral("erase bootloader-boot0"), "Erasing 'bootloader-boot0'  OKAY [  0.300s]\n");
    auto w = make_window();

    w->button3->click();

    const QString log = w->text1->toPlainText();
    const QString opening = framing_line(QStringLiteral(" start erase ")) + "\n";
    // The first two commands print nothing; each command is named before its report.
    const QString start = opening + "fastboot -s usb:1-4 flashing unlock\n\n" +
                          "fastboot -s usb:1-4 flashing unlock_critical\n\n" + "fastboot -s usb:1-4 erase bootloader\n";
    ASSERT_TRUE(log.startsWith(start)) << log.left(400).toStdString();
    const QString flood_part =
        log.mid(start.size()).section(QStringLiteral("fastboot -s usb:1-4 erase bootloader-boot0"), 0, 0);
    EXPECT_LE(flood_part.size(), LOG_TEXT_CAP + 100);
    const std::optional<Cut> cut = split(flood_part);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->head.startsWith(QStringLiteral("00000000 ")));
    EXPECT_TRUE(cut->tail.endsWith(QStringLiteral("00015999 ") + QString(55, 'x') + "\n"));
    EXPECT_TRUE(log.endsWith(QStringLiteral("Erasing 'bootloader-boot0'  OKAY [  0.300s]\n"
                                            "fastboot -s usb:1-4 erase bootloader-boot1\n\n"
                                            "fastboot -s usb:1-4 oem store init 3\n\n"
                                            "fastboot -s usb:1-4 reboot\n\n") +
                             framing_line(QStringLiteral(" erase done! ")) + "\n"));
}

}  // namespace
