// mimeapps.list is read whole and refused past a bound: registering the
// scheme in a list that its line would push past that bound leaves the list as
// the user had it, rather than writing one no later start could read.
#include <string>

#include <gtest/gtest.h>

#include "platform/AtomicFile.h"
#include "platform/ProtocolHandler.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace velk::test {
namespace {

using platform::ProtocolHandler;

TEST(MimeAppsBound, AListTheSchemesLineWouldPushPastTheBoundIsLeftAsItWas) {
    IsolatedHome home;
    const std::string mimeApps = home.configHome() + "/mimeapps.list";
    const std::string group = "[Default Applications]\n";
    const std::string line = "text/html=firefox.desktop\n";
    std::string list = group;
    list.append(std::string(platform::kMaxSmallFileBytes - group.size() - line.size(), '\n'));
    list.append(line);
    ASSERT_EQ(list.size(), platform::kMaxSmallFileBytes);
    writeFileText(mimeApps, list);

    LogCapture log;
    EXPECT_FALSE(ProtocolHandler::registerHandler("/opt/v/VezoRodarC"));
    EXPECT_EQ(log.count("ERROR", "ProtocolHandler::registerHandler: cannot write " + mimeApps + " → "), 1);
    EXPECT_EQ(log.count("INFO", "registered"), 0);
    EXPECT_TRUE(readFileText(mimeApps) == list);
    EXPECT_FALSE(ProtocolHandler::isRegistered());
}

}  // namespace
}  // namespace velk::test
