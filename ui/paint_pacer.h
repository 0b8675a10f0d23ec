// Paints a group of widgets at most once per interval while an action writes to the
// log line by line and processes events after each line.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>
#include <initializer_list>
#include <vector>

class QWidget;

namespace kv::ui {

// Each line repaints the log's viewport and its scroll bar; at hundreds of lines a
// second that painting, not the upload, would bound a Run. Between paints the
// widgets' updates are held back; a timer lets them through once the interval is
// over, also when no further line comes (the action ends, or a dialog opened from
// the action's event processing runs its own loop). Events are still processed
// after every line: only painting waits.
class PaintPacer : public QObject {
public:
    // 5 Hz during a burst of lines: a Run writes hundreds of lines a second, so each
    // paint shows a view of lines that were not there before either way, and the
    // scroll bar shows the progress. A paint of the log is dear (the new lines shaped
    // once to be laid out and again to be drawn, and every shown line blended) and
    // the board waits for each: a shorter interval held a Run back several times as
    // much (kv_bench "Run from the window"; the figures are in bench/RESULTS.md). A
    // line after a quiet spell paints at once.
    static constexpr int DEFAULT_INTERVAL_MS = 200;

    explicit PaintPacer(std::initializer_list<QWidget*> widgets, int interval_ms = DEFAULT_INTERVAL_MS);
    // Lets the held-back changes paint at the next event processing.
    ~PaintPacer() override;
    PaintPacer(const PaintPacer&) = delete;
    PaintPacer& operator=(const PaintPacer&) = delete;

    // A line is about to be written: call it before the write, since a change made
    // while updates are on is painted at the next event processing. True: write it
    // now (the first line of an interval). False: hold it back; the lines held are
    // handed to the flush function in one go when the interval ends, so that the
    // log lays them out in one edit instead of one per line.
    bool line_coming();
    // What writes the held lines; called before the widgets paint again, and when
    // the pacer goes. It must not throw.
    void set_flush(std::function<void()> flush) { flush_ = std::move(flush); }
    // Writes what is held now (before the action's own last line).
    void flush();
    // A step comes next that keeps events from running for long (the pause after
    // BL2 is started): writes what is held and lets the widgets paint at the next
    // event processing, which opens the next interval.
    void paint_now();

private:
    void set_updates(bool enabled);
    void interval_over();

    std::vector<QWidget*> widgets_;
    QTimer timer_;
    bool held_ = false;  // a change waits for the timer
    std::function<void()> flush_;
};

}  // namespace kv::ui
