// The main window: the board's mode, the Select, Run and Erase buttons and the log.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "board/board.h"
#include "upload/upload.h"
#include "system/process.h"
#include "system/stop.h"

class QGroupBox;
class QLabel;
class QObject;
class QPlainTextEdit;
class QPushButton;
class QScrollBar;
class QWidget;

namespace kv::ui {

class KeyFilter;
class CloseWatch;
struct Shown;

// The hint shown while no board is found.
extern const QString tips;
// Framing lines are sep + a 13-character middle piece + sep.
extern const QString sep;

QString framing_line(const QString& middle);
// The state label with several boards: "2 boards in Maskrom mode: 201-1, 201-2", or
// each port with its mode where they differ.
QString several_boards_state(const std::vector<kv::board::Board>& boards);
// The one line a failed action or command leaves: "<what> failed: <cause>".
QString failure_line(const QString& what, const QString& cause);

// Writing to the log after the window has been closed, or a tool still running when
// it was: the action ends as on a stop.
class LogClosed : public kv::system::Stopped {
public:
    LogClosed() : kv::system::Stopped(std::string("the window was closed")) {}
};

// An Erase that did not go through, with its closing line ("Erase failed: ...",
// "Erase stopped: ...").
class EraseFailed : public std::runtime_error {
public:
    explicit EraseFailed(const QString& line) : std::runtime_error(line.toStdString()) {}
};

// Holds its top-level widget rather than being one. The widget is never deleted
// while the program runs: a close only hides it and sets a flag, because the close
// may arrive inside an action's event processing, with the action still using the
// log. The action then sees the flag, stops writing, and the program ends once the
// action has returned.
class Window {
public:
    // Uses master, or creates the top-level widget when none is given (and then owns
    // it). An icon that cannot be read costs the icon and one line on standard error.
    explicit Window(const QString& icon, QWidget* master = nullptr);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    void align_center(int w = 300, int h = 200);
    void create_widget();
    void grid_widget();
    void select_file();
    // The two actions, each under the USB lock. They let their failure through;
    // the buttons call them through run_action, which absorbs it.
    void start_flash();
    void start_erase();
    void check_ready();
    void title(const QString& string);
    // Shows the window and runs the event loop until it has been closed.
    int mainloop();

    // True once the window has been closed: the log is gone for the actions.
    bool closed() const { return closed_; }

    QWidget* master = nullptr;
    bool usb_lock = false;
    // The one board served, by its USB port path (--port); empty: the only board there is.
    QString port;
    std::optional<QString> fname;

    QGroupBox* labelf1 = nullptr;
    QLabel* label1 = nullptr;
    QPushButton* button1 = nullptr;
    QLabel* label2 = nullptr;
    QLabel* label3 = nullptr;
    QPushButton* button2 = nullptr;
    QPushButton* button3 = nullptr;
    QPlainTextEdit* text1 = nullptr;
    QScrollBar* scroll1 = nullptr;
    QLabel* label4 = nullptr;

    // The upload's options; the program keeps the 2-second pause, tests shorten it.
    kv::upload::UploadOptions upload_options;
    // How long one erase command may run; tests shorten it.
    int erase_timeout_ms;

private:
    friend class CloseWatch;

    void flash();
    void erase();
    // A button's handler: ignores the press while the other action holds the lock,
    // and turns a failure into one line on standard error.
    void run_action(const char* name, void (Window::*action)());

    // Appends text and a line break at the end of the log; throws LogClosed once
    // the window has been closed.
    void write(const QString& text);
    // The same for several texts, in one edit.
    void write_lines(const QStringList& lines);
    void scroll_to_end();
    void arm_check();
    // True when a check is running: the press is then taken once it has ended.
    bool held_for_check(QPushButton* button);
    // Says in the log, once, that a tool is missing and what that hides; again only
    // after it was back and went away again.
    void tell_missing(const QString& line, bool& told);

    std::unique_ptr<QWidget> owned_master_;
    // Context of the check timer: it dies with the Window, and the pending check
    // with it, even when master lives on.
    std::unique_ptr<QObject> timer_context_;
    CloseWatch* close_watch_ = nullptr;
    bool closed_ = false;
    bool checking_ = false;
    QPushButton* pressed_during_check_ = nullptr;
    kv::system::WaitHook saved_wait_hook_;
    bool fastboot_missing_told_ = false;
    std::unique_ptr<Shown> shown_;  // from the last check; none before the first
};

}  // namespace kv::ui
