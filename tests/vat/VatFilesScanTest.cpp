// The VAT folder scan over temporary trees, answered as the web application
// receives it. What the three folder scans share is tested over all three in
// FolderScansTest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/JsonUtils.h"
#include "fakes/agency/VatTextFixtures.h"
#include "features/vat/VatFilesScanInquiry.h"
#include "operations/ResultProjection.h"
#include "support/FileText.h"
#include "support/TempDir.h"

namespace velk::core::features::vat {
namespace {

namespace fs = std::filesystem;

using operations::ParamMap;
using test::deklarLine;

// One purchase-journal line ending in CRLF, reused as the content of every journal file below. The
// listings depend only on the files' names and folders, not on its values.
const std::string kJournal = test::journalLine("BG123456789", "1", "Доставчик", "1.00") + "\r\n";

// Builds a return line for a period given as yyyymm, e.g. "202403". The scan compares this with
// the year 2024 and month 3 that runFor passes.
std::string deklar(const std::string& period) {
    return deklarLine("BG123456789", "Тест ЕООД", period) + "\r\n";
}

// Collects each row's "name" in the order the scan returned it. Callers sort the result when order
// is not what the test checks.
std::vector<std::string> names(const json& typed) {
    std::vector<std::string> out;
    for (const json& file : typed["files"]) {
        out.push_back(file["name"]);
    }
    return out;
}

class VatFilesScanTest : public testing::Test {
protected:
    void SetUp() override {
        // Gives the owner full access and others read and search access on the temporary tree, and
        // gives the group no access.
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    }

    std::string root() const { return dir_.sub("root"); }

    void write(const std::string& relative, const std::string& bytes) const {
        test::writeFileBelow(root(), relative, bytes);
    }

    json run(const ParamMap& params) {
        // Passes no session and projects the raw result through the scan's own result schema, so
        // assertions see the typed JSON rather than the inquiry's internal result.
        return operations::projectInquiryResult(scan_.resultSchema(), scan_.run(nullptr, params));
    }

    // Fixes the period at March 2024. recursive is passed as text, as the parameter map carries
    // it; any value other than "false" is shown here only as "true".
    json runFor(const std::string& recursive = "true") {
        return run({{"rootFolder", root()}, {"year", "2024"}, {"month", "3"}, {"recursive", recursive}});
    }

    const VatFilesScanInquiry scan_{};
    test::TempDir dir_;
};

TEST_F(VatFilesScanTest, FindsTheReturnOfThePeriodAndItsThreeFiles) {
    write("2024-03/DEKLAR.TXT", deklar("202403"));
    write("2024-03/pokupki.txt", kJournal);
    write("2024-03/PRODAGBI.TXT", kJournal);
    write("2024-03/VIES.TXT", kJournal);
    write("2024-03/Prodagbi.Txt", kJournal);
    write("2024-04/deklar.txt", deklar("202404"));
    write("other/notes.txt", "x");

    const json typed = runFor();
    EXPECT_EQ(typed["status"], "ok");
    // Two returns are found, in 2024-03 and 2024-04; other/ has none. Only the one whose period is
    // 202403 matches.
    EXPECT_EQ(typed["totalScanned"], 2);
    EXPECT_EQ(typed["totalMatched"], 1);
    std::vector<std::string> found = names(typed);
    std::sort(found.begin(), found.end());
    // Names match in any letter case, but the extension must be .TXT or .txt. So Prodagbi.Txt is
    // left out, and so is VIES.TXT.
    EXPECT_EQ(found, (std::vector<std::string>{"DEKLAR.TXT", "PRODAGBI.TXT", "pokupki.txt"}));
    for (const json& file : typed["files"]) {
        EXPECT_EQ(file["folder"], root() + "/2024-03");
        // The "BG" prefix is dropped: "BG123456789" in the return gives tin "123456789", and path
        // is folder + "/" + name.
        EXPECT_EQ(file["tin"], "123456789");
        EXPECT_EQ(file["path"], root() + "/2024-03/" + file["name"].get<std::string>());
    }
    const auto deklarRow = std::find_if(typed["files"].begin(), typed["files"].end(),
                                        [](const json& f) { return f["name"] == "DEKLAR.TXT"; });
    // The return's row carries its text, so the company name that deklar wrote can be found in it.
    EXPECT_THAT((*deklarRow)["content"].get<std::string>(), testing::HasSubstr("Тест ЕООД"));
}

TEST_F(VatFilesScanTest, TheRootComesLastAndOnlyFalseKeepsToIt) {
    write("DEKLAR.TXT", deklar("202403"));
    write("POKUPKI.TXT", kJournal);
    write("sub/Deklar.txt", deklar("202403"));  // found in any case with an exact extension
    write("sub/PRODAGBI.TXT", kJournal);
    write("odd/DEKLAR.Txt", deklar("202403"));  // an extension of another case is not

    // Recursively, the root and sub/ each hold a matching return, and odd/ is not counted. That
    // gives four rows, with sub/'s two first and the root's two at indexes 2 and 3.
    const json typed = runFor();
    EXPECT_EQ(typed["totalScanned"], 2);
    EXPECT_EQ(typed["totalMatched"], 2);
    ASSERT_EQ(typed["files"].size(), 4u);
    EXPECT_EQ(typed["files"][2]["folder"], root());
    EXPECT_EQ(typed["files"][3]["folder"], root());

    // With "false" only the root is scanned: one return and its two files.
    const json flat = runFor("false");
    EXPECT_EQ(flat["totalScanned"], 1);
    EXPECT_EQ(flat["files"].size(), 2u);
}

}  // namespace
}  // namespace velk::core::features::vat
