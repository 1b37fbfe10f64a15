// settings.json is read whole and moved aside past a bound: a save that would
// write such a file is refused, so the settings already saved stay readable.
#include <string>

#include <gtest/gtest.h>

#include "agent/FileSettings.h"
#include "platform/AtomicFile.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace velk::agent {
namespace {

using core::SenderProfile;
using test::LogCapture;
using test::readFileText;

// Builds a sender with no id, so upsertSender assigns one and returns it; only the name and the
// identifier are set.
SenderProfile sender(std::string name, std::string identifier) {
    SenderProfile p;
    p.displayName = std::move(name);
    p.identifier = std::move(identifier);
    return p;
}

// A sender whose name alone is platform::kMaxSmallFileBytes characters long makes the saved file
// larger than the reader accepts, so the save must be refused before anything touches the file
// already saved.
TEST(FileSettingsBound, ASaveThatWouldPassTheReadersBoundLeavesTheFileAsItWas) {
    test::IsolatedHome home;
    const std::string path = home.dataHome() + "/VEZORodar/settings.json";
    // The first, short-lived store saves one ordinary sender; its returned id is what the reread
    // store must still list.
    const std::string savedId = FileSettings(path).upsertSender(sender("Фирма", "8001010000"));
    const std::string before = readFileText(path);
    {
        FileSettings settings(path);
        LogCapture log;
        // The save inside upsertSender fails; lastSaveSucceeded reports it, and exactly one error
        // line names the path and the size reason.
        settings.upsertSender(sender(std::string(platform::kMaxSmallFileBytes, 'x'), "8001010001"));
        EXPECT_FALSE(settings.lastSaveSucceeded());
        EXPECT_EQ(log.count("ERROR", "FileSettings::save: cannot write " + path + ": File too large"), 1);
    }
    EXPECT_EQ(readFileText(path), before);

    LogCapture log;
    // A fresh store reading the file logs no warning, so the file was not treated as too large or
    // moved aside.
    const FileSettings reread(path);
    EXPECT_EQ(log.count("WARN"), 0);
    ASSERT_EQ(reread.listSenders().size(), 1u);
    EXPECT_EQ(reread.listSenders().front().id, savedId);
    EXPECT_EQ(reread.listSenders().front().displayName, "Фирма");
    EXPECT_EQ(reread.listSenders().front().identifier, "8001010000");
}

}  // namespace
}  // namespace velk::agent
