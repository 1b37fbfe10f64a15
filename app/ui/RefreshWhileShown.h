#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

class QWidget;

namespace velk::ui {

// Runs a refresh when a widget is shown and then at a pace while it stays
// shown; none while it is hidden, so a window nobody sees costs nothing.
// Owned by the widget (its parent). GUI thread only.
class RefreshWhileShown : public QObject {
    Q_OBJECT

public:
    RefreshWhileShown(QWidget& widget, std::chrono::milliseconds pace, std::function<void()> refresh);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void()> refresh_;
    QTimer timer_;
};

}  // namespace velk::ui
