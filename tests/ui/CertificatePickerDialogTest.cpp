/*
 * Tests the certificate text helpers as pure functions over tables of cases, then drive a real
 * CertificatePickerDialog fed by a ScriptedSigner through SignerCalls. Each dialog test arms a
 * ModalScript before exec(), because exec() blocks until the script accepts or rejects the dialog.
 * The script waits for the picker, lets it settle, then clicks, ticks or double-clicks, and
 * records what it saw: title, labels, list texts, enabled buttons, checked boxes and problems.
 * List rows carry certificate ids under Qt::UserRole + 1, and the error and loading labels are
 * found by the dialog's own object names.
 */
#include <QCheckBox>
#include <QColor>
#include <QDateTime>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/CertificateListText.h"
#include "ui/CertificatePickerDialog.h"
#include "ui/ModalDialogs.h"
#include "ui/ScriptedSigner.h"
#include "ui/SignerCalls.h"

namespace velk::ui {
namespace {

using test::certificate;
using test::ModalScript;

// The class name handed to expect(), so the script acts only once this picker is the shown modal.
constexpr const char* kPicker = "velk::ui::CertificatePickerDialog";
// A fixed instant already past, so a certificate ending then is expired whenever the suite runs.
const QString kPast = QStringLiteral("2020-01-01T00:00:00Z");

// Built from the current UTC clock plus one year, so a certificate ending then is never expired
// when the test runs, and in the same ISO text the parser reads.
std::string nextYear() {
    return QDateTime::currentDateTimeUtc().addYears(1).toString(Qt::ISODate).toStdString();
}

// --- the text rules --------------------------------------------------------

struct TimeCase {
    // The notAfter text as the signer would hand it to parseCertificateTime.
    const char* text;
    const char* utc;  // ISO text of the parsed time in UTC; empty when invalid
};

// The parsed time is compared through its ISO text, so the expected strings also pin the time
// spec: a trailing Z means the result is UTC. With an offset, 23:30 at +02:00 becomes 21:30Z.
// Month 13, an empty text and free text all give an invalid time.
TEST(CertificateListTextTest, ValidityTextsAreReadAsUtc) {
    const std::vector<TimeCase> cases = {
        {"2030-05-06T23:30:00Z", "2030-05-06T23:30:00Z"},
        {"2030-05-06T23:30:00", "2030-05-06T23:30:00Z"},  // no offset: the signer's texts are UTC
        {"2030-05-06T23:30:00+02:00", "2030-05-06T21:30:00Z"},
        {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
        {"", ""},
        {"2024-13-01T00:00:00Z", ""},
        {"not a date", ""},
    };
    for (const TimeCase& c : cases) {
        const QDateTime time = parseCertificateTime(c.text);
        // An invalid time maps to the empty string, so one column of expectations covers readable
        // and unreadable texts alike.
        EXPECT_EQ(time.isValid() ? time.toString(Qt::ISODate).toStdString() : "", c.utc) << c.text;
    }
}

TEST(CertificateListTextTest, OnlyAReadableDateInThePastExpires) {
    // A fixed now keeps the one-second boundary cases independent of the clock.
    const QDateTime now = QDateTime::fromString("2025-06-01T12:00:00Z", Qt::ISODate);
    // Expiry is strict: notAfter equal to now is still valid and only a later now expires it. An
    // empty or unparsable date never counts as expired, so a certificate without a readable date
    // is never hidden as expired.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"2025-06-01T11:59:59Z", true},
        {"2025-06-01T12:00:00Z", false},
        {"2025-06-01T12:00:01Z", false},
        {"2020-01-01T00:00:00Z", true},
        {"", false},
        {"garbage", false},
    };
    for (const auto& [notAfter, expired] : cases) {
        EXPECT_EQ(certificateExpired(certificate("id", "CN=A", notAfter), now), expired) << notAfter;
    }
}

// The expired flag is given to certificateItemText rather than derived from the info, so each case
// sets it to match its date.
struct ItemCase {
    const char* name;
    signing::CertificateInfo info;
    bool expired;
    const char* text;
};

// Adds an issuer and a provider to what certificate() fills. The hardware flag is what brings in
// the hardware tag on the subject line.
signing::CertificateInfo full(bool hardware, std::string notAfter) {
    signing::CertificateInfo info = certificate("id", "CN=Иван Петров", std::move(notAfter), hardware);
    info.issuer = "CN=B-Trust";
    info.provider = "SoftHSM";
    return info;
}

// Takes the info by value and returns a changed copy, so the base built by full() or certificate()
// is left as it was. A set key type makes the item text mark the certificate as unfit for signing.
signing::CertificateInfo withKey(signing::CertificateInfo info, const char* keyType) {
    info.keyTypeUnlessRsa = keyType;
    return info;
}

// A key in the store: the provider the signing code takes it for, and the file.
signing::CertificateInfo inStore(const char* provider, bool hardware) {
    // A valid date and a set storeFile; the cases show that the file name then replaces the
    // provider in the details.
    signing::CertificateInfo info = full(hardware, "2030-05-06T10:00:00Z");
    info.provider = provider;
    info.storeFile = "ivan-petrov.p12";
    return info;
}

// The first line is the subject followed by its tags, in the order hardware, expired, unfit. The
// details line joins date, issuer and provider or store file with the three-space dot separator.
// Missing parts are dropped together with their separators, while an unreadable date is shown raw
// after its prefix. With only a subject the text still ends in a newline, but a key-type line ends
// the text with no newline after it.
TEST(CertificateListTextTest, ItemTextShowsTagsAndTheDetailsThatExist) {
    const std::vector<ItemCase> cases = {
        {"software", full(false, "2030-05-06T10:00:00Z"), false,
         "CN=Иван Петров\nдо 06.05.2030   ·   издаден от: CN=B-Trust   ·   SoftHSM"},
        {"hardware", full(true, "2030-05-06T10:00:00Z"), false,
         "CN=Иван Петров  хардуер\nдо 06.05.2030   ·   издаден от: CN=B-Trust   ·   SoftHSM"},
        {"hardware expired", full(true, "2020-01-01T00:00:00Z"), true,
         "CN=Иван Петров  хардуер ИЗТЕКЪЛ\nдо 01.01.2020   ·   издаден от: CN=B-Trust   ·   SoftHSM"},
        {"expired", full(false, "2020-01-01T00:00:00Z"), true,
         "CN=Иван Петров  ИЗТЕКЪЛ\nдо 01.01.2020   ·   издаден от: CN=B-Trust   ·   SoftHSM"},
        {"date in UTC", full(false, "2030-05-06T23:30:00Z"), false,
         "CN=Иван Петров\nдо 06.05.2030   ·   издаден от: CN=B-Trust   ·   SoftHSM"},
        {"no date", full(false, ""), false, "CN=Иван Петров\nиздаден от: CN=B-Trust   ·   SoftHSM"},
        {"unreadable date", full(false, "31/12/2030"), false,
         "CN=Иван Петров\nдо 31/12/2030   ·   издаден от: CN=B-Trust   ·   SoftHSM"},
        {"nothing but the subject", certificate("id", "CN=Иван Петров", ""), false, "CN=Иван Петров\n"},
        // A store file is named by its file, never by a Windows provider.
        {"store file", inStore("Microsoft Software Key Storage Provider", false), false,
         "CN=Иван Петров\nдо 06.05.2030   ·   издаден от: CN=B-Trust   ·   файл в хранилището: "
         "ivan-petrov.p12"},
        {"store file of a card", inStore("Microsoft Smart Card Key Storage Provider", true), false,
         "CN=Иван Петров  хардуер\nдо 06.05.2030   ·   издаден от: CN=B-Trust   ·   файл в хранилището: "
         "ivan-petrov.p12"},
        // A key the agent cannot sign with says so, and why on a line of its
        // own, so that the details keep their room.
        {"EC key", withKey(full(false, "2030-05-06T10:00:00Z"), "EC"), false,
         "CN=Иван Петров  НЕПОДХОДЯЩ ЗА ПОДПИС\nключ EC — агентът подписва само с RSA ключове\nдо "
         "06.05.2030   ·   издаден от: CN=B-Trust   ·   SoftHSM"},
        {"EC key on a card, expired", withKey(full(true, "2020-01-01T00:00:00Z"), "EC"), true,
         "CN=Иван Петров  хардуер ИЗТЕКЪЛ НЕПОДХОДЯЩ ЗА ПОДПИС\nключ EC — агентът подписва само с RSA "
         "ключове\nдо 01.01.2020   ·   издаден от: CN=B-Trust   ·   SoftHSM"},
        {"EC key, nothing else", withKey(certificate("id", "CN=Иван Петров", ""), "ED25519"), false,
         "CN=Иван Петров  НЕПОДХОДЯЩ ЗА ПОДПИС\nключ ED25519 — агентът подписва само с RSA ключове"},
    };
    for (const ItemCase& c : cases) {
        // Compared as std::string so a mismatch prints as readable UTF-8 text in the failure.
        EXPECT_EQ(certificateItemText(c.info, c.expired).toStdString(), c.text) << c.name;
    }
}

// A certificate of the distinction cases: its subject, issuer and expiry, and
// the store's file that holds its key.
signing::CertificateInfo namesake(const char* id, const char* subject, const char* issuer,
                                  const char* notAfter, const char* file) {
    // Only issuer and storeFile are set beyond certificate(), so every namesake differs from the
    // others only in those fields, the date and the id.
    signing::CertificateInfo info = certificate(id, subject, notAfter);
    info.issuer = issuer;
    info.storeFile = file;
    return info;
}

// Only certificates sharing the subject matter. From them the text keeps the fields that differ
// from at least one namesake, always in the order date, issuer, file. With two namesakes, one
// differing by date and one by issuer, both fields appear. When no field differs, all three are
// shown. A certificate with the same id is skipped, and subjects that differ only by invisible
// formatting characters match.
TEST(CertificateListTextTest, TheDistinctionNamesWhatSetsACertificateApartFromItsNamesakes) {
    // The certificate whose distinction each case asks for; only the others list changes between
    // cases.
    const signing::CertificateInfo own =
        namesake("own", "CN=Иван Петров", "CN=B-Trust", "2030-05-06T10:00:00Z", "ivan.p12");
    struct Case {
        const char* name;
        std::vector<signing::CertificateInfo> others;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"alone", {}, ""},
        {"another subject",
         {namesake("o", "CN=Мария Петрова", "CN=Evrotrust", "2031-01-01T00:00:00Z", "m.p12")},
         ""},
        {"another issuer",
         {namesake("o", "CN=Иван Петров", "CN=Evrotrust", "2030-05-06T10:00:00Z", "ivan.p12")},
         "издаден от: CN=B-Trust"},
        {"another date",
         {namesake("o", "CN=Иван Петров", "CN=B-Trust", "2027-02-01T10:00:00Z", "ivan.p12")},
         "до 06.05.2030"},
        {"another issuer and date",
         {namesake("o", "CN=Иван Петров", "CN=Evrotrust", "2027-02-01T10:00:00Z", "ivan.p12")},
         "до 06.05.2030   ·   издаден от: CN=B-Trust"},
        {"another file only",
         {namesake("o", "CN=Иван Петров", "CN=B-Trust", "2030-05-06T10:00:00Z", "ivan-old.p12")},
         "файл в хранилището: ivan.p12"},
        // What differs from any one of them, beside several.
        {"two namesakes",
         {namesake("o1", "CN=Иван Петров", "CN=B-Trust", "2027-02-01T10:00:00Z", "ivan.p12"),
          namesake("o2", "CN=Иван Петров", "CN=Evrotrust", "2030-05-06T10:00:00Z", "ivan.p12")},
         "до 06.05.2030   ·   издаден от: CN=B-Trust"},
        // Nothing shown differs: all the picker shows of it.
        {"nothing differs",
         {namesake("o", "CN=Иван Петров", "CN=B-Trust", "2030-05-06T10:00:00Z", "ivan.p12")},
         "до 06.05.2030   ·   издаден от: CN=B-Trust   ·   файл в хранилището: ivan.p12"},
        // Subjects a person reads as one are one.
        {"a subject that differs unseen",
         {namesake("o", "CN=Иван\u200B Петров\u202E", "CN=Evrotrust", "2030-05-06T10:00:00Z", "ivan.p12")},
         "издаден от: CN=B-Trust"},
        // The certificate itself, as listed too, is no namesake.
        {"itself", {own}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(certificateDistinction(own, c.others).toStdString(), c.text) << c.name;
    }
}

// --- the dialog -------------------------------------------------------------

QListWidget* listOf(CertificatePickerDialog& dialog) {
    // Found by object name; callers assert it is not null before use, since a renamed list would
    // make this return null.
    return dialog.findChild<QListWidget*>("certificateList");
}

// With no current id, the first listed certificate is preselected and the expired box starts
// unticked. The fresh and the dateless certificate are both listed.
TEST(CertificatePickerDialogTest, FirstCertificateIsPreselectedAndOkReturnsIt) {
    test::ScriptedSigner signer;
    signer.certificates = {certificate("AA11", "CN=Иван Петров", nextYear()),
                           certificate("BB22", "CN=Мария", "")};
    // The dialog gets the signer only through SignerCalls. The empty second argument means no
    // certificate has been chosen so far, as the last test shows.
    SignerCalls calls(&signer);
    CertificatePickerDialog dialog(calls, "");
    auto seen = ModalScript().expect(kPicker).settled().click("OK").arm();
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(dialog.selectedId(), "AA11");
    EXPECT_EQ(seen->title, "Избор на сертификат");
    EXPECT_TRUE(seen->labels.contains("Изберете КЕП сертификат за подаване към НАП."));
    EXPECT_TRUE(seen->enabledButtons.contains("OK"));
    EXPECT_TRUE(seen->checkBoxes.contains("Показвай и изтекли"));
    EXPECT_TRUE(seen->checkedBoxes.isEmpty());
    EXPECT_TRUE(seen->problems.isEmpty()) << seen->problems.join("; ").toStdString();

    QListWidget* list = listOf(dialog);
    ASSERT_NE(list, nullptr);
    // Rows keep the signer's order and hold their id under UserRole + 1; the second row is the
    // dateless certificate.
    EXPECT_EQ(list->item(1)->data(Qt::UserRole + 1).toString(), "BB22");
}

// The first certificate the agent can sign with is preselected; one it
// cannot is still offered, and preselected only when nothing else is.
TEST(CertificatePickerDialogTest, ACertificateThatCannotSignIsPreselectedOnlyWithoutAnother) {
    // Each case lists certificates in the signer's order and names the id the dialog should
    // preselect and return on OK.
    struct Case {
        const char* name;
        std::vector<signing::CertificateInfo> listed;
        const char* chosen;
    };
    const std::vector<Case> cases = {
        {"EC first",
         {withKey(certificate("EC1", "CN=A", ""), "EC"), certificate("RSA1", "CN=B", "")},
         "RSA1"},
        {"EC between",
         {withKey(certificate("EC1", "CN=A", ""), "EC"), certificate("RSA1", "CN=B", ""),
          certificate("RSA2", "CN=C", "")},
         "RSA1"},
        {"EC only",
         {withKey(certificate("EC1", "CN=A", ""), "EC"), withKey(certificate("EC2", "CN=B", ""), "EC")},
         "EC1"},
        // An expired RSA certificate that is not shown leaves the EC one.
        {"RSA hidden",
         {certificate("OLD1", "CN=Стар", kPast.toStdString()), withKey(certificate("EC1", "CN=A", ""), "EC")},
         "EC1"},
    };
    // A fresh signer, calls object and dialog per case, so no listing or selection carries over
    // between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScriptedSigner signer;
        signer.certificates = c.listed;
        SignerCalls calls(&signer);
        CertificatePickerDialog dialog(calls, "");
        auto seen = ModalScript().expect(kPicker).settled().click("OK").arm();
        EXPECT_EQ(dialog.exec(), QDialog::Accepted);
        EXPECT_EQ(dialog.selectedId(), c.chosen);
        EXPECT_TRUE(seen->problems.isEmpty()) << seen->problems.join("; ").toStdString();
    }
}

// A double-click on the third row accepts the dialog by itself with that row's id; no OK click is
// scripted.
TEST(CertificatePickerDialogTest, ADoubleClickAcceptsThatCertificate) {
    test::ScriptedSigner signer;
    signer.certificates = {certificate("AA11", "CN=A", ""), certificate("BB22", "CN=B", ""),
                           certificate("CC33", "CN=C", "")};
    SignerCalls calls(&signer);
    CertificatePickerDialog dialog(calls, "");
    auto seen = ModalScript().expect(kPicker).settled().doubleClickRow(2).arm();
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(dialog.selectedId(), "CC33");
    EXPECT_TRUE(seen->problems.isEmpty()) << seen->problems.join("; ").toStdString();
}

// Even with a row selected, Cancel gives Rejected.
TEST(CertificatePickerDialogTest, CancelRejects) {
    test::ScriptedSigner signer;
    signer.certificates = {certificate("AA11", "CN=A", "")};
    SignerCalls calls(&signer);
    CertificatePickerDialog dialog(calls, "");
    ModalScript().expect(kPicker).settled().selectRow(0).click("Cancel").arm();
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
}

// With every certificate expired, the unticked view shows one placeholder row with no item flags
// and no current item, and OK stays disabled. Ticking the box lists the expired certificate in
// grey italics with the expired tag, and OK then accepts it. The list pointer is taken before
// exec() and read inside the script steps, so the dialog must keep the same list widget across
// relistings.
TEST(CertificatePickerDialogTest, OnlyExpiredCertificatesShowThePlaceholderUntilTheBoxIsTicked) {
    test::ScriptedSigner signer;
    signer.certificates = {certificate("OLD1", "CN=Стар", kPast.toStdString())};
    SignerCalls calls(&signer);
    CertificatePickerDialog dialog(calls, "");
    QListWidget* list = listOf(dialog);
    ASSERT_NE(list, nullptr);

    // Filled inside the script steps by reference and checked only after exec() returns.
    bool placeholderInert = false;
    bool expiredStyled = false;
    QStringList placeholderItems;
    QStringList okBefore;
    auto seen = ModalScript()
                    .expect(kPicker)
                    .settled()
                    .then([&](QWidget*, test::ModalSeen& now) {
                        placeholderInert = list->count() == 1 && list->item(0)->flags() == Qt::NoItemFlags &&
                                           list->currentItem() == nullptr;
                        placeholderItems = now.listItems;
                        okBefore = now.enabledButtons;
                    })
                    .click("OK")  // disabled: noted, not pressed
                    .tick("Показвай и изтекли")
                    .settled()
                    .then([&](QWidget*, test::ModalSeen&) {
                        QListWidgetItem* item = list->item(0);
                        // 138, 138, 138 is the grey the dialog gives expired rows; the text must
                        // start with the subject, the expired tag and the line break.
                        expiredStyled = list->count() == 1 && item->font().italic() &&
                                        item->foreground().color() == QColor(138, 138, 138) &&
                                        item->text().startsWith("CN=Стар  ИЗТЕКЪЛ\n");
                    })
                    .click("OK")
                    .arm();
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(dialog.selectedId(), "OLD1");
    EXPECT_EQ(placeholderItems, QStringList{"(няма налични сертификати)"});
    EXPECT_FALSE(okBefore.contains("OK"));
    // Exactly one problem: the first OK click made while only the placeholder was shown.
    EXPECT_EQ(seen->problems, QStringList{"button OK is disabled"});
    EXPECT_TRUE(placeholderInert);
    EXPECT_TRUE(expiredStyled);
}

// A signer with no certificates still gives a placeholder row, so double-clicking row 0 finds a
// row and records no problem. It neither accepts nor chooses anything, so the id stays empty and
// Cancel rejects.
TEST(CertificatePickerDialogTest, ADoubleClickOnThePlaceholderDoesNothing) {
    test::ScriptedSigner signer;
    SignerCalls calls(&signer);
    CertificatePickerDialog dialog(calls, "");
    auto seen = ModalScript().expect(kPicker).settled().doubleClickRow(0).click("Cancel").arm();
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_EQ(dialog.selectedId(), "");
    EXPECT_TRUE(seen->problems.isEmpty()) << seen->problems.join("; ").toStdString();
}

// With the box unticked the expired certificate is left out, while the dateless one is kept and
// comes first in signer order. The fresh card keeps its hardware tag and date line and is not
// italic, since italics mark only expired rows.
TEST(CertificatePickerDialogTest, CertificatesWithoutADateAreAlwaysListedAndFreshOnesPlain) {
    test::ScriptedSigner signer;
    signer.certificates = {certificate("OLD1", "CN=Стар", kPast.toStdString()),
                           certificate("NODATE", "CN=Без дата", ""),
                           certificate("CARD", "CN=Карта", nextYear(), true)};
    SignerCalls calls(&signer);
    CertificatePickerDialog dialog(calls, "");
    auto seen = ModalScript().expect(kPicker).settled().click("Cancel").arm();
    dialog.exec();
    ASSERT_EQ(seen->listItems.size(), 2);
    EXPECT_EQ(seen->listItems[0], "CN=Без дата\n");
    EXPECT_TRUE(seen->listItems[1].startsWith("CN=Карта  хардуер\nдо ")) << seen->listItems[1].toStdString();
    EXPECT_FALSE(listOf(dialog)->item(1)->font().italic());
}

// A listing's failure is told in the dialog itself, as the signer words it
// (plain text), with nothing to choose; ticking the box lists again.
TEST(CertificatePickerDialogTest, AListingErrorIsShownInTheDialogAndTheBoxTriesAgain) {
    // listError carries markup so the check can prove the text is shown as plain text.
    // readerNotAnswering makes the dialog show the message of ReaderNotAnsweringException instead.
    struct Case {
        const char* name;
        std::string listError;
        bool readerNotAnswering;
        QString shown;
    };
    const std::vector<Case> cases = {
        {"signer error", "<b>token</b> removed", false,
         "Не успяхме да изброим сертификати:\n<b>token</b> removed"},
        {"reader does not answer", "", true,
         "Не успяхме да изброим сертификати:\n" +
             QString::fromUtf8(signing::ReaderNotAnsweringException().what())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScriptedSigner signer;
        signer.listError = c.listError;
        signer.readerNotAnswering = c.readerNotAnswering;
        SignerCalls calls(&signer);
        CertificatePickerDialog dialog(calls, "");
        QString error;
        // Starts as rich text and rows starts at -1, so a step that never ran, or a missing label,
        // fails the checks below.
        Qt::TextFormat format = Qt::RichText;
        int rows = -1;
        auto seen = ModalScript()
                        .expect(kPicker)
                        .settled()
                        .then([&](QWidget* d, test::ModalSeen&) {
                            auto* line = d->findChild<QLabel*>(CertificatePickerDialog::kErrorName);
                            // The text counts only if the error label is visible, so a hidden
                            // label with stale text would not pass.
                            error = line != nullptr && line->isVisible() ? line->text() : QString();
                            format = line != nullptr ? line->textFormat() : Qt::RichText;
                            rows = listOf(dialog)->count();
                            // The signer recovers.
                            signer.listError.clear();
                            signer.readerNotAnswering = false;
                            signer.certificates = {certificate("AA11", "CN=A", "")};
                        })
                        .click("OK")  // nothing to choose: noted, not pressed
                        .tick("Показвай и изтекли")
                        .settled()
                        .click("OK")
                        .arm();
        EXPECT_EQ(dialog.exec(), QDialog::Accepted);
        EXPECT_EQ(error, c.shown);
        EXPECT_EQ(format, Qt::PlainText);
        EXPECT_EQ(rows, 0);  // no placeholder after an error
        EXPECT_EQ(seen->problems, QStringList{"button OK is disabled"});
        EXPECT_EQ(dialog.selectedId(), "AA11");
        // One listing at opening and one on ticking the box.
        EXPECT_EQ(signer.listings, 2);
    }
}

// The listing runs off the GUI thread: while the signer does not answer, the
// dialog says it is loading and can be closed; the late answer finds no one.
TEST(CertificatePickerDialogTest, WhileTheSignerDoesNotAnswerItSaysLoadingAndCanBeClosed) {
    test::ScriptedSigner signer;
    signer.certificates = {certificate("AA11", "CN=A", "")};
    // Held listings block inside the signer until release(); waiting() counts how many are
    // blocked.
    signer.hold();
    SignerCalls calls(&signer);
    {
        CertificatePickerDialog dialog(calls, "");
        bool loading = false;
        auto seen = ModalScript()
                        .expect(kPicker)
                        .then([&](QWidget* d, test::ModalSeen&) {
                            // Waits up to 20 s until the listing is actually blocked in the
                            // signer, so the loading label is checked while the call is pending.
                            // settled() is not used here because the listing never finishes.
                            EXPECT_TRUE(QTest::qWaitFor([&] { return signer.waiting() == 1; }, 20'000));
                            auto* wait = d->findChild<QLabel*>(CertificatePickerDialog::kWaitName);
                            loading = wait != nullptr && wait->isVisible() &&
                                      wait->text() == "Зареждане на сертификатите…";
                        })
                        .click("Cancel")
                        .arm();
        EXPECT_EQ(dialog.exec(), QDialog::Rejected);
        EXPECT_TRUE(loading);
        // OK stays disabled while the certificates are loading.
        EXPECT_FALSE(seen->enabledButtons.contains("OK"));
    }
    // The answer comes to a dialog that has gone: dropped, or given to the
    // next dialog that asks meanwhile.
    signer.release();
    // The same SignerCalls is reused, so this checks that the abandoned listing leaves it able to
    // serve a new dialog.
    CertificatePickerDialog again(calls, "");
    auto seen = ModalScript().expect(kPicker).settled().click("OK").arm();
    EXPECT_EQ(again.exec(), QDialog::Accepted);
    EXPECT_EQ(again.selectedId(), "AA11");
}

// It opens on the certificate chosen so far, shown even when it has expired,
// so OK after a look changes nothing; when that one is not listed (its card
// is out) nothing else is chosen for the person.
TEST(CertificatePickerDialogTest, OpensOnTheCertificateChosenSoFar) {
    // current is the id handed to the constructor. showsExpired is whether the expired box starts
    // ticked.
    struct Case {
        const char* name;
        std::string current;
        bool accepted;
        std::string chosen;
        bool showsExpired;
    };
    // An expired current certificate ticks the box so that it is visible. A current certificate
    // that cannot sign is still the one opened on. An unlisted id leaves nothing chosen, so OK is
    // disabled and only Cancel closes the dialog.
    const std::vector<Case> cases = {
        {"the second", "BB22", true, "BB22", false},    {"one that cannot sign", "EC1", true, "EC1", false},
        {"an expired one", "OLD1", true, "OLD1", true}, {"none chosen so far", "", true, "AA11", false},
        {"one not listed", "GONE", false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScriptedSigner signer;
        signer.certificates = {withKey(certificate("EC1", "CN=EC", ""), "EC"),
                               certificate("AA11", "CN=A", ""), certificate("BB22", "CN=B", ""),
                               certificate("OLD1", "CN=Стар", kPast.toStdString())};
        SignerCalls calls(&signer);
        CertificatePickerDialog dialog(calls, c.current);
        // When OK is enabled it accepts the dialog. Otherwise the click is only noted and the
        // Cancel step rejects it.
        auto seen = ModalScript().expect(kPicker).settled().click("OK").click("Cancel").arm();
        const int result = dialog.exec();
        EXPECT_EQ(result == QDialog::Accepted, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(dialog.selectedId(), c.chosen);
            // selectedCertificate() must yield the chosen entry, and its id must agree with
            // selectedId().
            ASSERT_TRUE(dialog.selectedCertificate());
            EXPECT_EQ(dialog.selectedCertificate()->id, c.chosen);
        } else {
            EXPECT_FALSE(seen->enabledButtons.contains("OK"));
        }
        EXPECT_EQ(seen->checkedBoxes.contains("Показвай и изтекли"), c.showsExpired);
    }
}

}  // namespace
}  // namespace velk::ui
