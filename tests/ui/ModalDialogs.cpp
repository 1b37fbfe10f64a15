/*
 * Lets a test script a modal dialog it expects. A ModalScript records which dialog to wait for and
 * the steps to take, and arm() turns that into a Poll handed to one ShowWatcher, which filters the
 * Show events of the whole application. The first pending poll that matches a shown modal window
 * claims it and records a ModalSeen snapshot. It then runs its steps on the next event-loop turn,
 * once exec() has entered the dialog's loop. Timers bound the wait for the dialog to appear and,
 * unless leaveOpen is set, the wait for it to close; either failure reports through gtest and
 * closes every modal. waitFinished waits on the shared ModalSeen, and UnexpectedModals counts and
 * rejects shown dialogs of one class.
 */
#include "ui/ModalDialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <utility>

#include <gtest/gtest.h>

namespace velk::test {

namespace {

// Interval at which watchClosing checks again whether a dialog has closed; a 2000 ms guard gives
// about 200 checks.
constexpr int kPollMs = 10;

// Removes every '&' mnemonic marker, so a button shown as "&Save" compares equal to "Save".
QString plainText(const QAbstractButton* button) {
    QString text = button->text();
    text.remove(QLatin1Char('&'));
    return text;
}

// Returns the first visible button whose marker-free text equals the given text, or null; hidden
// buttons are skipped even when their text matches.
QAbstractButton* buttonByText(QWidget* dialog, const QString& text) {
    for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>()) {
        if (button->isVisible() && plainText(button) == text) {
            return button;
        }
    }
    return nullptr;
}

// Only the first list widget found among the descendants, so every row step acts on that one list.
QListWidget* firstList(QWidget* dialog) {
    return dialog->findChild<QListWidget*>();
}

// The point of a list row inside the list's viewport, scrolled into view.
bool rowPoint(QListWidget* list, int row, QPoint& point) {
    QListWidgetItem* item = list->item(row);
    // item() gives null for a row outside 0..count-1, such as row 5 of a 3-row list; callers
    // report that as "no list row".
    if (item == nullptr) {
        return false;
    }
    // Scrolled first, so that visualItemRect returns a point inside the visible viewport.
    list->scrollToItem(item);
    point = list->visualItemRect(item).center();
    return true;
}

// As QTest::keyClicks, which asserts on characters outside ASCII: those go
// as key events that carry only their text, as an input method sends them.
void typeInto(QWidget* widget, const QString& text) {
    for (const QChar ch : text) {
        // Characters below 0x80 go through keyClick; 'é' (0xE9), for example, takes the other
        // branch as bare text events.
        if (ch.unicode() < 0x80) {
            QTest::keyClick(widget, ch.toLatin1());
        } else {
            QTest::sendKeyEvent(QTest::Press, widget, Qt::Key_unknown, QString(ch), Qt::NoModifier);
            QTest::sendKeyEvent(QTest::Release, widget, Qt::Key_unknown, QString(ch), Qt::NoModifier);
        }
    }
}

// Snapshot of the dialog: only visible labels and buttons are recorded. Check boxes are listed
// apart from buttons and never count as enabled or default buttons.
ModalSeen describe(QWidget* dialog) {
    ModalSeen seen;
    seen.found = true;
    seen.className = QString::fromLatin1(dialog->metaObject()->className());
    seen.title = dialog->windowTitle();
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
        if (label->isVisible()) {
            seen.labels << label->text();
        }
    }
    for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>()) {
        if (!button->isVisible()) {
            continue;
        }
        const QString text = plainText(button);
        if (auto* box = qobject_cast<QCheckBox*>(button)) {
            seen.checkBoxes << text;
            if (box->isChecked()) {
                seen.checkedBoxes << text;
            }
            continue;
        }
        seen.buttons << text;
        if (button->isEnabled()) {
            seen.enabledButtons << text;
        }
        // If several push buttons report isDefault, the last one in findChildren order is kept.
        if (auto* push = qobject_cast<QPushButton*>(button); push != nullptr && push->isDefault()) {
            seen.defaultButton = text;
        }
    }
    if (QListWidget* list = firstList(dialog)) {
        for (int row = 0; row < list->count(); ++row) {
            seen.listItems << list->item(row)->text();
        }
    }
    return seen;
}

// A null className matches any class and an empty title matches any title; seen is shared with the
// caller through arm().
struct Poll {
    const char* className;
    QString title;
    int guardMs;
    bool leaveOpen;
    std::vector<ModalScript::Step> steps;
    std::shared_ptr<ModalSeen> seen;
};

