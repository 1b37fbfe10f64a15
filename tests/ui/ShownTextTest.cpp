// Words from outside (a page's texts, a certificate's names, a token's label)
// look the same in every place they appear: the dialogs show them by the
// table the tray's line follows, read by whole code points, so a tag
// character past U+FFFF or a letter that draws as a blank is gone from a
// dialog as it is from the tray, and the log escapes each character they
// leave out. Who asks (a page's origin) is named with those characters
// escaped as the log escapes them, in the dialogs and the tray alike: one
// site must not read as another.
#include <QFileDialog>
#include <QLabel>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/TextUtils.h"
#include "common/VisibleText.h"
#include "server/gate/HeldSites.h"
#include "server/gate/HoldNotice.h"
#include "support/TempDir.h"
#include "ui/CertificateListText.h"
#include "ui/ElidedLabel.h"
#include "ui/FilePicker.h"
#include "ui/GuiLoop.h"
#include "ui/MainWindow.h"
#include "ui/ModalDialogs.h"
#include "ui/PinPromptDialog.h"
#include "ui/ScriptedSigner.h"
#include "ui/SenderPicker.h"

namespace velk::ui {
namespace {

struct OutsideText {
    const char* name;
    std::string text;
};

// None of them an address: each place shows the text itself.
const std::vector<OutsideText>& outsideTexts() {
    static const std::vector<OutsideText> texts = {
        {"right-to-left override", "Фирма\u202E ДОО evil"},
        {"tag characters past U+FFFF", "Фирма\U000E0001\U000E0046\U000E007F ООД"},
        {"tag space between words", "Иван\U000E0020Петров"},
        {"isolates and marks", "\u2067Иван\u2069 \u200FПетров"},
        {"zero width and byte order mark", "\uFEFFИван\u200BПетров"},
        {"line separator and tab", "Иван\u2028Петров\tООД"},
        {"letters that draw as a blank", "\u3164Фирма\u115F\u1160 ООД\uFFA0\u2800"},
        {"default-ignorable marks", "Иван\u034F\uFE0F\U000E0100 \u17B4\u180BПетров\uFFFC"},
    };
    return texts;
}

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// Whether text holds a character that hides, turns or breaks the words
// around it, told by whole code points.
bool holdsInvisible(const QString& text) {
    for (const uint c : text.toUcs4()) {
        if (core::isInvisibleCharacter(c) || core::isControlOrLineBreak(c)) {
            return true;
        }
    }
    return false;
}

// The tray's line, which the dialogs' must equal.
QString trayLine(const std::string& text) {
    return fromUtf8(core::visibleLine(text));
}

TEST(ShownTextTest, TheTextRulesShowWhatTheTrayShows) {
    for (const OutsideText& outside : outsideTexts()) {
        SCOPED_TRACE(outside.name);
        const QString tray = trayLine(outside.text);
        EXPECT_FALSE(holdsInvisible(tray)) << tray.toStdString();
        EXPECT_FALSE(tray.isEmpty());
        // The log escapes every character the line leaves out.
        EXPECT_FALSE(holdsInvisible(fromUtf8(core::escapeControlBytes(outside.text))));

        const QString requester = fromUtf8(core::escapeControlBytes(outside.text));
        EXPECT_EQ(requesterDisplayText(outside.text), requester);
        const server::HoldNotice notice{server::HeldSites::shown(outside.text),
                                        server::DialogGate::Hold::Site, std::chrono::seconds(5),
                                        "https://site.test"};
        EXPECT_TRUE(fromUtf8(notice.trayMessage()).startsWith("Заявител: " + requester + "\n"))
            << notice.trayMessage();
        const QString path = filePathDisplayText(outside.text);
        EXPECT_EQ(path, fromUtf8(core::visibleLineAsTyped(outside.text)));
        EXPECT_FALSE(holdsInvisible(path)) << path.toStdString();

        signing::CertificateInfo info = test::certificate("id", outside.text, "");
        info.issuer = outside.text;
        info.provider = outside.text;
        EXPECT_EQ(certificateItemText(info, false),
                  tray + "\nиздаден от: " + tray + QStringLiteral("   ·   ") + tray);

        core::SenderProfile sender;
        sender.id = "s-000000000001";
        sender.displayName = outside.text;
        EXPECT_EQ(senderEntryText(sender, false), "   " + tray);
    }
}

TEST(ShownTextTest, ThePinPromptShowsTheCertificateAsTheTrayWould) {
    for (const OutsideText& outside : outsideTexts()) {
        SCOPED_TRACE(outside.name);
        PinPromptDialog dialog(fromUtf8(outside.text), false);
        const auto* message = dialog.findChildren<QLabel*>().value(0);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->text(), "<p><b>" + trayLine(outside.text).toHtmlEscaped() +
                                       "</b></p><p style='color:#555'>Въведете PIN за сертификата.</p>");
    }
}

TEST(ShownTextTest, TheDialogsAPageOpensNameItAsTheTrayWould) {
    test::TempDir dir;
    GuiLoop loop;
    FilePicker files(loop);
    SenderPicker senders(loop);
    std::vector<core::SenderProfile> profiles(1);
    profiles[0].id = "s-000000000001";
    profiles[0].displayName = "Фирма Едно ООД";
    for (const OutsideText& outside : outsideTexts()) {
        SCOPED_TRACE(outside.name);
        const QString tray = trayLine(outside.text);
        const QString requester = requesterDisplayText(outside.text);
        EXPECT_FALSE(holdsInvisible(requester)) << requester.toStdString();

        QString requesterLine = "not seen";
        QString pageFilter = "not seen";
        auto fileSeen = test::ModalScript()
                            .expect("QFileDialog")
                            .then([&](QWidget* dialog, test::ModalSeen&) {
                                if (const auto* line = dialog->findChild<ElidedLabel*>("requester")) {
                                    requesterLine = line->fullText();
                                }
                                if (const auto* filter = dialog->findChild<ElidedLabel*>("pageFilter")) {
                                    pageFilter = filter->fullText();
                                }
                                qobject_cast<QFileDialog*>(dialog)->reject();
                            })
                            .arm();
        EXPECT_EQ(files.pickFile(dir.str(), outside.text + " (*.xml)", outside.text), "");
        EXPECT_EQ(fileSeen->title, "Избери файл — Заявител: " + requester);
        EXPECT_EQ(requesterLine, "Заявител: " + requester);
        EXPECT_EQ(pageFilter, "„" + trayLine(outside.text + " (*.xml)") + "“");

        // The senders' names come from settings any local program may write.
        std::vector<core::SenderProfile> named = profiles;
        named.push_back(profiles[0]);
        named[1].id = "s-000000000002";
        named[1].displayName = outside.text;
        QString senderRequesterLine = "not seen";
        auto senderSeen = test::ModalScript()
                              .expectTitle("VELK Agent — Избор на подател")
                              .then([&](QWidget* dialog, test::ModalSeen&) {
                                  if (const auto* line = dialog->findChild<ElidedLabel*>("requester")) {
                                      senderRequesterLine = line->fullText();
                                  }
                              })
                              .click("Отказ")
                              .arm();
        senders.pickSender(named, "", outside.text, "", "/tmp/" + outside.text + ".xml");
        EXPECT_EQ(senderSeen->listItems, QStringList({"Фирма Едно ООД", tray}));
        EXPECT_EQ(senderRequesterLine, "Заявител: " + requester);
        EXPECT_TRUE(senderSeen->labels.contains("Файл: /tmp/" +
                                                fromUtf8(core::visibleLineAsTyped(outside.text)) + ".xml"))
            << senderSeen->labels.join(" | ").toStdString();
    }
}

}  // namespace
}  // namespace velk::ui
