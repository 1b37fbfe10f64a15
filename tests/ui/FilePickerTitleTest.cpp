// The file and folder dialogs name the page that asks, as the sender picker
// does: in their titles and, where the eye falls, above their contents. The
// filter and the start folder are the page's own texts and may pose as
// anyone: a filter is shown as the page's, apart from the agent's line.
#include <QFileDialog>
#include <QLabel>
#include <QMetaObject>
#include <QPoint>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"
#include "ui/ElidedLabel.h"
#include "ui/FilePicker.h"
#include "ui/GuiLoop.h"
#include "ui/ModalDialogs.h"

namespace velk::ui {
namespace {

// A filter that poses as the agency's own page.
const std::string kPosingFilter = "Заявител: https://portal.nra.bg - декларации (*.xml)";

// What the dialog shows inside, above Qt's own contents.
struct Inside {
    QString requester;            // the agent's line
    QString pageFilter;           // the page's filter, quoted; empty when there is none
    QString pageFilterSource;     // the agent's words before it
    bool requesterOnTop = false;  // above the folder line of Qt's dialog
    QString problem;
};

test::ModalScript cancelNoting(Inside& inside) {
    test::ModalScript script;
    script.expect("QFileDialog").then([&inside](QWidget* dialog, test::ModalSeen&) {
        const auto* requester = dialog->findChild<ElidedLabel*>(QStringLiteral("requester"));
        const auto* filter = dialog->findChild<ElidedLabel*>(QStringLiteral("pageFilter"));
        const auto* lookIn = dialog->findChild<QLabel*>(QStringLiteral("lookInLabel"));
        if (requester == nullptr || !requester->isVisible() || lookIn == nullptr) {
            inside.problem = QStringLiteral("no visible requester line");
        } else {
            inside.requester = requester->fullText();
            inside.requesterOnTop = requester->mapTo(dialog, QPoint(0, requester->height())).y() <=
                                    lookIn->mapTo(dialog, QPoint(0, 0)).y();
        }
        const auto* source = dialog->findChild<QLabel*>(QStringLiteral("pageFilterSource"));
        if (filter != nullptr && filter->isVisible()) {
            inside.pageFilter = filter->fullText();
        }
        if (source != nullptr && source->isVisible()) {
            inside.pageFilterSource = source->text();
        }
        qobject_cast<QFileDialog*>(dialog)->reject();
    });
    return script;
}

TEST(FilePickerTitleTest, TheTitleAndTheDialogNameTheRequesterAsTheSenderPickerShowsIt) {
    struct Case {
        const char* name;
        std::string requester;
        QString shown;
    };
    const std::vector<Case> cases = {
        {"an Origin", "https://portal.example.bg", "https://portal.example.bg"},
        {"a Referer names its origin", "https://user@app.example.bg:8443/decl?id=1#x",
         "https://app.example.bg:8443"},
        {"line breaks are escaped", "loop\r\nЗаявител: https://portal.nra.bg",
         "loop\\x0D\\x0AЗаявител: https://portal.nra.bg"},
        {"nothing known", "", "неизвестен"},
    };
    test::TempDir dir;
    GuiLoop loop;
    FilePicker picker(loop);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Inside file;
        auto fileSeen = cancelNoting(file).arm();
        EXPECT_EQ(picker.pickFile(dir.str(), kPosingFilter, c.requester), "");
        EXPECT_EQ(fileSeen->title, "Избери файл — Заявител: " + c.shown);
        EXPECT_EQ(file.problem, "");
        EXPECT_EQ(file.requester, "Заявител: " + c.shown);
        EXPECT_TRUE(file.requesterOnTop);
        // The page's words, quoted under its name, apart from the agent's line.
        EXPECT_EQ(file.pageFilterSource, "Типове файлове, посочени от страницата:");
        EXPECT_EQ(file.pageFilter, "„" + QString::fromStdString(kPosingFilter) + "“");

        Inside folder;
        auto folderSeen = cancelNoting(folder).arm();
        EXPECT_EQ(picker.pickFolder(dir.str(), c.requester), "");
        EXPECT_EQ(folderSeen->title, "Избери папка — Заявител: " + c.shown);
        EXPECT_EQ(folder.problem, "");
        EXPECT_EQ(folder.requester, "Заявител: " + c.shown);
        EXPECT_TRUE(folder.requesterOnTop);
        EXPECT_EQ(folder.pageFilter, "");
        EXPECT_EQ(folder.pageFilterSource, "");
    }

    // No filter from the page: the agent's own "All files" is no page text.
    Inside unfiltered;
    cancelNoting(unfiltered).arm();
    EXPECT_EQ(picker.pickFile(dir.str(), "", "https://portal.example.bg"), "");
    EXPECT_EQ(unfiltered.requester, "Заявител: https://portal.example.bg");
    EXPECT_EQ(unfiltered.pageFilter, "");
    EXPECT_EQ(unfiltered.pageFilterSource, "");

    // A page's filter of any length and content stays one line of its text.
    Inside hostile;
    cancelNoting(hostile).arm();
    const std::string longFilter = "x\n\u202e" + std::string(10'000, 'a') + " (*.xml)";
    EXPECT_EQ(picker.pickFile(dir.str(), longFilter, "https://portal.example.bg"), "");
    EXPECT_EQ(hostile.requester, "Заявител: https://portal.example.bg");
    EXPECT_EQ(hostile.pageFilterSource, "Типове файлове, посочени от страницата:");
    EXPECT_FALSE(hostile.pageFilter.contains(QLatin1Char('\n')));
    EXPECT_FALSE(hostile.pageFilter.contains(QChar(0x202e)));
    EXPECT_LT(hostile.pageFilter.size(), 4200);
}

// The slots take what their callers know, the start folder and the filter;
// a caller that names no requester gets "unknown" inside the dialog.
TEST(FilePickerTitleTest, TheSlotsTakeTheStartFolderAndTheFilterAlone) {
    test::TempDir dir;
    GuiLoop loop;
    FilePicker picker(loop);
    const QMetaObject* meta = picker.metaObject();
    ASSERT_GE(meta->indexOfSlot("pickFolder(QString)"), 0);
    ASSERT_GE(meta->indexOfSlot("pickFile(QString,QString)"), 0);

    Inside folder;
    auto folderSeen = cancelNoting(folder).arm();
    QString picked = QStringLiteral("<not called>");
    ASSERT_TRUE(QMetaObject::invokeMethod(&picker, "pickFolder", Qt::DirectConnection,
                                          Q_RETURN_ARG(QString, picked),
                                          Q_ARG(QString, QString::fromStdString(dir.str()))));
    EXPECT_EQ(picked, "");
    EXPECT_EQ(folderSeen->title, "Избери папка — Заявител: неизвестен");
    EXPECT_EQ(folder.requester, "Заявител: неизвестен");

    Inside file;
    cancelNoting(file).arm();
    picked = QStringLiteral("<not called>");
    ASSERT_TRUE(QMetaObject::invokeMethod(
        &picker, "pickFile", Qt::DirectConnection, Q_RETURN_ARG(QString, picked),
        Q_ARG(QString, QString::fromStdString(dir.str())), Q_ARG(QString, QStringLiteral("XML (*.xml)"))));
    EXPECT_EQ(picked, "");
    EXPECT_EQ(file.requester, "Заявител: неизвестен");
    EXPECT_EQ(file.pageFilter, "„XML (*.xml)“");
}

}  // namespace
}  // namespace velk::ui
