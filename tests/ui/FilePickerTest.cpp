/*
 * Tests FilePicker's file and folder dialogs by arming a ModalScript before each pick call; the
 * script's step runs on the QFileDialog once it is shown, records how the dialog was set up, and
 * then accepts or rejects it. The test compares the path that the pick call returns. The cases
 * cover the name filters, the title, the folder the dialog opens in, calls from request threads
 * through server::callOnGuiThread, what the picker does after loop.markEnded(), and closing a
 * dialog once the server's time limit ends the wait.
 */
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/GuiCall.h"
#include "support/TempDir.h"
#include "ui/FilePicker.h"
#include "ui/GuiLoop.h"
#include "ui/ModalDialogs.h"
#include "ui/QtPrinters.h"
#include "ui/RequestThread.h"

namespace velk::ui {
namespace {

using test::ModalScript;

// Answers the file dialog as a user who picks path would.
ModalScript choose(const QString& path, QStringList* filters = nullptr,
                   QFileDialog::Options* options = nullptr) {
    ModalScript script;
    // The path is captured by value; filters and options are written through pointers to the
    // test's locals, which the test reads only after the pick call has returned.
    script.expect("QFileDialog").then([path, filters, options](QWidget* dialog, test::ModalSeen& seen) {
        auto* files = qobject_cast<QFileDialog*>(dialog);
        if (filters != nullptr) {
            *filters = files->nameFilters();
        }
        if (options != nullptr) {
            *options = files->options();
        }
        // An empty path plays a user who cancels, and the picker then answers "" (see the last
        // call of each of the next two tests).
        if (path.isEmpty()) {
            files->reject();
            return;
        }
        // As typed into the name field: selectFile leaves a focused field alone.
        auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        // A missing field is noted in seen.problems instead of dereferencing null; rejecting still
        // closes the dialog so the pick call returns.
        if (name == nullptr) {
            seen.problems << QStringLiteral("no file name field");
            files->reject();
            return;
        }
        name->setText(path);
        static_cast<QDialog*>(files)->accept();  // as the dialog's own Open button does
    });
    return script;
}

// The Cyrillic file name checks that a non-ASCII path comes back byte for byte equal through the
// dialog and the picker.
TEST(FilePickerTest, PicksAFileWithTheGivenOrTheDefaultFilter) {
    test::TempDir dir;
    const std::string file = dir.sub("декларация.xml");
    std::ofstream(file) << "<x/>";
    GuiLoop loop;
    FilePicker picker(loop);

    QStringList filters;
    auto seen = choose(QString::fromStdString(file), &filters).arm();
    // An empty filter yields the picker's own "All files (*.*)", and an empty requester shows as
    // "неизвестен" in the title.
    EXPECT_EQ(picker.pickFile(dir.str(), std::string(), std::string()), file);
    EXPECT_EQ(filters, QStringList{"All files (*.*)"});
    EXPECT_EQ(seen->title, "Избери файл — Заявител: неизвестен");

    choose(QString::fromStdString(file), &filters).arm();
    EXPECT_EQ(picker.pickFile(dir.str(), std::string("XML (*.xml)"), std::string()), file);
    EXPECT_EQ(filters, QStringList{"*.xml"});  // the page's words stay in the quoted row

    choose(QString()).arm();
    EXPECT_EQ(picker.pickFile(dir.str(), std::string(), std::string()), "");
}

// Besides the chosen folder, the dialog must carry ShowDirsOnly and DontResolveSymlinks.
TEST(FilePickerTest, PicksAFolderShowingFoldersOnly) {
    test::TempDir dir;
    GuiLoop loop;
    FilePicker picker(loop);
    const std::string folder = dir.sub("папка");
    std::filesystem::create_directory(folder);
    QFileDialog::Options options;
    auto seen = choose(QString::fromStdString(folder), nullptr, &options).arm();
    EXPECT_EQ(picker.pickFolder(dir.str(), std::string()), folder);
    EXPECT_EQ(seen->title, "Избери папка — Заявител: неизвестен");
    EXPECT_TRUE(options.testFlag(QFileDialog::ShowDirsOnly));
    EXPECT_TRUE(options.testFlag(QFileDialog::DontResolveSymlinks));

    choose(QString()).arm();
    EXPECT_EQ(picker.pickFolder(dir.str(), std::string()), "");
}

// A page names where the dialog opens; it opens in the user's home when that
// is no folder or file there is, never in the agent's working folder.
TEST(FilePickerTest, TheDialogsOpenInTheNamedPlaceElseInTheHome) {
    test::TempDir dir;
    const std::string folder = dir.sub("папка");
    std::filesystem::create_directory(folder);
    const std::string file = dir.sub("DEKLAR.TXT");
    std::ofstream(file) << "x";
    const QString home = QFileInfo(QDir::homePath()).canonicalFilePath();
    // If the tests ran in the home folder, a fallback to home and a fallback to the working folder
    // would look the same, so the case table would prove nothing.
    ASSERT_NE(home, QFileInfo(QDir::currentPath()).canonicalFilePath());
    struct Case {
        const char* name;
        std::string startDir;
        QString opensIn;
    };
    // An existing file opens in its parent folder, dir. The relative "папка" names a folder that
    // exists under dir, yet it still opens the home, because it is not resolved against dir.
    const std::vector<Case> cases = {
        {"an existing folder", folder, QString::fromStdString(folder)},
        {"an existing file: its folder", file, QString::fromStdString(dir.str())},
        {"none", "", home},
        {"a relative path", "папка", home},
        {"a folder that is not there", dir.sub("няма/такава"), home},
        {"a name that is not there, in an existing folder", dir.sub("няма"), home},
        {"white space", "  ", home},
    };
    GuiLoop loop;
    FilePicker picker(loop);
    for (const Case& c : cases) {
        // Each case is run through both the file and the folder dialog.
        for (const bool folderDialog : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (folderDialog ? ", folder dialog" : ", file dialog"));
            QString opened;
            ModalScript()
                .expect("QFileDialog")
                .then([&opened](QWidget* dialog, test::ModalSeen&) {
                    auto* files = qobject_cast<QFileDialog*>(dialog);
                    opened = QFileInfo(files->directory().absolutePath()).canonicalFilePath();
                    files->reject();
                })
                .arm();
            // The script rejects every dialog, so both pick calls must return "".
            EXPECT_EQ(folderDialog ? picker.pickFolder(c.startDir, std::string())
                                   : picker.pickFile(c.startDir, std::string(), std::string()),
                      "");
            EXPECT_EQ(opened, QFileInfo(c.opensIn).canonicalFilePath());
        }
    }
}

TEST(FilePickerTest, RequestThreadsReachTheDialogUntilTheLoopEnds) {
    test::TempDir dir;
    GuiLoop loop;
    FilePicker picker(loop);
    const std::string file = dir.sub("a.txt");
    std::ofstream(file) << "a";
    choose(QString::fromStdString(file)).arm();
    // The pick is run on the GUI thread and its result is handed back. The stop token is never
    // triggered, "<gave up>" is returned only if the wait ends first, and the limit is five
    // minutes.
    const std::string picked = test::fromRequestThread<std::string>([&] {
        std::stop_source stop;
        return server::callOnGuiThread<std::string>(
            picker, [&] { return picker.pickFile(dir.str(), std::string(), std::string()); },
            stop.get_token(), std::string("<gave up>"), std::chrono::minutes(5));
    });
    EXPECT_EQ(picked, file);

    // No script is armed for the next call, so it passes only if the picker answers "" once the
    // loop is marked ended.
    loop.markEnded();
    const std::string after =
        test::fromRequestThread<std::string>([&] { return picker.pickFolder(dir.str(), std::string()); });
    EXPECT_EQ(after, "");
}

TEST(FilePickerTest, ADialogTheServerStopsWaitingForIsClosed) {
    test::TempDir dir;
    GuiLoop loop;
    FilePicker picker(loop);
    // The file dialog and the folder dialog go through the same check.
    const std::vector<std::pair<const char*, std::function<std::string()>>> dialogs = {
        {"file", [&] { return picker.pickFile(dir.str(), std::string(), std::string()); }},
        {"folder", [&] { return picker.pickFolder(dir.str(), std::string()); }},
    };
    for (const auto& [name, pick] : dialogs) {
        // The time limit passes once the dialog is up; the script fails
        // unless the dialog then closes.
        std::stop_source timeUp;
        auto seen = ModalScript()
                        .expect("QFileDialog")
                        .then([&timeUp](QWidget*, test::ModalSeen&) { timeUp.request_stop(); })
                        .arm();
        const std::string picked = test::fromRequestThread<std::string>([&picker, &pick = pick, &timeUp] {
            std::stop_source stop;
            // The token from stop is never triggered; the extra timeUp token, stopped by the
            // script's step, is what ends the wait and makes the call return "<gave up>".
            return server::callOnGuiThread<std::string>(picker, pick, stop.get_token(),
                                                        std::string("<gave up>"), std::chrono::minutes(5),
                                                        timeUp.get_token());
        });
        EXPECT_TRUE(test::waitFinished(seen)) << name;
        EXPECT_TRUE(seen->found) << name;
        EXPECT_TRUE(seen->problems.isEmpty()) << name << ": " << seen->problems.join("; ").toStdString();
        EXPECT_EQ(picked, "<gave up>") << name;
        // The dialog must close within 30'000 ms, that is 30 seconds, after the wait has ended.
        EXPECT_TRUE(QTest::qWaitFor([] { return QApplication::activeModalWidget() == nullptr; }, 30'000))
            << name << ": the dialog is still open";
    }
}

}  // namespace
}  // namespace velk::ui
