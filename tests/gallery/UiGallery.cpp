// ui-gallery: opens every window of the desktop program in a known state,
// over in-memory settings and a signer that only lists certificates, and
// saves a picture of each into a folder. scripts/screenshots runs it under
// Xvfb; the pictures are what a user sees first.
//
//   ui-gallery OUTPUT_FOLDER
//   ui-gallery --desktop OUTPUT_FOLDER
//
// With --desktop, on a display with a window manager and a panel with a
// system tray, it takes what only such a desktop shows: the tray's message,
// and the windows as the screen shows them, the window manager's frame
// around them.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "agent/ApplicationLook.h"
#include "agent/QtTranslation.h"
#include "engine/InMemorySettings.h"
#include "engine/VelkEngine.h"
#include "infrastructure/signing/signers/ISigner.h"
#include "infrastructure/signing/pkcs11/ReaderNotAnsweringException.h"
#include "server/gate/HoldNotice.h"
#include "support/TrayIconParts.h"
#include "ui/CertificatePickerDialog.h"
#include "ui/FilePicker.h"
#include "ui/HeldSiteList.h"
#include "ui/HeldSitesPanel.h"
#include "ui/MainWindow.h"
#include "ui/PinPromptDialog.h"
#include "ui/SenderPicker.h"
#include "ui/SignerCalls.h"
#include "ui/TrayIcon.h"

namespace {

using velk::core::IdentifierType;
using velk::core::SenderProfile;
using velk::signing::CertificateInfo;

// Lists a fixed set of certificates; signs nothing. With readerStuck it
// answers as a card reader's driver that does not answer makes a signer
// answer.
class GallerySigner : public velk::signing::ISigner {
public:
    bool readerStuck = false;

    std::vector<CertificateInfo> listCertificates() override {
        if (readerStuck) {
            throw velk::signing::ReaderNotAnsweringException();
        }
        return certificates();
    }
    velk::signing::Bytes signData(const velk::signing::Bytes&, const std::string&,
                                  const std::string&) override {
        return {};
    }
    bool warmUp(const std::string&, const std::string&) override { return false; }
    velk::signing::Bytes getCertificateDer(const std::string&) override { return {}; }

    // Valid and expired as seen today, so the pictures stay true.
    static std::vector<CertificateInfo> certificates() {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const auto isoDate = [](const QDateTime& when) { return when.toString(Qt::ISODate).toStdString(); };
        return {
            info("1A2B3C4D5E6F708192A3B4C5D6E7F80910111213",
                 "CN=Иван Петров Иванов, SERIALNUMBER=PNOBG-8001010000, O=Тестова фирма ЕООД, C=BG",
                 "CN=B-Trust Operational Qualified CA, O=BORICA AD, C=BG", isoDate(now.addYears(2)), true,
                 "Microsoft Smart Card Key Storage Provider"),
            info("2B3C4D5E6F708192A3B4C5D6E7F8091011121314", "CN=Мария Георгиева Димитрова, C=BG",
                 "CN=InfoNotary Qualified Natural Person CA, O=InfoNotary PLC, C=BG",
                 isoDate(now.addMonths(7)), false, ""),
            info("3C4D5E6F708192A3B4C5D6E7F809101112131415", "CN=Георги Стоянов Николов, C=BG",
                 "CN=StampIT Qualified CA, O=Information Services JSC, C=BG", isoDate(now.addYears(-1)), true,
                 "Microsoft Smart Card Key Storage Provider"),
            unusable(info("4D5E6F708192A3B4C5D6E7F80910111213141516",
                          "CN=Петя Колева Стоянова, SERIALNUMBER=PNOBG-7505050000, C=BG",
                          "CN=B-Trust Operational Qualified CA, O=BORICA AD, C=BG", isoDate(now.addYears(1)),
                          false, "Microsoft Software Key Storage Provider"),
                     "EC", "Петя Колева - КЕП 2025 (копие за счетоводството).p12"),
        };
    }

private:
    // A key in a store file that the agent cannot sign with.
    static CertificateInfo unusable(CertificateInfo certificate, std::string keyType, std::string file) {
        certificate.keyTypeUnlessRsa = std::move(keyType);
        certificate.storeFile = std::move(file);
        return certificate;
    }

