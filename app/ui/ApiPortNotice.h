#pragma once

#include <QFrame>

class QLabel;

namespace velk::ui {

// The main window's notice while the local API cannot listen because
// another program holds its port (PortTakenText). Hidden otherwise, with no
// text, so that nothing stale is read out. GUI thread only.
class ApiPortNotice : public QFrame {
    Q_OBJECT

public:
    explicit ApiPortNotice(QWidget* parent = nullptr);

    void showPortTaken(int port);
    // The port is the agent's now.
    void clear();
    // The port another program holds; 0 while the local API listens.
    int takenPort() const { return takenPort_; }

signals:
    // Shown or cleared.
    void changed();

private:
    QLabel* title_ = nullptr;
    QLabel* message_ = nullptr;
    int takenPort_ = 0;
};

}  // namespace velk::ui
