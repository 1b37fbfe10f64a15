/*
 * Tests GuiPinPrompt, the callable that answers a PinRequest by showing a PinPromptDialog. The
 * fixture gives it a ScriptedSigner with two certificates and a GuiLoop. Most tests call the
 * prompt from a request thread, while a ModalScript armed beforehand types into the dialog and
 * clicks its buttons on the GUI thread. The checks cover the status, PIN and remember flag of the
 * answer; the labels that name the certificate; that the signer is not asked on the GUI thread;
 * the prompt installed through CertificatePins; and that after loop_.markEnded() asks are
 * cancelled and no PIN reaches an asker that gave up.
 */
#include <QApplication>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/signing/pins/CertificatePins.h"
#include "platform/SecureWipe.h"
#include "ui/GuiLoop.h"
#include "ui/GuiPinPrompt.h"
#include "ui/ModalDialogs.h"
#include "ui/PinPromptDialog.h"
#include "ui/RequestThread.h"
#include "ui/ScriptedSigner.h"

namespace velk::ui {
namespace {

using platform::PinAnswer;
using platform::PinRequest;
using test::ModalScript;

// The class name the ModalScripts wait for before acting on the dialog.
constexpr const char* kPrompt = "velk::ui::PinPromptDialog";
// A 44-character id that is not among the signer's certificates; the label shows only its first 40
// characters (see the "unknown id" case).
const std::string kLongId = "0123456789ABCDEF0123456789ABCDEF01234567FFFF";

class GuiPinPromptTest : public ::testing::Test {
protected:
    GuiPinPromptTest() {
        // The extra true on CARD gives it the smart-card wording in its prompt, as the "hardware"
        // case expects; AB12 gets the certificate wording.
        signer_.certificates = {test::certificate("AB12", "CN=Иван Петров", ""),
                                test::certificate("CARD", "CN=Карта", "", true)};
    }

    // A new prompt is built for each ask. It stays on this stack frame while the request thread
    // uses it, because fromRequestThread returns only with the answer.
    PinAnswer askFromRequestThread(const std::string& id) {
        GuiPinPrompt prompt(&signer_, loop_);
        return test::fromRequestThread<PinAnswer>([&] { return prompt(PinRequest{id}); });
    }

