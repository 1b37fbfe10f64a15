#pragma once

#include <QFileDialog>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <string>

#include "server/IFilePicker.h"

namespace velk::ui {

class GuiLoop;

// The file and folder choice the local API asks for. Lives on the GUI thread;
// the server's request threads reach it through post. Paths are UTF-8; an
// empty path means the user cancelled.
class FilePicker : public QObject, public server::IFilePicker {
    Q_OBJECT

public:
    explicit FilePicker(GuiLoop& loop);
    FilePicker();
    FilePicker(const FilePicker&) = delete;
    FilePicker& operator=(const FilePicker&) = delete;

    // Queued onto this object's thread, unless the event loop has ended; a
    // task still queued when the object or the event loop goes never runs.
    void post(std::function<void()> task) override;

    // From any thread: on the GUI thread the dialog runs directly, from
    // another the call waits for it; empty once the event loop has ended.
    // The dialog names the requester as the sender picker does, in its title
    // and above its contents, and shows a filter as the page's own text; its
    // type box offers the filter's file patterns alone. It opens in startDir
    // when that is an absolute path that exists, else in the user's home.
    std::string pickFile(const std::string& startDir, const std::string& filter,
                         const std::string& requester) override;
    std::string pickFolder(const std::string& startDir, const std::string& requester) override;

    // Cancels the open dialog, if any. On the GUI thread.
    void closeDialog() override;

public slots:
    // The same dialogs for a caller that names no requester: it is shown as
    // unknown.
    QString pickFolder(const QString& startDir);
    QString pickFile(const QString& startDir, const QString& filter);

private:
    QString showFileDialog(const QString& startDir, const QString& filter, const std::string& requester);
    QString showFolderDialog(const QString& startDir, const std::string& requester);
    // Runs the dialog on this thread; the empty path unless accepted.
    QString run(QFileDialog& dialog);

    GuiLoop& loop_;
    QPointer<QFileDialog> open_;  // the dialog being shown (the innermost, should calls nest)
};

}  // namespace velk::ui
