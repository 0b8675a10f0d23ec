#include "ui/window.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <cstdio>
#include <memory>
#include <exception>
#include <utility>
#include <variant>

#include "board/actions.h"
#include "system/tools.h"
#include "upload/upload.h"
#include "upload/image_check.h"
#include "system/stop.h"
#include "bootrom/amlogic_soc.h"
#include "ui/geometry.h"
#include "ui/key_filter.h"
#include "ui/log_view.h"
#include "ui/paint_pacer.h"
#include "ui/steady_scroll_bar.h"
#include "ui/usb_lock.h"

namespace kv::ui {

const QString tips = QStringLiteral("Not detected, press and hold USB boot key and power on");
const QString sep = QStringLiteral("----------");

QString framing_line(const QString& middle) { return sep + middle + sep; }

QString failure_line(const QString& what, const QString& cause) { return what + QStringLiteral(" failed: ") + cause; }

// Notes the close of the top-level widget without handling it: the close goes on
// and hides the widget, which stays alive for an action that may still be running.
class CloseWatch : public QObject {
public:
    CloseWatch(Window& window, QObject* parent) : QObject(parent), window_(window) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close) window_.closed_ = true;
        return QObject::eventFilter(watched, event);
    }

private:
    Window& window_;
};

namespace {

constexpr int CHECK_INTERVAL_MS = 100;
constexpr int ERASE_PAUSE_MS = 100;
constexpr int SPACER_WIDTH_CHARS = 75;
constexpr int LOG_LINES = 24;
// How often the window processes its events while it waits for a tool: within a
// frame of the screen.
constexpr int TOOL_WAIT_STEP_MS = 10;

QFont label_font() {
    // No such family ships anywhere we know of: what the window is meant to show is
    // the default family at this size. It is named as the fallback, because Qt's own
    // on Windows is the first family installed (under Wine, a math font).
    QFont font(QStringLiteral("Droud"), 12);
    font.setFamilies({QStringLiteral("Droud"), QApplication::font().family()});
    return font;
}

struct Margins {
    int left, right, top, bottom;
};

// A widget's outer margins in a grid cell: a widget's own contents margins would be
// padding inside it, so the widget sits in a small box that carries the margins and
// the widget's place in the cell.
void place(QGridLayout* grid, QWidget* w, int row, int column, int span, Qt::Alignment align, Margins m) {
    auto* box = new QVBoxLayout;
    box->setContentsMargins(m.left, m.top, m.right, m.bottom);
    box->setSpacing(0);
    box->addWidget(w, 0, align);
    grid->addLayout(box, row, column, 1, span);
}

void set_enabled(QWidget* w, bool enabled) {
    if (w->isEnabled() != enabled) w->setEnabled(enabled);
}

void set_text(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
}

// A widget that fills its own background: its changes repaint it alone, not the
// frame behind it. Only for widgets that paint every pixel themselves anyway, so
// that the fill never shows: the frame's inside is tinted by the style, and a
// label or a button filled with the window's colour would stand out.
void make_opaque(QWidget* w) {
    w->setBackgroundRole(QPalette::Window);
    w->setAutoFillBackground(true);
}

// One line on standard error, for whoever started the program from a terminal.
void report(const QString& line) {
    std::fprintf(stderr, "kv-usb-boot-helper: %s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
}

QGridLayout* bare_grid(QWidget* owner) {
    auto* grid = new QGridLayout(owner);
    // Only the margins given per widget separate them.
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    return grid;
}

}  // namespace

Window::Window(const QString& icon, QWidget* master_widget) : timer_context_(std::make_unique<QObject>()) {
    if (master_widget) {
        master = master_widget;
    } else {
        owned_master_ = std::make_unique<QWidget>();
        master = owned_master_.get();
    }
    // A cosmetic file: without it the window goes on with the desktop's default icon.
    QImageReader reader(icon);
    const QImage picture = reader.read();
    if (picture.isNull()) {
        std::fprintf(stderr, "kv-usb-boot-helper: cannot read the icon %s (%s): the window goes on without it\n",
                     icon.toLocal8Bit().constData(), reader.errorString().toLocal8Bit().constData());
        std::fflush(stderr);
    } else {
        const QIcon window_icon(QPixmap::fromImage(picture));
        master->setWindowIcon(window_icon);
        QApplication::setWindowIcon(window_icon);
    }
    erase_timeout_ms = kv::board::ERASE_COMMAND_TIMEOUT_MS;
    close_watch_ = new CloseWatch(*this, master);
    master->installEventFilter(close_watch_);
    usb_lock = false;
    // While a tool runs the window paints, resizes and takes its close; a close ends
    // the tool and the action that waits for it.
    auto while_waiting = [this] {
        // Until none is left (a paint that an event asks for comes in the same
        // call), for a few ms at most.
        QCoreApplication::processEvents(QEventLoop::AllEvents, TOOL_WAIT_STEP_MS / 2);
        if (closed_) throw LogClosed();
    };
    saved_wait_hook_ = kv::system::set_wait_hook({while_waiting, TOOL_WAIT_STEP_MS});
}

Window::~Window() {
    kv::system::set_wait_hook(std::move(saved_wait_hook_));
    // The watch refers to this object; master may outlive it when it was given.
    if (!owned_master_ && master) delete close_watch_;
}

void Window::title(const QString& string) { master->setWindowTitle(string); }

void Window::align_center(int w, int h) {
    const QScreen* screen = master->screen() ? master->screen() : QGuiApplication::primaryScreen();
    const QSize size = screen->size();
    const Placement p = center_on_screen(size.width(), size.height(), w, h);
    // Like a window manager's "WxH+X+Y": the size is the client area's, the offset
    // the frame's. Set, not fixed: the user may still resize.
    master->resize(p.w, p.h);
    master->move(p.x, p.y);
}

void Window::create_widget() {
    labelf1 = new QGroupBox(QStringLiteral("Vesk"), master);

    label1 = new QLabel(QStringLiteral("No selected file"), labelf1);
    label1->setFont(label_font());

    button1 = new QPushButton(QStringLiteral("Select"), labelf1);
    QObject::connect(button1, &QPushButton::clicked, timer_context_.get(), [this] {
        if (!held_for_check(button1)) select_file();
    });

    label2 = new QLabel(labelf1);
    label2->setFont(label_font());
    // Widens the columns it spans to at least 75 average characters of its font.
    label2->setMinimumWidth(SPACER_WIDTH_CHARS * label2->fontMetrics().averageCharWidth());
    label2->setMinimumHeight(label2->fontMetrics().height());

    label3 = new QLabel(QStringLiteral("Not detected"), labelf1);
    label3->setFont(label_font());

    button2 = new QPushButton(QStringLiteral(" Run  "), labelf1);
    QObject::connect(button2, &QPushButton::clicked, timer_context_.get(), [this] {
        if (!held_for_check(button2)) run_action("Run", &Window::start_flash);
    });

    button3 = new QPushButton(QStringLiteral("Erase"), labelf1);
    QObject::connect(button3, &QPushButton::clicked, timer_context_.get(), [this] {
        if (!held_for_check(button3)) run_action("Erase", &Window::start_erase);
    });

    // Enter and Return press the button that has the focus, as Space does.
    for (QPushButton* b : {button1, button2, button3}) b->setAutoDefault(true);

    text1 = new LogView(labelf1);
    // The separate bar below is the log's only one.
    text1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    {
        // 24 lines exactly: the line spacing of the log's font plus the document's
        // and the frame's margins, and a fixed vertical policy so the grid keeps it.
        // QPlainTextEdit counts the last line as shown only with a pixel to spare.
        const QFontMetrics fm(text1->font());
        const int margins = static_cast<int>(2 * text1->document()->documentMargin()) + 2 * text1->frameWidth() + 1;
        text1->setFixedHeight(LOG_LINES * fm.lineSpacing() + margins);
        text1->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    auto* filter = new KeyFilter(text1);
    text1->installEventFilter(filter);
    text1->viewport()->installEventFilter(filter);

    scroll1 = new SteadyScrollBar(Qt::Vertical, labelf1);
    make_opaque(scroll1);
    QScrollBar* own = text1->verticalScrollBar();
    scroll1->setRange(own->minimum(), own->maximum());
    scroll1->setPageStep(own->pageStep());
    scroll1->setSingleStep(own->singleStep());
    scroll1->setValue(own->value());
    QObject::connect(own, &QScrollBar::rangeChanged, scroll1, [this, own](int min, int max) {
        scroll1->setPageStep(own->pageStep());
        scroll1->setRange(min, max);
    });
    QObject::connect(own, &QScrollBar::valueChanged, scroll1, &QScrollBar::setValue);
    QObject::connect(scroll1, &QScrollBar::valueChanged, own, &QScrollBar::setValue);

    label4 = new QLabel(labelf1);
    label4->setFont(label_font());
    // Three lines, kept when empty, so the window does not jump as the hint comes and
    // goes. A reason can carry what a device says of itself: it wraps within the
    // window's width, and the whole of it is in the tooltip.
    label4->setWordWrap(true);
    label4->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label4->setFixedHeight(3 * label4->fontMetrics().lineSpacing());
}

void Window::grid_widget() {
    QGridLayout* top = bare_grid(master);
    // Natural size at the top left: nothing stretches when the window grows.
    top->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    place(top, labelf1, 0, 0, 1, Qt::AlignCenter, {20, 20, 10, 10});

    QGridLayout* g = bare_grid(labelf1);
    place(g, label1, 2, 0, 4, Qt::AlignLeft | Qt::AlignVCenter, {30, 30, 5, 5});
    place(g, button1, 2, 4, 1, Qt::AlignRight | Qt::AlignVCenter, {0, 0, 5, 5});
    place(g, label2, 4, 0, 6, Qt::AlignCenter, {0, 0, 0, 0});
    place(g, label3, 10, 0, 4, Qt::AlignLeft | Qt::AlignVCenter, {30, 30, 5, 5});
    place(g, button2, 10, 4, 1, Qt::AlignRight | Qt::AlignVCenter, {0, 0, 5, 5});
    place(g, button3, 10, 5, 1, Qt::AlignLeft | Qt::AlignVCenter, {50, 0, 5, 5});
    place(g, text1, 14, 0, 6, {}, {15, 0, 30, 0});
    place(g, scroll1, 14, 6, 1, {}, {0, 0, 30, 0});
    place(g, label4, 16, 0, 6, Qt::AlignVCenter, {30, 0, 20, 10});
}

// The last check's look and what the window made of it.
struct Shown {
    kv::board::Found found;
    QString port;
    bool file = false;
    bool run = false, erase = false;
    QString state, hint;
    QString missing;  // the missing tool's line for the log; empty while it is there
};

namespace {

// What the window shows for one look: the same model and the same choices as the
// actions and kvboot, so that a button is enabled exactly when its action would go
// to a board.
Shown shown_for(const kv::board::Found& found, const QString& port, bool file) {
    const kv::board::Sight sight = kv::board::look(found, port);
    const kv::board::Choice run = kv::board::choose(found, kv::board::Mode::maskrom, port);
    const kv::board::Choice erase = kv::board::choose(found, kv::board::Mode::fastboot, port);
    using O = kv::board::Choice::Outcome;
    Shown shown;
    shown.found = found;
    shown.port = port;
    shown.file = file;
    QString& state = shown.state;
    QString& hint = shown.hint;
    state = kv::board::mode_text(sight.mode());
    // The boot key is no advice while a mode cannot be seen: the board may be in it.
    if (sight.kind == kv::board::Sight::Kind::none && found.blind_spots().isEmpty()) hint = tips;
    // There, but out of libusb's reach until its driver is bound: the boot key is not it.
    if (sight.kind == kv::board::Sight::Kind::none && !found.maskrom_unbound.isEmpty()) {
        state = QStringLiteral("Maskrom mode, without the WinUSB driver");
        hint = QStringLiteral("Bind WinUSB to USB 1b8e:c003 once with Zadig, as README.txt says");
    }
    if (sight.kind == kv::board::Sight::Kind::several) {
        state = several_boards_state(sight.boards);
        hint = QStringLiteral("Start the window with --port PATH to serve one of them (kvboot list shows the ports)");
        if (kv::board::port_untold(sight.boards))
            hint = QStringLiteral("fastboot tells no port here: to erase one, unplug the others in fastboot mode");
    }
    if (erase.outcome == O::ambiguous) hint = QStringLiteral("Erase is off: ") + erase.why;
    shown.run = run.outcome == O::chosen && file;
    shown.erase = erase.outcome == O::chosen;
    // From the look itself: no second search of PATH while the tool is there.
    if (found.fastboot_missing)
        shown.missing = kv::board::missing_fastboot_line() + kv::system::tool_package(QStringLiteral("fastboot"));
    return shown;
}

}  // namespace

void Window::check_ready() {
    // A closed window is gone: its chain of checks ends with it.
    if (closed_) return;
    // Locked by an action, or come due inside a check's own wait for its tool.
    if (usb_lock || checking_) {
        arm_check();
        return;
    }
    // The check's end state first, then each widget set once and only where it
    // changes: a passing state would show for one wait at most, yet writing it
    // would repaint the widget and the frame around it.
    kv::board::Found found;
    try {
        const UsbLockGuard busy(checking_);
        found = kv::board::discover(kv::board::LOOK_ALL | kv::board::LISTING_WHEN_SEEN, kv::system::PROBE_TIMEOUT_MS);
    } catch (const kv::system::Stopped&) {
        // The program is ending: the loop, or mainloop before it, takes the signal.
        return;
    }
    // A look like the last one makes what the last one made: the model is not
    // worked out again every 100 ms for a bus that stays as it is.
    const bool file = fname.has_value();
    if (!shown_ || !(shown_->found == found) || shown_->port != port || shown_->file != file)
        shown_ = std::make_unique<Shown>(shown_for(found, port, file));
    set_enabled(button2, shown_->run);
    set_enabled(button3, shown_->erase);
    set_text(label3, shown_->state);
    set_text(label4, shown_->hint);
    if (label4->toolTip() != shown_->hint) label4->setToolTip(shown_->hint);
    tell_missing(shown_->missing, fastboot_missing_told_);
    arm_check();
    // A button pressed meanwhile, as if pressed now: a button that the check has
    // just disabled takes no click.
    if (QPushButton* pressed = std::exchange(pressed_during_check_, nullptr))
        QTimer::singleShot(0, pressed, [pressed] { pressed->click(); });
}

bool Window::held_for_check(QPushButton* button) {
    // An action or a dialog started inside the check's wait would hold the check's
    // tool, and every later check, until it ended.
    if (!checking_) return false;
    pressed_during_check_ = button;
    return true;
}

void Window::tell_missing(const QString& line, bool& told) {
    if (line.isEmpty()) {
        told = false;
        return;
    }
    if (told || closed_) return;
    told = true;
    write(line);
    scroll_to_end();
}

void Window::arm_check() {
    QTimer::singleShot(CHECK_INTERVAL_MS, timer_context_.get(), [this] { check_ready(); });
}

void Window::select_file() {
    const QString chosen = QFileDialog::getOpenFileName(master);
    if (chosen.isEmpty()) {
        fname.reset();
        label1->setText(QStringLiteral("No selected file"));
        return;
    }
    fname = chosen;
    label1->setText(QFileInfo(chosen).fileName());
    // Kept selected, as Run reads and checks the file afresh; but told now.
    if (const QString refusal = kv::upload::image_refusal(chosen); !refusal.isEmpty() && !closed_) {
        write(QStringLiteral("Select: Run will refuse this file: ") + refusal);
        scroll_to_end();
    }
}

void Window::run_action(const char* name, void (Window::*action)()) {
    // Pressed inside the other action's event processing: starting it there would
    // end by clearing the lock while the first action still works with the board.
    if (usb_lock) return;
    const QString what = QString::fromLatin1(name);
    try {
        (this->*action)();
    } catch (const EraseFailed& e) {
        // Already in its final words.
        const QString line = QString::fromUtf8(e.what());
        report(line);
        if (!closed_) {
            write(line);
            scroll_to_end();
        }
    } catch (const LogClosed& e) {
        // The user ended it by closing the window: no failure of the action's own.
        report(what + QStringLiteral(" stopped: ") + QString::fromUtf8(e.what()));
    } catch (const kv::system::Stopped&) {
        // Not a failure of the action: the program is ending, and says why once.
    } catch (const std::exception& e) {
        // The log is the one report a user started from the desktop sees.
        const QString line = failure_line(what, QString::fromUtf8(e.what()));
        report(line);
        if (!closed_) {
            write(line);
            scroll_to_end();
        }
    }
    // Closed during the action: Qt has already asked the loop to end when the last
    // window went; this ends it as well should another window have kept it going.
    if (closed_) QCoreApplication::quit();
}

void Window::start_flash() { lock_usb (&Window::flash)(*this); }

void Window::start_erase() { lock_usb (&Window::erase)(*this); }

namespace {

// "the board" or "the board at 1-4", as the choice was asked.
QString the_board(const kv::board::Choice& c) {
    return c.port.isEmpty() ? QStringLiteral("the board") : QStringLiteral("the board at %1").arg(c.port);
}

// The board a Run or an Erase goes to, or its refusal in the window's words.
kv::board::Board chosen(const kv::board::Choice& c) {
    using kv::board::Mode;
    using O = kv::board::Choice::Outcome;
    const bool erase = c.wanted == Mode::fastboot;
    const QString nothing_sent = erase ? QStringLiteral("; nothing was sent") : QString();
    auto refuse = [](const QString& why) { return std::runtime_error(why.toStdString()); };
    switch (c.outcome) {
        case O::chosen: return c.board;
        case O::several:
            if (kv::board::port_untold(c.boards))
                throw refuse(QStringLiteral("%1 boards found (%2), and fastboot tells no port here (on Windows it "
                                            "never does), so only one board in fastboot mode at a time can be "
                                            "served; unplug the others; nothing was sent")
                                 .arg(c.boards.size())
                                 .arg(kv::board::port_list(c.boards)));
            // The window serves the one board on the desk; a rack is kvboot's, board by board.
            throw refuse(QStringLiteral("%1 boards found (%2): the window serves one board at a time; start it with "
                                        "--port PATH to serve one of them, and kvboot --port PATH serves each board "
                                        "of a rack; nothing was sent")
                             .arg(c.boards.size())
                             .arg(kv::board::port_list(c.boards)));
        case O::other_mode: {
            const QString is_in = the_board(c) + QStringLiteral(" is in ");
            if (!erase && c.board.mode == Mode::fastboot)
                throw refuse(is_in + "fastboot mode: erase it first, or power it on with the USB boot key held");
            if (!erase) throw refuse(is_in + "USB disk mode: power it off, then on again with the USB boot key held");
            if (c.board.mode == Mode::maskrom) throw refuse(is_in + "Maskrom mode: boot it first (Run); nothing was sent");
            throw refuse(is_in + "USB disk mode, where it takes no fastboot commands; nothing was sent");
        }
        case O::ambiguous: throw refuse(the_board(c) + " cannot be named alone: " + c.why + "; nothing was sent");
        case O::blind:
            if (c.no_driver) throw refuse(c.why);
            if (!erase) throw refuse(QStringLiteral("USB is not available: ") + c.why);
            if (c.tool_missing) throw refuse(kv::board::missing_fastboot_line() + nothing_sent);
            throw refuse(QStringLiteral("the fastboot listing failed: ") + c.why + nothing_sent);
        case O::no_board_at_port: throw refuse(QStringLiteral("no board at port %1").arg(c.port) + nothing_sent);
        case O::no_board: break;
    }
    if (!erase) throw kv::bootrom::DeviceNotFound();
    throw refuse("fastboot lists no device with the board's serial (" +
                 kv::board::serials.join(QStringLiteral(" or ")) + "): nothing was sent");
}

}  // namespace

QString several_boards_state(const std::vector<kv::board::Board>& boards) {
    // The label shares its row with the buttons: a few ports, then how many more.
    constexpr int shown_ports = 3;
    bool one_mode = true;
    for (const kv::board::Board& b : boards) one_mode = one_mode && b.mode == boards.front().mode;
    if (one_mode)
        return QStringLiteral("%1 boards in %2: %3")
            .arg(boards.size())
            .arg(kv::board::mode_text(boards.front().mode), kv::board::port_list(boards, shown_ports));
    QStringList each;
    for (const kv::board::Board& b : boards) {
        if (each.size() == shown_ports) {
            each.last() += QStringLiteral(" and %1 more").arg(boards.size() - size_t(shown_ports));
            break;
        }
        each << QStringLiteral("%1 (%2)").arg(b.port.isEmpty() ? QStringLiteral("port unknown") : b.port,
                                              kv::board::mode_text(b.mode));
    }
    return QStringLiteral("%1 boards: %2").arg(boards.size()).arg(each.join(QStringLiteral(", ")));
}

void Window::flash() {
    button2->setEnabled(false);
    write(framing_line(QStringLiteral("  start run  ")));
    if (!fname) throw std::runtime_error("no file selected");
    // The path as it was when the Run started: a selection made meanwhile serves
    // the next Run.
    const QString path = *fname;
    // The board found now is the one booted: with several, any would be a guess.
    const kv::board::Board board =
        upload_options.connect ? kv::board::Board{kv::board::Mode::maskrom, port, {}} : chosen(kv::board::choose_for_run(port));
    // Lines within one paint interval go into the log in one edit: laying out each
    // as it came cost more than the upload. Events still run after every line.
    // scroll1 follows the log's bar at each edit and repaints itself only when its
    // slider moves.
    QStringList held;
    PaintPacer pacer({text1->viewport()});
    pacer.set_flush([this, &held] {
        if (held.isEmpty() || closed_) return;
        write_lines(held);
        held.clear();
        scroll_to_end();
    });
    kv::board::run_board(
        board, path,
        [this, &pacer, &held](const kv::upload::UploadEvent& event) {
            const QStringList lines = kv::upload::lines_of(event);
            for (const QString& line : lines) {
                if (closed_) throw LogClosed();
                if (pacer.line_coming()) {
                    write(line);
                    scroll_to_end();
                } else {
                    held << line;
                }
                // The pause after the start runs no events: what led up to it is
                // shown before it, not two seconds later.
                if (&line == &lines.back() && std::holds_alternative<kv::upload::upload_event::Started>(event))
                    pacer.paint_now();
                QCoreApplication::processEvents();
            }
            // A warning in the log goes to standard error too.
            if (std::holds_alternative<kv::upload::upload_event::PastEnd>(event))
                for (const QString& line : lines) report(line);
        },
        upload_options);
    pacer.flush();
    write(framing_line(QStringLiteral("  run done!  ")));
}

void Window::erase() {
    button3->setEnabled(false);
    write(framing_line(QStringLiteral(" start erase ")));
    // Named by its port, as fastboot lists it now: a phone or a second board on the
    // same computer must not get a single command, and every board of this model
    // shows the same serial.
    const kv::board::Board board = chosen(kv::board::choose_for_erase(port));
    namespace e = kv::board::erase_event;
    const auto told = [this](const kv::board::EraseEvent& event) {
        // The board gone ends the Erase: said once it has returned, below.
        if (std::holds_alternative<e::Gone>(event)) return;
        // The tool's report is one text, however many lines it holds.
        const QString text = kv::board::lines_of(event).join(QLatin1Char('\n'));
        if (std::holds_alternative<e::Failed>(event)) report(QStringLiteral("Erase: ") + text);
        // A closed window has no log; the close ends the Erase at its next tool.
        if (closed_) return;
        // What goes out and to whom: the tool's own report names neither.
        write(text);
        scroll_to_end();
        if (!std::holds_alternative<e::Sent>(event)) QCoreApplication::processEvents();
    };
    const kv::board::EraseEnd end = kv::board::erase_board(board, told, erase_timeout_ms);
    // A failed Erase ends as a failed Run does: one line with the cause, and no
    // closing line that would read as success.
    if (end.gone)
        throw EraseFailed(QStringLiteral("Erase stopped: ") + kv::board::lines_of(*end.gone).join(QLatin1Char(' ')));
    if (end.failed > 0)
        throw EraseFailed(failure_line(
            QStringLiteral("Erase"),
            QStringLiteral("%1 of %2 commands failed").arg(end.failed).arg(kv::board::erase_commands.size())));
    if (!closed_) write(framing_line(QStringLiteral(" erase done! ")));
}

void Window::write(const QString& text) {
    if (closed_) throw LogClosed();
    QString t = text;
    // A Windows tool's CR LF would make two lines of each.
    t.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    t = fit_for_log(t);
    QTextCursor end(text1->document());
    end.movePosition(QTextCursor::End);
    end.insertText(t + QLatin1Char('\n'));
}

void Window::write_lines(const QStringList& lines) {
    if (closed_) throw LogClosed();
    QString t;
    for (const QString& line : lines) {
        QString l = line;
        l.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        t += fit_for_log(l) + QLatin1Char('\n');
    }
    QTextCursor end(text1->document());
    end.movePosition(QTextCursor::End);
    end.insertText(t);
}

void Window::scroll_to_end() {
    QScrollBar* bar = text1->verticalScrollBar();
    bar->setValue(bar->maximum());
}

int Window::mainloop() {
    master->show();
    if (closed_) return 0;
    // A stop signal that came during the first check, whose tool wait processes
    // events, was taken by the loop's notifier before any loop ran to end: exit()
    // does nothing then, so it is looked at here.
    if (const int signal = kv::system::stop_signal()) return 128 + signal;
    return QApplication::exec();
}

}  // namespace kv::ui
