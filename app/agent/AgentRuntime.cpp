#include "agent/AgentRuntime.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QString>
#include <QUrl>

#include <string>
#include <utility>
#include <vector>

#include "agent/ApiPortConnections.h"
#include "agent/FileSettings.h"
#include "agent/HeldSiteConnections.h"
#include "agent/InstanceMessageListener.h"
#include "agent/QuitBackstop.h"
#include "agent/SettingsPath.h"
#include "agent/TestClockFile.h"
#include "agent/Uninstaller.h"
#include "agent/UpdateChecker.h"
#include "agent/UpdateConnections.h"
#include "agent/UpdateInstaller.h"
#include "common/AgencyEndpoints.h"
#include "common/Logger.h"
#include "engine/VelkEngine.h"
#include "infrastructure/java/JavaProbes.h"
#include "infrastructure/java/ZezizUrBridge.h"
#include "infrastructure/signing/pins/CertificatePins.h"
#include "infrastructure/signing/pins/ListedIdsIfFree.h"
#include "infrastructure/signing/pins/ListingRecordingSigner.h"
#include "infrastructure/signing/pins/PinStore.h"
#include "infrastructure/signing/signers/ISigner.h"
#include "infrastructure/signing/signers/SignerFactory.h"
#include "infrastructure/signing/signers/SignerPkcs11.h"
#include "platform/AppPaths.h"
#include "platform/ProtocolHandler.h"
#include "platform/SecureWipe.h"
#include "platform/SingleInstance.h"
#include "server/HttpServer.h"
#include "server/JobStore.h"
#include "ui/FilePicker.h"
#include "ui/GuiLoop.h"
#include "ui/GuiPinPrompt.h"
#include "ui/LazyMainWindow.h"
#include "ui/MainWindow.h"
#include "ui/SenderPicker.h"
#include "ui/TrayIcon.h"
#include "ui/UiConfirmer.h"

