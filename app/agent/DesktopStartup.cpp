#include "agent/DesktopStartup.h"

#include <QApplication>

#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "agent/AgentRuntime.h"
#include "agent/ApplicationLook.h"
#include "agent/QtMessageHandler.h"
#include "agent/QtTranslation.h"
#include "agent/QuitBackstop.h"
#include "agent/TerminationSignals.h"
#include "agent/TestClockFile.h"
#include "agent/TestSeams.h"
#include "common/Logger.h"
#include "common/TextUtils.h"
#include "platform/AppPaths.h"
#include "platform/OpenFileLimit.h"
#include "platform/SingleInstance.h"
#include "platform/certstore/CertStore.h"

namespace velk::agent {

namespace {

using core::LogLevel;
using core::logLine;

void openAgentLog() {
    const std::string folder = platform::logsDir();
    // Without the folder the log still goes to standard error.
    platform::createPrivateFolder(folder);
    if (!folder.empty()) {
        core::openLogFile(platform::joinPath(folder, "VezoRodarC.log"));
    }
    logLine(LogLevel::Info, "VezoRodarC starting");
    installQtMessageHandler();
}

// The certificate store always exists, as the system's store does on
// Windows, so that a user can copy a certificate file into it at once. It
// holds private keys: private to the user, as the data folder is.
void createCertificateStore() {
    const std::string folder = platform::CertStore::directory();
    if (!folder.empty() && !platform::createPrivateFolder(folder)) {
        logLine(LogLevel::Warn,
                "VezoRodarC: cannot create the certificate store folder " + core::escapeControlBytes(folder));
    }
}

std::vector<std::string> argumentsAfterProgram(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    return args;
}

// A start by hand means the person wants the agent: the running one brings
// up its window, with a tray or without (where it has no icon to click).
// Links and the autostart entry never pop it up.
void askRunningAgentForWindow(const std::string& guardName, const std::vector<std::string>& args) {
    if (!shouldAskForWindow(args)) {
        return;
    }
    platform::SingleInstance::sendMessage(guardName, "show");
}

}  // namespace

int runDesktopAgent(int& argc, char** argv) {
    const ApiPortChoice port = apiPortFromEnvironment();
    if (!port.valid) {
        // Refused rather than falling back to 5123, where a developer's own
        // agent runs. The log is not open yet.
        std::cerr << "VezoRodarC: VELK_TEST_PORT must be a port number from 1 to 65535, not \""
                  << core::escapeControlBytes(port.rawValue) << "\"" << std::endl;
        return 2;
    }

    QApplication app(argc, argv);
    configureApplication(app);

    const std::string guardName = platform::SingleInstance::nameForPort(port.port);
    platform::SingleInstance guard(guardName);
    if (!guard.tryAcquire()) {
        askRunningAgentForWindow(guardName, argumentsAfterProgram(argc, argv));
        return 0;  // another agent runs; nothing is written
    }

    openAgentLog();
    // Room for the local API's connections beside the agent's own files and
    // sockets, which the server keeps a reserve for.
    platform::OpenFileLimit::raiseToHard();
    logTestSeams(port);
    // Before any window: Qt's standard buttons and file dialog in Bulgarian.
    const std::unique_ptr<QTranslator> qtTranslation = installQtTranslation(qtTranslationsFolder());
    createCertificateStore();
    const std::shared_ptr<const TestClockFile> testClock = TestClockFile::fromEnvironment();
    // Outlives everything the quit takes down below; on the system's clock
    // whatever clock the tests give the rest.
    QuitBackstop backstop;
    const TerminationSignals terminationSignals(&backstop);

    try {
        AgentRuntime runtime(port.port, &guard, backstop, testClock);
        runtime.showAtLaunch(argumentsAfterProgram(argc, argv));
        const int exitCode = QApplication::exec();
        // However the loop was ended (an update's hand-off among the ways).
        backstop.arm();
        runtime.shutDown();
        return exitCode;
    } catch (const std::exception& e) {
        logLine(LogLevel::Error,
                std::string("VezoRodarC: cannot start: ") + core::escapeControlBytes(e.what()));
        core::flushLog();
        return 1;
    }
}

}  // namespace velk::agent