// A widget matches only if it is a modal top-level window and passes each filter that is set.
bool matches(const Poll& poll, QWidget* widget) {
    if (widget == nullptr || !widget->isWindow() || !widget->isModal()) {
        return false;
    }
    if (poll.className != nullptr && !widget->inherits(poll.className)) {
        return false;
    }
    return poll.title.isEmpty() || widget->windowTitle() == poll.title;
}

// A step that meant to close the dialog but did not (a disabled default, a
// field that kept its text) would otherwise leave the test waiting forever.
void watchClosing(QPointer<QWidget> dialog, int guardMs, QElapsedTimer waited) {
    // Re-arms itself every kPollMs. The QPointer goes null if the dialog is deleted, which ends
    // the watch, and the copied timer makes the deadline count from the end of the last step.
    QTimer::singleShot(kPollMs, QCoreApplication::instance(), [dialog, guardMs, waited] {
        if (dialog.isNull() || !dialog->isVisible()) {
            return;
        }
        if (waited.elapsed() < guardMs) {
            watchClosing(dialog, guardMs, waited);
            return;
        }
        ADD_FAILURE() << "the modal " << dialog->metaObject()->className() << " titled "
                      << dialog->windowTitle().toStdString() << " was still open " << guardMs
                      << " ms after its script's last step";
        closeAllModals();
    });
}

// Runs the claimed dialog's steps in order, then starts the close watch unless the script leaves
// the dialog open.
void runSteps(const std::shared_ptr<Poll>& poll, QPointer<QWidget> alive) {
    // Described again now that the dialog has settled (its default button
    // and focus are set after it is shown), unless it has closed already.
    if (!alive.isNull() && alive->isVisible()) {
        *poll->seen = describe(alive.data());
    }
    // One-based, to match the step numbers in problem messages.
    int index = 0;
    for (const ModalScript::Step& step : poll->steps) {
        ++index;
        // A step that closes the dialog, such as a click on OK, ends the run; the next step is
        // recorded as a single problem and the rest are skipped.
        if (alive.isNull() || !alive->isVisible()) {
            poll->seen->problems << QStringLiteral("step %1: the dialog had already closed").arg(index);
            break;
        }
        step(alive.data(), *poll->seen);
    }
    // Set even when the steps stopped early, so that waitFinished still returns.
    poll->seen->finished = true;
    if (!poll->leaveOpen && !alive.isNull() && alive->isVisible()) {
        QElapsedTimer waited;
        waited.start();
        watchClosing(alive, poll->guardMs, waited);
    }
}

// Sees every modal window as it is shown, so that a dialog closed within
// the turn it opened in is not missed, and hands it to the first armed
// script that matches; each dialog goes to one script only.
class ShowWatcher : public QObject {
public:
    // One for each application object (a program may make several in turn).
    static ShowWatcher& instance() {
        // The watcher is a child of the application object, so it is deleted with it; the pointer
        // then reads null and the next call builds a watcher for the new application.
        static QPointer<ShowWatcher> watcher;
        if (watcher.isNull()) {
            watcher = new ShowWatcher(QCoreApplication::instance());
        }
        return *watcher;
    }

    void add(const std::shared_ptr<Poll>& poll) {
        pending_.push_back(poll);
        // A dialog already up when the script is armed.
        QTimer::singleShot(0, this, [this, poll] {
            // The filter only sees Show events sent after arming, so this check on the next turn
            // catches a modal that is already open.
            QWidget* modal = QApplication::activeModalWidget();
            if (isPending(poll) && matches(*poll, modal) && !claimed(modal)) {
                take(poll, modal);
            }
        });
        // Deadline counted from arming: a poll still unclaimed after guardMs fails, and closing
        // the modals lets a blocked exec() return.
        QTimer::singleShot(poll->guardMs, this, [this, poll] {
            if (!isPending(poll)) {
                return;
            }
            std::erase(pending_, poll);
            ADD_FAILURE() << "no modal dialog"
                          << (poll->className != nullptr ? std::string(" of class ") + poll->className : "")
                          << (poll->title.isEmpty() ? "" : " titled " + poll->title.toStdString())
                          << " turned up within " << poll->guardMs << " ms";
            poll->seen->finished = true;
            closeAllModals();
        });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Never consumes an event; returning false lets the Show reach the widget.
        if (event->type() != QEvent::Show || !watched->isWidgetType()) {
            return false;
        }
        auto* widget = static_cast<QWidget*>(watched);
        // A claimed dialog that is hidden and shown again is not handed to a second script.
        if (claimed(widget)) {
            return false;
        }
        // pending_ keeps arm order, so the earliest-armed matching script wins.
        for (const std::shared_ptr<Poll>& poll : pending_) {
            if (matches(*poll, widget)) {
                take(poll, widget);
                break;
            }
        }
        return false;
    }

private:
    // Filtering the application object sees the events of every object in the program.
    explicit ShowWatcher(QObject* parent) : QObject(parent) { parent->installEventFilter(this); }