namespace velk::agent {

namespace {

using core::LogLevel;
using core::logLine;

// Qt's platforms without a screen a person sees: a dialog shown there would
// wait for nobody.
bool hasDesktop() {
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

// The maker's page that shows what a web application can ask of the agent.
QUrl integrationDemoUrl() {
    return QUrl(QStringLiteral("https://") +
                    QString::fromUtf8(core::AgencyEndpoints::kMakerWebDomain.data(),
                                      static_cast<int>(core::AgencyEndpoints::kMakerWebDomain.size())) +
                    QStringLiteral("/integration/demo"),
                QUrl::TolerantMode);
}

}  // namespace

AgentRuntime::AgentRuntime(std::uint16_t apiPort, platform::SingleInstance* instance, QuitBackstop& backstop,
                           std::shared_ptr<const TestClockFile> testClock) {
    // vezorodar:// links start this program. A failure is logged by the
    // handler and changes nothing else; the next start tries again.
    const std::string executable = platform::joinPath(platform::executableDir(), "VezoRodarC");
    if (!platform::ProtocolHandler::isRegistered() ||
        platform::ProtocolHandler::hasOutdatedEntryFor(executable)) {
        platform::ProtocolHandler::registerHandler(executable);
    }

    auto settings = std::make_unique<FileSettings>(settingsFilePath());
    settings_ = settings.get();
    engine_ = std::make_unique<core::VelkEngine>(std::move(settings));

    // Every listing, whoever asks for it, tells the PIN store which
    // certificates count as backed.
    signer_ = std::make_unique<signing::ListingRecordingSigner>(
        signing::SignerFactory::create(signing::SignerKind::Auto, ""));
    zezizUrBridge_ = std::make_unique<core::infra::java::ZezizUrBridge>();
    engine_->setSigner(signer_.get());
    engine_->setZezizUrBridge(zezizUrBridge_.get());
    engine_->initialise();
    // A crash during a write may have left copies of pins.dat with PINs the
    // user has since removed.
    signing::PinStore::removeStaleCopies();
    restoreCachedPin();

    jobStore_ = std::make_unique<server::JobStore>();

    filePicker_ = std::make_unique<ui::FilePicker>();
    confirmer_ = std::make_unique<ui::UiConfirmer>();
    senderPicker_ = std::make_unique<ui::SenderPicker>();

    server::ServerClocks clocks;
    if (testClock) {
        clocks.steadyNs = [testClock] { return testClock->nowNs(); };
    }
    server_ = std::make_unique<server::HttpServer>(engine_.get(), zezizUrBridge_.get(), jobStore_.get(),
                                                   filePicker_.get(), confirmer_.get(), senderPicker_.get(),
                                                   apiPort, std::move(clocks));
    // A dialog on a screen nobody sees would hold every page's runs until its
    // time limit and then answer nothing: such runs are told at once.
    if (!hasDesktop()) {
        server_->setNobodyToAsk();
        logLine(LogLevel::Info,
                "VezoRodarC: no desktop to ask the user on; a run that needs confirmation is refused at "
                "once, and a PIN is given through the local API");
    }
    // Made when first shown: an agent started at login with its senders set
    // up may never need it.
    mainWindow_ = std::make_unique<ui::LazyMainWindow>(
        [this] { return std::make_unique<ui::MainWindow>(settings_, signer_.get()); });
    // Called on a server thread: only queues the call, and not at all once
    // the event loop has ended.
    server_->setOnNeedsSettings(
        [this] { ui::GuiLoop::application().post(mainWindow_.get(), [this] { bringUpMainWindow(); }); });
    // In place before the first request: a PIN posted at once finds the
    // signer's list, and a store key's PIN is asked of the person.
    installSignerHooks();
    try {
        startServingAndShow(instance, backstop);
    } catch (...) {
        removeSignerHooks();
        throw;
    }
}

void AgentRuntime::startServingAndShow(platform::SingleInstance* instance, QuitBackstop& backstop) {
    // A port another program holds is logged by the server, which takes it
    // as soon as it is free; meanwhile the agent runs without its local API,
    // and says so (connectApiPort).
    server_->start();

    tray_ = std::make_unique<ui::TrayIcon>();
    tray_->onOpenSettings = [this] { bringUpMainWindow(); };
    tray_->onOpenOperations = [] { QDesktopServices::openUrl(integrationDemoUrl()); };
    tray_->onQuit = [&backstop] {
        backstop.arm();
        QCoreApplication::quit();
    };
    tray_->show();
    // A person refused without a dialog learns why, and may let the site
    // through: by the tray icon, else by the main window.
    connectHeldSites(*server_, *tray_, *mainWindow_);
    connectApiPort(*server_, *tray_, *mainWindow_);

    updateChecker_ = std::make_unique<UpdateChecker>(QString::fromStdString(settings_->cloudBaseUrl()));
    updateInstaller_ = std::make_unique<UpdateInstaller>();
    connectUpdates(*updateChecker_, *updateInstaller_, *mainWindow_, *tray_);
    // Polling begins once the installer is wired, before the uninstaller exists.
    updateChecker_->start();
    uninstaller_ = std::make_unique<Uninstaller>();
    connectUninstall(*uninstaller_, *mainWindow_);

    listenForInstanceMessages(instance);
}

// A key that needs a PIN nobody gave asks the user on the GUI thread, where
// there is a desktop to ask on; the PIN store keeps room for the
// certificates the signer lists. shutDown removes both before the signer
// goes.
void AgentRuntime::installSignerHooks() {
    if (hasDesktop()) {
        signing::CertificatePins::setPrompt(ui::GuiPinPrompt(signer_.get()));
    }
    // Asked by PIN saves on server threads: a card reader that is busy or
    // does not answer gives no list, and the save goes on with the latest.
    signing::PinStore::setListedIds([signer = signer_.get()] { return signing::listedIdsIfFree(*signer); });
}

void AgentRuntime::removeSignerHooks() {
    signing::CertificatePins::setPrompt({});
    signing::PinStore::setListedIds({});
}

AgentRuntime::~AgentRuntime() {
    shutDown();
}

void AgentRuntime::showAtLaunch(const std::vector<std::string>& args) {
    switch (chooseLaunchMode(args, !settings_->listSenders().empty())) {
        case LaunchMode::ShowWindow:
            mainWindow_->get().show();  // neither raised nor activated
            break;
        case LaunchMode::SilentViaProtocol:
            logLine(LogLevel::Info, "VezoRodarC: started silently via velkagent:// protocol");
            break;
        case LaunchMode::SilentTrayOnly:
            logLine(LogLevel::Info, "VezoRodarC: started silently (tray only)");
            break;
        case LaunchMode::FirstRun:
            logLine(LogLevel::Info, "VezoRodarC: first-run — no senders configured, showing setup window");
            bringUpMainWindow();
            break;
    }
}

void AgentRuntime::shutDown() {
    if (shutDown_) {
        return;
    }
    shutDown_ = true;
    // Nothing queued for the GUI thread runs any more: a request thread that
    // waits for a dialog gives up at once, and none opens.
    ui::GuiLoop::application().markEnded();
    instanceMessages_.reset();
    tray_->hide();
    // A worker inside a Java run would hold up the join of the server's
    // workers for as long as the child runs: the child is ended first, and
    // callers waiting for the bridge are answered at once.
    zezizUrBridge_->shutDown();
    // Likewise a "-version" probe of Java discovery, which a VAT operation or
    // the bridge's installation may be waiting on.
    core::infra::java::JavaProbes::shared().endAll();
    // And a worker waiting on a card reader's driver: it is answered at once,
    // and a driver that does not answer is left as it is.
    signing::SignerPkcs11::endWaits();
    server_->stop();
    engine_->shutdown();
    removeSignerHooks();
    // No PIN outlives the agent in its memory; pins.dat keeps those kept.
    signing::CertificatePins::clear();
    logLine(LogLevel::Info, "VezoRodarC exiting");
}

void AgentRuntime::bringUpMainWindow() {
    mainWindow_->get().bringUp();
}

// A later start of the program by hand asks for the window this way; any
// other message is ignored.
void AgentRuntime::listenForInstanceMessages(platform::SingleInstance* instance) {
    if (instance == nullptr || instance->messageFd() < 0) {
        return;
    }
    instanceMessages_ =
        std::make_unique<InstanceMessageListener>(*instance, [this](const std::string& message) {
            if (message == "show") {
                logLine(LogLevel::Info, "VezoRodarC: a second start asked for the window");
                bringUpMainWindow();
            }
        });
}

// The active sender's remembered PIN is held from the start, so its first use
// reads no file; its certificate is backed. A missing link in the chain
// skips it silently.
void AgentRuntime::restoreCachedPin() {
    const auto id = settings_->activeSenderId();
    if (!id) {
        return;
    }
    const auto sender = settings_->getSender(*id);
    if (!sender || sender->certificateId.empty()) {
        return;
    }
    auto pin = signing::PinStore::get(sender->certificateId);
    if (!pin) {
        return;
    }
    const platform::ScopedWipe wipe(*pin);
    // The person chose the certificate for the sender: its PIN never gives
    // way to others in a full pins.dat, also while its token is unplugged.
    signing::PinStore::back(sender->certificateId);
    engine_->setPin(sender->certificateId, *pin);
    logLine(LogLevel::Info, "Restored cached PIN for active sender");
}

}  // namespace velk::agent
