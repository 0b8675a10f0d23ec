#include "ui/steady_scroll_bar.h"

#include <QMetaObject>
#include <QPaintEvent>
#include <QStyle>
#include <QStyleOptionSlider>

namespace kv::ui {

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
