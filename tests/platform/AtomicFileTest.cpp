/*
 * Tests for the atomic file helpers: clearing leftover temporaries that match the writer's own
 * naming pattern, setting a file aside under the first free numbered name by move or copy, and
 * refusing anything that is not a regular file. Each test builds its files in a TempDir, calls the
 * helper, then compares sorted directory listings from entries() to show nothing else appeared or
 * vanished. The special-file test makes its calls in a child process and gets the results back as
 * JSON text, so a call that waited on the FIFO would end at the child's deadline instead of
 * hanging the suite.
 */
#include "platform/AtomicFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/JsonUtils.h"
#include "support/ChildProcess.h"
#include "support/FileText.h"
#include "support/TempDir.h"
#include "support/UnusualFiles.h"

namespace velk::platform {
namespace {

using test::readFileText;
using test::writeFileText;
namespace fs = std::filesystem;
using core::json;
using test::TempDir;

// lstat does not follow links, so this is true only while the entry itself is still a FIFO, not a
// link to one.
bool isFifo(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// Sorted because directory_iterator gives no fixed order; with sorting, two listings can be
// compared with ==.
std::vector<std::string> entries(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Only what the writer itself names its temporary file goes; a crash leaves
// such a file behind, and a copy of pins.dat may hold a PIN since removed.
TEST(StaleTemporaryFiles, OnlyTheWritersOwnPatternIsRemoved) {
    TempDir dir;
    const std::string target = dir.sub("pins.dat");
    writeFileText(target, "{}");
    // A real leftover: the writer's own name, from a write that failed.
    std::string leftover = target + ".tmp-XXXXXX";
    // mkstemp replaces the six X characters with random ones and creates the file, so this is a
    // name the writer could really have left.
    ASSERT_GE(::mkstemp(leftover.data()), 0);
    // From these lists, a stale name is "pins.dat.tmp-" followed by exactly six letters or digits.
    const std::vector<std::string> stale = {fs::path(leftover).filename().string(), "pins.dat.tmp-a1B2c3",
                                            "pins.dat.tmp-000000"};
    // Each near miss breaks one rule: five or seven characters, a "!" or "-", a prefix before the
    // target, another target, another suffix, or nothing after the dash.
    const std::vector<std::string> other = {"pins.dat",
                                            "pins.dat.tmp-a1B2c",
                                            "pins.dat.tmp-a1B2c3d",
                                            "pins.dat.tmp-a1B2c!",
                                            "pins.dat.tmp-a1B2-3",
                                            "xpins.dat.tmp-a1B2c3",
                                            "settings.json.tmp-a1B2c3",
                                            "pins.dat.bad",
                                            "pins.dat.tmp-"};
    for (const auto& name : stale) {
        writeFileText(dir.sub(name), "{\"X\":\"old\"}");
    }
    for (const auto& name : other) {
        // pins.dat already exists with "{}" and must survive untouched.
        if (name != "pins.dat") {
            writeFileText(dir.sub(name), "x");
        }
    }
    // Not regular files: never the writer's.
    fs::create_directory(dir.sub("pins.dat.tmp-Folder"));
    // The link points at pins.dat.bad; its unchanged "x" below shows the removal did not act
    // through the link.
    fs::create_symlink(dir.sub("pins.dat.bad"), dir.sub("pins.dat.tmp-Link12"));

    // Three stale files, so 3; the second call finds none and a missing folder counts as 0, not an
    // error.
    EXPECT_EQ(removeStaleTemporaryFiles(target), static_cast<int>(stale.size()));
    std::vector<std::string> expected = other;
    expected.push_back("pins.dat.tmp-Folder");
    expected.push_back("pins.dat.tmp-Link12");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(dir), expected);
    EXPECT_EQ(readFileText(dir.sub("pins.dat.bad")), "x");
    EXPECT_EQ(removeStaleTemporaryFiles(target), 0);
    EXPECT_EQ(removeStaleTemporaryFiles(dir.sub("missing/pins.dat")), 0);
}

TEST(KeepUnderFreeName, NeverReplacesAKeptFile) {
    TempDir dir;
    const std::string path = dir.sub("settings.json");
    const std::string stem = path + ".bad";
    std::vector<std::string> kept;
    // Each move takes the first free name: the stem itself, then ".1", then ".2".
    for (const std::string text : {"first", "second", "third"}) {
        writeFileText(path, text);
        std::string keptAs;
        // 0 means success; a failure returns an errno value, such as ENOENT for a missing source
        // below.
        ASSERT_EQ(keepUnderFreeName(path, stem, KeepMode::Move, keptAs), 0);
        kept.push_back(keptAs);
        EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_EQ(kept, (std::vector<std::string>{stem, stem + ".1", stem + ".2"}));
    EXPECT_EQ(readFileText(stem), "first");
    EXPECT_EQ(readFileText(stem + ".2"), "third");

    // A copy leaves the file where it is, private to the user.
    writeFileText(path, "fourth");
    std::string keptAs;
    ASSERT_EQ(keepUnderFreeName(path, stem, KeepMode::Copy, keptAs), 0);
    // The copy continues the same numbering, so with the stem, ".1" and ".2" taken it lands on
    // ".3".
    EXPECT_EQ(keptAs, stem + ".3");
    EXPECT_EQ(readFileText(keptAs), "fourth");
    EXPECT_EQ(readFileText(path), "fourth");
    struct stat st {};
    ASSERT_EQ(::stat(keptAs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFileText(stem), "first");

    EXPECT_EQ(keepUnderFreeName(dir.sub("missing"), stem, KeepMode::Copy, keptAs), ENOENT);
    EXPECT_EQ(keepUnderFreeName(dir.sub("missing"), stem, KeepMode::Move, keptAs), ENOENT);
}

// A FIFO, a socket or a device where a file is written or kept aside is the
// user's: writing never replaces it, keeping never moves it, and neither waits.
TEST(SpecialFiles, AreNeverReplacedOrMoved) {
    TempDir dir;
    test::makeFifo(dir.path() / "fifo");
    fs::create_symlink(dir.path() / "fifo", dir.path() / "link-to-fifo");
    test::makeSocketFile(dir.path() / "socket");
    fs::create_symlink("/dev/null", dir.path() / "link-to-device");
    const std::vector<std::string> names = {"fifo", "link-to-fifo", "socket", "link-to-device"};
    // symlink_status reports a link as a link, so a link replaced by a regular file would show up
    // as a change.
    const auto kinds = [&] {
        std::vector<fs::file_type> out;
        for (const std::string& name : names) {
            out.push_back(fs::symlink_status(dir.path() / name).type());
        }
        return out;
    };
    const std::vector<fs::file_type> before = kinds();
    const std::vector<std::string> entriesBefore = entries(dir);

    const test::ChildOutput out = test::runInChildForText([&] {
        json answers = json::array();
        for (const std::string& name : names) {
            const std::string path = dir.sub(name);
            std::string keptAs;
            // One triple per name: the write, the move and the copy, each expected to give
            // kNotRegularFileError, links included.
            answers.push_back({writeFileAtomically(path, "{}"),
                               keepUnderFreeName(path, path + ".bad", KeepMode::Move, keptAs),
                               keepUnderFreeName(path, path + ".bad", KeepMode::Copy, keptAs)});
        }
        return answers.dump();
    });
    ASSERT_EQ(out.end, 0) << out.text;
    const json answers = json::parse(out.text);
    ASSERT_EQ(answers.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(answers[i],
                  json::array({kNotRegularFileError, kNotRegularFileError, kNotRegularFileError}));
    }
    EXPECT_EQ(kinds(), before);
    EXPECT_TRUE(isFifo(dir.sub("fifo")));
    EXPECT_EQ(entries(dir), entriesBefore);  // no temporary or kept copy either
}

}  // namespace
}  // namespace velk::platform
