/*
 * Checks the version the agent reports and how it is read, written and ordered. The build's
 * project version must be three dot-separated numbers that come back unchanged through
 * versionString, parseVersion and currentVersion. parseVersion takes three or four numbers, keeps
 * the first three and gives nullopt for blanks, signs, letters, suffixes, empty parts or any part
 * above 65535.
 */
#include "common/AgentVersion.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace velk::core {
namespace {

// What the agent reports is what the build packages and names it: the
// project's version, given to this test by the build, as three numbers.
TEST(AgentVersion, IsTheProjectVersion) {
    const std::string project = VELK_PROJECT_VERSION;
    // The regex bounds only the digit count (one to five, no leading zero), so 65535 is enforced
    // by parseVersion, not here.
    EXPECT_TRUE(std::regex_match(project, std::regex(R"((0|[1-9][0-9]{0,4})(\.(0|[1-9][0-9]{0,4})){2})")))
        << project;
    EXPECT_EQ(versionString(), project);
    EXPECT_EQ(parseVersion(project), currentVersion());
}

TEST(AgentVersion, ParsesThreeOrFourNumbersAndKeepsThree) {
    struct Case {
        const char* text;
        std::optional<AgentVersion> version;
    };
    // Leading zeros are read as values ("01.002.3" is 1.2.3), and a trailing dot fails because it
    // leaves an empty part.
    const Case cases[] = {
        {"1.2.3", AgentVersion{1, 2, 3}},
        {"01.002.3", AgentVersion{1, 2, 3}},
        {"1.2.3.4", AgentVersion{1, 2, 3}},
        {"65535.65535.65535", AgentVersion{65535, 65535, 65535}},
        {"0.0.0", AgentVersion{0, 0, 0}},
        {"", std::nullopt},
        {"1.2", std::nullopt},
        {"1.2.3.", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.3.4.", std::nullopt},
        {" 1.2.3", std::nullopt},
        {"1.2.3 ", std::nullopt},
        {"v1.2.3", std::nullopt},
        {"+1.2.3", std::nullopt},
        {"1.2.3-beta", std::nullopt},
        {"1.2.65536", std::nullopt},
        {"1.2.3.65536", std::nullopt},
        {"1..3", std::nullopt},
        {"1.2.x", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseVersion(c.text), c.version) << '"' << c.text << '"';
    }
}

TEST(AgentVersion, OrdersByComponents) {
    EXPECT_LT((AgentVersion{0, 1, 0}), (AgentVersion{0, 1, 1}));
    // 0.9.9 sorts below 1.0.0, so the first component decides before the later ones.
    EXPECT_LT((AgentVersion{0, 9, 9}), (AgentVersion{1, 0, 0}));
    EXPECT_EQ(toString(AgentVersion{10, 0, 65535}), "10.0.65535");
}

}  // namespace
}  // namespace velk::core