    static CertificateInfo info(std::string id, std::string subject, std::string issuer, std::string notAfter,
                                bool hardware, std::string provider) {
        CertificateInfo certificate;
        certificate.id = std::move(id);
        certificate.subject = std::move(subject);
        certificate.issuer = std::move(issuer);
        certificate.notAfter = std::move(notAfter);
        certificate.hardware = hardware;
        certificate.provider = std::move(provider);
        return certificate;
    }
};

SenderProfile sender(std::string id, std::string name, std::string identifier, IdentifierType type,
                     std::string certificateId) {
    SenderProfile profile;
    profile.id = std::move(id);
    profile.displayName = std::move(name);
    profile.identifier = std::move(identifier);
    profile.identifierType = type;
    profile.certificateId = std::move(certificateId);
    return profile;
}

std::vector<SenderProfile> severalSenders() {
    const auto certificates = GallerySigner::certificates();
    return {
        sender("s-00000000aa01", "Тестова фирма ЕООД", "123456789", IdentifierType::BUS_BULSTAT,
               certificates[0].id),
        sender("s-00000000aa02", "Иван Петров Иванов", "8001010000", IdentifierType::IND_EGN,
               certificates[1].id),
        sender("s-00000000aa03", "Сдружение „Производители на биологични храни от Родопите“", "175123456",
               IdentifierType::BUS_BULSTAT, ""),
        sender("s-00000000aa04", "", "1001001001", IdentifierType::IND_LNCH, ""),
    };
}

// Lets layouts, fonts and style sheets settle and the window paint.
void settle() {
    QEventLoop loop;
    QTimer::singleShot(400, &loop, &QEventLoop::quit);
    loop.exec();
    QApplication::processEvents();
}

// Turns the event loop until done holds, for at most about ten seconds.
bool settleUntil(const std::function<bool()>& done) {
    for (int turn = 0; turn < 200 && !done(); ++turn) {
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}

// Under a window manager: the window has its frame once the manager has said
// how wide it is. Asked of the window system's window: the widget's own idea
// of its frame follows only when it moves.
QRect frameOnScreen(const QWidget& window) {
    const QWindow* handle = window.windowHandle();
    return handle != nullptr ? handle->frameGeometry() : window.frameGeometry();
}

bool framed(const QWidget& window) {
    return window.isVisible() && frameOnScreen(window) != window.geometry();
}

// Qt's own message by a tray icon, while it is up.
QWidget* trayMessage() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->inherits("QBalloonTip") && widget->isVisible()) {
            return widget;
        }
    }
    return nullptr;
}

class Gallery {
public:
    explicit Gallery(QString folder) : folder_(std::move(folder)) {}

    // Shows the window, saves its picture, hides it.
    void shoot(QWidget& window, const QString& name) {
        window.show();
        settle();
        save(window, name);
        window.hide();
    }

    // For a dialog that runs its own modal loop inside open(): the picture is
    // taken once it is up, then it is closed as by Escape.
    void shootModal(const QString& name, const std::function<void()>& open) {
        onModalUp([](QWidget& dialog) { return dialog.isVisible(); },
                  [&](QWidget& dialog) { save(dialog, name); }, open);
    }

