// Qt's own texts in Bulgarian from Qt's translation, the program's own as
// they are, and a start without the translation file.
#include "agent/QtTranslation.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDate>
#include <QFile>
#include <QLocale>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "ui/FilePicker.h"
#include "ui/MainWindow.h"

namespace velk::agent {
namespace {

QString qt(const char* context, const char* text) {
    return QCoreApplication::translate(context, text);
}

TEST(QtTranslationTest, QtsOwnTextsReadBulgarianAndTheProgramsStayAsTheyAre) {
    ASSERT_TRUE(QFile::exists(qtTranslationsFolder() + "/qtbase_bg.qm"))
        << "Qt's Bulgarian translation is missing: install qttranslations5-l10n (scripts/setup)";
    const QLocale before;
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
        // What Qt writes in words agrees: a file's date reads "12 дек", not "12 Dec".
        EXPECT_EQ(QLocale().language(), QLocale::Bulgarian);
        EXPECT_EQ(QLocale().toString(QDate(2024, 12, 12), "d MMM"), "12 дек");
    }
    EXPECT_EQ(qt("QPlatformTheme", "Cancel"), "Cancel") << "the translation outlived its translator";
    EXPECT_EQ(QLocale(), before) << "the locale outlived the translator";
    EXPECT_EQ(log.stop().size(), 0u);
}

// One text of a translation file: its context, source text and translation.
struct Entry {
    std::string context;
    std::string source;
    QString translation;
};

void put8(QByteArray& out, std::uint8_t value) {
    out.append(static_cast<char>(value));
}

void put32(QByteArray& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        put8(out, static_cast<std::uint8_t>(value >> shift));
    }
}

// The hash Qt's translator finds a source text by (an ELF hash).
std::uint32_t sourceHash(const std::string& source) {
    std::uint32_t h = 0;
    for (const unsigned char c : source) {
        h = (h << 4) + c;
        const std::uint32_t g = h & 0xF0000000u;
        if (g != 0) {
            h ^= g >> 24;
        }
        h &= ~g;
    }
    return h == 0 ? 1 : h;
}

// A translation file as Qt's lrelease writes one: the magic, a block of
// (hash, offset) pairs sorted by hash, and the block of the messages.
QByteArray translationFile(const std::vector<Entry>& entries) {
    QByteArray messages;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> hashes;
    for (const Entry& entry : entries) {
        hashes.emplace_back(sourceHash(entry.source), static_cast<std::uint32_t>(messages.size()));
        put8(messages, 3);  // the translation, UTF-16 big-endian
        put32(messages, static_cast<std::uint32_t>(entry.translation.size() * 2));
        for (const QChar ch : entry.translation) {
            put8(messages, static_cast<std::uint8_t>(ch.unicode() >> 8));
            put8(messages, static_cast<std::uint8_t>(ch.unicode() & 0xFF));
        }
        put8(messages, 6);  // the source text
        put32(messages, static_cast<std::uint32_t>(entry.source.size()));
        messages.append(entry.source.data(), static_cast<int>(entry.source.size()));
        put8(messages, 7);  // the context
        put32(messages, static_cast<std::uint32_t>(entry.context.size()));
        messages.append(entry.context.data(), static_cast<int>(entry.context.size()));
        put8(messages, 1);  // end
    }
    std::sort(hashes.begin(), hashes.end());
    QByteArray file = QByteArray::fromHex("3cb86418caef9c95cd211cbf60a1bddd");
    put8(file, 0x42);
    put32(file, static_cast<std::uint32_t>(hashes.size() * 8));
    for (const auto& [hash, offset] : hashes) {
        put32(file, hash);
        put32(file, offset);
    }
    put8(file, 0x69);
    put32(file, static_cast<std::uint32_t>(messages.size()));
    return file + messages;
}

// Whatever Qt's translation file holds, it answers for Qt's own classes
// alone: a file that also translates the program's texts leaves them as the
// program wrote them.
TEST(QtTranslationTest, AFileThatTranslatesTheProgramsTextsLeavesThemAsTheyAre) {
    const std::string filePicker = ui::FilePicker::staticMetaObject.className();
    const std::string mainWindow = ui::MainWindow::staticMetaObject.className();
    const std::vector<Entry> entries = {
        {"QPlatformTheme", "Cancel", "Откажи"},
        {"QFileDialog", "Files of type:", "Вид на файловете:"},
        {"CloseButton", "Close Tab", "Затвори раздела"},
        {filePicker, "All files (*.*)", "Всички файлове (*.*)"},
        {filePicker, "Избери файл", "Choose a file"},
        {mainWindow, "Готов.", "Ready."},
        {"CertificatePickerDialog", "Избор на сертификат", "Choose a certificate"},
        {"velk::ui::PinPromptDialog", "Продължи", "Continue"},
        {"QtTranslationTest", "mine", "чужд"},
    };
    const test::TempDir folder;
    {
        QFile file(QString::fromStdString(folder.sub("qtbase_bg.qm")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(translationFile(entries)), translationFile(entries).size());
    }
    const auto translation = installQtTranslation(QString::fromStdString(folder.str()));
    ASSERT_NE(translation, nullptr);
    // The file is read: Qt's own texts come from it.
    EXPECT_EQ(qt("QPlatformTheme", "Cancel"), "Откажи");
    EXPECT_EQ(qt("QFileDialog", "Files of type:"), "Вид на файловете:");
    EXPECT_EQ(qt("CloseButton", "Close Tab"), "Затвори раздела");
    // The program's texts are its own.
    for (const Entry& entry : entries) {
        if (entry.context.front() != 'Q' && entry.context != "CloseButton") {
            EXPECT_EQ(qt(entry.context.c_str(), entry.source.c_str()).toStdString(), entry.source)
                << entry.context;
        }
    }
    EXPECT_EQ(qt("QtTranslationTest", "mine"), "mine");
    EXPECT_EQ(ui::FilePicker::tr("All files (*.*)"), "All files (*.*)");
}

TEST(QtTranslationTest, WithoutTheFileQtsTextsStayEnglishWithOneInfoLine) {
    const test::TempDir empty;
    const QLocale before;
    test::LogCapture log;
    EXPECT_EQ(installQtTranslation(QString::fromStdString(empty.str())), nullptr);
    EXPECT_EQ(qt("QPlatformTheme", "Cancel"), "Cancel");
    EXPECT_EQ(QLocale(), before);
    EXPECT_EQ(log.stop().size(), 1u);
    EXPECT_EQ(log.count("INFO", "VezoRodarC: Qt's translation qtbase_bg not found in " + empty.str() +
                                    "; Qt's own texts stay in English"),
              1);
}

}  // namespace
}  // namespace velk::agent
