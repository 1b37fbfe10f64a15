// The file and folder dialogs a page opens write a file's date and size in
// the program's default locale (Bulgarian where Qt's translation is), not in
// the system's ("12 Dec 2024 10:05:00", "4 bytes" under C.UTF-8), and the
// date column has
// room for its Bulgarian header and a date, whatever column widths Qt
// restores from the user's other programs.
#include <fcntl.h>
#include <sys/stat.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFont>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLibraryInfo>
#include <QLocale>
#include <QSettings>
#include <QTranslator>
#include <QTreeView>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"
#include "ui/FilePicker.h"
#include "ui/GuiLoop.h"
#include "ui/ModalDialogs.h"
#include "ui/QtPrinters.h"

namespace velk::ui {
namespace {

// What the dialog's detail view shows, noted before it is cancelled.
struct DateColumn {
    QString header;
    QString date;  // of the one entry of the folder
    QString size;  // of the same
    int width = 0;
    int headerNeeds = 0;
    int dateNeeds = 0;
    bool everyColumnShown = false;  // without a sideways scroll
};

test::ModalScript cancelNoting(DateColumn& seen) {
    test::ModalScript script;
    script.expect("QFileDialog").then([&seen](QWidget* dialog, test::ModalSeen&) {
        auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
        if (view != nullptr) {
            // The folder is read on a thread of Qt's: its entry comes in a while.
            QElapsedTimer waited;
            waited.start();
            while (view->model()->rowCount(view->rootIndex()) == 0 && waited.elapsed() < 20'000) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            }
            // Widened once laid out, in a turn of the dialog's loop.
            const auto everyColumnShown = [view] {
                return view->header()->length() <= view->viewport()->width();
            };
            while (!everyColumnShown() && waited.elapsed() < 20'000) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            }
            seen.everyColumnShown = everyColumnShown();
            const QModelIndex entry = view->model()->index(0, 3, view->rootIndex());
            seen.header = view->model()->headerData(3, Qt::Horizontal).toString();
            seen.date = entry.data().toString();
            seen.size = view->model()->index(0, 1, view->rootIndex()).data().toString();
            seen.width = view->header()->sectionSize(3);
            seen.headerNeeds = view->header()->sectionSizeHint(3);
            seen.dateNeeds = view->fontMetrics().horizontalAdvance(seen.date);
        }
        qobject_cast<QFileDialog*>(dialog)->reject();
    });
    return script;
}

// Each entry's name and size as the dialog's detail view shows them, once
// every one of `entries` is listed; the dialog is then cancelled.
test::ModalScript cancelNotingSizes(int entries, std::map<std::string, std::string>& sizes) {
    test::ModalScript script;
    script.expect("QFileDialog").then([entries, &sizes](QWidget* dialog, test::ModalSeen&) {
        auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
        if (view != nullptr) {
            // Read on a thread of Qt's, the entries come in a while.
            QElapsedTimer waited;
            waited.start();
            while (view->model()->rowCount(view->rootIndex()) < entries && waited.elapsed() < 20'000) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            }
            for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row) {
                const QString name = view->model()->index(row, 0, view->rootIndex()).data().toString();
                sizes[name.toStdString()] =
                    view->model()->index(row, 1, view->rootIndex()).data().toString().toStdString();
            }
        }
        qobject_cast<QFileDialog*>(dialog)->reject();
    });
    return script;
}

class FilePickerDatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(qtTranslation_.load(QStringLiteral("qtbase_bg"),
                                        QLibraryInfo::location(QLibraryInfo::TranslationsPath)))
            << "Qt's Bulgarian translation is missing: install qttranslations5-l10n (scripts/setup)";
        QCoreApplication::installTranslator(&qtTranslation_);
        QLocale::setDefault(QLocale(QLocale::Bulgarian, QLocale::Bulgaria));
        // The agent's font, at which the dialog fits the offscreen screen.
        QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    }
    void TearDown() override {
        QLocale::setDefault(before_);
        QApplication::setFont(fontBefore_);
        QCoreApplication::removeTranslator(&qtTranslation_);
    }

    // The entry's modification time: 12 December 2024, 10:05 local time.
    static void dateIt(const std::string& path) {
        const timespec times[2] = {
            {0, UTIME_OMIT},
            {static_cast<time_t>(QDateTime(QDate(2024, 12, 12), QTime(10, 5)).toSecsSinceEpoch()), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }

    // Both dialogs on a folder of one dated entry: its date in Bulgarian, in
    // a column that holds it and its header, every column in sight.
    void expectDatesShownWhole() {
        const std::string files = dir_.sub("files");
        const std::string folders = dir_.sub("folders");
        std::filesystem::create_directories(files);
        std::filesystem::create_directories(folders + "/отчети");
        std::ofstream(files + "/отчет.xml") << "<a/>";
        dateIt(files + "/отчет.xml");
        dateIt(folders + "/отчети");

        GuiLoop loop;
        FilePicker picker(loop);
        for (const bool folder : {false, true}) {
            SCOPED_TRACE(folder ? "folder dialog" : "file dialog");
            DateColumn seen;
            auto script = cancelNoting(seen).arm();
            if (folder) {
                EXPECT_EQ(picker.pickFolder(folders, "https://portal.example.bg"), "");
            } else {
                EXPECT_EQ(picker.pickFile(files, "XML (*.xml)", "https://portal.example.bg"), "");
            }
            ASSERT_TRUE(script->found);
            EXPECT_EQ(seen.date.toStdString(), "12.12.24 г. 10:05 ч.");
            // A folder has no size; a file's is in the default locale's words.
            EXPECT_EQ(seen.size.toStdString(), folder ? "" : "4 байта");
            EXPECT_FALSE(seen.size.contains("bytes")) << seen.size.toStdString();
            EXPECT_EQ(seen.header.toStdString(), "Дата на промяна");
            EXPECT_GE(seen.width, seen.headerNeeds);
            EXPECT_GT(seen.width, seen.dateNeeds);
            EXPECT_TRUE(seen.everyColumnShown);
        }
    }

    const QLocale before_;
    const QFont fontBefore_ = QApplication::font();
    QTranslator qtTranslation_;
    test::TempDir dir_;
};

TEST_F(FilePickerDatesTest, DatesReadInTheDefaultLocaleAndTheColumnHoldsThemAndItsHeader) {
    expectDatesShownWhole();
}

// A size under a kilobyte is written in bytes, in the counted form Bulgarian
// takes after a number ("25 байта", as "25 лева"), not in the plural that
// stands alone ("байтове"); one byte is "1 байт". Larger sizes stay as Qt
// writes them in the default locale.
TEST_F(FilePickerDatesTest, SizesInBytesReadAsBulgarianDoesAfterANumber) {
    const std::string files = dir_.sub("sizes");
    std::filesystem::create_directories(files);
    const std::vector<std::pair<std::string, std::uintmax_t>> entries = {
        {"празен.xml", 0},
        {"един.xml", 1},
        {"два.xml", 2},
        {"отчет.xml", 25},
        {"почти-килобайт.xml", 1023},
        {"килобайт.xml", 1024},
        {"голям.xml", 3 * 1024 * 1024 + 512 * 1024},
    };
    for (const auto& [name, size] : entries) {
        std::ofstream(files + "/" + name).close();
        std::filesystem::resize_file(files + "/" + name, size);
    }

    GuiLoop loop;
    FilePicker picker(loop);
    std::map<std::string, std::string> sizes;
    auto script = cancelNotingSizes(static_cast<int>(entries.size()), sizes).arm();
    EXPECT_EQ(picker.pickFile(files, "XML (*.xml)", "https://portal.example.bg"), "");
    ASSERT_TRUE(script->found);

    EXPECT_EQ(sizes["празен.xml"], "0 байта");
    EXPECT_EQ(sizes["един.xml"], "1 байт");
    EXPECT_EQ(sizes["два.xml"], "2 байта");
    EXPECT_EQ(sizes["отчет.xml"], "25 байта");
    // The number as the locale writes it, its thousands apart.
    EXPECT_EQ(sizes["почти-килобайт.xml"], "1\u00a0023 байта");
    EXPECT_EQ(sizes["килобайт.xml"], "1,00 KiB");
    EXPECT_EQ(sizes["голям.xml"], "3,50 MiB");
    EXPECT_EQ(sizes.size(), entries.size()) << testing::PrintToString(sizes);
}

// Qt's file dialogs, in every program of the user, save their column widths
// on closing and restore them on opening, whatever font and screen they had.
// The widths are saved here by a dialog of Qt's own, as another program would.
TEST_F(FilePickerDatesTest, ColumnWidthsSavedElsewhereLeaveTheDateInSight) {
    struct Case {
        const char* name;
        std::vector<int> widths;  // name, size, type, date
    };
    const std::vector<Case> cases = {
        {"a name column widened", {2000, 74, 75, 165}},
        {"a narrow date column", {297, 74, 75, 40}},
        {"every column wide", {1500, 600, 600, 900}},
    };
    const auto widthsQtRestores = [] {
        QFileDialog restored;
        restored.setOption(QFileDialog::DontUseNativeDialog);
        const QHeaderView* header = restored.findChild<QTreeView*>(QStringLiteral("treeView"))->header();
        std::vector<int> widths;
        for (int column = 0; column < header->count(); ++column) {
            widths.push_back(header->sectionSize(column));
        }
        return widths;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            QFileDialog other;
            other.setOption(QFileDialog::DontUseNativeDialog);
            QHeaderView* header = other.findChild<QTreeView*>(QStringLiteral("treeView"))->header();
            for (int column = 0; column < static_cast<int>(c.widths.size()); ++column) {
                header->resizeSection(column, c.widths[column]);
            }
        }
        ASSERT_EQ(widthsQtRestores(), c.widths);
        expectDatesShownWhole();
    }
    // Later dialogs of this program start from Qt's own widths again.
    QSettings(QSettings::UserScope, QStringLiteral("QtProject")).remove(QStringLiteral("FileDialog"));
}

}  // namespace
}  // namespace velk::ui
