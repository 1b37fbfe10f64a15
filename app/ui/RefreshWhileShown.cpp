/*
 * Drives a refresh callback from a widget's Show and Hide events: on Show the filter refreshes at
 * once and starts the timer, which repeats each interval until Hide stops it.
 */
#include "ui/RefreshWhileShown.h"

#include <QEvent>
#include <QWidget>

#include <utility>

namespace velk::ui {

RefreshWhileShown::RefreshWhileShown(QWidget& widget, std::chrono::milliseconds pace,
                                     std::function<void()> refresh)
    : QObject(&widget), refresh_(std::move(refresh)) {
    timer_.setInterval(pace);
    connect(&timer_, &QTimer::timeout, this, [this] { refresh_(); });
    widget.installEventFilter(this);
    // A widget that is already visible gets no Show event, so its timer starts here and its first
    // refresh comes one interval later.
    if (widget.isVisible()) {
        timer_.start();
    }
}

bool RefreshWhileShown::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Show) {
        refresh_();
        timer_.start();
    } else if (event->type() == QEvent::Hide) {
        timer_.stop();
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace velk::ui
