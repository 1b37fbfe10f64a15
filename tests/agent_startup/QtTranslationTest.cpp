// Qt's own texts in Bulgarian from Qt's translation, the program's own as
// they are, and a start without the translation file.
#include "agent/QtTranslation.h"

#include <QCoreApplication>
#include <QFile>

#include <string>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace velk::agent {
namespace {

QString qt(const char* context, const char* text) {
    return QCoreApplication::translate(context, text);
}

TEST(QtTranslationTest, QtsOwnTextsReadBulgarianAndTheProgramsStayAsTheyAre) {
    ASSERT_TRUE(QFile::exists(qtTranslationsFolder() + "/qtbase_bg.qm"))
        << "Qt's Bulgarian translation is missing: install qttranslations5-l10n (scripts/setup)";
    test::LogCapture log;
    {
        const auto translation = installQtTranslation(qtTranslationsFolder());
        ASSERT_NE(translation, nullptr);
        // The standard buttons, and the file dialog's labels and buttons.
        EXPECT_EQ(qt("QPlatformTheme", "OK"), "Добре");
        EXPECT_EQ(qt("QPlatformTheme", "Cancel"), "Отказ");
        EXPECT_EQ(qt("QFileDialog", "Look in:"), "Преглед на:");
        EXPECT_EQ(qt("QFileDialog", "Files of type:"), "Файлове от тип:");
        EXPECT_EQ(qt("QFileDialog", "&Open"), "&Отваряне");
        // The program's own texts are its own.
        EXPECT_EQ(qt("velk::ui::FilePicker", "All files (*.*)"), "All files (*.*)");
        EXPECT_EQ(qt("CertificatePickerDialog", "Избор на сертификат"), "Избор на сертификат");
    }
    EXPECT_EQ(qt("QPlatformTheme", "Cancel"), "Cancel") << "the translation outlived its translator";
    EXPECT_EQ(log.stop().size(), 0u);
}

TEST(QtTranslationTest, WithoutTheFileQtsTextsStayEnglishWithOneInfoLine) {
    const test::TempDir empty;
    test::LogCapture log;
    EXPECT_EQ(installQtTranslation(QString::fromStdString(empty.str())), nullptr);
    EXPECT_EQ(qt("QPlatformTheme", "Cancel"), "Cancel");
    EXPECT_EQ(log.stop().size(), 1u);
    EXPECT_EQ(log.count("INFO", "VezoRodarC: Qt's translation qtbase_bg not found in " + empty.str() +
                                    "; Qt's own texts stay in English"),
              1);
}

}  // namespace
}  // namespace velk::agent