    bool isPending(const std::shared_ptr<Poll>& poll) const {
        return std::find(pending_.begin(), pending_.end(), poll) != pending_.end();
    }

    bool claimed(QWidget* widget) {
        // Pointers to deleted widgets are pruned first, so a new widget at a reused address is not
        // taken for a claimed one.
        std::erase_if(claimed_, [](const QPointer<QWidget>& each) { return each.isNull(); });
        return std::find(claimed_.begin(), claimed_.end(), widget) != claimed_.end();
    }

    void take(std::shared_ptr<Poll> poll, QWidget* dialog) {
        // Removed from pending before anything else, so the guard timer and the already-open check
        // see the poll as taken.
        std::erase(pending_, poll);
        claimed_.emplace_back(dialog);
        *poll->seen = describe(dialog);
        // The steps run once exec() has entered the dialog's own loop.
        QTimer::singleShot(0, this, [poll, alive = QPointer<QWidget>(dialog)] { runSteps(poll, alive); });
    }

    std::vector<std::shared_ptr<Poll>> pending_;
    std::vector<QPointer<QWidget>> claimed_;
};

}  // namespace

ModalScript& ModalScript::expect(const char* className) {
    className_ = className;
    return *this;
}

ModalScript& ModalScript::expectTitle(const QString& title) {
    title_ = title;
    return *this;
}

// The same bound applies to the dialog turning up and to its closing after the last step.
ModalScript& ModalScript::guardMs(int ms) {
    guardMs_ = ms;
    return *this;
}

ModalScript& ModalScript::leaveOpen() {
    leaveOpen_ = true;
    return *this;
}

// Problems go into seen instead of failing the test, so the caller checks seen.problems after
// waitFinished.
ModalScript& ModalScript::click(const QString& buttonText) {
    return then([buttonText](QWidget* dialog, ModalSeen& seen) {
        QAbstractButton* button = buttonByText(dialog, buttonText);
        if (button == nullptr) {
            seen.problems << "no button " + buttonText;
        } else if (!button->isEnabled()) {
            seen.problems << "button " + buttonText + " is disabled";
        } else {
            QTest::mouseClick(button, Qt::LeftButton);
        }
    });
}

ModalScript& ModalScript::type(const QString& text, const QString& editName) {
    return then([text, editName](QWidget* dialog, ModalSeen& seen) {
        // With an empty editName, the first line edit found is used.
        QLineEdit* edit =
            editName.isEmpty() ? dialog->findChild<QLineEdit*>() : dialog->findChild<QLineEdit*>(editName);
        if (edit == nullptr) {
            seen.problems << "no line edit " + editName;
            return;
        }
        typeInto(edit, text);
    });
}

ModalScript& ModalScript::tick(const QString& boxText, bool checked) {
    return then([boxText, checked](QWidget* dialog, ModalSeen& seen) {
        // If the matching button is not a check box, the cast gives null and is reported like a
        // missing box.
        auto* box = qobject_cast<QCheckBox*>(buttonByText(dialog, boxText));
        if (box == nullptr) {
            seen.problems << "no check box " + boxText;
            return;
        }
        // Clicks only when the state differs, so ticking a box that is already ticked does
        // nothing.
        if (box->isChecked() != checked) {
            box->click();
        }
    });
}

ModalScript& ModalScript::doubleClickRow(int row) {
    return then([row](QWidget* dialog, ModalSeen& seen) {
        QListWidget* list = firstList(dialog);
        QPoint point;
        if (list == nullptr || !rowPoint(list, row, point)) {
            seen.problems << QStringLiteral("no list row %1").arg(row);
            return;
        }
        // A double click is a press and release followed by a second press
        // that arrives as the double click, as a real mouse delivers it.
        QPointer<QWidget> viewport(list->viewport());
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, point);
        QTest::mouseDClick(viewport, Qt::LeftButton, Qt::NoModifier, point);
        // The double click may close the dialog and delete the viewport, so the release is sent
        // only if the viewport still exists and is visible.
        if (!viewport.isNull() && viewport->isVisible()) {
            QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, point);
        }
    });
}

ModalScript& ModalScript::selectRow(int row) {
    return then([row](QWidget* dialog, ModalSeen& seen) {
        QListWidget* list = firstList(dialog);
        QPoint point;
        if (list == nullptr || !rowPoint(list, row, point)) {
            seen.problems << QStringLiteral("no list row %1").arg(row);
            return;
        }
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, point);
    });
}