    test::ScriptedSigner signer_;
    GuiLoop loop_;
};

TEST_F(GuiPinPromptTest, ARequestThreadGetsThePinTypedOnTheGuiThread) {
    auto seen = ModalScript().expect(kPrompt).type("1234").click("Продължи").arm();
    PinAnswer answer = askFromRequestThread("AB12");
    EXPECT_EQ(answer.status, platform::kStatusOk);
    EXPECT_EQ(answer.pin, "1234");
    // The PIN is wiped once it has been checked, as every test here does with a PIN it received.
    platform::secureWipe(answer.pin);
    EXPECT_TRUE(seen->labels.contains(
        "<p><b>CN=Иван Петров</b></p><p style='color:#555'>Въведете PIN за сертификата.</p>"))
        << seen->labels.join(" | ").toStdString();
    // Every prompt offers to keep the PIN across runs, ticked.
    EXPECT_TRUE(seen->checkedBoxes.contains("Запомни PIN (няма да пита отново)"));
}

// Asked again after a refused PIN, the dialog says why; every prompt offers
// "Запомни PIN" (ticked) and answers the person's choice.
TEST_F(GuiPinPromptTest, AfterARefusalThePromptSaysWhyAndOffersToRememberThePin) {
    struct Case {
        const char* name;
        platform::PinAsk reason;
        // std::nullopt leaves the box as the dialog shows it, ticked, so the answer's remember is
        // true; false unticks it and remember becomes false.
        std::optional<bool> untick;  // how the box is left
        QString note;
        bool remember;
    };
    const std::vector<Case> cases = {
        {"kept PIN refused", platform::PinAsk::KeptPinRefused, std::nullopt, "Запазеният PIN не беше приет.",
         true},
        {"kept PIN refused, not to be remembered", platform::PinAsk::KeptPinRefused, false,
         "Запазеният PIN не беше приет.", false},
        {"typed PIN refused", platform::PinAsk::TypedPinRefused, std::nullopt,
         "Грешен PIN: сертификатът не го приема. PIN кодът не е запазен.", true},
        {"no PIN", platform::PinAsk::NoPin, std::nullopt, "", true},
        {"no PIN, not to be remembered", platform::PinAsk::NoPin, false, "", false},
    };
    const QString remember = "Запомни PIN (няма да пита отново)";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModalScript script;
        script.expect(kPrompt).type("1234");
        if (c.untick) {
            script.tick(remember, *c.untick);
        }
        auto seen = script.click("Продължи").arm();
        GuiPinPrompt prompt(&signer_, loop_);
        PinAnswer answer = test::fromRequestThread<PinAnswer>([&] {
            return prompt(PinRequest{"AB12", c.reason});
        });
        EXPECT_EQ(answer.status, platform::kStatusOk);
        EXPECT_EQ(answer.pin, "1234");
        EXPECT_EQ(answer.remember, c.remember);
        platform::secureWipe(answer.pin);
        EXPECT_TRUE(seen->problems.isEmpty()) << seen->problems.join("; ").toStdString();
        EXPECT_TRUE(seen->checkBoxes.contains(remember));
        // With NoPin, neither of the two refusal notes may appear in the labels.
        if (c.note.isEmpty()) {
            EXPECT_FALSE(seen->labels.contains(PinPromptDialog::keptPinRefusedNote()));
            EXPECT_FALSE(seen->labels.contains(PinPromptDialog::wrongPinNote()));
        } else {
            EXPECT_TRUE(seen->labels.contains(c.note)) << seen->labels.join(" | ").toStdString();
        }
    }
}

TEST_F(GuiPinPromptTest, TheLabelNamesTheCertificateOrTheStartOfItsId) {
    struct Case {
        const char* name;
        std::string id;
        bool signerFails;
        QString label;
    };
    const QString card = "<p style='color:#555'>Въведете PIN за смарт карта / USB устройство.</p>";
    const QString file = "<p style='color:#555'>Въведете PIN за сертификата.</p>";
    // Not listed, a certificate's kind of key is told by its id's form: a
    // token's "<slot>:<key id>", else a store file's.
    const std::vector<Case> cases = {
        {"hardware", "CARD", false, "<p><b>CN=Карта</b></p>" + card},
        {"unknown id", kLongId, false,
         "<p><b>" + QString::fromStdString(kLongId.substr(0, 40)) + "</b></p>" + file},
        {"unknown token id", "3:0C01", false, "<p><b>3:0C01</b></p>" + card},
        {"signer fails", "AB12", true, "<p><b>AB12</b></p>" + file},
        {"signer fails for a token id", "0:AB12", true, "<p><b>0:AB12</b></p>" + card},
    };
    for (const Case& c : cases) {
        // listError is set or cleared on every pass, so a failing signer does not carry over into
        // the next case.
        signer_.listError = c.signerFails ? "store gone" : "";
        // "Отказ" cancels, which gives kScardWCancelledByUser and an empty PIN; the test checks
        // only the label the dialog showed.
        auto seen = ModalScript().expect(kPrompt).click("Отказ").arm();
        const PinAnswer answer = askFromRequestThread(c.id);
        EXPECT_EQ(answer.status, platform::kScardWCancelledByUser) << c.name;
        EXPECT_EQ(answer.pin, "") << c.name;
        EXPECT_TRUE(seen->labels.contains(c.label))
            << c.name << ": " << seen->labels.join(" | ").toStdString();
    }
}

// Two certificates of one subject, say an old one and its renewal from
// another issuer: the prompt for each names it apart from the other, in the
// certificate picker's words.
TEST_F(GuiPinPromptTest, CertificatesOfOneSubjectAreToldApartAsThePickerTellsThem) {
    // For the two certificates sharing a subject, each label adds the expiry and the issuer; for
    // example "2027-02-01T10:00:00Z" shows as "до 01.02.2027". The third subject is unique, so its
    // label is the subject alone.
    signing::CertificateInfo older = test::certificate("OLD1", "CN=Иван Петров", "2027-02-01T10:00:00Z");
    older.issuer = "CN=B-Trust";
    signing::CertificateInfo renewed = test::certificate("NEW2", "CN=Иван Петров", "2030-05-06T10:00:00Z");
    renewed.issuer = "CN=Evrotrust";
    signer_.certificates = {older, renewed, test::certificate("AB12", "CN=Мария Петрова", "")};
    const std::vector<std::pair<std::string, QString>> cases = {
        {"OLD1", "CN=Иван Петров · до 01.02.2027 · издаден от: CN=B-Trust"},
        {"NEW2", "CN=Иван Петров · до 06.05.2030 · издаден от: CN=Evrotrust"},
        {"AB12", "CN=Мария Петрова"},
    };
    for (const auto& [id, label] : cases) {
        auto seen = ModalScript().expect(kPrompt).click("Отказ").arm();
        EXPECT_EQ(askFromRequestThread(id).status, platform::kScardWCancelledByUser) << id;
        EXPECT_TRUE(seen->labels.contains("<p><b>" + label +
                                          "</b></p><p style='color:#555'>Въведете PIN за сертификата.</p>"))
            << id << ": " << seen->labels.join(" | ").toStdString();
    }
}

// The GUI thread never asks the signer (its card driver may not answer):
// there the certificate is named by its id.
TEST_F(GuiPinPromptTest, OnTheGuiThreadTheDialogRunsDirectlyWithoutAskingTheSigner) {
    GuiPinPrompt prompt(&signer_, loop_);
    auto seen = ModalScript().expect(kPrompt).type("9876").press(Qt::Key_Return).arm();
    // Called straight on the GUI thread. Return accepts the dialog, listings stays 0, and the
    // label falls back to the id, AB12.
    PinAnswer answer = prompt(PinRequest{"AB12"});
    EXPECT_EQ(answer.status, platform::kStatusOk);
    EXPECT_EQ(answer.pin, "9876");
    platform::secureWipe(answer.pin);
    EXPECT_EQ(signer_.listings, 0);
    EXPECT_TRUE(
        seen->labels.contains("<p><b>AB12</b></p><p style='color:#555'>Въведете PIN за сертификата.</p>"))
        << seen->labels.join(" | ").toStdString();
}

TEST_F(GuiPinPromptTest, TheCertificateStoreAsksThroughTheInstalledPrompt) {
    // The prompt is installed process-wide and removed with {} before the checks, so later tests
    // do not ask through a prompt bound to this fixture's signer and loop.
    signing::CertificatePins::setPrompt(GuiPinPrompt(&signer_, loop_));
    ModalScript().expect(kPrompt).type("4321").click("Продължи").arm();
    PinAnswer answer =
        test::fromRequestThread<PinAnswer>([] { return signing::CertificatePins::ask(PinRequest{"AB12"}); });
    signing::CertificatePins::setPrompt({});
    EXPECT_EQ(answer.status, platform::kStatusOk);
    EXPECT_EQ(answer.pin, "4321");
    platform::secureWipe(answer.pin);
}

TEST_F(GuiPinPromptTest, OnceTheLoopHasEndedEveryAskIsCancelledWithoutADialog) {
    loop_.markEnded();
    bool opened = false;
    QTimer::singleShot(0, [&] {
        opened = QApplication::activeModalWidget() != nullptr;
        test::closeAllModals();
    });
    GuiPinPrompt prompt(&signer_, loop_);
    EXPECT_EQ(prompt(PinRequest{"AB12"}).status, platform::kScardWCancelledByUser);
    EXPECT_EQ(askFromRequestThread("AB12").status, platform::kScardWCancelledByUser);
    QCoreApplication::processEvents();
    EXPECT_FALSE(opened);
    EXPECT_EQ(signer_.listings, 0);
}

TEST_F(GuiPinPromptTest, AnAskerThatGaveUpNeverSeesThePinTypedLater) {
    // returned is atomic because the request thread sets it while the GUI thread polls it.
    std::atomic<bool> returned{false};
    bool returnedWhileOpen = false;
    ModalScript()
        .expect(kPrompt)
        .then([&](QWidget*, test::ModalSeen&) {
            // With the dialog up, the loop is ended and the step waits up to 30 seconds for the
            // asker to return before the PIN is typed. The asker must therefore come back while
            // the dialog is still open, and get a cancellation with no PIN.
            loop_.markEnded();
            returnedWhileOpen = QTest::qWaitFor([&] { return returned.load(); }, 30'000);
        })
        .type("1111")
        .click("Продължи")
        .arm();
    GuiPinPrompt prompt(&signer_, loop_);
    const PinAnswer answer = test::fromRequestThread<PinAnswer>([&] {
        PinAnswer result = prompt(PinRequest{"AB12"});
        returned = true;
        return result;
    });
    EXPECT_TRUE(returnedWhileOpen);
    EXPECT_EQ(answer.status, platform::kScardWCancelledByUser);
    EXPECT_EQ(answer.pin, "");
}

}  // namespace
}  // namespace velk::ui
