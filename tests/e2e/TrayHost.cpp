/*
 * Starts tray_host.py on the given desktop's environment, with or without a tray, and waits for it
 * to write "ready". It then reads the notifications the script appended to notifications.jsonl,
 * and sends SIGUSR1 to have it click the last one.
 */
#include "e2e/TrayHost.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace velk::test {

TrayHost::TrayHost(const TestDesktop& desktop, const std::string& folder, bool tray)
    : messagesPath_(folder + "/notifications.jsonl") {
    std::filesystem::create_directories(folder);
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(VELK_E2E_SCRIPT_DIR) + "/tray_host.py",
                                     "--messages", messagesPath_};
    if (!tray) {
        argv.push_back("--no-tray");
    }
    process_ = std::make_unique<Subprocess>(Subprocess::Options{
        argv, isolatedEnvironment(desktop.environment()), folder + "/tray_host.log", true});
    const auto ready = process_->readReportLine(std::chrono::seconds(30));
    // Any first line other than "ready", or none within 30 s, fails construction with the script's
    // output.
    if (!ready || *ready != "ready") {
        throw std::runtime_error("tray_host.py did not start: " + process_->output());
    }
}

std::vector<nlohmann::json> TrayHost::messages() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(messagesPath_);
    for (std::string line; std::getline(in, line);) {
        // Parsing without exceptions turns a malformed or partly written line into a discarded
        // value instead of throwing.
        out.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return out;
}

void TrayHost::clickLast() {
    process_->signal(SIGUSR1);
}

}  // namespace velk::test
