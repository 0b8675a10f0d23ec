#include "ui/log_view.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace kv::ui {

namespace {

// Where the beginning kept of a long text ends: after a line break in the second
// half of its budget if there is one, else at the budget, never inside a surrogate
// pair.
qsizetype head_end(const QString& text, qsizetype budget) {
    const qsizetype nl = text.lastIndexOf(QLatin1Char('\n'), budget - 1);
    if (nl >= budget / 2) return nl + 1;
    return text.at(budget - 1).isHighSurrogate() ? budget - 1 : budget;
}

// Where the end kept of a long text starts: at the start of a line in the first
// half of its budget if there is one.
qsizetype tail_start(const QString& text, qsizetype budget) {
    const qsizetype from = text.size() - budget;
    const qsizetype nl = text.indexOf(QLatin1Char('\n'), from - 1);
    if (nl >= 0 && nl + 1 <= from + budget / 2) return nl + 1;
    return text.at(from).isLowSurrogate() ? from + 1 : from;
}

// The log as assistive technology sees it: its text to read, select and follow, and
// no way to edit it. Qt's interface for a text area offers editing even when the
// area is read-only, and any client of the accessibility bus could insert or delete
// text through it.
class LogAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit LogAccessible(LogView* log) : QAccessibleWidget(log, QAccessible::EditableText) {}

    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        s.multiLine = true;
        s.selectableText = true;
        return s;
    }

    QString text(QAccessible::Text t) const override {
        return t == QAccessible::Value ? log()->toPlainText() : QAccessibleWidget::text(t);
    }

    void selection(int index, int* start, int* end) const override {
        const QTextCursor c = log()->textCursor();
        const bool one = index == 0 && c.hasSelection();
        *start = one ? c.selectionStart() : 0;
        *end = one ? c.selectionEnd() : 0;
    }
    int selectionCount() const override { return log()->textCursor().hasSelection() ? 1 : 0; }
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int) override {
        QTextCursor c = log()->textCursor();
        c.clearSelection();
        log()->setTextCursor(c);
    }
    void setSelection(int, int start, int end) override {
        QTextCursor c = cursor_at(start);
        c.setPosition(clamped(end), QTextCursor::KeepAnchor);
        log()->setTextCursor(c);
    }
    int cursorPosition() const override { return log()->textCursor().position(); }
    void setCursorPosition(int position) override { log()->setTextCursor(cursor_at(position)); }
    QString text(int start, int end) const override {
        QTextCursor c = cursor_at(start);
        c.setPosition(clamped(end), QTextCursor::KeepAnchor);
        return c.selectedText().replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    }
    int characterCount() const override { return static_cast<int>(log()->document()->characterCount()) - 1; }
    QRect characterRect(int offset) const override {
        const QRect r = log()->cursorRect(cursor_at(offset));
        const QPoint at = log()->viewport()->mapToGlobal(r.topLeft());
        return {at, QSize(log()->fontMetrics().averageCharWidth(), r.height())};
    }
    int offsetAtPoint(const QPoint& point) const override {
        return log()->cursorForPosition(log()->viewport()->mapFromGlobal(point)).position();
    }
    void scrollToSubstring(int start, int end) override {
        setSelection(0, start, end);
        log()->ensureCursorVisible();
    }
    QString attributes(int, int* start, int* end) const override {
        *start = 0;
        *end = characterCount();
        return {};
    }

private:
    LogView* log() const { return static_cast<LogView*>(widget()); }
    int clamped(int offset) const { return std::clamp(offset, 0, characterCount()); }
    QTextCursor cursor_at(int offset) const {
        QTextCursor c(log()->document());
        c.setPosition(clamped(offset));
        return c;
    }
};

QAccessibleInterface* log_accessible(const QString& class_name, QObject* object) {
    if (class_name == QLatin1String(LogView::staticMetaObject.className()))
        if (auto* log = qobject_cast<LogView*>(object)) return new LogAccessible(log);
    return nullptr;
}

}  // namespace

QString fit_for_log(const QString& text) {
    if (text.size() <= LOG_TEXT_CAP) return text;
    const qsizetype head = head_end(text, LOG_TEXT_CAP / 2);
    const qsizetype tail = tail_start(text, LOG_TEXT_CAP / 2);
    const QStringView left_out = QStringView(text).mid(head, tail - head);
    QString fitted = text.left(head);
    if (!fitted.endsWith(QLatin1Char('\n'))) fitted += QLatin1Char('\n');
    fitted += QStringLiteral("[... %1 characters (%2 line breaks) left out here ...]\n")
                  .arg(left_out.size())
                  .arg(left_out.count(QLatin1Char('\n')));
    fitted += QStringView(text).mid(tail);
    return fitted;
}

LogView::LogView(QWidget* parent) : QPlainTextEdit(parent) {
    static const bool accessible_installed = [] {
        QAccessible::installFactory(log_accessible);
        return true;
    }();
    (void)accessible_installed;
    // Read-only as far as the user goes; the program writes through the document.
    // Qt then offers no paste, middle-click paste, drop or input method, and a
    // selection dragged out of the log is copied, never moved.
    setReadOnly(true);
    // Selectable by keyboard too, so that the arrow keys the filter lets through
    // move and select as they would in an editable area.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Otherwise every write of the program would be a step to undo.
    setUndoRedoEnabled(false);
    setAcceptDrops(false);
    viewport()->setAcceptDrops(false);
}

QMenu* LogView::create_menu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    QAction* copy_action = menu->addAction(QStringLiteral("&Copy"));
    copy_action->setEnabled(textCursor().hasSelection());
    connect(copy_action, &QAction::triggered, this, &QPlainTextEdit::copy);
    QAction* all = menu->addAction(QStringLiteral("Select &All"));
    all->setEnabled(!document()->isEmpty());
    connect(all, &QAction::triggered, this, &QPlainTextEdit::selectAll);
    return menu;
}

void LogView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = create_menu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Not exec(): a running action goes on while the menu is open.
    menu->popup(event->globalPos());
}

bool LogView::canInsertFromMimeData(const QMimeData*) const { return false; }

void LogView::insertFromMimeData(const QMimeData*) {}

}  // namespace kv::ui