    // As shoot, with what the screen shows over the window too (an open
    // drop-down list is a window of its own).
    void shootScreen(QWidget& window, const QString& name, const std::function<void()>& prepare) {
        window.show();
        settle();
        prepare();
        settle();
        QScreen* screen = QGuiApplication::primaryScreen();
        const QRect area = window.frameGeometry();
        save(screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()), name);
        window.hide();
    }

    // The window as the screen shows it, in its window manager's frame.
    void shootFramed(QWidget& window, const QString& name) {
        window.show();
        settleUntil([&window] { return framed(window); });
        settle();
        saveScreen(frameOnScreen(window), name);
        window.hide();
    }

    // As shootModal, the dialog as the screen shows it, in its frame.
    void shootModalFramed(const QString& name, const std::function<void()>& open) {
        onModalUp([](QWidget& dialog) { return framed(dialog); },
                  [&](QWidget& dialog) { saveScreen(frameOnScreen(dialog), name); }, open);
    }

    // What the screen shows in area, cut to the screen.
    void saveScreen(const QRect& area, const QString& name) {
        QScreen* screen = QGuiApplication::primaryScreen();
        const QRect shown = area & screen->geometry();
        save(screen->grabWindow(0, shown.x(), shown.y(), shown.width(), shown.height()), name);
    }

    void fail(const QString& what) {
        std::cerr << "ui-gallery: " << what.toStdString() << std::endl;
        ++failures_;
    }

    int failures() const { return failures_; }

private:
    // Runs open(); once the modal dialog it opens is up as ready says, settles,
    // hands it to take, and closes it as by Escape.
    void onModalUp(const std::function<bool(QWidget&)>& ready, const std::function<void(QWidget&)>& take,
                   const std::function<void()>& open) {
        QTimer poll;
        poll.setInterval(50);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            QWidget* dialog = QApplication::activeModalWidget();
            if (dialog == nullptr || !ready(*dialog)) {
                return;
            }
            poll.stop();
            settle();
            take(*dialog);
            dialog->close();
        });
        poll.start();
        open();
    }

    void save(QWidget& window, const QString& name) { save(window.grab(), name); }

    void save(const QPixmap& picture, const QString& name) {
        const QString path = QDir(folder_).filePath(name + ".png");
        if (picture.isNull() || !picture.save(path, "PNG")) {
            std::cerr << "ui-gallery: could not save " << path.toStdString() << std::endl;
            ++failures_;
            return;
        }
        std::cout << path.toStdString() << " " << picture.width() << "x" << picture.height() << std::endl;
    }

    QString folder_;
    int failures_ = 0;
};

// The main window over its own engine and settings holding these senders,
// for use.
void withMainWindow(GallerySigner& signer, const std::vector<SenderProfile>& senders,
                    const std::function<void(velk::ui::MainWindow&)>& use) {
    auto settings = std::make_unique<velk::test::InMemorySettings>();
    for (const SenderProfile& profile : senders) {
        settings->upsertSender(profile);
    }
    if (!senders.empty()) {
        settings->setActiveSender(senders.front().id);
    }
    velk::test::InMemorySettings* store = settings.get();
    velk::core::VelkEngine engine(std::move(settings));
    velk::ui::MainWindow window(store, &signer);
    use(window);
}

// The main window's picture, after prepare, when given.
void shootMainWindow(Gallery& gallery, GallerySigner& signer, const std::vector<SenderProfile>& senders,
                     const QString& name, const std::function<void(velk::ui::MainWindow&)>& prepare = {}) {
    withMainWindow(signer, senders, [&](velk::ui::MainWindow& window) {
        if (prepare) {
            prepare(window);
        }
        gallery.shoot(window, name);
        if (senders.size() > 1) {
            // The first drop-down of the window is the sender list.
            gallery.shootScreen(window, name + "-list", [&window] {
                if (auto* list = window.findChild<QComboBox*>()) {
                    list->showPopup();
                }
            });
        }
    });
}

// Pages the local API held back, named as the tray names them; the user has
// let one through; and an update on offer.
void holdSomeSites(velk::ui::MainWindow& window) {
    velk::ui::HeldSiteList held;
    held.told("https://a7.pages.dev", "https://a7.pages.dev");
    held.told("https://example.bg", "https://app.example.bg");
    held.told("https://example.bg", "https://app.example.bg");
    held.told("http://[2001:db8::5]", "http://[2001:db8::5]:8080");
    held.letThrough("http://[2001:db8::5]");
    // And many more still asking, as a page that rotates its sites keeps them.
    std::vector<velk::ui::HeldSiteList::Entry> asking;
    for (int i = 0; i < 40; ++i) {
        const std::string site = "https://p" + std::to_string(i) + ".pages.dev";
        asking.push_back({site, site, false, false});
    }
    held.asking(asking);
    window.heldSites().setEntries(held.entries());
    window.showUpdateAvailable(QStringLiteral("0.2.0"),
                               QStringLiteral("https://example.bg/vezorodar_0.2.0_amd64.deb"));
}

