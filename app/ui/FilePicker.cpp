#include "ui/FilePicker.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QUrl>
#include <QVBoxLayout>
#include <QVariant>

#include <algorithm>
#include <vector>

#include "ui/ElidedLabel.h"
#include "ui/FileDialogDates.h"
#include "ui/GuiLoop.h"
#include "ui/PageFileFilter.h"
#include "ui/RequesterLine.h"
#include "ui/SenderPicker.h"

namespace velk::ui {

namespace {

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

std::string toUtf8(const QString& text) {
    return text.toUtf8().toStdString();
}

// The dialog's purpose and who asks for it, for the title bar.
QString titleFor(const QString& purpose, const QString& requester) {
    return QStringLiteral("%1 — Заявител: %2").arg(purpose, requester);
}

// Puts widget on a row of its own above everything Qt's dialog holds: the
// dialog lays itself out on one grid, which has no way to insert a row.
void putAboveContents(QFileDialog& dialog, QWidget* widget) {
    auto* grid = qobject_cast<QGridLayout*>(dialog.layout());
    if (grid == nullptr) {
        delete widget;  // not Qt's own dialog: nothing to put it in
        return;
    }
    struct Placed {
        QLayoutItem* item;
        int row, column, rowSpan, columnSpan;
    };
    std::vector<Placed> placed;
    int columns = 1;
    while (grid->count() > 0) {
        Placed entry{};
        grid->getItemPosition(0, &entry.row, &entry.column, &entry.rowSpan, &entry.columnSpan);
        entry.item = grid->takeAt(0);
        columns = std::max(columns, entry.column + entry.columnSpan);
        placed.push_back(entry);
    }
    for (int row = grid->rowCount() - 1; row >= 0; --row) {
        grid->setRowStretch(row + 1, grid->rowStretch(row));
    }
    grid->setRowStretch(0, 0);
    grid->addWidget(widget, 0, 0, 1, columns);
    for (const Placed& entry : placed) {
        grid->addItem(entry.item, entry.row + 1, entry.column, entry.rowSpan, entry.columnSpan,
                      entry.item->alignment());
    }
}

// Who asks, in the agent's words, where the eye falls first: without a
// window manager there is no title bar at all. A filter is the page's text
// and may pose as anyone, so it is quoted under the page's name, apart from
// the agent's line.
void showRequester(QFileDialog& dialog, const QString& requester, const QString& pageFilter) {
    auto* panel = new QFrame(&dialog);
    panel->setObjectName(QStringLiteral("requesterPanel"));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 6);
    layout->setSpacing(4);
    layout->addWidget(makeRequesterLine(requester, panel));

    if (!pageFilter.isEmpty()) {
        // The agent's words stay whole; only the quoted page text is cut.
        auto* row = new QHBoxLayout();
        row->setSpacing(6);
        auto* source = new QLabel(QStringLiteral("Типове файлове, посочени от страницата:"), panel);
        source->setObjectName(QStringLiteral("pageFilterSource"));
        source->setProperty("role", QStringLiteral("muted"));
        row->addWidget(source);
        auto* quoted = new ElidedLabel(QStringLiteral("„%1“").arg(pageFilter), panel);
        quoted->setObjectName(QStringLiteral("pageFilter"));
        quoted->setProperty("role", QStringLiteral("muted"));
        QFont italic = quoted->font();
        italic.setItalic(true);
        quoted->setFont(italic);
        row->addWidget(quoted, 1);
        layout->addLayout(row);
    }

    auto* line = new QFrame(panel);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);

    putAboveContents(dialog, panel);
}

// The folder a page names when it is one, else the user's home: never the
// agent's working folder, which is no place of the user's, nor whatever Qt
// finds near a path that is not there. A path to a file is kept: the dialog
// opens its folder with the file chosen.
QString startFolder(const QString& startDir) {
    if (QDir::isAbsolutePath(startDir) && QFileInfo::exists(startDir)) {
        return startDir;
    }
    return QDir::homePath();
}

}  // namespace

FilePicker::FilePicker(GuiLoop& loop) : loop_(loop) {}

FilePicker::FilePicker() : FilePicker(GuiLoop::application()) {}

void FilePicker::post(std::function<void()> task) {
    loop_.post(this, std::move(task));
}

std::string FilePicker::pickFile(const std::string& startDir, const std::string& filter,
                                 const std::string& requester) {
    return toUtf8(showFileDialog(fromUtf8(startDir), fromUtf8(filter), requester));
}

std::string FilePicker::pickFolder(const std::string& startDir, const std::string& requester) {
    return toUtf8(showFolderDialog(fromUtf8(startDir), requester));
}

QString FilePicker::pickFile(const QString& startDir, const QString& filter) {
    return showFileDialog(startDir, filter, std::string());
}

QString FilePicker::pickFolder(const QString& startDir) {
    return showFolderDialog(startDir, std::string());
}

QString FilePicker::showFileDialog(const QString& startDir, const QString& filter,
                                   const std::string& requester) {
    const PageFileFilter pageFilter = readPageFileFilter(toUtf8(filter));
    return loop_.call<QString>(
        this,
        [this, startDir, pageFilter, shownRequester = requesterDisplayText(requester)] {
            // Qt's type box shows its entries as they are, where a person
            // looks for the agent's words: it gets the patterns alone.
            QStringList choices;
            for (const std::string& choice : pageFilter.choices) {
                choices << fromUtf8(choice);
            }
            if (choices.isEmpty()) {
                choices << tr("All files (*.*)");
            }
            QFileDialog dialog(nullptr, titleFor(tr("Избери файл"), shownRequester), startFolder(startDir));
            dialog.setNameFilters(choices);
            dialog.setFileMode(QFileDialog::ExistingFile);
            // Qt's own dialog, which has room for the requester line.
            dialog.setOption(QFileDialog::DontUseNativeDialog);
            showDatesInDefaultLocale(dialog);
            showRequester(dialog, shownRequester, pageTextDisplayText(pageFilter.text));
            return run(dialog);
        },
        QString());
}

QString FilePicker::showFolderDialog(const QString& startDir, const std::string& requester) {
    return loop_.call<QString>(
        this,
        [this, startDir, shownRequester = requesterDisplayText(requester)] {
            QFileDialog dialog(nullptr, titleFor(tr("Избери папка"), shownRequester), startFolder(startDir));
            dialog.setFileMode(QFileDialog::Directory);
            dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks |
                              QFileDialog::DontUseNativeDialog);
            showDatesInDefaultLocale(dialog);
            showRequester(dialog, shownRequester, QString());
            return run(dialog);
        },
        QString());
}

// As QFileDialog's own static functions do it, with the dialog at hand so
// that closeDialog can reach it.
QString FilePicker::run(QFileDialog& dialog) {
    dialog.setSupportedSchemes({QStringLiteral("file")});
    const QPointer<QFileDialog> outer = open_;
    open_ = &dialog;
    const int result = dialog.exec();
    open_ = outer;
    if (result != QDialog::Accepted) {
        return {};
    }
    const QUrl chosen = dialog.selectedUrls().value(0);
    return chosen.isLocalFile() || chosen.isEmpty() ? chosen.toLocalFile() : chosen.toString();
}

void FilePicker::closeDialog() {
    if (open_ != nullptr) {
        open_->reject();
    }
}

}  // namespace velk::ui
