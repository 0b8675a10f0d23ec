#include "ui/log_view.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTextDocument>

namespace kv::ui {

namespace {

// Where the beginning kept of a long text ends: after a line break in the second
// half of its budget if there is one, else at the budget, never inside a surrogate
// pair.
qsizetype head_end(const QString& text, qsizetype budget)
{
    const qsizetype nl = text.lastIndexOf(QLatin1Char('\n'), budget - 1);
    if (nl >= budget / 2)
        return nl + 1;
    return text.at(budget - 1).isHighSurrogate() ? budget - 1 : budget;
}

// Where the end kept of a long text starts: at the start of a line in the first
// half of its budget if there is one.
qsizetype tail_start(const QString& text, qsizetype budget)
{
    const qsizetype from = text.size() - budget;
    const qsizetype nl = text.indexOf(QLatin1Char('\n'), from - 1);
    if (nl >= 0 && nl + 1 <= from + budget / 2)
        return nl + 1;
    return text.at(from).isLowSurrogate() ? from + 1 : from;
}

}  // namespace

QString fit_for_log(const QString& text)
{
    if (text.size() <= log_text_cap)
        return text;
    const qsizetype head = head_end(text, log_text_cap / 2);
    const qsizetype tail = tail_start(text, log_text_cap / 2);
    const QStringView left_out = QStringView(text).mid(head, tail - head);
    QString fitted = text.left(head);
    if (!fitted.endsWith(QLatin1Char('\n')))
        fitted += QLatin1Char('\n');
    fitted += QStringLiteral("[... %1 characters (%2 line breaks) left out here ...]\n")
                  .arg(left_out.size())
                  .arg(left_out.count(QLatin1Char('\n')));
    fitted += QStringView(text).mid(tail);
    return fitted;
}

LogView::LogView(QWidget* parent) : QPlainTextEdit(parent)
{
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

QMenu* LogView::create_menu(QWidget* parent)
{
    auto* menu = new QMenu(parent);
    QAction* copy_action = menu->addAction(QStringLiteral("&Copy"));
    copy_action->setEnabled(textCursor().hasSelection());
    connect(copy_action, &QAction::triggered, this, &QPlainTextEdit::copy);
    QAction* all = menu->addAction(QStringLiteral("Select &All"));
    all->setEnabled(!document()->isEmpty());
    connect(all, &QAction::triggered, this, &QPlainTextEdit::selectAll);
    return menu;
}

void LogView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = create_menu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Not exec(): a running action goes on while the menu is open.
    menu->popup(event->globalPos());
}

bool LogView::canInsertFromMimeData(const QMimeData*) const
{
    return false;
}

void LogView::insertFromMimeData(const QMimeData*) {}

}  // namespace kv::ui
