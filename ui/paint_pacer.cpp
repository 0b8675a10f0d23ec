#include "ui/paint_pacer.h"

#include <QWidget>

namespace kv::ui {

PaintPacer::PaintPacer(std::initializer_list<QWidget*> widgets, int interval_ms) : widgets_(widgets) {
    timer_.setSingleShot(true);
    // A coarse timer may end an interval up to 5 % early, and then two paints come
    // closer than the interval.
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(interval_ms);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { interval_over(); });
}

PaintPacer::~PaintPacer() {
    flush();
    set_updates(true);
}

void PaintPacer::flush() {
    if (flush_) flush_();
}

bool PaintPacer::line_coming() {
    if (!timer_.isActive()) {
        // The first line of an interval paints at once and opens the interval; what
        // was held goes before it.
        flush();
        set_updates(true);
        timer_.start();
        return true;
    }
    set_updates(false);
    held_ = true;
    return false;
}

void PaintPacer::paint_now() {
    held_ = false;
    flush();
    // Enabling updates schedules a paint of the whole widget; that paint opens the
    // next interval, so that a line right after it waits.
    set_updates(true);
    timer_.start();
}

void PaintPacer::interval_over() {
    if (held_) paint_now();
}

void PaintPacer::set_updates(bool enabled) {
    for (QWidget* w : widgets_)
        if (w->updatesEnabled() != enabled) w->setUpdatesEnabled(enabled);
}

}  // namespace kv::ui
