// The log's scroll bar, repainted only when it looks different.
#pragma once

#include <QRect>
#include <QScrollBar>

namespace kv::ui {

// A scroll bar that repaints only when its slider moves or changes its length. A
// Run's log grows by lines at every paint interval while the view stays at the end;
// once the slider is at its shortest, the bar looks the same after each of them,
// and painting it again was a large share of the window's line handling in a Run
// (kv_bench "Run from the window"; the figure is in bench/RESULTS.md).
class SteadyScrollBar : public QScrollBar {
public:
    using QScrollBar::QScrollBar;

protected:
    void sliderChange(SliderChange change) override;
    void paintEvent(QPaintEvent* event) override;

private:
    struct Look {
        QRect slider;
        bool at_min = false, at_max = false;
        bool operator==(const Look&) const = default;
    };
    Look look() const;
    Look painted_;
    bool check_posted_ = false;
};

}  // namespace kv::ui
