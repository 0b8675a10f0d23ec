// The log's text area: the program appends to it, the user only reads it. Selecting,
// copying and scrolling work; nothing the user does with the pointer, a menu, a drop
// or an input method changes its text, and the program's own writes are not undoable.
#pragma once

#include <QPlainTextEdit>
#include <QString>

class QMenu;

namespace kv::ui {

// The most characters that one text adds to the log. fastboot's longest text of its
// own, its help, is about 4 KiB; the board's answers come as lines of at most 256
// bytes, and an erase command gets a handful of them. 64 Ki characters hold all of
// that many times over, while a tool that prints megabytes costs the log a few
// megabytes of memory, not gigabytes.
inline constexpr qsizetype LOG_TEXT_CAP = 65536;

// text as it goes into the log: whole up to LOG_TEXT_CAP characters; a longer one
// keeps its beginning and its end (where a tool says how it finished), cut at line
// breaks where there are any, and a line between them tells how much was left out.
QString fit_for_log(const QString& text);

class LogView : public QPlainTextEdit {
    // Its own class name, so that assistive technology gets the log's own
    // accessible interface rather than Qt's one for a text area.
    Q_OBJECT
public:
    explicit LogView(QWidget* parent = nullptr);

    // The pointer's menu: Copy and Select All. No key shortcuts are shown, since
    // the key filter decides which keys reach the log. The caller owns it.
    QMenu* create_menu(QWidget* parent);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    // Paste and drop both end here; the log takes neither.
    bool canInsertFromMimeData(const QMimeData* source) const override;
    void insertFromMimeData(const QMimeData* source) override;
};

}  // namespace kv::ui
