// Files read whole: only regular files, never a wait on a FIFO, and nothing
// past the bound.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/JsonUtils.h"
#include "platform/AtomicFile.h"
#include "platform/RegularFile.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/UnusualFiles.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;
using core::json;

// Turns a status into the text the child sends back as JSON, so the parent compares strings such
// as "too large" with each case's expected status.
const char* statusName(WholeFileStatus status) {
    switch (status) {
        case WholeFileStatus::Read:
            return "read";
        case WholeFileStatus::Unreadable:
            return "unreadable";
        case WholeFileStatus::TooLarge:
            return "too large";
    }
    return "?";
}

// Both readers of a whole file on one table: readWholeRegularFile for files
// named from outside, readWholeFile (its errno form) for the agent's own.
TEST(RegularFileTest, OnlyARegularFileWithinTheBoundIsRead) {
    // All files live in a temporary directory; write returns the path as dir.sub gives it, so the
    // symlink below points at the written file by that path.
    test::TempDir dir;
    const auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(dir.path() / name, std::ios::binary) << bytes;
        return dir.sub(name);
    };
    fs::create_directory(dir.path() / "folder");
    fs::create_symlink(write("target", "linked"), dir.path() / "link");
    // A FIFO with no writer: a plain blocking open for reading waits for a writer, which is why
    // the reads below run in a child.
    test::makeFifo(dir.path() / "fifo");
    fs::create_symlink(dir.path() / "fifo", dir.path() / "link-to-fifo");
    test::makeSocketFile(dir.path() / "socket");
    // With a bound of 8, "12345678" (8 bytes) is read and "123456789" (9 bytes) is too large, so a
    // file exactly at the bound is accepted.
    constexpr std::uint64_t kSmallBound = 8;
    struct Case {
        std::string path;
        std::uint64_t maxBytes;
        std::string status;  // readWholeRegularFile's
        int error;           // readWholeFile's
        std::string bytes;
    };
    // Each case holds both readers' expected answers; a refused file expects "" as bytes, and the
    // sparse files reach past the bound without taking that much disk.
    const std::vector<Case> cases = {
        {write("bytes", std::string("x\0y", 3)), kMaxWholeFileBytes, "read", 0, std::string("x\0y", 3)},
        {write("empty", ""), kMaxWholeFileBytes, "read", 0, ""},
        {dir.sub("link"), kMaxWholeFileBytes, "read", 0, "linked"},
        {write("at-bound", "12345678"), kSmallBound, "read", 0, "12345678"},
        {write("past-bound", "123456789"), kSmallBound, "too large", EFBIG, ""},
        {test::writeSparseFile(dir.path() / "huge", "head", kMaxWholeFileBytes + 1), kMaxWholeFileBytes,
         "too large", EFBIG, ""},
        {test::writeSparseFile(dir.path() / "past-small", "{}", kMaxSmallFileBytes + 1), kMaxSmallFileBytes,
         "too large", EFBIG, ""},
        {dir.sub("fifo"), kMaxWholeFileBytes, "unreadable", kNotRegularFileError, ""},
        {dir.sub("link-to-fifo"), kMaxWholeFileBytes, "unreadable", kNotRegularFileError, ""},
        {dir.sub("socket"), kMaxWholeFileBytes, "unreadable", kNotRegularFileError, ""},
        {"/dev/zero", kMaxWholeFileBytes, "unreadable", kNotRegularFileError, ""},
        {"/dev/null", kMaxWholeFileBytes, "unreadable", kNotRegularFileError, ""},
        {dir.sub("folder"), kMaxWholeFileBytes, "unreadable", EISDIR, ""},
        {dir.sub("missing"), kMaxWholeFileBytes, "unreadable", ENOENT, ""},
        {"", kMaxWholeFileBytes, "unreadable", ENOENT, ""},
    };
    // In a child: a reader that waits on the FIFO must fail the test, not
    // hold it.
    const test::ChildOutput out = test::runInChildForText([&] {
        json answers = json::array();
        for (const Case& c : cases) {
            // Both outputs start non-empty ("untouched", "left over") so the answers show whether
            // a reader wrote to them; readWholeRegularFile's bytes are sent only when it reports
            // Read.
            std::string bytes = "untouched";
            const WholeFileStatus status = readWholeRegularFile(c.path, bytes, c.maxBytes);
            std::string contents = "left over";
            const int error = readWholeFile(c.path, contents, c.maxBytes);
            // Each answer is [status text, bytes, errno, contents], read by index 0 to 3 in the
            // checks below.
            answers.push_back(
                {statusName(status), status == WholeFileStatus::Read ? bytes : "", error, contents});
        }
        return answers.dump();
    });
    // The text is parsed as JSON only when the child ended with 0; otherwise the assertion prints
    // whatever text it gave.
    ASSERT_EQ(out.end, 0) << out.text;
    const json answers = json::parse(out.text);
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Answers are matched to cases by index, so each failure is tagged with its case's path.
        SCOPED_TRACE(cases[i].path);
        EXPECT_EQ(answers[i][0], cases[i].status);
        EXPECT_EQ(answers[i][1].get<std::string>(), cases[i].bytes);
        // The errno is also printed as text, so a mismatch shows which error came back.
        EXPECT_EQ(answers[i][2], cases[i].error) << fileErrorText(answers[i][2]);
        // readWholeFile leaves nothing of a file it refuses.
        EXPECT_EQ(answers[i][3].get<std::string>(), cases[i].bytes);
    }
    // kNotRegularFileError is what both readers report for FIFOs, sockets and devices, apart from
    // EISDIR for a directory and ENOENT for a missing or empty path.
    EXPECT_EQ(fileErrorText(kNotRegularFileError), "not a regular file");
}

}  // namespace
}  // namespace velk::platform