void shootWindows(Gallery& gallery) {
    // A file in the home folder the file picker opens, so its size shows.
    {
        QFile file(QDir(QDir::homePath()).filePath(QStringLiteral("справка.xml")));
        if (file.open(QIODevice::WriteOnly)) {
            file.write("<?xml version=\"1.0\"?><a/>\n");
        }
    }
    GallerySigner signer;
    const std::vector<SenderProfile> senders = severalSenders();

    shootMainWindow(gallery, signer, {}, "main-window-no-sender");
    shootMainWindow(gallery, signer, {senders.front()}, "main-window-one-sender");
    shootMainWindow(gallery, signer, senders, "main-window-several-senders");
    shootMainWindow(gallery, signer, {senders.front()}, "main-window-long-status",
                    [](velk::ui::MainWindow& window) {
                        window.statusBar()->showMessage(
                            QString::fromUtf8(velk::signing::ReaderNotAnsweringException().what()));
                    });
    shootMainWindow(gallery, signer, {senders.front()}, "main-window-held-sites", holdSomeSites);

    velk::ui::SenderPicker picker;
    gallery.shootModal("sender-picker", [&] {
        picker.pickSender(senders, senders[1].id, "https://app.example.bg", "Справка за дължими суми", "");
    });
    gallery.shootModal("sender-picker-long-requester", [&] {
        // Only the origin of a web address is shown; a long one is elided.
        picker.pickSender(senders, "",
                          "https://invoices.clients.a-very-long-accounting-office-name-for-bulgarian-"
                          "companies.example-domain.bg/obligations?year=2024",
                          "Подаване на справка-декларация по ЗДДС",
                          "/home/user/Документи/Счетоводство/2024/Декември/ДДС/DEKLAR.TXT");
    });
    gallery.shootModal("sender-picker-unknown-requester",
                       [&] { picker.pickSender({senders.front()}, "", "", "Справка за дължими суми", ""); });

    velk::ui::FilePicker files;
    gallery.shootModal("file-picker", [&] {
        files.pickFile(QDir::homePath().toStdString(), "Данъчна агенция — официален портал (*.xml)",
                       "https://app.example.bg");
    });
    gallery.shootModal("folder-picker",
                       [&] { files.pickFolder(QDir::homePath().toStdString(), "https://app.example.bg"); });

    {
        velk::ui::SignerCalls calls(&signer);
        velk::ui::CertificatePickerDialog dialog(calls, "");
        gallery.shoot(dialog, "certificate-picker");
        if (auto* expired = dialog.findChild<QCheckBox*>()) {
            expired->setChecked(true);
        }
        gallery.shoot(dialog, "certificate-picker-with-expired");
    }
    {
        GallerySigner stuck;
        stuck.readerStuck = true;
        velk::ui::SignerCalls calls(&stuck);
        velk::ui::CertificatePickerDialog dialog(calls, "");
        gallery.shoot(dialog, "certificate-picker-reader-not-answering");
    }
    {
        velk::ui::PinPromptDialog prompt(QStringLiteral("Иван Петров Иванов"), true);
        gallery.shoot(prompt, "pin-prompt");
    }
    {
        velk::ui::PinPromptDialog prompt(QStringLiteral("Мария <Георгиева> & Димитрова"), false);
        gallery.shoot(prompt, "pin-prompt-software-key");
    }
    {
        velk::ui::PinPromptDialog prompt(QStringLiteral("Мария Георгиева Димитрова"), false);
        prompt.setNote(velk::ui::PinPromptDialog::wrongPinNote());
        gallery.shoot(prompt, "pin-prompt-wrong-pin");
    }
}

