#include "ui/paint_pacer.h"

#include <QStyle>
#include <QStyleOptionSlider>
#include <QWidget>

namespace kv::ui {

PaintPacer::PaintPacer(std::initializer_list<QWidget*> widgets, int interval_ms) : widgets_(widgets) {
    timer_.setSingleShot(true);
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

SteadyScrollBar::Look SteadyScrollBar::look() const {
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    return {style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarSlider, this), value() == minimum(),
            value() == maximum()};
}

void SteadyScrollBar::sliderChange(SliderChange change) {
    // Decided once the changes of one edit are all made: a range set before its
    // value passes through a look that is never shown.
    if (change == SliderOrientationChange) {
        QScrollBar::sliderChange(change);
        return;
    }
    if (check_posted_) return;
    check_posted_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            check_posted_ = false;
            if (look() != painted_) update();
        },
        Qt::QueuedConnection);
}

void SteadyScrollBar::paintEvent(QPaintEvent* event) {
    painted_ = look();
    QScrollBar::paintEvent(event);
}

}  // namespace kv::ui
