/*
 * Drives PinPromptDialog through ModalScript: each test arms a script before exec(), so its
 * typing, clicks and key presses run inside the dialog's own modal loop, and then checks the
 * exec() result, the PIN handed out and what the script saw. Some tests wire a check through
 * SignerCalls to a ScriptedSigner whose key "AA11" takes one PIN, so that a refused PIN, a slow
 * check and a cancel during it can be played out. One test swaps the application style sheet and
 * restores it at its end to check that the dialog's height stays fixed.
 */
#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/signing/pins/KeyPinCheck.h"
#include "platform/SecureWipe.h"
#include "ui/ModalDialogs.h"
#include "ui/PinPromptDialog.h"
#include "ui/ScriptedSigner.h"
#include "ui/SignerCalls.h"

namespace velk::ui {
namespace {

using test::ModalScript;

// The meta-object class the scripts wait for, so a script acts only on the PIN dialog.
constexpr const char* kPrompt = "velk::ui::PinPromptDialog";

// The dialog tries each PIN on the key of certificate "AA11" before it closes.
void checkAgainstKeyAA11(PinPromptDialog& dialog, SignerCalls& calls) {
    // The check tries the typed PIN on key "AA11" through checkKeyPin, which writes the reason for
    // a refusal into why; the dialog runs it with the SignerCalls it is given.
    dialog.checkWith(calls, [](signing::ISigner& key, const std::string& pin, std::string& why) {
        return signing::checkKeyPin(key, "AA11", pin, false, &why);
    });
}

// Typing "12ä4" shows how a non-ASCII PIN reaches the caller: as UTF-8, with ä as the two bytes C3
// A4.
TEST(PinPromptDialogTest, TypedPinIsTakenAsUtf8AndTheEditEmptied) {
    PinPromptDialog dialog("CN=Иван", true);
    auto seen = ModalScript().expect(kPrompt).type("12ä4").click("Продължи").arm();
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_TRUE(dialog.remember());
    std::string pin = dialog.takePin();
    // The literal is split in two because "\xA44" would take the 4 as a third hex digit of the
    // escape.
    EXPECT_EQ(pin,
              "12\xC3\xA4"
              "4");
    // takePin empties the dialog's copy as well, so pin() is empty afterwards and a second takePin
    // returns nothing.
    EXPECT_EQ(dialog.pin(), "");
    EXPECT_EQ(dialog.takePin(), "");
    // The local copy is wiped once the checks are done with it.
    platform::secureWipe(pin);

    // ModalSeen is filled in when the dialog turns up, before any step runs, so these describe the
    // dialog as it opened.
    EXPECT_EQ(seen->title, "PIN за електронен подпис");
    EXPECT_EQ(seen->buttons, (QStringList{"Продължи", "Отказ"})) << seen->buttons.join(",").toStdString();
    EXPECT_EQ(seen->enabledButtons, QStringList{"Отказ"});  // before typing
    // In this dialog the remember box starts checked, and remember() returned true above because
    // no step unticked it.
    EXPECT_EQ(seen->checkedBoxes, QStringList{"Запомни PIN (няма да пита отново)"});
    EXPECT_TRUE(seen->labels.contains("PIN:"));
}

// Both clicks on Продължи come while the edit is empty: the first before any typing, the second
// after Backspace erased the "1". Each is noted as a problem, and only Отказ ends the dialog, with
// Rejected.
TEST(PinPromptDialogTest, EmptyPinCannotBeAcceptedAndCancelRejects) {
    PinPromptDialog dialog("CN=Иван", false);
    auto seen = ModalScript()
                    .expect(kPrompt)
                    .click("Продължи")
                    .type("1")
                    .press(Qt::Key_Backspace)
                    .click("Продължи")
                    .click("Отказ")
                    .arm();
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_EQ(seen->problems, (QStringList{"button Продължи is disabled", "button Продължи is disabled"}));
}

TEST(PinPromptDialogTest, EnterAcceptsATypedPin) {
    PinPromptDialog dialog("CN=Иван", false);
    // Unticking the box before Return makes remember() false, while the typed PIN is still
    // accepted.
    ModalScript()
        .expect(kPrompt)
        .type("0000")
        .tick("Запомни PIN (няма да пита отново)", false)
        .press(Qt::Key_Return)
        .arm();
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_FALSE(dialog.remember());
    EXPECT_EQ(dialog.pin(), "0000");
}

TEST(PinPromptDialogTest, AtMostSixtyFourCharactersCanBeTyped) {
    PinPromptDialog dialog("CN=Иван", false);
    // 65 characters are typed, but the edit keeps at most 64, so the PIN is 64 sevens and the
    // final "8" is dropped.
    const QString typed = QString(64, QLatin1Char('7')) + QLatin1Char('8');
    ModalScript().expect(kPrompt).type(typed).click("Продължи").arm();
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    std::string pin = dialog.takePin();
    EXPECT_EQ(pin, std::string(64, '7'));
    platform::secureWipe(pin);
}

// The constructor's label and kind of key, and the rich text expected of the dialog's first label.
struct LabelCase {
    QString label;
    bool hardware;
    QString shown;  // the message label's rich text
};

TEST(PinPromptDialogTest, TheLabelIsShownLiterallyWithTheHintForTheKindOfKey) {
    const QString card = "<p style='color:#555'>Въведете PIN за смарт карта / USB устройство.</p>";
    const QString file = "<p style='color:#555'>Въведете PIN за сертификата.</p>";
    // <, > and & and the double quote become entities while the single quote stays, and "%1" and
    // "%2" come out as typed. The hint paragraph that follows depends only on the hardware flag.
    const std::vector<LabelCase> cases = {
        {"CN=Иван Петров", true, "<p><b>CN=Иван Петров</b></p>" + card},
        {"CN=Иван Петров", false, "<p><b>CN=Иван Петров</b></p>" + file},
        {"A < B & C", true, "<p><b>A &lt; B &amp; C</b></p>" + card},
        {"<img src=x>\"'", false, "<p><b>&lt;img src=x&gt;&quot;'</b></p>" + file},
        {"100%2 %1", false, "<p><b>100%2 %1</b></p>" + file},
    };
    for (const LabelCase& c : cases) {
        PinPromptDialog dialog(c.label, c.hardware);
        // value(0) gives null instead of failing when there is no label, so ASSERT_NE reports that
        // case.
        auto* message = dialog.findChildren<QLabel*>().value(0);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->text(), c.shown) << c.label.toStdString();
        EXPECT_EQ(message->textFormat(), Qt::RichText);
    }
}

TEST(PinPromptDialogTest, ThePinEditHidesWhatIsTypedAndHasTheFocus) {
    PinPromptDialog dialog("CN=Иван", true);
    // The edit is found by its object name "pinEdit", which other tests in this file also rely on.
    auto* edit = dialog.findChild<QLineEdit*>("pinEdit");
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(edit->maxLength(), 64);
    bool focused = false;
    // The step runs in the dialog's loop after it is shown, so focusWidget() reports the focus the
    // dialog starts with.
    ModalScript()
        .expect(kPrompt)
        .then([&](QWidget* d, test::ModalSeen&) { focused = d->focusWidget() == edit; })
        .click("Отказ")
        .arm();
    dialog.exec();
    EXPECT_TRUE(focused);
}

// Where trying a PIN costs nothing, a refused one is told in the dialog at
// once: the dialog stays open with its edit emptied, and the PIN handed out
// is the one the check let through.
TEST(PinPromptDialogTest, ACheckedDialogTellsARefusedPinAndStaysOpen) {
    // Key "AA11" accepts only "2468"; with any other PIN, signData throws InvalidPinException.
    test::ScriptedSigner signer;
    signer.keyPins = {{"AA11", "2468"}};
    SignerCalls calls(&signer);
    PinPromptDialog dialog("CN=Иван", false);
    checkAgainstKeyAA11(dialog, calls);
    QString note;
    bool noteShown = false;
    QString editAfter = "not read";
    // Wrong PIN, Продължи, then settled() waits while the check runs off the GUI thread. The next
    // step reads the note and the edit, and then the right PIN is typed and sent.
    auto seen = ModalScript()
                    .expect(kPrompt)
                    .type("1111")
                    .click("Продължи")
                    .settled()
                    .then([&](QWidget* d, test::ModalSeen&) {
                        auto* label = d->findChild<QLabel*>("pinNote");
                        noteShown = label != nullptr && label->isVisible();
                        note = label != nullptr ? label->text() : QString();
                        editAfter = d->findChild<QLineEdit*>("pinEdit")->text();
                    })
                    .type("2468")
                    .click("Продължи")
                    .arm();
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_TRUE(seen->problems.isEmpty()) << seen->problems.join("; ").toStdString();
    // The signer recorded both PINs in order, so the dialog tried each one before accepting.
    EXPECT_EQ(signer.signedWith, (std::vector<std::string>{"1111", "2468"}));
    EXPECT_EQ(dialog.verdict(), signing::PinVerdict::Taken);
    EXPECT_TRUE(noteShown);
    EXPECT_EQ(note, "Грешен PIN: сертификатът не го приема. PIN кодът не е запазен.");
    // The refused PIN was cleared from the edit before the second one was typed.
    EXPECT_EQ(editAfter, "");
    std::string pin = dialog.takePin();
    EXPECT_EQ(pin, "2468");
    EXPECT_EQ(dialog.takePin(), "");
    platform::secureWipe(pin);
}

TEST(PinPromptDialogTest, ANoteIsShownAboveThePinOnlyWhenGiven) {
    // An empty note and keptPinRefusedNote: that note's text must appear among the labels only
    // when it is set.
    for (const QString& note : {QString(), PinPromptDialog::keptPinRefusedNote()}) {
        PinPromptDialog dialog("CN=Иван", true);
        dialog.setNote(note);
        auto seen = ModalScript().expect(kPrompt).click("Отказ").arm();
        EXPECT_EQ(dialog.exec(), QDialog::Rejected);
        EXPECT_EQ(seen->labels.contains("Запазеният PIN не беше приет."), !note.isEmpty())
            << seen->labels.join(" | ").toStdString();
    }
}

// The dialog is exactly as tall as its lines need, with the style sheet's
// paddings: nothing lies over another or is cut, and a window manager offers
// no resizing of it (openbox draws its grip strip under a resizable
// window's buttons). Also once a note appears while it is shown.
TEST(PinPromptDialogTest, ItsHeightIsFixedToWhatItsLinesNeed) {
    // The style sheet is saved so it can be restored at the end. Its paddings and minimum heights
    // make buttons and edit taller than the defaults, so a height worked out without them would
    // cut lines off.
    const QString styleBefore = qApp->styleSheet();
    qApp->setStyleSheet(
        QStringLiteral("QPushButton { padding: 9px 18px; min-height: 22px; }"
                       "QLineEdit { padding: 10px 12px; min-height: 24px; }"));
    const auto expectFitted = [](PinPromptDialog& dialog, const std::string& what) {
        SCOPED_TRACE(what);
        // Pending layout and resize events run first, so the geometry read below is final.
        QCoreApplication::processEvents();
        // Equal minimum and maximum heights mean the height is fixed and the window cannot be
        // resized in height.
        EXPECT_EQ(dialog.minimumHeight(), dialog.maximumHeight());
        EXPECT_EQ(dialog.height(), dialog.minimumHeight());
        const QLayout* layout = dialog.layout();
        // below is the first row under the last non-empty item, and the next item must start there
        // or lower; an item whose bottom is at 40 sets below to 41.
        int below = 0;
        for (int i = 0; i < layout->count(); ++i) {
            QLayoutItem* item = layout->itemAt(i);
            // Hidden widgets and spacers take no room, so they are left out of the overlap check.
            if (item->isEmpty()) {
                continue;
            }
            const QRect area = item->geometry();
            EXPECT_GE(area.top(), below) << "item " << i << " lies over the one above it";
            EXPECT_LE(area.bottom(), dialog.height()) << "item " << i << " is cut";
            EXPECT_GE(area.height(), item->minimumSize().height()) << "item " << i << " is squeezed";
            below = area.bottom() + 1;
        }
        // Every widget shown, the buttons too, inside the dialog's margins.
        const QRect inside = dialog.rect().marginsRemoved(layout->contentsMargins());
        for (const QWidget* widget : dialog.findChildren<QWidget*>()) {
            if (widget->isVisible()) {
                const QRect area(widget->mapTo(&dialog, QPoint(0, 0)), widget->size());
                EXPECT_TRUE(inside.contains(area))
                    << widget->metaObject()->className() << " at y " << area.top() << ".." << area.bottom()
                    << ", the margins end at " << inside.bottom();
            }
        }
        // A button lower than its size hint would have its text cut by the padding.
        for (const QPushButton* button : dialog.findChildren<QPushButton*>()) {
            EXPECT_GE(button->height(), button->sizeHint().height()) << button->text().toStdString();
        }
    };
    struct Case {
        const char* what;
        QString label;
        QString note;
    };
    // The sentence repeated three times makes a label long enough to wrap over several lines.
    const QString longLabel =
        QString("Сдружение „Производители на биологични храни от Родопите“ ").repeated(3);
    const std::vector<Case> cases = {
        {"plain", "CN=Иван", {}},
        {"a label over several lines", longLabel, {}},
        {"with a note", "CN=Иван", PinPromptDialog::wrongPinNote()},
        {"with a note, a label over several lines", longLabel, PinPromptDialog::keptPinRefusedNote()},
    };
    // Each case is checked as shown, then again after the wrong PIN's note is set while the dialog
    // is open.
    for (const Case& c : cases) {
        PinPromptDialog dialog(c.label, true);
        dialog.setNote(c.note);
        dialog.show();
        expectFitted(dialog, c.what);
        const int shownHeight = dialog.height();
        dialog.setNote(PinPromptDialog::wrongPinNote());
        expectFitted(dialog, std::string(c.what) + ", then the wrong PIN's note");
        // Only a dialog that had no note must grow. Where a note was already there, the new one
        // replaces it and the height may stay the same.
        if (c.note.isEmpty()) {
            EXPECT_GT(dialog.height(), shownHeight) << c.what;
        }
        dialog.hide();
    }
    // Later tests in the process see the style sheet as it was before.
    qApp->setStyleSheet(styleBefore);
}

// The check runs off the GUI thread: meanwhile the dialog says so, takes no
// second press, and can be cancelled; the late answer changes nothing.
TEST(PinPromptDialogTest, WhileThePinIsTriedTheDialogSaysSoAndCanBeCancelled) {
    // Same key and PIN as above, but hold() makes every signer call wait until release().
    test::ScriptedSigner signer;
    signer.keyPins = {{"AA11", "2468"}};
    SignerCalls calls(&signer);
    PinPromptDialog dialog("CN=Иван", false);
    checkAgainstKeyAA11(dialog, calls);
    signer.hold();
    bool saidSo = false;
    auto seen = ModalScript()
                    .expect(kPrompt)
                    .type("2468")
                    .click("Продължи")
                    .then([&](QWidget* d, test::ModalSeen&) {
                        // Waits until the check thread is blocked inside the signer, so the dialog
                        // is known to be in the middle of the check.
                        EXPECT_TRUE(QTest::qWaitFor([&] { return signer.waiting() == 1; }, 20'000));
                        // While the check waits, the kWaitName label shows "Проверка на PIN…" and
                        // the PIN edit is disabled.
                        auto* wait = d->findChild<QLabel*>(PinPromptDialog::kWaitName);
                        saidSo = wait != nullptr && wait->isVisible() && wait->text() == "Проверка на PIN…" &&
                                 !d->findChild<QLineEdit*>("pinEdit")->isEnabled();
                        // accept() stands for a second press. Because the dialog is still waiting,
                        // it stays open: the Отказ click finds it, and exec() returns Rejected.
                        dialog.accept();  // a second press: still waiting
                    })
                    .click("Отказ")
                    .arm();
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_TRUE(saidSo);
    EXPECT_TRUE(seen->problems.isEmpty()) << seen->problems.join("; ").toStdString();
    // The held check is released only after exec() has returned; once it ends (signatures() is 1),
    // its late answer must leave the result Rejected and give no PIN.
    signer.release();
    EXPECT_TRUE(QTest::qWaitFor([&] { return signer.signatures() == 1; }, 20'000));
    // Lets the check's late answer reach the dialog before the result is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(dialog.takePin(), "");
}

}  // namespace
}  // namespace velk::ui
