// Qt's type box of the file dialog shows its entries as they are, where a
// person looks for the agent's words: a page's filter reaches it as file
// patterns alone, and no widget of the dialog shows a control, a line break
// or a direction mark of the page's.
#include <QAbstractButton>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"
#include "ui/ElidedLabel.h"
#include "ui/FilePicker.h"
#include "ui/GuiLoop.h"
#include "ui/ModalDialogs.h"
#include "ui/QtPrinters.h"

namespace velk::ui {
namespace {

// What the dialog offers and shows, noted before it is cancelled.
struct Shown {
    QStringList nameFilters;  // what the dialog filters by
    QStringList typeBox;      // the entries of Qt's "Files of type" box
    QString pageFilter;       // the quoted row of the agent's panel
    QStringList texts;        // every text a widget of the dialog shows
};

bool hiddenOrBreaking(const QString& text) {
    for (const QChar ch : text) {
        switch (ch.category()) {
            case QChar::Other_Control:
            case QChar::Other_Format:
            case QChar::Separator_Line:
            case QChar::Separator_Paragraph:
                return true;
            default:
                break;
        }
    }
    return false;
}

test::ModalScript cancelNoting(Shown& shown) {
    test::ModalScript script;
    script.expect("QFileDialog").then([&shown](QWidget* dialog, test::ModalSeen&) {
        auto* files = qobject_cast<QFileDialog*>(dialog);
        shown.nameFilters = files->nameFilters();
        shown.texts << dialog->windowTitle();
        if (const auto* box = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"))) {
            for (int i = 0; i < box->count(); ++i) {
                shown.typeBox << box->itemText(i);
            }
        }
        if (const auto* quoted = dialog->findChild<ElidedLabel*>(QStringLiteral("pageFilter"))) {
            shown.pageFilter = quoted->fullText();
        }
        for (const QWidget* widget : dialog->findChildren<QWidget*>()) {
            if (const auto* label = qobject_cast<const QLabel*>(widget)) {
                shown.texts << label->text();
            } else if (const auto* edit = qobject_cast<const QLineEdit*>(widget)) {
                shown.texts << edit->text() << edit->placeholderText();
            } else if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
                shown.texts << button->text();
            } else if (const auto* box = qobject_cast<const QComboBox*>(widget)) {
                for (int i = 0; i < box->count(); ++i) {
                    shown.texts << box->itemText(i);
                }
            }
            shown.texts << widget->toolTip() << widget->accessibleName();
        }
        files->reject();
    });
    return script;
}

std::string manyEntries(int count) {
    std::string filter;
    for (int i = 0; i < count; ++i) {
        filter += (i == 0 ? "" : ";;") + std::string("Тип ") + std::to_string(i) + " (*.t" +
                  std::to_string(i) + ")";
    }
    return filter;
}

TEST(FilePickerTypeBoxTest, TheTypeBoxOffersThePatternsAloneAndNoWidgetShowsWhatHidesOrBreaks) {
    struct Case {
        const char* name;
        std::string filter;
        QStringList typeBox;
        QString quoted;  // without the quotes; empty: no quoted row
    };
    const QStringList allFiles = {"All files (*.*)"};
    const std::vector<Case> cases = {
        {"a plain filter", "XML (*.xml)", {"*.xml"}, "XML (*.xml)"},
        {"right-to-left override",
         "\u202Egro.arn.latrop//:sptth :летивяаЗ (*.xml)",
         {"*.xml"},
         "gro.arn.latrop//:sptth :летивяаЗ (*.xml)"},
        {"a line break adds no entry of words",
         "XML (*.xml)\nЗаявител: https://portal.nra.bg",
         {"*.xml"},
         "XML (*.xml) Заявител: https://portal.nra.bg"},
        {"line separators",
         "A (*.a)\u2028Заявител: https://portal.nra.bg\r\nB (*.b)",
         {"*.a", "*.b"},
         "A (*.a) Заявител: https://portal.nra.bg B (*.b)"},
        {"tabs", "XML\t(*.xml\t*.txt)", {"*.xml *.txt"}, "XML (*.xml *.txt)"},
        {"NUL", std::string("XML\0 (*.xml)", 12), {"*.xml"}, "XML (*.xml)"},
        {"many entries",
         manyEntries(40),
         {"*.t0", "*.t1", "*.t2", "*.t3", "*.t4", "*.t5", "*.t6", "*.t7"},
         QString()},
        {"patterns with odd characters",
         "X (*.xml Заявител: https://portal.nra.bg *.a/b <b>*</b>)",
         {"*.xml"},
         "X (*.xml Заявител: https://portal.nra.bg *.a/b <b>*</b>)"},
        {"no pattern: every file", "Заявител: https://portal.nra.bg", allFiles,
         "Заявител: https://portal.nra.bg"},
        {"only controls", "\u202E\n\t", allFiles, QString()},
        {"no filter", "", allFiles, QString()},
    };
    test::TempDir dir;
    GuiLoop loop;
    FilePicker picker(loop);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shown shown;
        auto seen = cancelNoting(shown).arm();
        EXPECT_EQ(picker.pickFile(dir.str(), c.filter, "https://portal.example.bg"), "");
        EXPECT_TRUE(seen->found);
        EXPECT_EQ(shown.nameFilters, c.typeBox);
        EXPECT_EQ(shown.typeBox, c.typeBox);
        if (!c.quoted.isEmpty()) {
            EXPECT_EQ(shown.pageFilter, "„" + c.quoted + "“");
        }
        for (const QString& text : shown.texts) {
            EXPECT_FALSE(hiddenOrBreaking(text)) << text.toStdString();
        }
    }

    // A very long filter: the quoted row keeps its start and its patterns,
    // the box the patterns alone.
    Shown shown;
    cancelNoting(shown).arm();
    const std::string longFilter = "\u202E" + std::string(50'000, 'a') + "\n (*.xml)";
    EXPECT_EQ(picker.pickFile(dir.str(), longFilter, "https://portal.example.bg"), "");
    EXPECT_EQ(shown.typeBox, QStringList{"*.xml"});
    EXPECT_LE(shown.pageFilter.size(), 4100);
    EXPECT_TRUE(shown.pageFilter.startsWith("„aaa"));
    EXPECT_TRUE(shown.pageFilter.endsWith("a (*.xml)“"));
    for (const QString& text : shown.texts) {
        EXPECT_FALSE(hiddenOrBreaking(text));
    }
}

}  // namespace
}  // namespace velk::ui
