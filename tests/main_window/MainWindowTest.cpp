#include "ui/MainWindow.h"

#include <QtTest/qtestspontaneevent.h>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/FileSettings.h"
#include "common/AgentVersion.h"
#include "common/JsonUtils.h"
#include "engine/InMemorySettings.h"
#include "engine/TestOperations.h"
#include "engine/VelkEngine.h"
#include "infrastructure/signing/pins/BackedPinIds.h"
#include "infrastructure/signing/pins/CertificatePins.h"
#include "infrastructure/signing/pins/PinStore.h"
#include "infrastructure/signing/pkcs11/ReaderNotAnsweringException.h"
#include "infrastructure/signing/signers/SignerFactory.h"
#include "infrastructure/signing/signers/SignerWin.h"
#include "platform/AutoStart.h"
#include "support/CertStoreFolder.h"
#include "support/ComposedPkcs12.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/SoftHsmToken.h"
#include "support/TempDir.h"
#include "ui/ApiPortNotice.h"
#include "ui/HeldSiteList.h"
#include "ui/HeldSitesPanel.h"
#include "ui/ModalDialogs.h"
#include "ui/QtPrinters.h"
#include "ui/ScriptedSigner.h"

namespace velk::test {
namespace {

using core::SenderProfile;
using core::VelkEngine;
using ui::MainWindow;

constexpr const char* kLater = "2099-01-01T00:00:00Z";
const QString kNew = QStringLiteral("+ Създай нов");
const QString kRemember = QStringLiteral("Запомни PIN (няма да пита отново)");
const QString kLoading = QStringLiteral("Зареждане на сертификата…");
const QString kSavingPin = QStringLiteral("Запазване на PIN…");
const QString kUnreadable =
    QStringLiteral("Сертификатът не може да бъде прочетен сега: четецът на карти не отговаря");
constexpr const char* kPicker = "velk::ui::CertificatePickerDialog";

// The engine tests' sender, with an EIK the settings store saves: nine
// digits, the last from the id.
SenderProfile storedSender(const std::string& id) {
    SenderProfile sender = test::testSender(id);
    sender.identifier = "20000000" + std::to_string(static_cast<unsigned char>(id.back()) % 10);
    return sender;
}

// ---------------------------------------------------------------------------
// The text rules alone

struct CommonNameCase {
    QString subject;
    QString name;
};

TEST(MainWindowText, CommonNameIsTheTextAfterCnUpToTheNextComma) {
    const std::vector<CommonNameCase> cases = {
        {"", ""},
        {"O=Фирма, C=BG", "O=Фирма, C=BG"},  // no CN: the whole subject
        {"CN=Иван Петров, O=Фирма, C=BG", "Иван Петров"},
        {"C=BG, CN=  Мария  ", "Мария"},  // up to the end, trimmed
        {"SERIALNUMBER=PNOBG-1, CN=Иван,O=X", "Иван"},
        {"cn=lower, O=X", "cn=lower, O=X"},  // "CN=" is case-sensitive
        {"CN=, O=X", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ui::commonNameOf(c.subject), c.name) << c.subject.toStdString();
    }
}

TEST(MainWindowText, LongCertificateNamesAreCutByCharacters) {
    const QString cyrillic48(48, QChar(0x0416));  // 96 bytes in UTF-8
    const QString cyrillic60(60, QChar(0x0416));
    QString emoji48;
    for (int i = 0; i < 48; ++i) {
        emoji48 += QString::fromUcs4(U"😀", 1);  // two UTF-16 units each
    }
    struct Case {
        QString name;
        QString shown;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {cyrillic48, cyrillic48},
        {cyrillic60, QString(47, QChar(0x0416)) + QChar(0x2026)},
        {QString(49, 'a'), QString(47, 'a') + QChar(0x2026)},
        {emoji48, emoji48},
        {emoji48 + "x", QString::fromUcs4(emoji48.toUcs4().constData(), 47) + QChar(0x2026)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ui::shortCertificateName(c.name), c.shown) << c.name.toStdString();
    }
}

TEST(MainWindowText, SenderEntriesMarkTheActiveSender) {
    SenderProfile named;
    named.id = "s-1";
    named.displayName = "Фирма";
    SenderProfile unnamed;
    unnamed.id = "s-2";
    EXPECT_EQ(ui::senderEntryText(named, true), "★ Фирма");
    EXPECT_EQ(ui::senderEntryText(named, false), "   Фирма");
    EXPECT_EQ(ui::senderEntryText(unnamed, false), "   s-2");
    // A name that shows nothing is no name.
    SenderProfile blank;
    blank.id = "s-3";
    blank.displayName = "\u3164\u2800\u200B";
    EXPECT_EQ(ui::senderEntryText(blank, false), "   s-3");
}

signing::CertificateInfo withKeyType(signing::CertificateInfo info, const char* keyType) {
    info.keyTypeUnlessRsa = keyType;
    return info;
}

// ---------------------------------------------------------------------------
// The window over a real engine and a real settings store

class MainWindowTest : public ::testing::Test {
protected:
    MainWindowTest() {
        auto store = std::make_unique<agent::FileSettings>(settingsPath());
        settings = store.get();
        engine = std::make_unique<VelkEngine>(std::move(store));
        signer.certificates = {certificate("CERT-a", "CN=Алфа Сертификат, O=Тест", kLater, true),
                               certificate("CERT-b", "CN=Бета, O=Тест", kLater, true)};
    }
    ~MainWindowTest() override {
        closeAllModals();
        window.reset();
    }

    std::string settingsPath() const { return home.dataHome() + "/VEZORodar/settings.json"; }

    // The window, once its certificate label has its listing.
    MainWindow& open() {
        window = std::make_unique<MainWindow>(settings, &signer);
        settled();
        return *window;
    }

