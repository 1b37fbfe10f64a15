#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/Subprocess.h"
#include "e2e/TestDesktop.h"

namespace velk::test {

// The desktop's notification server on the test desktop's session bus, with
// a system tray or without one (tray_host.py): what the agent tells the user
// by its tray icon arrives here, and the person can click it.
class TrayHost {
public:
    // Throws std::runtime_error when the server does not come up.
    TrayHost(const TestDesktop& desktop, const std::string& folder, bool tray);

    // The notifications it was sent, in order: {"app", "summary", "body"}.
    std::vector<nlohmann::json> messages() const;
    // The person clicks the last notification.
    void clickLast();

private:
    std::string messagesPath_;
    std::unique_ptr<Subprocess> process_;
};

}  // namespace velk::test