ModalScript& ModalScript::press(Qt::Key key) {
    return then([key](QWidget* dialog, ModalSeen&) {
        // Keys go to the focused child, or to the dialog itself when nothing has focus.
        QWidget* target = dialog->focusWidget();
        QTest::keyClick(target != nullptr ? target : dialog, key);
    });
}

ModalScript& ModalScript::pressOn(const QString& buttonText, Qt::Key key) {
    return then([buttonText, key](QWidget* dialog, ModalSeen& seen) {
        QAbstractButton* button = buttonByText(dialog, buttonText);
        if (button == nullptr) {
            seen.problems << "no button " + buttonText;
            return;
        }
        // The window is activated first so that setFocus takes effect and the key reaches the
        // button.
        dialog->activateWindow();
        button->setFocus(Qt::TabFocusReason);
        QTest::keyClick(button, key);
    });
}

ModalScript& ModalScript::closeWindow() {
    return then([](QWidget* dialog, ModalSeen&) { dialog->close(); });
}

ModalScript& ModalScript::settled(int timeoutMs) {
    // Waits until no visible child named "signerWait" remains or the dialog closes, then describes
    // the dialog again.
    return then([timeoutMs](QWidget* dialog, ModalSeen& seen) {
        const QPointer<QWidget> alive(dialog);
        const auto open = [&alive] { return !alive.isNull() && alive->isVisible(); };
        const auto waiting = [&alive, &open] {
            if (!open()) {
                return false;
            }
            const auto lines = alive->findChildren<QWidget*>(QStringLiteral("signerWait"));
            return std::any_of(lines.begin(), lines.end(), [](QWidget* line) { return line->isVisible(); });
        };
        if (!QTest::qWaitFor([&waiting] { return !waiting(); }, timeoutMs)) {
            seen.problems << QStringLiteral("still waiting for the signer after %1 ms").arg(timeoutMs);
            return;
        }
        if (open()) {
            // describe() returns a fresh ModalSeen without problems, so the ones found so far are
            // saved and put back.
            const QStringList problems = seen.problems;
            seen = describe(alive.data());
            seen.problems = problems;
        }
    });
}

ModalScript& ModalScript::then(Step step) {
    steps_.push_back(std::move(step));
    return *this;
}

// The Poll copies the script's settings, so later calls on the script do not change a poll already
// armed. The returned pointer is the same ModalSeen that the steps fill in.
std::shared_ptr<const ModalSeen> ModalScript::arm() {
    auto poll = std::make_shared<Poll>();
    poll->className = className_;
    poll->title = title_;
    poll->guardMs = guardMs_;
    poll->leaveOpen = leaveOpen_;
    poll->steps = steps_;
    poll->seen = std::make_shared<ModalSeen>();
    ShowWatcher::instance().add(poll);
    return poll->seen;
}

bool waitFinished(const std::shared_ptr<const ModalSeen>& seen, int timeoutMs) {
    // qWaitFor processes events while it waits, which lets the poll timers run; it returns false
    // on timeout.
    return QTest::qWaitFor([&] { return seen->finished; }, timeoutMs);
}

void closeAllModals() {
    // Bounded: a widget that refuses to close must not spin the test.
    for (int i = 0; i < 32; ++i) {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr) {
            return;
        }
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            // reject() makes exec() return with the Rejected result; other modal windows can only
            // be closed.
            dialog->reject();
        } else {
            modal->close();
        }
        // A modal still active after reject or close is hidden, so the next pass moves on to
        // whatever modal lies beneath it.
        if (QApplication::activeModalWidget() == modal) {
            modal->hide();
        }
    }
}

UnexpectedModals::UnexpectedModals(const char* className) : className_(className) {
    QCoreApplication::instance()->installEventFilter(this);
}

UnexpectedModals::~UnexpectedModals() {
    QCoreApplication::instance()->removeEventFilter(this);
}

bool UnexpectedModals::eventFilter(QObject* watched, QEvent* event) {
    // Counts every Show, including a second Show of the same dialog, and inherits() also matches
    // subclasses.
    if (event->type() == QEvent::Show && watched->isWidgetType() && watched->inherits(className_)) {
        ++count_;
        // Once exec() has entered its loop, so the reject ends that loop.
        QPointer<QDialog> dialog(qobject_cast<QDialog*>(watched));
        // For a widget that is not a QDialog the pointer is null, so it is only counted and never
        // rejected.
        QTimer::singleShot(0, this, [dialog] {
            if (!dialog.isNull()) {
                dialog->reject();
            }
        });
    }
    return false;
}

}  // namespace velk::test