// The tray's message naming a site held back, by the icon in the panel.
void shootTrayMessage(Gallery& gallery, velk::ui::TrayIcon& tray) {
    tray.show();
    QSystemTrayIcon& icon = velk::test::systemTrayIconOf(tray);
    if (!settleUntil([&icon] { return icon.isVisible() && icon.geometry().isValid(); })) {
        gallery.fail(QStringLiteral("no system tray on the display: no picture of its message"));
        return;
    }
    velk::server::HoldNotice notice;
    notice.requester = "https://app.example.bg";
    notice.site = "https://example.bg";
    notice.timeLeft = std::chrono::seconds(20);
    tray.showMessage(QString::fromStdString(notice.title()), QString::fromStdString(notice.trayMessage()));
    if (!settleUntil([] { return trayMessage() != nullptr; })) {
        gallery.fail(QStringLiteral("the tray's message did not show"));
        return;
    }
    settle();
    // Its close button is a small glyph button, not one of the agent's wide
    // buttons with the glyph lost in it.
    for (const QPushButton* button : trayMessage()->findChildren<QPushButton*>()) {
        if (button->width() > 24 || button->height() > 24) {
            gallery.fail(QStringLiteral("the tray message's close button is %1x%2 px")
                             .arg(button->width())
                             .arg(button->height()));
        }
    }
    gallery.saveScreen(trayMessage()->frameGeometry().united(icon.geometry()).adjusted(-16, -16, 16, 16),
                       QStringLiteral("tray-message"));
    trayMessage()->close();
}

// What only a desktop with a window manager and a tray shows.
void shootDesktop(Gallery& gallery) {
    GallerySigner signer;
    const std::vector<SenderProfile> senders = severalSenders();
    // The icon stays in the panel for the pictures of the whole screen.
    velk::ui::TrayIcon tray;
    shootTrayMessage(gallery, tray);
    // The whole screen: the window, as tall as its held sites make it, fits
    // above the panel.
    withMainWindow(signer, {senders.front()}, [&gallery](velk::ui::MainWindow& window) {
        holdSomeSites(window);
        window.show();
        settleUntil([&window] { return framed(window); });
        settle();
        gallery.saveScreen(QGuiApplication::primaryScreen()->geometry(),
                           QStringLiteral("main-window-held-sites-on-desktop"));
        window.hide();
    });

    velk::ui::SenderPicker picker;
    gallery.shootModalFramed("sender-picker-framed", [&] {
        picker.pickSender(senders, senders[1].id, "https://app.example.bg", "Справка за дължими суми", "");
    });
    {
        velk::ui::PinPromptDialog prompt(QStringLiteral("Иван Петров Иванов"), true);
        gallery.shootFramed(prompt, "pin-prompt-framed");
    }
    {
        velk::ui::PinPromptDialog prompt(QStringLiteral("Мария Георгиева Димитрова"), false);
        prompt.setNote(velk::ui::PinPromptDialog::wrongPinNote());
        gallery.shootFramed(prompt, "pin-prompt-wrong-pin-framed");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool desktop = argc == 3 && std::string(argv[1]) == "--desktop";
    if (argc != 2 && !desktop) {
        std::cerr << "usage: ui-gallery [--desktop] OUTPUT_FOLDER" << std::endl;
        return 2;
    }
    QApplication app(argc, argv);
    velk::agent::configureApplication(app);
    // Qt's own texts as the agent shows them.
    const auto qtTranslation = velk::agent::installQtTranslation(velk::agent::qtTranslationsFolder());
    const QString folder = QString::fromLocal8Bit(argv[argc - 1]);
    if (!QDir().mkpath(folder)) {
        std::cerr << "ui-gallery: cannot make " << argv[argc - 1] << std::endl;
        return 1;
    }

    Gallery gallery(folder);
    if (desktop) {
        shootDesktop(gallery);
    } else {
        shootWindows(gallery);
    }
    return gallery.failures() == 0 ? 0 : 1;
}
