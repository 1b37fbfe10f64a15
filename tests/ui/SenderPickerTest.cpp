/*
 * Tests SenderPicker and two helpers that turn a requester and a file path into one line of
 * display text. The dialog tests arm a ModalScript matched by window title before pickSender,
 * which shows the dialog modally and returns a SenderPickResult made of an id, a remember flag and
 * a createNew flag. The last group calls the picker from a request thread, either directly or
 * through server::callOnGuiThread. It checks that an ended GuiLoop, a stop request or a time-up
 * token ends the wait with an empty id or the fallback result, and that a dialog left open is
 * closed.
 */
#include <QApplication>
#include <QDialog>
#include <QFont>
#include <QLabel>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/TextUtils.h"
#include "server/GuiCall.h"
#include "server/gate/HeldSites.h"
#include "ui/ElidedLabel.h"
#include "ui/FilePicker.h"
#include "ui/GuiLoop.h"
#include "ui/ModalDialogs.h"
#include "ui/QtPrinters.h"
#include "ui/RequestThread.h"
#include "ui/SenderPicker.h"

namespace velk::ui {
namespace {

using server::SenderPickResult;
using test::ModalScript;

// The sender scripts match this window title rather than a class name.
constexpr const char* kTitle = "VELK Agent — Избор на подател";
// Longer than any test waits for a dialog.
constexpr std::chrono::minutes kAmpleTimeLimit{5};

// Three senders; the third has no display name, so the list shows its id.
std::vector<core::SenderProfile> threeSenders() {
    std::vector<core::SenderProfile> senders(3);
    senders[0].id = "s-000000000001";
    senders[0].displayName = "Фирма Едно ООД";
    senders[1].id = "s-000000000002";
    senders[1].displayName = "Фирма Две ЕООД";
    senders[2].id = "s-000000000003";  // no name: shown by its id
    senders[2].apiKey = "secret";
    return senders;
}

// A fresh script matched by title; each test adds its own steps and arms it.
ModalScript senderDialog() {
    ModalScript script;
    script.expectTitle(kTitle);
    return script;
}

// --- who asks ---------------------------------------------------------------

TEST(RequesterTextTest, TheRequesterIsOneLineNamingTheOrigin) {
    const std::vector<std::pair<std::string, QString>> cases = {
        {"https://app.example.bg", "https://app.example.bg"},
        {"http://localhost:3000", "http://localhost:3000"},
        {"https://app.example.bg/filings/new?x=1#top", "https://app.example.bg"},  // a Referer
        {"https://portal.nra.bg@evil.example/nap", "https://evil.example"},
        {"", "неизвестен"},
        {"  \t ", "неизвестен"},
        {"null", "null"},
        // What would break or turn the line is escaped as the log escapes it.
        {"first\nsecond\r\nthird", "first\\x0Asecond\\x0D\\x0Athird"},
        {"https://a.example\xE2\x80\xAEgb.pan", "https://a.example\\u202Egb.pan"},  // right-to-left override
        {"https://a.example\xE2\x80\xA8x", "https://a.example\\u2028x"},            // line separator
        {"\xFF\xFE", "\\xFF\\xFE"},                                                 // broken UTF-8
        {"file:///etc/passwd", "file://"},
    };
    for (const auto& [requester, shown] : cases) {
        EXPECT_EQ(requesterDisplayText(requester), shown) << requester;
    }
    // A 100,000-letter requester comes back as at most 2048 characters.
    EXPECT_LE(requesterDisplayText(std::string(100'000, 'a')).size(), 2048);
}

// A site that differs from another only by a character nobody sees (a
// zero-width space, a direction control, a soft hyphen) is named with that
// character escaped, as its log line names it: the picker never shows it as
// the other site.
TEST(SenderPickerTest, ASiteDifferingOnlyByAnInvisibleCharacterReadsDifferently) {
    const std::string site = "https://app.example.test";
    struct Case {
        const char* name;
        std::string requester;
        QString shown;
    };
    const std::vector<Case> cases = {
        {"zero-width space", "https://app.exam\u200Bple.test", "https://app.exam\\u200Bple.test"},
        {"right-to-left override", "https://app.exam\u202Eple.test", "https://app.exam\\u202Eple.test"},
        {"soft hyphen", "https://app.exam\u00ADple.test", "https://app.exam\\u00ADple.test"},
        {"isolate at the end", "https://app.example.test\u2066", "https://app.example.test\\u2066"},
        {"byte order mark in front", "https://\uFEFFapp.example.test", "https://\\uFEFFapp.example.test"},
        {"letter that draws as a blank", "https://app.example\u3164.test", "https://app.example\\u3164.test"},
        {"tag character past U+FFFF", "https://app.example.test\U000E0041",
         "https://app.example.test\\U000E0041"},
        {"in a Referer", "https://u@app.exam\u200Bple.test/a?b#c", "https://app.exam\\u200Bple.test"},
    };
    // One picker serves every case, and each call of requesterLine arms its own script.
    GuiLoop loop;
    SenderPicker picker(loop);
    // Opens the dialog for one requester, reads the full text of the "requester" label and
    // cancels. If the label is missing, the line stays empty and the check below fails.
    const auto requesterLine = [&](const std::string& requester) {
        QString line;
        senderDialog()
            .then([&line](QWidget* dialog, test::ModalSeen&) {
                if (const auto* label = dialog->findChild<ElidedLabel*>("requester")) {
                    line = label->fullText();
                }
            })
            .click("Отказ")
            .arm();
        picker.pickSender(threeSenders(), "", requester, "Справка", "");
        return line;
    };
    // The line for the site without a hidden character is the baseline every case must differ
    // from.
    const QString plain = requesterLine(site);
    EXPECT_EQ(plain, "Заявител: https://app.example.test");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString line = requesterLine(c.requester);
        EXPECT_EQ(line, "Заявител: " + c.shown);
        // The escaped character keeps the line apart from the plain site's line.
        EXPECT_NE(line, plain);
        // Word for word as the log names the requester.
        EXPECT_EQ(line.toStdString(),
                  "Заявител: " + core::loggableText(server::HeldSites::shown(c.requester)));
    }
}

TEST(RequesterTextTest, TheFilePathIsOneLineKeepingItsStartAndEnd) {
    // A path is kept as typed, markup and double blanks included. A direction override is removed,
    // tab and ESC become blanks, and a broken byte becomes U+FFFD (bytes EF BF BD).
    const std::vector<std::pair<std::string, QString>> cases = {
        {"/home/u/Документи/DEKLAR.TXT", "/home/u/Документи/DEKLAR.TXT"},
        {"/home/u/a  b/<b>x</b>.xml", "/home/u/a  b/<b>x</b>.xml"},  // kept as typed
        {"/tmp/invoice\xE2\x80\xAEgpj.exe", "/tmp/invoicegpj.exe"},  // right-to-left override, gone
        {"/tmp/a\tb\x1B[2Jc", "/tmp/a b [2Jc"},                      // controls
        {"/tmp/\xFF.txt", "/tmp/\xEF\xBF\xBD.txt"},                  // broken UTF-8
    };
    for (const auto& [path, shown] : cases) {
        EXPECT_EQ(filePathDisplayText(path), shown) << path;
    }
    // A path longer than any real one keeps its start and its file name.
    const std::string huge = "/srv/" + std::string(100'000, 'a') + "/DEKLAR.TXT";
    const QString text = filePathDisplayText(huge);
    EXPECT_LE(text.size(), 4096);
    EXPECT_TRUE(text.startsWith("/srv/aaa"));
    EXPECT_TRUE(text.endsWith("aaa/DEKLAR.TXT"));
    EXPECT_TRUE(text.contains(QChar(0x2026)));
}

// --- the dialog -------------------------------------------------------------

TEST(SenderPickerTest, TheDialogShowsTheRunTheRequesterAndTheSenders) {
    GuiLoop loop;
    SenderPicker picker(loop);
    // Избери with "s-000000000002" as the active sender returns that sender, with neither remember
    // nor createNew set.
    auto seen = senderDialog().click("Избери").arm();
    const SenderPickResult pick = picker.pickSender(threeSenders(), "s-000000000002",
                                                    "https://app.example.bg/x", "Справка за задължения", "");
    EXPECT_EQ(pick.id, "s-000000000002");
    EXPECT_FALSE(pick.remember);
    EXPECT_FALSE(pick.createNew);

    // The labels in creation order: the heading, the operation, the requester and the prompt over
    // the list.
    EXPECT_EQ(seen->labels, (QStringList{"Избор на подател", "Операция: Справка за задължения",
                                         "Заявител: https://app.example.bg", "Изберете подател:"}))
        << seen->labels.join(" | ").toStdString();
    EXPECT_EQ(seen->listItems, (QStringList{"Фирма Едно ООД", "Фирма Две ЕООД", "s-000000000003"}));
    EXPECT_EQ(seen->checkBoxes, QStringList{"Запомни като активен подател"});
    EXPECT_TRUE(seen->checkedBoxes.isEmpty());
    // The default button is Отказ, which is why Enter declines in the test further down.
    EXPECT_EQ(seen->defaultButton, "Отказ");
    EXPECT_TRUE(seen->enabledButtons.contains("Избери"));
    EXPECT_EQ(seen->buttons.size(), 3);
}

// With no operation name there is no operation line, and an empty requester is shown as
// "неизвестен".
TEST(SenderPickerTest, WithoutAnOperationNameThereIsNoOperationLine) {
    GuiLoop loop;
    SenderPicker picker(loop);
    auto seen = senderDialog().click("Отказ").arm();
    picker.pickSender(threeSenders(), "", "", "", "");
    EXPECT_EQ(seen->labels, (QStringList{"Избор на подател", "Заявител: неизвестен", "Изберете подател:"}));
}

TEST(SenderPickerTest, TheActiveSenderIsPreselectedElseTheFirst) {
    // Pairs of active id and chosen id: only an exact match is preselected, and an unknown id or
    // one that differs in case falls back to the first row.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"s-000000000003", "s-000000000003"}, {"s-000000000001", "s-000000000001"}, {"", "s-000000000001"},
        {"s-00000000000X", "s-000000000001"}, {"S-000000000002", "s-000000000001"},  // exact match only
    };
    GuiLoop loop;
    SenderPicker picker(loop);
    for (const auto& [active, chosen] : cases) {
        senderDialog().click("Избери").arm();
        EXPECT_EQ(picker.pickSender(threeSenders(), active, "", "Справка", "").id, chosen) << active;
    }
}

TEST(SenderPickerTest, EachButtonAndTheWindowGiveTheirAnswer) {
    // Each case pairs a script with the result expected from one pickSender call.
    struct Case {
        const char* name;
        ModalScript script;
        SenderPickResult expected;
    };
    std::vector<Case> cases;
    cases.push_back({"new sender, with one selected",
                     senderDialog().selectRow(1).tick("Запомни като активен подател").click("Нов подател"),
                     {"", false, true}});
    // An empty expected result: no id, no remember and no createNew.
    cases.push_back({"cancel", senderDialog().selectRow(1).click("Отказ"), {}});
    cases.push_back({"window closed", senderDialog().closeWindow(), {}});
    cases.push_back({"escape", senderDialog().press(Qt::Key_Escape), {}});
    cases.push_back({"choose with remember",
                     senderDialog().selectRow(2).tick("Запомни като активен подател").click("Избери"),
                     {"s-000000000003", true, false}});
    cases.push_back({"double click with remember",
                     senderDialog().tick("Запомни като активен подател").doubleClickRow(1),
                     {"s-000000000002", true, false}});
    cases.push_back(
        {"double click without", senderDialog().doubleClickRow(2), {"s-000000000003", false, false}});

    GuiLoop loop;
    SenderPicker picker(loop);
    // Each script is armed just before its own pickSender call, so each dialog goes to that case's
    // script.
    for (Case& c : cases) {
        auto seen = c.script.arm();
        const SenderPickResult pick = picker.pickSender(threeSenders(), "s-000000000001", "", "Справка", "");
        EXPECT_EQ(pick.id, c.expected.id) << c.name;
        EXPECT_EQ(pick.remember, c.expected.remember) << c.name;
        EXPECT_EQ(pick.createNew, c.expected.createNew) << c.name;
        EXPECT_TRUE(seen->problems.isEmpty()) << c.name << ": " << seen->problems.join("; ").toStdString();
    }
}

// Return, or the keypad's Enter, wherever the focus starts, gives an empty id and no createNew,
// even with the focus on Избери.
TEST(SenderPickerTest, EnterDeclinesWhereverTheFocusStarts) {
    GuiLoop loop;
    SenderPicker picker(loop);
    // As opened, then with the focus moved onto each of the other buttons.
    std::vector<std::pair<const char*, ModalScript>> cases;
    cases.push_back({"as opened", senderDialog().press(Qt::Key_Return)});
    cases.push_back({"enter key on the keypad", senderDialog().press(Qt::Key_Enter)});
    cases.push_back({"on Избери", senderDialog().pressOn("Избери", Qt::Key_Return)});
    cases.push_back({"on Нов подател", senderDialog().pressOn("Нов подател", Qt::Key_Return)});
    cases.push_back({"on the box", senderDialog()
                                       .then([](QWidget* d, test::ModalSeen&) {
                                           // Puts the focus on the check box, found among the
                                           // dialog's direct children by its class.
                                           for (QObject* child : d->children()) {
                                               if (child->inherits("QCheckBox")) {
                                                   static_cast<QWidget*>(child)->setFocus();
                                               }
                                           }
                                       })
                                       .press(Qt::Key_Return)});
    for (auto& [name, script] : cases) {
        auto seen = script.arm();
        const SenderPickResult pick = picker.pickSender(threeSenders(), "s-000000000001", "", "Справка", "");
        EXPECT_EQ(pick.id, "") << name;
        EXPECT_FALSE(pick.createNew) << name;
        EXPECT_TRUE(seen->problems.isEmpty()) << name << ": " << seen->problems.join("; ").toStdString();
    }
}

TEST(SenderPickerTest, TheRequesterLineIsPlainOneLineAndElided) {
    GuiLoop loop;
    SenderPicker picker(loop);
    // A 300-letter host makes the requester line wider than the dialog.
    const std::string longOrigin = "https://" + std::string(300, 'a') + ".evil.example";
    bool plain = false;
    bool elided = false;
    QString full;
    senderDialog()
        .then([&](QWidget* d, test::ModalSeen&) {
            auto* line = d->findChild<ElidedLabel*>("requester");
            if (line == nullptr) {
                return;
            }
            // Plain text without wrapping keeps the line to one row. The visible text has an
            // ellipsis but keeps ".evil.example" at its end, and fullText() still holds the whole
            // line.
            plain = line->textFormat() == Qt::PlainText && !line->wordWrap();
            full = line->fullText();
            elided = line->text().contains(QChar(0x2026)) && line->text().endsWith(".evil.example") &&
                     line->width() <= d->width();
        })
        .click("Отказ")
        .arm();
    picker.pickSender(threeSenders(), "", longOrigin, "<b>Справка</b>", "");
    EXPECT_TRUE(plain);
    EXPECT_TRUE(elided);
    EXPECT_EQ(full.toStdString(), "Заявител: " + longOrigin);

    auto seen = senderDialog().click("Отказ").arm();
    // Markup in the operation and in the requester comes out literally in the labels, with its
    // tags visible.
    picker.pickSender(threeSenders(), "", "<i>x</i>", "<b>Справка</b>", "");
    EXPECT_TRUE(seen->labels.contains("Операция: <b>Справка</b>"));
    EXPECT_TRUE(seen->labels.contains("Заявител: <i>x</i>"));
}

// The requester line reads the same in every dialog a page opens: the file
// dialog's bold line of the dialog's own colour and size, not a grey detail.
TEST(SenderPickerTest, TheRequesterLineIsAsPlainAsTheFileDialogs) {
    // What is read of a dialog's "requester" label, so the file dialog's line can be compared with
    // the sender dialog's.
    struct Line {
        bool found = false;
        QFont font;
        QVariant role;
        QString styleSheet;
        QString text;
    };
    // Returns a step that fills the given Line; both Line objects outlive the dialogs that fill
    // them.
    const auto note = [](Line& line) {
        return [&line](QWidget* dialog, test::ModalSeen&) {
            if (const auto* label = dialog->findChild<ElidedLabel*>("requester")) {
                line = {true, label->font(), label->property("role"), label->styleSheet(), label->fullText()};
            }
        };
    };
    GuiLoop loop;
    Line fileLine;
    FilePicker files(loop);
    // The file dialog is matched by its class QFileDialog and rejected by the step itself, with no
    // button involved.
    ModalScript()
        .expect("QFileDialog")
        .then(note(fileLine))
        .then([](QWidget* dialog, test::ModalSeen&) { static_cast<QDialog*>(dialog)->reject(); })
        .arm();
    files.pickFile("", "", "https://app.example.bg");

    Line senderLine;
    SenderPicker picker(loop);
    senderDialog().then(note(senderLine)).click("Отказ").arm();
    picker.pickSender(threeSenders(), "", "https://app.example.bg", "Справка", "");

    ASSERT_TRUE(fileLine.found);
    ASSERT_TRUE(senderLine.found);
    EXPECT_EQ(senderLine.text, "Заявител: https://app.example.bg");
    EXPECT_EQ(senderLine.text, fileLine.text);
    EXPECT_TRUE(senderLine.font.bold());
    // Same font as the file dialog's line and no "role" property set on it.
    EXPECT_EQ(senderLine.font, fileLine.font);
    EXPECT_FALSE(senderLine.role.isValid()) << senderLine.role.toString().toStdString();
    EXPECT_EQ(senderLine.styleSheet, fileLine.styleSheet);
}

TEST(SenderPickerTest, TheFileARunSendsIsShownOnALineOfItsOwn) {
    GuiLoop loop;
    SenderPicker picker(loop);
    auto seen = senderDialog().click("Отказ").arm();
    // The file path gets its own line, between the requester and the prompt, and its markup is
    // shown literally.
    picker.pickSender(threeSenders(), "", "https://app.example.bg", "Подаване", "/home/u/<b>DEKLAR</b>.TXT");
    EXPECT_EQ(seen->labels,
              (QStringList{"Избор на подател", "Операция: Подаване", "Заявител: https://app.example.bg",
                           "Файл: /home/u/<b>DEKLAR</b>.TXT", "Изберете подател:"}))
        << seen->labels.join(" | ").toStdString();

    // A long path loses its middle, never the file's name.
    const std::string longPath = "/home/u/" + std::string(400, 'd') + "/DEKLAR.TXT";
    bool plain = false;
    QString shown;
    QString full;
    senderDialog()
        .then([&](QWidget* d, test::ModalSeen&) {
            // The "filePath" line is elided in the middle: it keeps its start and the file name,
            // and fullText() keeps the whole path.
            auto* line = d->findChild<ElidedLabel*>("filePath");
            if (line == nullptr) {
                return;
            }
            plain = line->textFormat() == Qt::PlainText && !line->wordWrap() && line->width() <= d->width();
            shown = line->text();
            full = line->fullText();
        })
        .click("Отказ")
        .arm();
    picker.pickSender(threeSenders(), "", "https://app.example.bg", "Подаване", longPath);
    EXPECT_TRUE(plain);
    EXPECT_EQ(full.toStdString(), "Файл: " + longPath);
    EXPECT_TRUE(shown.startsWith("Файл: /home/u/ddd")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("ddd/DEKLAR.TXT")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
}

TEST(SenderPickerTest, NoSendersAnswersAtOnceWithoutADialog) {
    GuiLoop loop;
    SenderPicker picker(loop);
    bool opened = false;
    // The zero-delay timer finds a modal widget only if pickSender showed one, and closes any it
    // finds so the test cannot hang.
    QTimer::singleShot(0, [&] {
        opened = QApplication::activeModalWidget() != nullptr;
        test::closeAllModals();
    });
    const SenderPickResult pick = picker.pickSender({}, "s-1", "https://app.example", "Справка", "");
    // The timer fires only once the loop runs, here after pickSender has returned.
    QCoreApplication::processEvents();
    EXPECT_FALSE(opened);
    EXPECT_EQ(pick.id, "");
    EXPECT_FALSE(pick.remember);
    EXPECT_FALSE(pick.createNew);
}

// --- reached from request threads -------------------------------------------

TEST(SenderPickerTest, ARequestThreadGetsTheUsersChoiceThroughTheServersCall) {
    GuiLoop loop;
    SenderPicker picker(loop);
    // gaveUp is what callOnGuiThread returns if its wait ends early; here the user's choice comes
    // through instead.
    SenderPickResult gaveUp;
    gaveUp.id = "<gave up>";
    const std::vector<core::SenderProfile> senders = threeSenders();
    QThread* ranOn = nullptr;
    senderDialog().selectRow(1).click("Избери").arm();
    const SenderPickResult pick = test::fromRequestThread<SenderPickResult>([&] {
        std::stop_source stop;
        // The lambda must run on the GUI thread; ranOn records the thread it ran on.
        return server::callOnGuiThread<SenderPickResult>(
            picker,
            [&] {
                ranOn = QThread::currentThread();
                return picker.pickSender(senders, "", "https://app.example", "Справка", "");
            },
            stop.get_token(), gaveUp, kAmpleTimeLimit);
    });
    EXPECT_EQ(pick.id, "s-000000000002");
    EXPECT_EQ(ranOn, QCoreApplication::instance()->thread());

    // Called straight from a request thread, the picker waits for the GUI thread itself.
    senderDialog().click("Нов подател").arm();
    // Called straight from a request thread, pickSender gets the answer from the GUI thread by
    // itself.
    const SenderPickResult direct = test::fromRequestThread<SenderPickResult>(
        [&] { return picker.pickSender(senders, "", "https://app.example", "Справка", ""); });
    EXPECT_TRUE(direct.createNew);
}

TEST(SenderPickerTest, OnceTheLoopHasEndedNothingIsPostedOrShown) {
    GuiLoop loop;
    SenderPicker picker(loop);
    // Once the loop is marked ended, posted tasks are dropped and pickSender returns an empty id,
    // from the GUI thread and from a request thread alike, without showing a dialog.
    loop.markEnded();

    bool ran = false;
    picker.post([&] { ran = true; });
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);

    bool opened = false;
    QTimer::singleShot(0, [&] {
        opened = QApplication::activeModalWidget() != nullptr;
        test::closeAllModals();
    });
    EXPECT_EQ(picker.pickSender(threeSenders(), "", "", "Справка", "").id, "");
    const SenderPickResult fromThread = test::fromRequestThread<SenderPickResult>(
        [&] { return picker.pickSender(threeSenders(), "", "", "Справка", ""); });
    EXPECT_EQ(fromThread.id, "");
    QCoreApplication::processEvents();
    EXPECT_FALSE(opened);
}

TEST(SenderPickerTest, AWaitingRequestGivesUpWhenTheLoopEndsUnderAnOpenDialog) {
    GuiLoop loop;
    SenderPicker picker(loop);
    std::atomic<bool> returned{false};
    bool returnedWhileOpen = false;
    // The step ends the loop while the dialog is open, then keeps events running until the request
    // thread has returned, before the Избери click.
    senderDialog()
        .then([&](QWidget*, test::ModalSeen&) {
            loop.markEnded();
            // qWaitFor keeps processing events while it waits, so the dialog and the request
            // thread can both go on.
            returnedWhileOpen = QTest::qWaitFor([&] { return returned.load(); }, 30'000);
        })
        .click("Избери")
        .arm();
    const SenderPickResult pick = test::fromRequestThread<SenderPickResult>([&] {
        SenderPickResult result = picker.pickSender(threeSenders(), "", "", "Справка", "");
        returned = true;
        return result;
    });
    EXPECT_TRUE(returnedWhileOpen);
    EXPECT_EQ(pick.id, "");  // the late choice reaches nobody
}

TEST(SenderPickerTest, AStoppingServerStopsWaitingForAnOpenDialog) {
    GuiLoop loop;
    SenderPicker picker(loop);
    std::stop_source stop;
    std::atomic<bool> returned{false};
    bool returnedWhileOpen = false;
    // A stop request made while the dialog is open makes callOnGuiThread return gaveUp at once,
    // before the later Избери click.
    senderDialog()
        .then([&](QWidget*, test::ModalSeen&) {
            stop.request_stop();
            returnedWhileOpen = QTest::qWaitFor([&] { return returned.load(); }, 30'000);
        })
        .click("Избери")
        .arm();
    SenderPickResult gaveUp;
    gaveUp.id = "<gave up>";
    const std::vector<core::SenderProfile> senders = threeSenders();
    const SenderPickResult pick = test::fromRequestThread<SenderPickResult>([&] {
        SenderPickResult result = server::callOnGuiThread<SenderPickResult>(
            picker, [&] { return picker.pickSender(senders, "", "", "Справка", ""); }, stop.get_token(),
            gaveUp, kAmpleTimeLimit);
        returned = true;
        return result;
    });
    EXPECT_TRUE(returnedWhileOpen);
    EXPECT_EQ(pick.id, "<gave up>");
}

TEST(SenderPickerTest, ADialogTheServerStopsWaitingForIsClosedAsCancelled) {
    GuiLoop loop;
    SenderPicker picker(loop);
    SenderPickResult gaveUp;
    gaveUp.id = "<gave up>";
    const std::vector<core::SenderProfile> senders = threeSenders();
    // The time limit passes once the dialog is up; the script fails unless
    // the dialog then closes.
    std::stop_source timeUp;
    // The script has no closing step: the time-up token passed to callOnGuiThread must close the
    // dialog as cancelled, or the script's guard fails the test.
    auto seen = senderDialog().then([&](QWidget*, test::ModalSeen&) { timeUp.request_stop(); }).arm();
    const SenderPickResult pick = test::fromRequestThread<SenderPickResult>([&] {
        std::stop_source stop;
        return server::callOnGuiThread<SenderPickResult>(
            picker, [&] { return picker.pickSender(senders, "", "", "Справка", ""); }, stop.get_token(),
            gaveUp, kAmpleTimeLimit, timeUp.get_token());
    });
    // Runs the event loop until the script has finished, because this dialog is not waited on with
    // exec().
    EXPECT_TRUE(test::waitFinished(seen));
    EXPECT_TRUE(seen->found);
    EXPECT_TRUE(seen->problems.isEmpty()) << seen->problems.join("; ").toStdString();
    EXPECT_EQ(pick.id, "<gave up>");
    // No modal widget is left open once the wait has been given up.
    EXPECT_TRUE(QTest::qWaitFor([] { return QApplication::activeModalWidget() == nullptr; }, 30'000))
        << "the dialog is still open";
}

TEST(SenderPickerTest, ATaskStillQueuedWhenThePickerGoesNeverRuns) {
    GuiLoop loop;
    bool ran = false;
    auto picker = std::make_unique<SenderPicker>(loop);
    // The task is posted and the picker destroyed before any event runs; flushing the queue
    // afterwards must not run the task.
    picker->post([&] { ran = true; });
    picker.reset();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velk::ui