    // Waits while the window waits for the signer: its label's listing, a
    // PIN on its way to the store and the engine.
    void settled() {
        const auto waiting = [this] {
            return certificateLabel()->text() == kLoading || status() == kSavingPin;
        };
        EXPECT_TRUE(QTest::qWaitFor([&] { return !waiting(); }, 20'000)) << "still waiting for the signer";
    }

    template <class W>
    W* child(const char* name) {
        W* widget = window->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    QComboBox* senderCombo() { return child<QComboBox>("senderCombo"); }
    QLineEdit* nameEdit() { return child<QLineEdit>("displayNameEdit"); }
    QLabel* certificateLabel() { return child<QLabel>("certificateLabel"); }
    void press(const char* button) { child<QPushButton>(button)->click(); }

    QStringList senderEntries() {
        QStringList entries;
        for (int i = 0; i < senderCombo()->count(); ++i) {
            entries << senderCombo()->itemText(i);
        }
        return entries;
    }
    QString status() { return window->statusBar()->currentMessage(); }

    // Chooses a certificate in the picker (by row), then answers the PIN
    // prompt when a PIN is given.
    std::shared_ptr<const ModalSeen> pickCertificate(int row,
                                                     const std::optional<QString>& pin = std::nullopt,
                                                     bool remember = true) {
        auto picker = ModalScript().expect(kPicker).settled().selectRow(row).click("OK").arm();
        std::shared_ptr<const ModalSeen> prompt;
        if (pin) {
            prompt = ModalScript()
                         .expect("velk::ui::PinPromptDialog")
                         .type(*pin)
                         .tick(kRemember, remember)
                         .click("Продължи")
                         .arm();
        }
        press("certificateButton");
        EXPECT_TRUE(picker->finished && picker->problems.isEmpty())
            << picker->problems.join("; ").toStdString();
        settled();
        return prompt;
    }

    // The PIN the session presents in a run for the sender.
    std::string pinInRun(const std::string& senderId) {
        const auto result = engine->execute(kEchoOp, "{}", std::nullopt, {}, senderId);
        EXPECT_TRUE(result.success) << result.error;
        return core::json::parse(result.json).at("metadata").at("pin").get<std::string>();
    }

    std::string savedIdNamed(const std::string& name) {
        for (const SenderProfile& sender : settings->listSenders()) {
            if (sender.displayName == name) {
                return sender.id;
            }
        }
        return {};
    }

    IsolatedHome home;
    ScriptedSigner signer;
    core::ISettingsProvider* settings = nullptr;
    std::unique_ptr<VelkEngine> engine;
    std::unique_ptr<MainWindow> window;
};

TEST_F(MainWindowTest, WithoutSendersOnlyNewIsListedAndDeleteIsOff) {
    open();
    EXPECT_EQ(senderEntries(), QStringList{kNew});
    EXPECT_EQ(nameEdit()->text(), "");
    EXPECT_EQ(child<QLineEdit>("identifierEdit")->text(), "");
    EXPECT_EQ(child<QComboBox>("identifierTypeCombo")->currentText(), "-- избери --");
    EXPECT_EQ(certificateLabel()->text(), "(нищо избрано)");
    EXPECT_FALSE(child<QPushButton>("deleteButton")->isEnabled());
    EXPECT_EQ(status(), "Готов.");
    EXPECT_EQ(window->windowTitle(), "VELK Agent");
}

// While another program holds the local API's port, the status line under
// the notice says that the local API does not work, never "Готов.": at once,
// and after a PIN is kept too; "Готов." again once the port is the agent's.
TEST_F(MainWindowTest, TheReadyLineSaysWhetherTheLocalApiWorks) {
    // A certificate of its own: the PIN holder outlives the test.
    signer.certificates = {certificate("CERT-port", "CN=Порт, O=Тест", kLater, false)};
    open();
    const QString taken = "Локалният API на агента не работи: порт 6123 е зает от друга програма.";
    ui::ApiPortNotice& notice = window->apiPortNotice();
    notice.showPortTaken(6123);
    EXPECT_EQ(status(), taken);

    pickCertificate(0, QString("1357"), false);
    settled();
    EXPECT_EQ(status(), taken);

    notice.clear();
    EXPECT_EQ(status(), "Готов.");
    signing::CertificatePins::forget("CERT-port");
}

TEST_F(MainWindowTest, OpensOnTheActiveSenderWithItsValues) {
    settings->upsertSender(storedSender("a"));
    settings->upsertSender(storedSender("b"));
    settings->setActiveSender("b");
    open();
    EXPECT_EQ(senderEntries(), (QStringList{"   Подател a", "★ Подател b", kNew}));
    EXPECT_EQ(senderCombo()->currentIndex(), 1);
    EXPECT_EQ(nameEdit()->text(), "Подател b");
    auto* identifier = child<QLineEdit>("identifierEdit");
    EXPECT_EQ(identifier->text(), QString::fromStdString(storedSender("b").identifier));
    EXPECT_EQ(identifier->echoMode(), QLineEdit::Password);
    EXPECT_EQ(child<QComboBox>("identifierTypeCombo")->currentText(), "ЕИК / Булстат на търговец");
    EXPECT_EQ(child<QPlainTextEdit>("apiKeyEdit")->toPlainText(), "KEY-b");
    EXPECT_TRUE(child<QPushButton>("deleteButton")->isEnabled());

    press("identifierEyeButton");
    EXPECT_EQ(identifier->echoMode(), QLineEdit::Normal);
    press("identifierEyeButton");
    EXPECT_EQ(identifier->echoMode(), QLineEdit::Password);

    senderCombo()->setCurrentIndex(2);  // "+ Създай нов": an empty form
    EXPECT_EQ(nameEdit()->text(), "");
    EXPECT_FALSE(child<QPushButton>("deleteButton")->isEnabled());
}

TEST_F(MainWindowTest, SavedValuesAreTrimmedAndTheTypeIsTaken) {
    SenderProfile stored = storedSender("a");
    stored.signerEmail = "signer@example.bg";
    settings->upsertSender(stored);
    open();
    nameEdit()->setText("  Нова фирма  ");
    child<QLineEdit>("identifierEdit")->setText(" 8001010000 ");
    auto* type = child<QComboBox>("identifierTypeCombo");
    type->setCurrentIndex(type->findText("ЕГН на физическо лице"));
    child<QPlainTextEdit>("apiKeyEdit")->setPlainText("\n KEY-new \n");
    press("saveButton");

    const auto saved = settings->getSender("a");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->displayName, "Нова фирма");
    EXPECT_EQ(saved->identifier, "8001010000");
    EXPECT_EQ(saved->identifierType, core::IdentifierType::IND_EGN);
    EXPECT_EQ(saved->apiKey, "KEY-new");
    EXPECT_EQ(saved->certificateId, "CERT-a");
    EXPECT_EQ(saved->signerEmail, "signer@example.bg");  // not shown, kept
    EXPECT_EQ(status(), "Запазено: Нова фирма");
}

struct IncompleteCase {
    const char* name;
    QString displayName;
    QString identifier;
};

TEST_F(MainWindowTest, SavingWithoutNameAndIdentifierSavesNothing) {
    open();
    const std::vector<IncompleteCase> cases = {{"empty", "", ""}, {"blanks", "   ", " \t "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nameEdit()->setText(c.displayName);
        child<QLineEdit>("identifierEdit")->setText(c.identifier);
        auto box = ModalScript().expect("QMessageBox").click("OK").arm();
        press("saveButton");
        EXPECT_TRUE(box->found);
        EXPECT_EQ(box->title, "Непълни данни");
        EXPECT_TRUE(box->labels.contains("Моля, въведете поне име или идентификатор."));
        EXPECT_TRUE(settings->listSenders().empty());
        EXPECT_EQ(window->focusWidget(), nameEdit());
    }
}

// An identifier its type does not take is refused in words, before anything
// is saved; once it fits, the sender is saved.
TEST_F(MainWindowTest, AnIdentifierItsTypeDoesNotTakeIsRefusedBeforeSaving) {
    struct Case {
        const char* type;
        QString identifier;
        QString words;
    };
    const std::vector<Case> cases = {
        {"ЕИК / Булстат на търговец", "",
         "Не е въведен идентификатор за избрания тип. ЕИК / Булстат на търговец се състои от 9 или 13 "
         "цифри."},
        {"ЕИК / Булстат на търговец", " 12345678 ",
         "Идентификаторът не отговаря на избрания тип. ЕИК / Булстат на търговец се състои от 9 или 13 "
         "цифри."},
        {"ЕГН на физическо лице", "80010100001",
         "Идентификаторът не отговаря на избрания тип. ЕГН се състои от 10 цифри."},
    };
    open();
    auto* identifier = child<QLineEdit>("identifierEdit");
    auto* type = child<QComboBox>("identifierTypeCombo");
    nameEdit()->setText("Фирма");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        type->setCurrentIndex(type->findText(c.type));
        identifier->setText(c.identifier);
        auto box = ModalScript().expect("QMessageBox").click("OK").arm();
        press("saveButton");
        EXPECT_TRUE(box->found);
        EXPECT_EQ(box->title, "Невалиден идентификатор");
        EXPECT_TRUE(box->labels.contains(c.words)) << box->labels.join(" | ").toStdString();
        EXPECT_TRUE(settings->listSenders().empty());
        EXPECT_FALSE(std::filesystem::exists(settingsPath()));
        EXPECT_EQ(window->focusWidget(), identifier);
    }

    type->setCurrentIndex(type->findText("ЕИК / Булстат на търговец"));
    identifier->setText(" 123456789 ");
    auto box = ModalScript().expect("QMessageBox").click("No").arm();  // no certificate yet
    press("saveButton");
    EXPECT_EQ(box->title, "Липсва сертификат");
    const auto saved = settings->getSender(savedIdNamed("Фирма"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->identifier, "123456789");
    EXPECT_EQ(saved->identifierType, core::IdentifierType::BUS_BULSTAT);
}

TEST_F(MainWindowTest, SavingWithoutCertificateAsksFirst) {
    struct Case {
        const char* answer;
        bool saved;
    };
    for (const Case& c : {Case{"Yes", false}, Case{"No", true}}) {
        SCOPED_TRACE(c.answer);
        open();
        nameEdit()->setText("Фирма без КЕП");
        auto box = ModalScript().expect("QMessageBox").click(c.answer).arm();
        // Yes opens the certificate picker (cancelled here) instead of saving.
        std::shared_ptr<const ModalSeen> picker;
        if (!c.saved) {
            picker = ModalScript().expect(kPicker).click("Cancel").arm();
        }
        press("saveButton");
        EXPECT_EQ(box->title, "Липсва сертификат");
        EXPECT_EQ(box->defaultButton, "Yes");
        if (picker) {
            EXPECT_TRUE(picker->found);
        }
        EXPECT_EQ(settings->listSenders().size(), c.saved ? 1u : 0u);
        if (c.saved) {
            // The only sender becomes the active one.
            const std::string id = savedIdNamed("Фирма без КЕП");
            EXPECT_EQ(settings->activeSenderId(), id);
            EXPECT_EQ(settings->getSender(id)->certificateId, "");
            EXPECT_EQ(senderEntries(), (QStringList{"★ Фирма без КЕП", kNew}));
            EXPECT_EQ(senderCombo()->currentIndex(), 0);
            EXPECT_EQ(status(), "Запазено: Фирма без КЕП");
        }
    }
}

TEST_F(MainWindowTest, ASecondNewSenderIsSavedBesideTheActiveOneAndSelected) {
    settings->upsertSender(storedSender("a"));
    open();
    senderCombo()->setCurrentIndex(1);  // "+ Създай нов"
    nameEdit()->setText("Втора");
    pickCertificate(1, QString("1111"), false);
    press("saveButton");
    const std::string id = savedIdNamed("Втора");
    ASSERT_EQ(id.size(), 14u);
    EXPECT_EQ(settings->activeSenderId(), "a");
    EXPECT_EQ(senderEntries(), (QStringList{"★ Подател a", "   Втора", kNew}));
    EXPECT_EQ(senderCombo()->currentData().toString().toStdString(), id);
    EXPECT_TRUE(child<QPushButton>("deleteButton")->isEnabled());
}

TEST_F(MainWindowTest, DeletingTheActiveSenderMakesTheFirstRemainingOneActive) {
    settings->upsertSender(storedSender("a"));
    settings->upsertSender(storedSender("b"));
    settings->upsertSender(storedSender("c"));
    settings->setActiveSender("b");
    open();

    auto keep = ModalScript().expect("QMessageBox").click("No").arm();
    press("deleteButton");
    EXPECT_EQ(keep->title, "Изтриване на подател");
    EXPECT_TRUE(keep->labels.contains("Сигурни ли сте, че искате да изтриете \"Подател b\"?"));
    EXPECT_EQ(keep->defaultButton, "No");
    EXPECT_EQ(settings->listSenders().size(), 3u);

    auto remove = ModalScript().expect("QMessageBox").click("Yes").arm();
    press("deleteButton");
    EXPECT_TRUE(remove->found);
    EXPECT_FALSE(settings->getSender("b"));
    EXPECT_EQ(settings->activeSenderId(), "a");
    EXPECT_EQ(senderEntries(), (QStringList{"★ Подател a", "   Подател c", kNew}));
    EXPECT_EQ(senderCombo()->currentIndex(), 0);
    EXPECT_EQ(nameEdit()->text(), "Подател a");
    EXPECT_EQ(status(), "Изтрит подател: Подател b");
}

// ---------------------------------------------------------------------------
// Saving that does not reach the disk

TEST(MainWindowSaveFailure, AFailedSaveIsShownInsteadOfSaved) {
    struct Case {
        const char* name;
        bool writable;
        QString message;
    };
    for (const Case& c : {Case{"writable", true, "Запазено: Фирма"},
                          Case{"unwritable", false, "Неуспешен запис на настройките."}}) {
        SCOPED_TRACE(c.name);
        IsolatedHome home;
        // A folder that cannot be made: its parent is a file.
        const std::string blocker = home.dir().sub("blocker");
        std::ofstream(blocker) << "a file";
        const std::string path =
            c.writable ? home.dir().sub("data/settings.json") : blocker + "/settings.json";
        auto store = std::make_unique<agent::FileSettings>(path);
        core::ISettingsProvider* settings = store.get();
        VelkEngine engine(std::move(store));
        ScriptedSigner signer;
        signer.certificates = {certificate("CERT-a", "CN=Алфа", kLater)};
        MainWindow window(settings, &signer);

        window.findChild<QLineEdit*>("displayNameEdit")->setText("Фирма");
        auto picker = ModalScript().expect(kPicker).settled().click("OK").arm();
        auto prompt = ModalScript().expect("velk::ui::PinPromptDialog").click("Отказ").arm();
        window.findChild<QPushButton*>("certificateButton")->click();
        window.findChild<QPushButton*>("saveButton")->click();

        EXPECT_EQ(window.statusBar()->currentMessage(), c.message);
        EXPECT_EQ(settings->lastSaveSucceeded(), c.writable);
        EXPECT_EQ(std::filesystem::exists(path), c.writable);
        // The store still holds the sender for this run.
        EXPECT_EQ(settings->listSenders().size(), 1u);
        closeAllModals();
    }
}

// ---------------------------------------------------------------------------
// Certificates and PINs

TEST_F(MainWindowTest, CertificateLabelShowsTheCommonNameCutToFortyEightCharacters) {
    std::string sixty;
    for (int i = 0; i < 60; ++i) {
        sixty += "Ж";
    }
    struct Case {
        const char* name;
        std::string certificateId;
        std::vector<signing::CertificateInfo> listed;
        std::string listError;
        QString text;
        QString toolTip;
        QString role;
    };
    const std::vector<Case> cases = {
        {"none", "", {}, "", "(нищо избрано)", "", "muted"},
        {"common_name",
         "CERT-x",
         {certificate("CERT-x", "CN=Иван Петров, O=X", kLater)},
         "",
         "Иван Петров",
         "Иван Петров",
         ""},
        {"no_cn",
         "CERT-x",
         {certificate("CERT-x", "O=Фирма, C=BG", kLater)},
         "",
         "O=Фирма, C=BG",
         "O=Фирма, C=BG",
         ""},
        {"sixty",
         "CERT-x",
         {certificate("CERT-x", "CN=" + sixty + ", O=X", kLater)},
         "",
         QString(47, QChar(0x0416)) + QChar(0x2026),
         QString::fromStdString(sixty),
         ""},
        {"not_listed", "CERT-x", {certificate("CERT-y", "CN=Друг", kLater)}, "", "CERT-x", "CERT-x", ""},
        {"listing_fails", "CERT-x", {}, "token removed", "CERT-x", "CERT-x", ""},
        // One the agent cannot sign with says so where it is chosen.
        {"ec_key",
         "CERT-x",
         {withKeyType(certificate("CERT-x", "CN=Иван Петров, O=X", kLater), "EC")},
         "",
         "Иван Петров  НЕПОДХОДЯЩ ЗА ПОДПИС",
         "Иван Петров\nключ EC — агентът подписва само с RSA ключове",
         ""},
        {"markup",
         "CERT-x",
         {certificate("CERT-x", "CN=<b>Удебелен</b>", kLater)},
         "",
         "<b>Удебелен</b>",
         "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SenderProfile sender = storedSender("a");
        sender.certificateId = c.certificateId;
        settings->upsertSender(sender);
        signer.certificates = c.listed;
        signer.listError = c.listError;
        open();
        QLabel* label = certificateLabel();
        EXPECT_EQ(label->text(), c.text);
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        if (!c.toolTip.isEmpty() || c.certificateId.empty()) {
            EXPECT_EQ(label->toolTip(), c.toolTip);
        } else {
            // A name that looks like markup is shown literally in the tip too.
            EXPECT_TRUE(label->toolTip().contains("&lt;b&gt;Удебелен&lt;/b&gt;"))
                << label->toolTip().toStdString();
        }
        EXPECT_EQ(label->property("role").toString(), c.role);
    }
}

TEST_F(MainWindowTest, TheLabelsNewRoleTakesEffectAtOnce) {
    SenderProfile without = storedSender("a");
    without.certificateId.clear();
    settings->upsertSender(without);
    settings->upsertSender(storedSender("b"));
    open();
    window->setStyleSheet("QLabel[role=\"muted\"] { color: rgb(1, 2, 3); }");
    const QColor muted(1, 2, 3);
    EXPECT_EQ(certificateLabel()->palette().color(QPalette::WindowText), muted);
    senderCombo()->setCurrentIndex(1);  // a sender with a certificate
    settled();
    EXPECT_EQ(certificateLabel()->property("role").toString(), "");
    EXPECT_NE(certificateLabel()->palette().color(QPalette::WindowText), muted);
    senderCombo()->setCurrentIndex(0);
    EXPECT_EQ(certificateLabel()->palette().color(QPalette::WindowText), muted);
}

TEST_F(MainWindowTest, TypedPinIsHeldForTheRunsAndStoredOnlyWhenRemembered) {
    engine->initialise();
    for (const bool remember : {false, true}) {
        SCOPED_TRACE(remember ? "remembered" : "not remembered");
        settings->upsertSender(storedSender("b"));
        settings->setActiveSender("b");
        signing::CertificatePins::forget("CERT-b");
        open();
        auto prompt = pickCertificate(1, QString("2468"), remember);
        EXPECT_TRUE(prompt->found);
        EXPECT_EQ(prompt->title, "PIN за електронен подпис");
        EXPECT_TRUE(prompt->checkedBoxes.contains(kRemember));  // ticked at first
        EXPECT_EQ(certificateLabel()->text(), "Бета");

        EXPECT_EQ(pinInRun("b"), "2468");
        const auto stored = signing::PinStore::get("CERT-b");
        EXPECT_EQ(stored.has_value(), remember);
        if (stored) {
            EXPECT_EQ(*stored, "2468");
        }
    }
}

// A store file that opens without a PIN asks none when it is chosen, and no
// PIN is kept or held for it.
TEST_F(MainWindowTest, AFileThatOpensWithoutAPinAsksForNoneAndKeepsNone) {
    signing::CertificateInfo open = storeFileCertificate("CERT-open", "CN=Отворен", kLater, "open.p12");
    open.pinProtected = false;
    signer.certificates = {open};
    settings->upsertSender(storedSender("o"));
    settings->setActiveSender("o");
    this->open();
    UnexpectedModals prompts("velk::ui::PinPromptDialog");
    pickCertificate(0);
    EXPECT_EQ(prompts.count(), 0);
    EXPECT_EQ(certificateLabel()->text(), "Отворен");
    EXPECT_EQ(signing::PinStore::get("CERT-open"), std::nullopt);
    EXPECT_EQ(signing::CertificatePins::pinFor("CERT-open"), std::nullopt);
}

// A store file's PIN held from before, chosen again in the window: the key
// tries it at no cost. Where the file was exported again with a new
// password, the held PIN no longer opens it and the window asks for the new
// one at once (kept once the key takes it); where it still opens, nothing
// is asked.
TEST_F(MainWindowTest, AHeldPinTheFileNoLongerTakesIsAskedForWhenTheCertificateIsChosen) {
    struct Case {
        const char* name;
        std::string filePin;  // what the file opens with now
        bool asked;
    };
    const std::vector<Case> cases = {
        {"exported again with a new password", "9999", true},
        {"the file as it was", "4711", false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string senderId = "r" + std::to_string(i);
        const std::string certificateId = "CERT-" + senderId;
        signer.certificates = {storeFileCertificate(certificateId, "CN=Износ", kLater, "firma.p12")};
        signer.keyPins = {{certificateId, c.filePin}};
        signer.signedWith.clear();
        ASSERT_TRUE(
            signing::CertificatePins::keep(certificateId, "4711", signing::CertificatePins::Keeper::Person));
        settings->upsertSender(storedSender(senderId));
        settings->setActiveSender(senderId);
        open();

        auto picker = ModalScript().expect(kPicker).settled().selectRow(0).click("OK").arm();
        std::shared_ptr<const ModalSeen> prompt;
        std::unique_ptr<UnexpectedModals> none;
        if (c.asked) {
            prompt = ModalScript().expect("velk::ui::PinPromptDialog").type("9999").click("Продължи").arm();
        } else {
            none = std::make_unique<UnexpectedModals>("velk::ui::PinPromptDialog");
        }
        press("certificateButton");
        EXPECT_TRUE(QTest::qWaitFor([&] { return signer.signatures() >= (c.asked ? 2u : 1u); }, 20'000));
        settled();
        if (c.asked) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return prompt->found; }, 20'000));
            EXPECT_TRUE(prompt->problems.isEmpty()) << prompt->problems.join("; ").toStdString();
            EXPECT_EQ(signer.signedWith, (std::vector<std::string>{"4711", "9999"}));
        } else {
            EXPECT_EQ(none->count(), 0);
            EXPECT_EQ(signer.signedWith, std::vector<std::string>{"4711"});
        }
        EXPECT_EQ(signing::PinStore::get(certificateId).value_or(""), c.filePin);
    }
}

// The PIN prompt speaks of a smart card or USB token only for a key on one,
// as a run's PIN prompt does: a file in the store asks for the certificate's
// PIN.
TEST_F(MainWindowTest, PinPromptSpeaksOfACardOnlyForAKeyOnOne) {
    struct Case {
        const char* name;
        bool hardware;
        QString hint;
    };
    const std::vector<Case> cases = {
        {"store file", false, "Въведете PIN за сертификата."},
        {"smart card", true, "Въведете PIN за смарт карта / USB устройство."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        signing::CertificatePins::forget("CERT-x");
        signer.certificates = {certificate("CERT-x", "CN=Хикс, O=Тест", kLater, c.hardware)};
        open();
        auto prompt = pickCertificate(0, QString("1357"), false);
        ASSERT_TRUE(prompt->found);
        const QString shown = prompt->labels.join(" | ");
        EXPECT_TRUE(shown.contains("<p><b>CN=Хикс, O=Тест</b></p><p style='color:#555'>" + c.hint + "</p>"))
            << shown.toStdString();
    }
}

// A store file's key tells a wrong PIN at no cost: the prompt says so at once
// and stays open, and nothing is saved or handed on until the key takes one.
// A token's PIN is not tried here: each refusal spends one of its tries.
TEST_F(MainWindowTest, AWrongPinForAStoreFileIsToldAtOnceAndNeitherSavedNorHandedOn) {
    struct Case {
        const char* name;
        bool storeFile;
        std::vector<QString> typed;  // then Продължи for each; Отказ after the last when it is refused
        std::string kept;            // in pins.dat and in the run afterwards
        std::vector<std::string> tried;
    };
    const std::vector<Case> cases = {
        {"wrong, then right", true, {"1111", "2468"}, "2468", {"1111", "2468"}},
        {"wrong, then cancelled", true, {"1111"}, "", {"1111"}},
        {"right", true, {"2468"}, "2468", {"2468"}},
        {"a token's, not tried", false, {"1111"}, "1111", {}},
    };
    engine->initialise();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // A sender and certificate of each case's own: the engine keeps the
        // PINs it was given.
        const std::string senderId = "f" + std::to_string(i);
        const std::string certificateId = "CERT-" + senderId;
        signer.certificates = {c.storeFile
                                   ? storeFileCertificate(certificateId, "CN=Файл", kLater, "firma.p12")
                                   : certificate(certificateId, "CN=Файл", kLater, true)};
        signer.keyPins = {{certificateId, "2468"}};
        signer.signedWith.clear();
        settings->upsertSender(storedSender(senderId));
        settings->setActiveSender(senderId);
        open();

        std::vector<QString> notes;
        ModalScript script;
        script.expect("velk::ui::PinPromptDialog");
        for (const QString& pin : c.typed) {
            script.type(pin).click("Продължи");
            if (c.storeFile && pin != "2468") {
                // Still open once the key has answered: what it says now.
                script.settled().then([&notes](QWidget* dialog, ModalSeen&) {
                    auto* note = dialog->findChild<QLabel*>("pinNote");
                    notes.push_back(note != nullptr && note->isVisible() ? note->text() : QString());
                });
            }
        }
        if (c.kept.empty()) {
            script.click("Отказ");
        }
        auto picker = ModalScript().expect(kPicker).settled().selectRow(0).click("OK").arm();
        auto prompt = script.arm();
        press("certificateButton");
        EXPECT_TRUE(prompt->found && prompt->problems.isEmpty()) << prompt->problems.join("; ").toStdString();
        settled();

        const bool refusedOne = c.storeFile && c.typed.front() != "2468";
        EXPECT_EQ(notes, refusedOne ? std::vector<QString>{"Грешен PIN: сертификатът не го приема. PIN кодът "
                                                           "не е запазен."}
                                    : std::vector<QString>{});
        EXPECT_EQ(signer.signedWith, c.tried);
        EXPECT_EQ(signing::PinStore::get(certificateId).value_or(""), c.kept);
        EXPECT_EQ(pinInRun(senderId), c.kept);
    }
}

// A store file whose key cannot sign (a DSA key behind the PIN, which the
// listing cannot see, beside an RSA certificate) takes the right PIN, but
// the window says in words that it cannot sign, and neither keeps the PIN
// nor hands it on nor backs the id. The same file with its own RSA key keeps
// the PIN: the store signer itself answers, over files written here.
TEST_F(MainWindowTest, AStoreFileWhoseKeyCannotSignIsToldAndItsPinIsNotKept) {
    struct Case {
        const char* name;
        bool dsaKey;
    };
    const std::vector<Case> cases = {{"its own RSA key", false}, {"a DSA key", true}};
    const test::CertStoreFolder folder;
    signing::SignerWin storeSigner;
    engine->initialise();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const test::TestIdentity identity = test::TestPki().issue();
        const std::string id = identity.thumbprint();
        folder.add("file" + std::to_string(i),
                   test::pkcs12WithKey(
                       identity,
                       c.dsaKey ? test::ComposedKey::dsa(65536) : test::privateKeyInfoOf(identity.key.get()),
                       "Pin-Kq7"));
        SenderProfile sender = storedSender("d" + std::to_string(i));
        sender.certificateId = id;
        settings->upsertSender(sender);
        settings->setActiveSender(sender.id);
        window = std::make_unique<MainWindow>(settings, &storeSigner);

        LogCapture log;
        std::shared_ptr<const ModalSeen> box;
        if (c.dsaKey) {
            box = ModalScript().expect("QMessageBox").click("OK").arm();
        }
        auto prompt = pickCertificate(static_cast<int>(i), QString("Pin-Kq7"), true);
        EXPECT_TRUE(prompt->found && prompt->problems.isEmpty()) << prompt->problems.join("; ").toStdString();

        const std::vector<std::string> backed = signing::BackedPinIds::load();
        const bool isBacked = std::find(backed.begin(), backed.end(), id) != backed.end();
        if (c.dsaKey) {
            const QString words =
                "Сертификатът е НЕПОДХОДЯЩ ЗА ПОДПИС: файлът на сертификата не съдържа "
                "ключ, с който агентът може да подписва. PIN кодът не е запазен.";
            EXPECT_TRUE(box->found);
            EXPECT_EQ(box->title, "Неподходящ за подпис");
            EXPECT_TRUE(box->labels.contains(words)) << box->labels.join(" | ").toStdString();
            EXPECT_EQ(status(), words);
            EXPECT_EQ(log.count("ERROR", "SignerWin: cannot sign with certificate " + id + ": its file " +
                                             folder.path() +
                                             "/file1.p12 holds no key this agent can sign "
                                             "with for it"),
                      1);
            EXPECT_EQ(log.count("ERROR"), 1);
        }
        EXPECT_EQ(signing::PinStore::get(id).value_or(""), c.dsaKey ? "" : "Pin-Kq7");
        EXPECT_EQ(isBacked, !c.dsaKey);
        EXPECT_EQ(pinInRun(sender.id), c.dsaKey ? "" : "Pin-Kq7");
        closeAllModals();
        window.reset();
    }
}

// Two certificates of one subject in the store, the second valid longer (a
// renewal): the PIN prompt for each names it apart from the other, in the
// words of its row in the picker.
TEST_F(MainWindowTest, ThePinPromptTellsApartCertificatesOfOneSubjectAsThePickerDoes) {
    const test::CertStoreFolder folder;
    const test::TestPki pki;
    test::CertificateSpec ivan;
    // Behind their PINs: a file that opens without one asks none.
    const auto addExported = [&folder](const std::string& name, const test::TestIdentity& identity) {
        folder.addExported(name, identity, "4321");
        ASSERT_EQ(folder.extractCompanion(name, "4321"), 0);
    };
    addExported("ivan", pki.issue(ivan));
    ivan.notAfterSecondsFromNow = 3L * 365 * 24 * 3600;
    addExported("ivan-renewed", pki.issue(ivan));
    signing::SignerWin storeSigner;
    window = std::make_unique<MainWindow>(settings, &storeSigner);

    QStringList labels;
    for (int row = 0; row < 2; ++row) {
        SCOPED_TRACE(row);
        auto picker = ModalScript().expect(kPicker).settled().selectRow(row).click("OK").arm();
        auto prompt = ModalScript().expect("velk::ui::PinPromptDialog").click("Отказ").arm();
        press("certificateButton");
        ASSERT_TRUE(picker->finished && prompt->found);
        ASSERT_EQ(picker->listItems.size(), 2);
        // "SUBJECT\nдо DATE   ·   издаден от: ISSUER   ·   файл в хранилището: FILE"
        const QStringList lines = picker->listItems[row].split('\n');
        ASSERT_EQ(lines.size(), 2);
        const QStringList parts = lines[1].split("   ·   ");
        ASSERT_EQ(parts.size(), 3);
        // The same issuer tells nothing apart; the date and the file do.
        const QString label = lines[0] + " · " + parts[0] + " · " + parts[2];
        EXPECT_TRUE(prompt->labels.join(" | ").contains("<p><b>" + label.toHtmlEscaped() + "</b></p>"))
            << label.toStdString() << " in " << prompt->labels.join(" | ").toStdString();
        labels << label;
    }
    EXPECT_NE(labels.value(0), labels.value(1));
}

// With a module set, the process's signer lists the card's certificates and
// the store's files side by side (a SoftHSM2 token and a file exported with
// the openssl command line): the picker shows both, the card first, and each
// one's PIN prompt speaks of its own kind of key.
TEST_F(MainWindowTest, ThePickerListsTheCardsAndTheStoresCertificatesSideBySide) {
    ASSERT_FALSE(test::SoftHsmToken::modulePath().empty()) << "SoftHSM2 is required";
    const test::TestPki pki;
    test::CertificateSpec person;
    person.commonName = "Карина Картова";
    test::CertificateSpec company;
    company.commonName = "Фирма Файлова";
    test::SoftHsmToken token("VELK CARD", "4321");
    token.addIdentity(pki.issue(person), {0x01});
    const test::CertStoreFolder folder;
    folder.addExported("company", pki.issue(company), "Pin-Fj4");
    ASSERT_EQ(folder.extractCompanion("company", "Pin-Fj4"), 0);
    const std::unique_ptr<signing::ISigner> signer =
        signing::SignerFactory::create(signing::SignerKind::Pkcs11, test::SoftHsmToken::modulePath());
    window = std::make_unique<MainWindow>(settings, signer.get());

    struct Row {
        const char* name;
        const char* file;
        const char* hint;
    };
    const std::vector<Row> rows = {
        {"Карина Картова", nullptr, "Въведете PIN за смарт карта / USB устройство."},
        {"Фирма Файлова", "файл в хранилището: company.p12", "Въведете PIN за сертификата."},
    };
    for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
        SCOPED_TRACE(rows[row].name);
        auto picker = ModalScript().expect(kPicker).settled().selectRow(row).click("OK").arm();
        auto prompt = ModalScript().expect("velk::ui::PinPromptDialog").click("Отказ").arm();
        press("certificateButton");
        ASSERT_TRUE(picker->finished && prompt->found) << picker->problems.join("; ").toStdString();
        ASSERT_EQ(picker->listItems.size(), 2);
        const QString item = picker->listItems[row];
        EXPECT_TRUE(item.contains(rows[row].name)) << item.toStdString();
        EXPECT_EQ(item.contains("файл в хранилището"), rows[row].file != nullptr) << item.toStdString();
        if (rows[row].file != nullptr) {
            EXPECT_TRUE(item.contains(rows[row].file)) << item.toStdString();
        }
        const QString labels = prompt->labels.join(" | ");
        EXPECT_TRUE(labels.contains(rows[row].name)) << labels.toStdString();
        EXPECT_TRUE(labels.contains(rows[row].hint)) << labels.toStdString();
    }
    closeAllModals();
    window.reset();
}

TEST_F(MainWindowTest, RememberedPinAsksNothing) {
    engine->initialise();
    settings->upsertSender(storedSender("b"));
    ASSERT_TRUE(signing::PinStore::store("CERT-b", "4321"));
    open();
    UnexpectedModals prompts("velk::ui::PinPromptDialog");
    pickCertificate(1);
    EXPECT_EQ(prompts.count(), 0);
    EXPECT_EQ(pinInRun("b"), "4321");
}

TEST_F(MainWindowTest, CancelledPinPromptHandsNothingOver) {
    engine->initialise();
    settings->upsertSender(storedSender("b"));
    open();
    auto picker = ModalScript().expect(kPicker).settled().selectRow(1).click("OK").arm();
    auto prompt = ModalScript().expect("velk::ui::PinPromptDialog").type("9999").click("Отказ").arm();
    press("certificateButton");
    EXPECT_TRUE(prompt->found);
    // The prompt was labelled with the certificate's subject.
    EXPECT_TRUE(prompt->labels.join(" ").contains("CN=Бета, O=Тест"));
    EXPECT_EQ(pinInRun("b"), "");
    EXPECT_FALSE(signing::PinStore::get("CERT-b"));
}

// A PIN typed for a sender not yet saved stays with its certificate: it never
// reaches the active sender's card, and serves the new sender once saved.
TEST_F(MainWindowTest, PinIsBoundToTheCertificateItWasTypedFor) {
    engine->initialise();
    settings->upsertSender(storedSender("a"));  // active, on CERT-a
    open();
    senderCombo()->setCurrentIndex(1);  // "+ Създай нов"
    nameEdit()->setText("Нова");
    pickCertificate(1, QString("1357"), false);  // CERT-b

    EXPECT_EQ(pinInRun("a"), "");
    EXPECT_FALSE(signing::PinStore::get("CERT-b"));

    press("saveButton");
    const std::string id = savedIdNamed("Нова");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(settings->getSender(id)->certificateId, "CERT-b");
    EXPECT_EQ(pinInRun(id), "1357");
    EXPECT_EQ(pinInRun("a"), "");
}

// ---------------------------------------------------------------------------
// The signer off the GUI thread

QLabel* visibleChild(QWidget* dialog, const char* name) {
    auto* label = dialog->findChild<QLabel*>(QString::fromLatin1(name));
    return label != nullptr && label->isVisible() ? label : nullptr;
}

// A card driver that does not answer holds no window: the window opens,
// says it is loading, and its fields stay editable; the picker says so too
// and shares the listing in flight rather than start a second one; once the
// signer answers, both show what it listed.
TEST_F(MainWindowTest, WhileTheSignerDoesNotAnswerTheWindowAndThePickerStayUsable) {
    SenderProfile sender = storedSender("a");
    settings->upsertSender(sender);
    signer.hold();
    window = std::make_unique<MainWindow>(settings, &signer);
    window->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return signer.waiting() == 1; }, 20'000));
    EXPECT_EQ(certificateLabel()->text(), kLoading);
    nameEdit()->setText("Пишем, докато картата мълчи");
    EXPECT_EQ(nameEdit()->text(), "Пишем, докато картата мълчи");

    bool pickerLoading = false;
    int listingsWhileHeld = -1;
    auto picker = ModalScript()
                      .expect(kPicker)
                      .then([&](QWidget* dialog, ModalSeen&) {
                          QLabel* wait = visibleChild(dialog, "signerWait");
                          pickerLoading = wait != nullptr && wait->text() == "Зареждане на сертификатите…";
                          QCoreApplication::processEvents();
                          listingsWhileHeld = signer.listings;
                          signer.release();
                      })
                      .settled()
                      .click("Cancel")
                      .arm();
    press("certificateButton");
    EXPECT_TRUE(pickerLoading);
    EXPECT_EQ(listingsWhileHeld, 1);  // the window's listing, shared
    ASSERT_EQ(picker->listItems.size(), 2);
    EXPECT_TRUE(picker->listItems[0].startsWith("CN=Алфа Сертификат, O=Тест  хардуер\n"));
    settled();
    EXPECT_EQ(certificateLabel()->text(), "Алфа Сертификат");
    EXPECT_EQ(nameEdit()->text(), "Пишем, докато картата мълчи");  // the edit stays
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isHidden());
}

// A card reader that does not answer is named in the signer's words, in the
// status bar and in the picker; once it answers, the next listing goes
// through.
TEST_F(MainWindowTest, AReaderThatDoesNotAnswerIsToldAndTheNextListingGoesThrough) {
    const QString words = QString::fromUtf8(signing::ReaderNotAnsweringException().what());
    settings->upsertSender(storedSender("a"));
    signer.readerNotAnswering = true;
    open();
    EXPECT_EQ(certificateLabel()->text(), kUnreadable);
    EXPECT_EQ(status(), words);

    QString told;
    auto picker = ModalScript()
                      .expect(kPicker)
                      .settled()
                      .then([&](QWidget* dialog, ModalSeen&) {
                          QLabel* error = visibleChild(dialog, "listingError");
                          told = error != nullptr ? error->text() : QString();
                          signer.readerNotAnswering = false;
                      })
                      .tick("Показвай и изтекли")
                      .settled()
                      .click("Cancel")
                      .arm();
    press("certificateButton");
    EXPECT_EQ(told, "Не успяхме да изброим сертификати:\n" + words);
    EXPECT_EQ(picker->listItems.size(), 2);
    EXPECT_TRUE(picker->problems.isEmpty()) << picker->problems.join("; ").toStdString();
}

// While the card reader does not answer, the sender's certificate is named
// as the window last listed it, or said to be unreadable now: never by its
// id, neither while the window waits for the reader nor after.
TEST_F(MainWindowTest, WhileTheReaderDoesNotAnswerTheCertificateIsNamedAsLastListedNeverByItsId) {
    const std::string cardId = "1856580220:01";
    const QString words = QString::fromUtf8(signing::ReaderNotAnsweringException().what());
    struct Case {
        const char* name;
        bool listedBefore;
        QString text;
        QString role;
    };
    const std::vector<Case> cases = {
        {"never listed", false, kUnreadable, "muted"},
        {"listed before", true, "Карина Картова", ""},
    };
    SenderProfile sender = storedSender("c");
    sender.certificateId = cardId;
    settings->upsertSender(sender);
    signer.certificates = {certificate(cardId, "CN=Карина Картова, O=Тест", kLater, true)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        signer.readerNotAnswering = !c.listedBefore;
        open();
        // Shown again, the window lists again; the reader holds the listing,
        // then stops answering.
        signer.readerNotAnswering = true;
        signer.hold();
        window->show();
        // Released whatever happens: the window waits for its calls as it goes.
        EXPECT_TRUE(QTest::qWaitFor([&] { return signer.waiting() == 1; }, 20'000));
        EXPECT_EQ(certificateLabel()->text(), kLoading);
        EXPECT_FALSE(certificateLabel()->toolTip().contains(QString::fromStdString(cardId)));
        signer.release();
        settled();

        QLabel* label = certificateLabel();
        EXPECT_EQ(label->text(), c.text);
        EXPECT_FALSE(label->toolTip().contains(QString::fromStdString(cardId)))
            << label->toolTip().toStdString();
        EXPECT_EQ(label->property("role").toString(), c.role);
        EXPECT_EQ(status(), words);
        window.reset();
    }
}

// A certificate the window marks as one that cannot sign is told so at once
// when chosen: no PIN is asked for it.
TEST_F(MainWindowTest, ACertificateMarkedAsUnableToSignIsToldWithoutAskingAPin) {
    signer.certificates.push_back(withKeyType(certificate("CERT-ec", "CN=Ел Кей", kLater), "EC"));
    settings->upsertSender(storedSender("a"));
    open();
    UnexpectedModals prompts("velk::ui::PinPromptDialog");
    auto box = ModalScript().expect("QMessageBox").click("OK").arm();
    pickCertificate(2);
    const QString words =
        "Сертификатът е НЕПОДХОДЯЩ ЗА ПОДПИС: ключ EC — агентът подписва само с RSA ключове.";
    EXPECT_EQ(prompts.count(), 0);
    EXPECT_EQ(box->title, "Неподходящ за подпис");
    EXPECT_TRUE(box->labels.contains(words)) << box->labels.join(" | ").toStdString();
    EXPECT_EQ(status(), words);
    EXPECT_EQ(certificateLabel()->text(), "Ел Кей  НЕПОДХОДЯЩ ЗА ПОДПИС");
}

// The picker opens on the sender's certificate: OK after a look keeps it.
TEST_F(MainWindowTest, OkAfterALookInThePickerKeepsTheSendersCertificate) {
    engine->initialise();
    settings->upsertSender(storedSender("b"));  // on CERT-b, the second listed
    ASSERT_TRUE(signing::PinStore::store("CERT-b", "4321"));
    open();
    auto picker = ModalScript().expect(kPicker).settled().click("OK").arm();
    press("certificateButton");
    EXPECT_TRUE(picker->finished && picker->problems.isEmpty()) << picker->problems.join("; ").toStdString();
    press("saveButton");
    settled();
    EXPECT_EQ(settings->getSender("b")->certificateId, "CERT-b");
    EXPECT_EQ(certificateLabel()->text(), "Бета");
}

// A long status line is cut by the bar: it is whole in the bar's tooltip.
TEST_F(MainWindowTest, AStatusLineIsWholeInTheBarsTooltip) {
    settings->upsertSender(storedSender("a"));
    signer.readerNotAnswering = true;
    open();
    EXPECT_EQ(window->statusBar()->toolTip(), status());
    EXPECT_EQ(status(), QString::fromUtf8(signing::ReaderNotAnsweringException().what()));
}

// ---------------------------------------------------------------------------
// Showing, hiding and minimising

// A click on the tray icon, or a second start, brings the window up whatever
// state it was left in.
TEST_F(MainWindowTest, BringUpShowsTheWindowInEveryState) {
    struct Case {
        const char* name;
        std::function<void(MainWindow&)> leave;
    };
    const std::vector<Case> cases = {
        {"never shown", [](MainWindow&) {}},
        {"closed",
         [](MainWindow& w) {
             w.show();
             w.close();
         }},
        {"minimised",
         [](MainWindow& w) {
             w.show();
             w.showMinimized();
         }},
        {"closed while minimised",
         [](MainWindow& w) {
             w.show();
             w.showMinimized();
             QCoreApplication::processEvents();
             w.close();
         }},
        {"behind another window",
         [](MainWindow& w) {
             w.show();
             auto* other = new QWidget;
             other->setAttribute(Qt::WA_DeleteOnClose);
             other->show();
             other->activateWindow();
             QTest::qWaitForWindowActive(other);
             QTimer::singleShot(0, other, &QWidget::close);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        c.leave(*window);
        QCoreApplication::processEvents();
        window->bringUp();
        EXPECT_TRUE(window->isVisible());
        EXPECT_FALSE(window->isMinimized());
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
}

// However many sites are held, the window fits the screen: the form
// scrolls, and the actions stay in sight.
TEST_F(MainWindowTest, TheWindowFitsTheScreenWithTheHeldSitesListed) {
    settings->upsertSender(storedSender("a"));
    open();
    window->showUpdateAvailable("9.9.9", "https://cloud.example/vezorodar_9.9.9_amd64.deb");
    window->show();
    std::vector<ui::HeldSiteList::Entry> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(
            {"site" + std::to_string(i), "https://s" + std::to_string(i) + ".example", false, i < 2});
    }
    window->heldSites().setEntries(held);
    QCoreApplication::processEvents();
    const QRect room = window->screen()->availableGeometry();
    EXPECT_LE(window->frameGeometry().height(), room.height());
    EXPECT_GE(window->frameGeometry().top(), room.top());
    for (const char* name : {"saveButton", "deleteButton"}) {
        QWidget* button = child<QPushButton>(name);
        const QRect inWindow(button->mapTo(window.get(), QPoint(0, 0)), button->size());
        EXPECT_TRUE(window->rect().contains(inWindow)) << name;
        EXPECT_TRUE(button->isVisible()) << name;
    }
}

TEST_F(MainWindowTest, ClosingHidesAndShowingAgainListsSendersAddedMeanwhile) {
    settings->upsertSender(storedSender("a"));
    open();
    window->show();
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isHidden());

    settings->upsertSender(storedSender("z"));  // e.g. through the local API
    nameEdit()->setText("неспасено");
    window->show();
    EXPECT_EQ(senderEntries(), (QStringList{"★ Подател a", "   Подател z", kNew}));
    EXPECT_EQ(nameEdit()->text(), "Подател a");
}

TEST_F(MainWindowTest, RestoringFromMinimisedKeepsUnsavedEdits) {
    settings->upsertSender(storedSender("a"));
    open();
    window->show();
    nameEdit()->setText("неспасено");
    settings->upsertSender(storedSender("z"));

    window->showMinimized();
    QApplication::processEvents();
    window->showNormal();
    QApplication::processEvents();
    // The window system's show event of a restore.
    QShowEvent restored;
    QSpontaneKeyEvent::setSpontaneous(&restored);
    static_cast<QObject*>(window.get())->event(&restored);

    EXPECT_EQ(nameEdit()->text(), "неспасено");
    EXPECT_EQ(senderEntries(), (QStringList{"★ Подател a", kNew}));
}

// ---------------------------------------------------------------------------
// Start with the desktop

TEST_F(MainWindowTest, AutoStartBoxShowsTheEntryWithoutWritingIt) {
    ASSERT_TRUE(platform::AutoStart::enable("/elsewhere/VezoRodarC", "--silent"));
    const std::string entry = platform::AutoStart::entryPath();
    const std::string before = test::readFileText(entry);
    open();
    EXPECT_TRUE(child<QCheckBox>("autoStartBox")->isChecked());
    EXPECT_EQ(status(), "Готов.");  // no handler ran
    EXPECT_EQ(test::readFileText(entry), before);
}

TEST_F(MainWindowTest, AutoStartBoxWritesAndRemovesTheEntry) {
    open();
    auto* box = child<QCheckBox>("autoStartBox");
    EXPECT_EQ(box->text(), "Стартирай при влизане в системата");
    EXPECT_FALSE(box->isChecked());
    box->click();
    EXPECT_TRUE(platform::AutoStart::isEnabled());
    EXPECT_EQ(status(), "Авто-старт включен");
    const std::string entry = test::readFileText(platform::AutoStart::entryPath());
    EXPECT_NE(entry.find(platform::AutoStart::execLine(QCoreApplication::applicationFilePath().toStdString(),
                                                       "--silent")),
              std::string::npos);
    box->click();
    EXPECT_FALSE(platform::AutoStart::isEnabled());
    EXPECT_EQ(status(), "Авто-старт изключен");
}

TEST_F(MainWindowTest, AutoStartFailureIsReportedAndTheBoxStays) {
    open();
    // No autostart folder can be made below a configuration "folder" that is a file.
    std::filesystem::remove_all(home.configHome());
    std::ofstream(home.configHome()) << "a file";
    auto* box = child<QCheckBox>("autoStartBox");
    box->click();
    EXPECT_EQ(status(), "Не успяхме да променим авто-старт");
    EXPECT_TRUE(box->isChecked());
}

// ---------------------------------------------------------------------------
// Uninstall and the update banner

TEST_F(MainWindowTest, UninstallAsksAndOnlyYesRequestsIt) {
    open();
    QSignalSpy requested(window.get(), &MainWindow::requestUninstall);
    struct Case {
        const char* answer;
        int emitted;
    };
    for (const Case& c : {Case{"No", 0}, Case{"Yes", 1}}) {
        SCOPED_TRACE(c.answer);
        auto box = ModalScript().expect("QMessageBox").click(c.answer).arm();
        press("uninstallLink");
        EXPECT_EQ(box->title, "Деинсталиране на ВЕЛК агент");
        EXPECT_EQ(box->defaultButton, "No");
        EXPECT_EQ(requested.count(), c.emitted);
    }
}

TEST_F(MainWindowTest, UpdateErrorBeforeAnyOfferLeavesTheBannerHidden) {
    open();
    window->show();
    auto* banner = child<QFrame>("updateBanner");
    EXPECT_FALSE(banner->isVisible());
    window->showUpdateError("network down");
    EXPECT_FALSE(banner->isVisible());
    EXPECT_EQ(child<QLabel>("updateBannerText")->text(), "Налична е нова версия.");
}

TEST_F(MainWindowTest, UpdateBannerOffersDownloadsAndRetries) {
    open();
    window->show();
    auto* banner = child<QFrame>("updateBanner");
    auto* text = child<QLabel>("updateBannerText");
    auto* button = child<QPushButton>("updateBannerButton");
    QSignalSpy install(window.get(), &MainWindow::requestInstallUpdate);
    const QString url = "https://cloud.example/vezorodar_9.9.9_amd64.deb";

    window->showUpdateAvailable("9.9.9", url);
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(text->text(), QString("Налична е нова версия 9.9.9. Текуща: %1.")
                                .arg(QString::fromStdString(core::versionString())));
    EXPECT_EQ(button->text(), "Обнови сега");

    button->click();
    ASSERT_EQ(install.count(), 1);
    EXPECT_EQ(install.at(0).at(0).toString(), url);
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(text->text(), "Изтегляне на инсталатора…");

    window->showUpdateError("<b>Сървърът</b> отказа");
    EXPECT_EQ(text->text(), "<b>Сървърът</b> отказа");
    EXPECT_EQ(text->textFormat(), Qt::PlainText);  // shown as the text it is
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(button->text(), "Опитай отново");
    button->click();
    ASSERT_EQ(install.count(), 2);
    EXPECT_EQ(install.at(1).at(0).toString(), url);

    window->showUpdateAvailable("9.9.9", "");
    EXPECT_FALSE(banner->isVisible());
    button->setEnabled(true);
    button->click();  // nothing offered any more
    EXPECT_EQ(install.count(), 2);
}

}  // namespace
}  // namespace velk::test
