// What a person sees as a broken layout, whatever the font and the scaling: a widget
// that the window or its parent cuts off, text larger than the widget that shows it,
// and widgets on top of each other. The window tests on Linux and on Windows share it.
#pragma once

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWidget>

#include <vector>

namespace kv::uitest {

// "QPushButton 'Erase'", "QLabel ''": enough to find the widget in the window.
inline QString widget_name(const QWidget* w) {
    QString text;
    if (const auto* label = qobject_cast<const QLabel*>(w)) text = label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(w)) text = button->text();
    if (const auto* box = qobject_cast<const QGroupBox*>(w)) text = box->title();
    return QStringLiteral("%1 '%2'").arg(QString::fromLatin1(w->metaObject()->className()), text);
}

inline QString rect_text(const QRect& r) {
    return QStringLiteral("%1x%2 at %3,%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}

inline QString size_text(const QSize& s) { return QStringLiteral("%1x%2").arg(s.width()).arg(s.height()); }

// One line for each fault among the widgets that top shows; none: the layout holds.
inline QStringList layout_faults(const QWidget* top) {
    QStringList faults;
    std::vector<const QWidget*> shown;
    for (const QWidget* w : top->findChildren<const QWidget*>())
        if (w->isVisibleTo(top) && !w->isWindow() && !w->size().isEmpty()) shown.push_back(w);
    auto in_top = [top](const QWidget* w) { return QRect(w->mapTo(top, QPoint(0, 0)), w->size()); };

    for (const QWidget* w : shown) {
        const QString name = widget_name(w);
        if (!top->rect().contains(in_top(w)))
            faults << name + QStringLiteral(" (%1) reaches out of the window (%2)")
                                 .arg(rect_text(in_top(w)), size_text(top->size()));
        const QWidget* parent = w->parentWidget();
        if (parent != top && !parent->rect().contains(w->geometry()))
            faults << name + QStringLiteral(" (%1) reaches out of %2 (%3)")
                                 .arg(rect_text(w->geometry()), widget_name(parent), size_text(parent->size()));
        // Smaller than what its content asks for: its text, or a group box's title.
        const QSize least = w->minimumSizeHint();
        if (least.isValid() && (w->width() < least.width() || w->height() < least.height()))
            faults << name + QStringLiteral(" is %1, less than the %2 it needs").arg(size_text(w->size()), size_text(least));
        // The text itself, measured in the widget's font, against the room the widget
        // gives it.
        QString text;
        QRect room;
        if (const auto* label = qobject_cast<const QLabel*>(w)) {
            text = label->text();
            room = label->contentsRect();
        } else if (const auto* button = qobject_cast<const QPushButton*>(w)) {
            text = button->text();
            QStyleOptionButton option;
            option.initFrom(button);
            option.text = text;
            room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        }
        if (!text.isEmpty()) {
            // A label that wraps needs the room of its lines at its own width.
            const auto* label = qobject_cast<const QLabel*>(w);
            const QSize needed =
                label && label->wordWrap()
                    ? w->fontMetrics().boundingRect(QRect(0, 0, room.width(), 1 << 20), Qt::TextWordWrap, text).size()
                    : w->fontMetrics().size(Qt::TextShowMnemonic, text);
            if (needed.width() > room.width() || needed.height() > room.height())
                faults << name + QStringLiteral(": its text needs %1, the widget gives it %2")
                                     .arg(size_text(needed), size_text(room.size()));
        }
    }

    // Two widgets where neither holds the other share no pixel.
    for (size_t i = 0; i < shown.size(); ++i)
        for (size_t j = i + 1; j < shown.size(); ++j) {
            const QWidget* a = shown[i];
            const QWidget* b = shown[j];
            if (a->isAncestorOf(b) || b->isAncestorOf(a)) continue;
            if (in_top(a).intersects(in_top(b)))
                faults << widget_name(a) + QStringLiteral(" (%1) overlaps ").arg(rect_text(in_top(a))) +
                              widget_name(b) + QStringLiteral(" (%1)").arg(rect_text(in_top(b)));
        }
    return faults;
}

}  // namespace kv::uitest
