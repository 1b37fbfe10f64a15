// What writeSmallFileAtomically writes, readWholeFile reads back: a content
// past the reader's bound is refused and the old file stays.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/AtomicFile.h"
#include "support/FileText.h"
#include "support/TempDir.h"

namespace velk::platform {
namespace {

using test::readFileText;
using test::writeFileText;

// One size to write and the code writeSmallFileAtomically must return for it: 0 when it takes the
// content, EFBIG when the content is past kMaxSmallFileBytes.
struct SmallWriteCase {
    const char* name;
    std::size_t size;
    int written;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const SmallWriteCase& c, std::ostream* os) {
    *os << c.name;
}

class SmallFileWriteTest : public testing::TestWithParam<SmallWriteCase> {};

TEST_P(SmallFileWriteTest, WritesOnlyWhatTheReaderTakes) {
    test::TempDir dir;
    const std::string path = dir.sub("settings.json");
    writeFileText(path, "{\"old\":1}");
    // A content of exactly that many bytes, all 'x', so it can never equal the old JSON.
    const std::string contents(GetParam().size, 'x');

    ASSERT_EQ(writeSmallFileAtomically(path, contents), GetParam().written);

    std::string read;
    ASSERT_EQ(readWholeFile(path, read), 0);
    // After a write that returned 0 the file holds the new content; after EFBIG it still holds the
    // old text.
    EXPECT_TRUE(read == (GetParam().written == 0 ? contents : std::string("{\"old\":1}")));
    // Nothing of a refused write is left beside the file.
    std::vector<std::string> names;
    // Collects every entry name, so any entry besides settings.json makes the comparison below
    // fail.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

// Two cases bracket the bound: kMaxSmallFileBytes is taken and one byte more is refused; the
// lambda names the cases AtTheBound and PastTheBound.
INSTANTIATE_TEST_SUITE_P(Sizes, SmallFileWriteTest,
                         testing::Values(SmallWriteCase{"AtTheBound", kMaxSmallFileBytes, 0},
                                         SmallWriteCase{"PastTheBound", kMaxSmallFileBytes + 1, EFBIG}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velk::platform
