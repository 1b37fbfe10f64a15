// The certificate store is ready at the first start of a fresh home, as the
// README's copy step needs it: the agent makes its folder, private to the
// user, and a folder named by VELK_CERT_STORE_DIR likewise.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "agent_startup/AgentProcess.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

namespace velk::test {
namespace {

// Generous: the sanitizer build starts slowly.
constexpr std::chrono::seconds kDeadline{60};

// The permission bits of a folder; -1 when it is none.
int folderMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return -1;
    }
    return static_cast<int>(st.st_mode & 07777);
}

TEST(CertStoreFolderTest, TheFirstStartOfAFreshHomeMakesTheStoreFolderPrivate) {
    struct Case {
        const char* name;
        bool named;  // by VELK_CERT_STORE_DIR
    };
    for (const Case c : {Case{"the agent's own", false}, Case{"one named by VELK_CERT_STORE_DIR", true}}) {
        SCOPED_TRACE(c.name);
        const IsolatedHome home;
        const int port = freePort();
        const std::string store =
            c.named ? home.dir().sub("keys/сертификати/MY") : home.dataHome() + "/VEZORodar/certstore/MY";
        std::map<std::string, std::string> extra;
        if (c.named) {
            extra["VELK_CERT_STORE_DIR"] = store;
        }
        ASSERT_EQ(folderMode(store), -1);

        AgentProcess agent(home.dir().str(), ownAgentEnvironment(home, port, extra));
        ASSERT_TRUE(agent.waitUntilServing(port, kDeadline)) << agent.standardError();
        EXPECT_EQ(folderMode(store), 0700);
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.waitForExit(kDeadline), 0) << agent.standardError();
    }
}

}  // namespace
}  // namespace velk::test
