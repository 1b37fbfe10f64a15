/*
 * Exercises FileSettings against a settings.json inside an isolated home: the exact bytes a save
 * writes, the upgrade of older layouts at construction, tolerant reading of malformed values, and
 * moving unusable or mistyped files aside under .bad names before any write replaces them. Each
 * test seeds path_ with givenFile, builds one or more stores on it, and checks memory, the file
 * text and captured log lines. Protected values pass through CryptoStore, change listeners are
 * counted around saves, and child processes hold the tests that change signals or file-size limits
 * or that open special files.
 */
#include "agent/FileSettings.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/CryptoStore.h"
#include "common/JsonUtils.h"
#include "engine/SenderRefusedException.h"
#include "platform/AtomicFile.h"
#include "support/ChildProcess.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/UnusualFiles.h"

namespace velk::agent {
namespace {

using test::readFileText;
using test::writeFileText;
namespace fs = std::filesystem;
using core::IdentifierType;
using core::json;
using core::SenderProfile;
using test::LogCapture;

// True only for 14 characters made of "s-" and 12 lowercase hex digits, e.g. "s-00000000000a";
// "s-1", or any upper-case digit, fails because the search for a non-hex character starts at index
// 2.
bool isNewSenderId(const std::string& id) {
    return id.size() == 14 && id.starts_with("s-") &&
           id.find_first_not_of("0123456789abcdef", 2) == std::string::npos;
}

// An empty id asks upsertSender to generate one; identifier and apiKey default to empty, which the
// store reads as no value.
SenderProfile sender(std::string id, std::string name, std::string identifier = {}, std::string apiKey = {}) {
    SenderProfile p;
    p.id = std::move(id);
    p.displayName = std::move(name);
    p.identifier = std::move(identifier);
    p.apiKey = std::move(apiKey);
    return p;
}

// Each test gets a fresh isolated home, so path_ starts absent and no file or key carries over
// between tests.
class FileSettingsTest : public testing::Test {
protected:
    std::string fileText() const { return readFileText(path_); }
    // Throws if the file is not valid JSON, which fails the test at that point.
    json fileJson() const { return json::parse(fileText()); }
    void givenFile(const std::string& text) const { writeFileText(path_, text); }
    // The names in the settings folder, to see what a save left behind.
    std::vector<std::string> folderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(fs::path(path_).parent_path())) {
            names.push_back(entry.path().filename().string());
        }
        // Sorted so that comparisons with expected name lists do not depend on directory iteration
        // order.
        std::sort(names.begin(), names.end());
        return names;
    }

    test::IsolatedHome home_;
    // Built from home_, so it must stay declared after home_: members are initialised in
    // declaration order.
    const std::string path_ = home_.dataHome() + "/VEZORodar/settings.json";
};

// ---- the file's exact bytes ----

struct GoldenCase {
    const char* name;
    const char* input;  // nullptr: no file
    const char* expected;
};
// Prints only the name, so gtest reports a failing case by its name instead of its raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) {
    *os << c.name;
}

class GoldenFileTest : public FileSettingsTest, public testing::WithParamInterface<GoldenCase> {};

// With no input file the store starts empty, and the save still writes the full default layout
// shown in the "Empty" case.
TEST_P(GoldenFileTest, SavesTheseExactBytes) {
    if (GetParam().input != nullptr) {
        givenFile(GetParam().input);
    }
    FileSettings settings(path_);
    ASSERT_TRUE(settings.save());
    // Compared as whole text: keys sorted, two-space indent and no trailing newline are all part
    // of what is checked.
    EXPECT_EQ(fileText(), GetParam().expected);
}

// In "Full", the lower-case "bus_bulstat" is saved as "UNKNOWN", fields a sender lacks are written
// as empty strings, and an empty identifier or apiKey stays empty rather than being protected.
INSTANTIATE_TEST_SUITE_P(
    Layout, GoldenFileTest,
    testing::Values(
        GoldenCase{"Empty", nullptr,
                   "{\n  \"activeSenderId\": \"\",\n  \"schemaVersion\": 2,\n  \"senders\": []\n}"},
        // Unknown keys go; cloud keys stay as they were; Cyrillic stays raw.
        GoldenCase{
            "Full",
            R"({"schemaVersion":2,"zzz":1,"activeSenderId":"s-00000000000b",
                       "napRestSubmitUrl":"https://rest.example/submit","napRestStatusUrl":"https://rest.example/status",
                       "velkCloudEnabled":true,"velkCloudIssuer":"issuer.example","velkCloudBaseUrl":"https://c.example",
                       "velkCloudPublicKey":"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
                       "senders":[
                         {"id":"s-00000000000a","displayName":"Фирма „Дъб“ ООД","identifierType":"BUS_BULSTAT",
                          "certificateId":"AB12","signerEmail":"иван@фирма.бг","extra":true},
                         {"id":"s-00000000000b","displayName":"Second","identifierType":"bus_bulstat"}]})",
            "{\n"
            "  \"activeSenderId\": \"s-00000000000b\",\n"
            "  \"napRestStatusUrl\": \"https://rest.example/status\",\n"
            "  \"napRestSubmitUrl\": \"https://rest.example/submit\",\n"
            "  \"schemaVersion\": 2,\n"
            "  \"senders\": [\n"
            "    {\n"
            "      \"apiKey\": \"\",\n"
            "      \"certificateId\": \"AB12\",\n"
            "      \"displayName\": \"Фирма „Дъб“ ООД\",\n"
            "      \"id\": \"s-00000000000a\",\n"
            "      \"identifier\": \"\",\n"
            "      \"identifierType\": \"BUS_BULSTAT\",\n"
            "      \"signerEmail\": \"иван@фирма.бг\"\n"
            "    },\n"
            "    {\n"
            "      \"apiKey\": \"\",\n"
            "      \"certificateId\": \"\",\n"
            "      \"displayName\": \"Second\",\n"
            "      \"id\": \"s-00000000000b\",\n"
            "      \"identifier\": \"\",\n"
            "      \"identifierType\": \"UNKNOWN\",\n"
            "      \"signerEmail\": \"\"\n"
            "    }\n"
            "  ],\n"
            "  \"velkCloudBaseUrl\": \"https://c.example\",\n"
            "  \"velkCloudEnabled\": true,\n"
            "  \"velkCloudIssuer\": \"issuer.example\",\n"
            "  \"velkCloudPublicKey\": \"-----BEGIN PUBLIC KEY-----\\nAAAA\\n-----END PUBLIC KEY-----\\n\"\n"
            "}"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- format upgrade at construction ----

struct MigrationCase {
    const char* name;
    const char* input;
    bool rewritten;
};
void PrintTo(const MigrationCase& c, std::ostream* os) {
    *os << c.name;
}

class MigrationTest : public FileSettingsTest, public testing::WithParamInterface<MigrationCase> {};

TEST_P(MigrationTest, RewritesOnlyWhatIsNotCurrent) {
    givenFile(GetParam().input);
    LogCapture log;
    FileSettings settings(path_);
    // The INFO line appears once when the constructor rewrote the file, and never when it did not.
    EXPECT_EQ(log.count("INFO", "FileSettings: migration persisted to v2 format"),
              GetParam().rewritten ? 1 : 0);
    if (GetParam().rewritten) {
        EXPECT_EQ(fileJson()["schemaVersion"], 2);
    } else {
        // A file already current is left byte-for-byte as given.
        EXPECT_EQ(fileText(), GetParam().input);
    }
}

// Only an integer version of 2 or more counts as current, so 2.0 and "2" are rewritten; an old
// version with no senders, and a legacy file holding only a type and no values, are left
// untouched.
INSTANTIATE_TEST_SUITE_P(
    Versions, MigrationTest,
    testing::Values(MigrationCase{"NoVersion", R"({"senders":[{"id":"s-1"}]})", true},
                    MigrationCase{"One", R"({"schemaVersion":1,"senders":[{"id":"s-1"}]})", true},
                    MigrationCase{"Zero", R"({"schemaVersion":0,"senders":[{"id":"s-1"}]})", true},
                    MigrationCase{"Negative", R"({"schemaVersion":-3,"senders":[{"id":"s-1"}]})", true},
                    MigrationCase{"Fraction", R"({"schemaVersion":2.0,"senders":[{"id":"s-1"}]})", true},
                    MigrationCase{"Text", R"({"schemaVersion":"2","senders":[{"id":"s-1"}]})", true},
                    MigrationCase{"Two", R"({"schemaVersion":2,"senders":[{"id":"s-1"}]})", false},
                    MigrationCase{"Three", R"({"schemaVersion":3,"senders":[{"id":"s-1"}]})", false},
                    MigrationCase{"NoSendersOldVersion", R"({"schemaVersion":1,"senders":[]})", false},
                    MigrationCase{"LegacyWithoutValues", R"({"identifierType":"IND_EGN"})", false},
                    MigrationCase{"LegacySender", R"({"identifier":"8001010000","certificateId":"C1"})",
                                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileSettingsTest, LegacySingleSenderBecomesTheActiveMainSender) {
    // The legacy layout has no senders array; its "activeSenderId" is discarded and the generated
    // id becomes active instead.
    givenFile(R"({"identifier":"8001010000","identifierType":"IND_EGN","certificateId":"C1","apiKey":"key-1",
                  "activeSenderId":"ignored"})");
    LogCapture log;
    FileSettings settings(path_);
    const auto senders = settings.listSenders();
    ASSERT_EQ(senders.size(), 1u);
    const SenderProfile& s = senders[0];
    EXPECT_TRUE(isNewSenderId(s.id)) << s.id;
    EXPECT_EQ(s.displayName, "Основен");
    EXPECT_EQ(s.identifier, "8001010000");
    EXPECT_EQ(s.identifierType, IdentifierType::IND_EGN);
    EXPECT_EQ(s.certificateId, "C1");
    EXPECT_EQ(s.apiKey, "key-1");
    EXPECT_EQ(s.signerEmail, "");
    EXPECT_EQ(settings.activeSenderId(), s.id);
    EXPECT_EQ(log.count("INFO", "FileSettings: migrated legacy single-sender file to id=" + s.id), 1);

    // After the rewrite the top-level legacy keys are gone and the values live, protected, inside
    // the first sender.
    const json file = fileJson();
    EXPECT_EQ(file["activeSenderId"], s.id);
    EXPECT_FALSE(file.contains("identifier"));
    const json& stored = file["senders"][0];
    EXPECT_EQ(CryptoStore::decrypt(stored["identifier"].get<std::string>()), "8001010000");
    EXPECT_EQ(CryptoStore::decrypt(stored["apiKey"].get<std::string>()), "key-1");
    EXPECT_TRUE(stored["identifier"].get<std::string>().starts_with("dpapi:"));
    // log.stop returns the captured lines; none may carry the identifier or the API key in clear.
    for (const auto& line : log.stop()) {
        EXPECT_EQ(line.find("8001010000"), std::string::npos);
        EXPECT_EQ(line.find("key-1"), std::string::npos);
    }
}

// ---- reading ----

TEST_F(FileSettingsTest, NoFileGivesAnEmptyStoreAndWritesNothing) {
    LogCapture log;
    FileSettings settings(path_);
    EXPECT_TRUE(settings.listSenders().empty());
    EXPECT_EQ(settings.activeSenderId(), std::nullopt);
    EXPECT_EQ(settings.activeIdentifierType(), std::nullopt);
    EXPECT_FALSE(fs::exists(path_));
    // No file means nothing is logged at all, not even a migration notice.
    EXPECT_TRUE(log.stop().empty());
}

TEST_F(FileSettingsTest, ReadsWhatItCanAndSkipsTheRest) {
    // A UTF-8 byte-order mark is accepted; non-object entries 7 and "text" are skipped, an object
    // without an id is kept with an empty id, and the mistyped displayName 42 reads as empty.
    givenFile(
        "\xEF\xBB\xBF"
        R"({"schemaVersion":2,"activeSenderId":"nobody","senders":[
        7, "text", {"displayName":"No id"},
        {"id":"s-2","displayName":42,"identifier":"121212121","identifierType":"IND_LNCH","certificateId":"C2",
         "signerEmail":"a@b.bg","apiKey":"clear-key"}],
        "velkCloudEnabled":"yes","napRestSubmitUrl":5})");
    FileSettings settings(path_);
    const auto senders = settings.listSenders();
    ASSERT_EQ(senders.size(), 2u);
    EXPECT_EQ(senders[0].id, "");
    EXPECT_EQ(senders[0].displayName, "No id");
    // Lookups by id are exact and case-sensitive, and the empty id never finds a sender.
    EXPECT_EQ(settings.getSender(""), std::nullopt);
    EXPECT_EQ(senders[1].displayName, "");
    ASSERT_TRUE(settings.getSender("s-2"));
    EXPECT_EQ(*settings.getSender("s-2"), senders[1]);
    EXPECT_EQ(settings.getSender("S-2"), std::nullopt);

    // The active id named nobody: the first sender's id, which is empty and
    // therefore no active sender at all.
    EXPECT_EQ(settings.activeSenderId(), std::nullopt);
    // Changing the active sender saves the file, which is why its text can be checked below.
    settings.setActiveSender("s-2");
    EXPECT_EQ(settings.activeSenderId(), "s-2");
    EXPECT_EQ(settings.activeIdentifier(), "121212121");
    EXPECT_EQ(settings.activeIdentifierType(), "IND_LNCH");
    EXPECT_EQ(settings.activeCertificateId(), "C2");
    EXPECT_EQ(settings.activeApiKey(), "clear-key");
    EXPECT_TRUE(settings.cloudEnabled());  // "yes" does not switch the checks off
    EXPECT_EQ(settings.reserved(), std::nullopt);

    // Values typed in clear are protected by the save.
    const json stored = fileJson()["senders"][1];
    EXPECT_TRUE(stored["identifier"].get<std::string>().starts_with("dpapi:"));
    EXPECT_TRUE(stored["apiKey"].get<std::string>().starts_with("dpapi:"));
    EXPECT_EQ(fileText().find("clear-key"), std::string::npos);
}

// An active id naming no sender is still reported, but every active value getter answers nullopt.
TEST_F(FileSettingsTest, AnActiveIdWithoutSendersStaysButNamesNoSender) {
    givenFile(R"({"schemaVersion":2,"activeSenderId":"s-gone","senders":[]})");
    FileSettings settings(path_);
    EXPECT_EQ(settings.activeSenderId(), "s-gone");
    EXPECT_EQ(settings.activeIdentifier(), std::nullopt);
    EXPECT_EQ(settings.activeIdentifierType(), std::nullopt);
    EXPECT_EQ(settings.activeCertificateId(), std::nullopt);
    EXPECT_EQ(settings.activeApiKey(), std::nullopt);
}

TEST_F(FileSettingsTest, AnActiveSenderWithoutValuesAnswersOnlyItsType) {
    // With no active id the first sender is active; the unknown type "lower" reads as "UNKNOWN",
    // and absent values read as nullopt, not as empty strings.
    givenFile(R"({"schemaVersion":2,"senders":[{"id":"s-1","identifierType":"lower"}]})");
    FileSettings settings(path_);
    EXPECT_EQ(settings.activeSenderId(), "s-1");
    EXPECT_EQ(settings.activeIdentifierType(), "UNKNOWN");
    EXPECT_EQ(settings.activeIdentifier(), std::nullopt);
    EXPECT_EQ(settings.activeCertificateId(), std::nullopt);
    EXPECT_EQ(settings.activeApiKey(), std::nullopt);
}

// ---- files the store cannot use ----

// Arrays nested far deeper than any settings file needs.
std::string deeplyNested(std::size_t depth) {
    // Depth d gives 2d characters, e.g. 3 gives "[[[]]]".
    return std::string(depth, '[') + std::string(depth, ']');
}

struct UnusableCase {
    const char* name;
    // A std::string, because the deep cases are built at run time.
    std::string text;
};
void PrintTo(const UnusableCase& c, std::ostream* os) {
    *os << c.name;
}

class UnusableFileTest : public FileSettingsTest, public testing::WithParamInterface<UnusableCase> {};

// The unusable file must be copied to path_.bad during construction; the later save writes a fresh
// file while the copy keeps the original bytes.
TEST_P(UnusableFileTest, IsKeptAsBadBeforeAnythingOverwritesIt) {
    const std::string original = GetParam().text;
    givenFile(original);
    LogCapture log;
    FileSettings settings(path_);
    EXPECT_EQ(log.count("WARN", "FileSettings: settings.json is not a valid object"), 1);
    EXPECT_TRUE(settings.listSenders().empty());
    EXPECT_EQ(readFileText(path_ + ".bad"), original);

    settings.upsertSender(sender("", "New"));
    EXPECT_EQ(readFileText(path_ + ".bad"), original);
    EXPECT_EQ(fileJson()["senders"].size(), 1u);
}

// Empty text, truncated JSON, a non-object top level, two values, comments and trailing text are
// all refused as a whole. "JustTooDeep" puts kMaxJsonDepth arrays under an object, one level past
// the limit once the object is counted.
INSTANTIATE_TEST_SUITE_P(
    Contents, UnusableFileTest,
    testing::Values(
        UnusableCase{"Empty", ""}, UnusableCase{"Cut", "{\"senders\": ["}, UnusableCase{"Array", "[1, 2]"},
        UnusableCase{"Number", "42"}, UnusableCase{"TwoValues", "{} {}"},
        UnusableCase{"Comment", "// note\n{}"}, UnusableCase{"Trailing", "{\"senders\":[]} trailing"},
        // Copied or written recursively, such a value ran the stack
        // out at every start.
        UnusableCase{"DeepUnderCloudKey",
                     R"({"schemaVersion":2,"senders":[],"velkCloudPublicKey":)" + deeplyNested(100000) + "}"},
        UnusableCase{"DeepUnderUnknownKey", R"({"senders":[{"id":"s-1"}],"x":)" + deeplyNested(100000) + "}"},
        UnusableCase{"JustTooDeep", R"({"velkCloudIssuer":)" + deeplyNested(core::kMaxJsonDepth) + "}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each unusable file is set aside under the first free name, .bad, then .bad.1, then .bad.2; an
// earlier copy is never overwritten. Each pass seeds a bad file, lets the constructor move it, and
// then saves a good one.
TEST_F(FileSettingsTest, AKeptFileIsNeverReplaced) {
    const std::vector<std::string> originals = {"[1]", "{\"senders\": ["};
    for (const std::string& original : originals) {
        givenFile(original);
        FileSettings settings(path_);
        settings.upsertSender(sender("", "New"));
    }
    // A file with a value of the wrong type: its copy takes the next name too.
    const std::string mistyped = R"({"schemaVersion":2,"senders":[{"id":"s-1","displayName":7}]})";
    givenFile(mistyped);
    FileSettings(path_).upsertSender(sender("s-1", "Named"));

    EXPECT_EQ(readFileText(path_ + ".bad"), originals[0]);
    EXPECT_EQ(readFileText(path_ + ".bad.1"), originals[1]);
    EXPECT_EQ(readFileText(path_ + ".bad.2"), mistyped);
    // Nothing else is left behind, such as temporary files from the saves.
    EXPECT_EQ(folderEntries(), (std::vector<std::string>{"settings.json", "settings.json.bad",
                                                         "settings.json.bad.1", "settings.json.bad.2"}));
}

// A value of the wrong type for a key the store writes back would be dropped by
// the next save: the original file is kept first, and the key is named.
struct MistypedCase {
    const char* name;
    const char* text;
    const char* key;  // nullptr: nothing to keep
};
void PrintTo(const MistypedCase& c, std::ostream* os) {
    *os << c.name;
}

class MistypedValueTest : public FileSettingsTest, public testing::WithParamInterface<MistypedCase> {};

// Two saves in a row: the copy is made once, before the first write, so the second save makes no
// .bad.1.
TEST_P(MistypedValueTest, KeepsTheOriginalBeforeTheFirstWrite) {
    const std::string original = GetParam().text;
    givenFile(original);
    LogCapture log;
    FileSettings settings(path_);
    EXPECT_TRUE(settings.save());
    EXPECT_TRUE(settings.save());
    if (GetParam().key == nullptr) {
        EXPECT_EQ(log.count("WARN", "wrong type"), 0);
        EXPECT_EQ(folderEntries(), std::vector<std::string>{"settings.json"});
        return;
    }
    EXPECT_EQ(log.count("WARN", "FileSettings: \"" + std::string(GetParam().key) +
                                    "\" has a value of the wrong type"),
              1);
    EXPECT_EQ(log.count("WARN", "FileSettings: kept the settings file as " + path_ + ".bad"), 1);
    EXPECT_EQ(readFileText(path_ + ".bad"), original);
    EXPECT_EQ(folderEntries(), (std::vector<std::string>{"settings.json", "settings.json.bad"}));
}

// Keys inside senders are named by their path, e.g. "senders[1].identifier". Null values, unknown
// keys, cloud keys (written back as they were) and unknown type names lose nothing, so no copy is
// made.
INSTANTIATE_TEST_SUITE_P(
    Files, MistypedValueTest,
    testing::Values(
        MistypedCase{"RestUrlNumber", R"({"schemaVersion":2,"senders":[],"napRestSubmitUrl":5})",
                     "napRestSubmitUrl"},
        MistypedCase{"RestUrlObject", R"({"schemaVersion":2,"senders":[],"napRestStatusUrl":{"u":"x"}})",
                     "napRestStatusUrl"},
        MistypedCase{"ActiveIdArray",
                     R"({"schemaVersion":2,"activeSenderId":["s-1"],"senders":[{"id":"s-1"}]})",
                     "activeSenderId"},
        MistypedCase{"NameNumber", R"({"schemaVersion":2,"senders":[{"id":"s-1","displayName":42}]})",
                     "senders[0].displayName"},
        MistypedCase{"EmailBoolean", R"({"schemaVersion":2,"senders":[{"id":"s-1","signerEmail":true}]})",
                     "senders[0].signerEmail"},
        MistypedCase{"IdentifierObject",
                     R"({"schemaVersion":2,"senders":[{"id":"s-1"},{"id":"s-2","identifier":{"v":"1"}}]})",
                     "senders[1].identifier"},
        MistypedCase{"SenderNotAnObject", R"({"schemaVersion":2,"senders":[{"id":"s-1"},"s-2"]})",
                     "senders[1]"},
        // The first layout: rewritten at once, so the copy comes first.
        MistypedCase{"LegacyCertificateNumber", R"({"identifier":"8001010000","certificateId":5})",
                     "certificateId"},
        MistypedCase{"SendersText", R"({"schemaVersion":2,"senders":"s-1"})", "senders"},
        MistypedCase{"LegacySendersObject", R"({"identifier":"8001010000","senders":{"id":"s-1"}})",
                     "senders"},
        // Nothing the store writes back is lost here.
        MistypedCase{"UnknownKeyNumber", R"({"schemaVersion":2,"senders":[{"id":"s-1","zzz":1}],"other":[]})",
                     nullptr},
        MistypedCase{"NullValues",
                     R"({"schemaVersion":2,"napRestSubmitUrl":null,"senders":[{"id":"s-1","apiKey":null}]})",
                     nullptr},
        MistypedCase{"CloudKeyNumber", R"({"schemaVersion":2,"senders":[],"velkCloudBaseUrl":5})", nullptr},
        MistypedCase{"UnknownTypeName",
                     R"({"schemaVersion":2,"senders":[{"id":"s-1","identifierType":"x"}]})", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// 1000 non-object sender entries: ten are named one by one and one summary line covers the rest,
// 11 matching lines in all, with 1000 − 10 = 990 in the summary.
TEST_F(FileSettingsTest, ManyValuesOfTheWrongTypeDoNotFloodTheLog) {
    json file = {{"schemaVersion", 2}, {"senders", json::array()}};
    for (int i = 0; i < 1000; ++i) {
        file["senders"].push_back(i);
    }
    givenFile(file.dump());
    LogCapture log;
    FileSettings settings(path_);
    EXPECT_EQ(log.count("WARN", "wrong type"), 11);
    EXPECT_EQ(log.count("WARN", "990 more values of the wrong type"), 1);
}

TEST_F(FileSettingsTest, AFileThatCannotBeReadIsKeptAsBadToo) {
    // A directory cannot be read as the file; it is moved aside whole to path_.bad, which leaves
    // path_ free for the save to create a file.
    fs::create_directories(path_);  // a folder where the file should be
    LogCapture log;
    FileSettings settings(path_);
    EXPECT_EQ(log.count("WARN", "FileSettings::reload: cannot read " + path_), 1);
    EXPECT_TRUE(fs::is_directory(path_ + ".bad"));
    EXPECT_TRUE(settings.save());
    EXPECT_EQ(fileJson()["senders"], json::array());
}

// A FIFO, a socket or a device where settings.json belongs is the user's own
// arrangement: reading it never waits, and it is neither moved aside nor
// replaced; the store runs from memory and every save says it cannot write.
class SpecialSettingsFileTest : public FileSettingsTest, public testing::WithParamInterface<const char*> {
protected:
    // Any other parameter, "link-to-device" here, becomes a symlink to /dev/null.
    void makeSpecialFile() const {
        const std::string kind = GetParam();
        fs::create_directories(fs::path(path_).parent_path());
        if (kind == "fifo") {
            test::makeFifo(path_);
        } else if (kind == "socket") {
            test::makeSocketFile(path_);
        } else if (kind == "link-to-fifo") {
            test::makeFifo(path_ + "-target");
            fs::create_symlink(path_ + "-target", path_);
        } else {
            fs::create_symlink("/dev/null", path_);
        }
    }
};

TEST_P(SpecialSettingsFileTest, IsNeitherWaitedOnNorMovedNorReplaced) {
    makeSpecialFile();
    // symlink_status does not follow links, so for the link cases the link itself is recorded and
    // must still be a link afterwards.
    const auto kind = fs::symlink_status(path_).type();
    const std::vector<std::string> entriesBefore = folderEntries();
    // The store runs in a child process and reports its findings back as JSON text; out.end of 0
    // means the child finished normally.
    const test::ChildOutput out = test::runInChildForText([&] {
        LogCapture log;
        FileSettings settings(path_);
        const bool empty = settings.listSenders().empty();
        settings.upsertSender(sender("", "New"));
        const bool saved = settings.lastSaveSucceeded();
        const bool listed = settings.listSenders().size() == 1;
        // Six values in a fixed order: empty at start, save succeeded, one sender in memory, the
        // read warning count, the write error count, and the total warning count.
        return json{empty,
                    saved,
                    listed,
                    log.count("WARN", "FileSettings::reload: cannot read " + path_ + ": not a regular file"),
                    log.count("ERROR", "FileSettings::save: cannot write " + path_ + ": not a regular file"),
                    log.count("WARN")}
            .dump();
    });
    ASSERT_EQ(out.end, 0) << out.text;
    // Empty at start; not saved; the sender held in memory; one line each,
    // and no other warning (no attempt to keep it aside).
    EXPECT_EQ(json::parse(out.text), json::parse("[true, false, true, 1, 1, 1]"));
    EXPECT_EQ(fs::symlink_status(path_).type(), kind);
    // Nothing was renamed, replaced or added in the folder.
    EXPECT_EQ(folderEntries(), entriesBefore);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SpecialSettingsFileTest,
                         testing::Values("fifo", "socket", "link-to-fifo", "link-to-device"),
                         [](const auto& info) {
                             // gtest parameter names may hold only letters, digits and
                             // underscores, so hyphens become underscores.
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Read whole into memory, settings.json is held to a bound even when it is
// valid: past it the file is unusable, and kept.
TEST_F(FileSettingsTest, AFileLargerThanAnySettingsIsKeptAsBadUnread) {
    // Valid JSON followed by kMaxSmallFileBytes spaces is larger than the bound by the length of
    // the JSON, so it is refused without parsing, copied to .bad, and the store starts empty.
    const std::string original =
        R"({"schemaVersion":2,"senders":[{"id":"s-1"}]})" + std::string(platform::kMaxSmallFileBytes, ' ');
    givenFile(original);
    LogCapture log;
    FileSettings settings(path_);
    EXPECT_EQ(log.count("WARN", "FileSettings::reload: cannot read " + path_ + ": File too large"), 1);
    EXPECT_TRUE(settings.listSenders().empty());
    EXPECT_EQ(readFileText(path_ + ".bad"), original);
    EXPECT_TRUE(settings.save());
    EXPECT_EQ(fileJson()["senders"], json::array());
}

// ---- protected values ----

TEST_F(FileSettingsTest, ProtectedValuesRoundTripThroughTheFile) {
    // Declared outside the block, so the first store is destroyed before the second one reads the
    // file.
    std::string id;
    {
        FileSettings settings(path_);
        SenderProfile p = sender("", "Фирма", "831234567", "api-key-Ω");
        p.identifierType = IdentifierType::BUS_BULSTAT;
        p.certificateId = "THUMB";
        p.signerEmail = "x@y.bg";
        id = settings.upsertSender(p);
    }
    const std::string text = fileText();
    // Neither clear value appears anywhere in the saved text.
    EXPECT_EQ(text.find("831234567"), std::string::npos);
    EXPECT_EQ(text.find("api-key"), std::string::npos);

    // A new store reads and opens the protected values again.
    FileSettings again(path_);
    const auto loaded = again.getSender(id);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->identifier, "831234567");
    EXPECT_EQ(loaded->apiKey, "api-key-Ω");
    EXPECT_EQ(loaded->identifierType, IdentifierType::BUS_BULSTAT);
    EXPECT_EQ(again.activeIdentifier(), "831234567");
}

TEST_F(FileSettingsTest, ValuesThatCannotBeOpenedAreKeptAsStored) {
    // Makes sure this user's key exists before XDG_CONFIG_HOME is pointed elsewhere, so the blob
    // made below uses a different key that this user's cannot open.
    ASSERT_TRUE(CryptoStore::encrypt("ours"));  // this user's key exists
    // A blob of another user: made under another master key.
    std::string otherUsersBlob;
    {
        test::TempDir otherConfig;
        test::ScopedEnv other("XDG_CONFIG_HOME", otherConfig.str());
        otherUsersBlob = *CryptoStore::encrypt("their-id");
    }
    // Four protected values: the other user's blob, a "plain:" value, a "keychain:" value and a
    // "dpapi:" value. Each fails to open, which gives the four warnings counted below.
    const json original = {
        {"schemaVersion", 2},
        {"activeSenderId", "s-1"},
        {"senders",
         {{{"id", "s-1"}, {"identifier", otherUsersBlob}, {"apiKey", "plain:their-key"}},
          {{"id", "s-2"}, {"identifier", "keychain:abc"}, {"apiKey", "dpapi:AAAA"}}}},
    };
    givenFile(original.dump());
    LogCapture log;
    FileSettings settings(path_);
    EXPECT_EQ(log.count("WARN", "FileSettings: decryption failed — treating as empty"), 4);
    // Stops capture so the edits below are not counted.
    log.stop();
    EXPECT_EQ(settings.getSender("s-1")->identifier, "");
    EXPECT_EQ(settings.getSender("s-1")->apiKey, "");
    EXPECT_EQ(settings.activeIdentifier(), std::nullopt);

    // An edit that leaves the values empty keeps them; a new value replaces one.
    SenderProfile edited = *settings.getSender("s-1");
    edited.displayName = "Renamed";
    settings.upsertSender(edited);
    // Values that could not be opened are written back exactly as stored, and missing fields are
    // filled with their defaults.
    EXPECT_EQ(fileJson()["senders"], json::parse(R"([
        {"id":"s-1","displayName":"Renamed","identifier":")" +
                                                 otherUsersBlob + R"(","apiKey":"plain:their-key",
         "identifierType":"UNKNOWN","certificateId":"","signerEmail":""},
        {"id":"s-2","displayName":"","identifier":"keychain:abc","apiKey":"dpapi:AAAA",
         "identifierType":"UNKNOWN","certificateId":"","signerEmail":""}])"));

    // A new identifier replaces the stored blob; the apiKey is still empty in memory, so its
    // stored text stays as it was.
    edited.identifier = "my-id";
    settings.upsertSender(edited);
    const json stored = fileJson()["senders"][0];
    EXPECT_EQ(CryptoStore::decrypt(stored["identifier"].get<std::string>()), "my-id");
    EXPECT_EQ(stored["apiKey"], "plain:their-key");
}

TEST_F(FileSettingsTest, AValueThatCannotBeProtectedIsStoredInClearWithAWarning) {
    // Constructed before XDG_CONFIG_HOME is changed, so only the save runs with the broken key
    // folder.
    FileSettings settings(path_);
    const std::string blocker = home_.dir().sub("blocker");
    std::ofstream(blocker) << "x";
    // Points the key folder at a regular file, so no key can be made and protecting the value
    // fails.
    test::ScopedEnv config("XDG_CONFIG_HOME", blocker);
    LogCapture log;
    settings.upsertSender(sender("s-1", "A", "121212121"));
    EXPECT_EQ(log.count("WARN", "FileSettings: encryption failed — storing plaintext"), 1);
    EXPECT_EQ(fileJson()["senders"][0]["identifier"], "121212121");
}

// ---- changes ----

TEST_F(FileSettingsTest, UpsertAddsReplacesInPlaceAndActivatesTheFirst) {
    FileSettings settings(path_);
    int changes = 0;
    settings.addChangeListener([&] { ++changes; });

    // An empty id gets a generated id, and the first sender added becomes active.
    const std::string a = settings.upsertSender(sender("", "A"));
    EXPECT_TRUE(isNewSenderId(a)) << a;
    EXPECT_EQ(settings.activeSenderId(), a);
    const std::string b = settings.upsertSender(sender("", "B"));
    EXPECT_NE(a, b);
    // An id that is given is kept as it is.
    EXPECT_EQ(settings.upsertSender(sender("s-fixed", "C")), "s-fixed");
    // Upserting an existing id replaces that sender in its place; the list stays at three and the
    // active choice is unchanged.
    EXPECT_EQ(settings.upsertSender(sender(a, "A2")), a);
    // Each of the four upserts notifies once.
    EXPECT_EQ(changes, 4);

    const auto senders = settings.listSenders();
    ASSERT_EQ(senders.size(), 3u);
    EXPECT_EQ(senders[0].displayName, "A2");
    EXPECT_EQ(senders[1].id, b);
    EXPECT_EQ(settings.activeSenderId(), a);
    // A fresh store reads the same list in the same order.
    EXPECT_EQ(FileSettings(path_).listSenders(), senders);
}

TEST_F(FileSettingsTest, RemoveMovesTheActiveChoiceToTheFirstRemaining) {
    FileSettings settings(path_);
    settings.upsertSender(sender("s-1", "A"));
    settings.upsertSender(sender("s-2", "B"));
    settings.upsertSender(sender("s-3", "C"));
    settings.setActiveSender("s-2");
    int changes = 0;
    // Added after setup, so only the three removals are counted.
    settings.addChangeListener([&] { ++changes; });

    // Removing the active sender makes the first remaining sender active, while removing any other
    // sender leaves the choice alone.
    settings.removeSender("s-2");
    EXPECT_EQ(settings.activeSenderId(), "s-1");
    settings.removeSender("s-3");
    EXPECT_EQ(settings.activeSenderId(), "s-1");
    settings.removeSender("s-1");
    EXPECT_EQ(settings.activeSenderId(), std::nullopt);
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(fileJson()["senders"], json::array());
    // With no senders left, the saved active id is the empty string.
    EXPECT_EQ(fileJson()["activeSenderId"], "");
}

struct NoChangeCase {
    const char* name;
    std::function<void(FileSettings&)> call;
};
void PrintTo(const NoChangeCase& c, std::ostream* os) {
    *os << c.name;
}

class NoChangeTest : public FileSettingsTest, public testing::WithParamInterface<NoChangeCase> {};

// Each call changes nothing, so there is no save (the file stays byte-identical) and no
// notification.
TEST_P(NoChangeTest, NeitherSavesNorNotifies) {
    givenFile(R"({"schemaVersion":2,"activeSenderId":"s-1","senders":[{"id":"s-1"},{"id":"s-2"}]})");
    const std::string before = fileText();
    FileSettings settings(path_);
    int changes = 0;
    settings.addChangeListener([&] { ++changes; });
    GetParam().call(settings);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(fileText(), before);
    EXPECT_EQ(settings.activeSenderId(), "s-1");
}

// Removing or activating an unknown id, or activating the sender already active, is not a change.
INSTANTIATE_TEST_SUITE_P(
    Calls, NoChangeTest,
    testing::Values(NoChangeCase{"RemoveUnknown", [](FileSettings& s) { s.removeSender("s-9"); }},
                    NoChangeCase{"ActivateUnknown", [](FileSettings& s) { s.setActiveSender("s-9"); }},
                    NoChangeCase{"ActivateCurrent", [](FileSettings& s) { s.setActiveSender("s-1"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileSettingsTest, ActivatingTheEmptyIdClearsTheChoice) {
    givenFile(R"({"schemaVersion":2,"activeSenderId":"s-1","senders":[{"id":"s-1"},{"id":"s-2"}]})");
    FileSettings settings(path_);
    int changes = 0;
    settings.addChangeListener([&] { ++changes; });
    settings.setActiveSender("s-2");
    EXPECT_EQ(fileJson()["activeSenderId"], "s-2");
    // The empty id clears the choice even though senders exist, is saved as "", and counts as a
    // second change.
    settings.setActiveSender("");
    EXPECT_EQ(settings.activeSenderId(), std::nullopt);
    EXPECT_EQ(fileJson()["activeSenderId"], "");
    EXPECT_EQ(changes, 2);
}

TEST_F(FileSettingsTest, ListenersRunAfterTheSaveWithoutTheLock) {
    FileSettings settings(path_);
    std::vector<std::string> seen;
    // Calls back into the store: with the lock still held this would deadlock.
    settings.addChangeListener([&] {
        seen.push_back(settings.activeSenderId().value_or("-") + " " +
                       fileJson()["activeSenderId"].get<std::string>());
    });
    settings.addChangeListener([&] { seen.push_back("second"); });
    settings.upsertSender(sender("s-1", "A"));
    // The first listener already sees the new active id in memory and in the file, and listeners
    // run in the order they were added.
    EXPECT_EQ(seen, (std::vector<std::string>{"s-1 s-1", "second"}));
}

TEST_F(FileSettingsTest, AThrowingListenerReachesTheCallerAfterTheSave) {
    FileSettings settings(path_);
    settings.addChangeListener([] { throw std::runtime_error("listener"); });
    // The exception escapes upsertSender, but only after the save has written the sender.
    EXPECT_THROW(settings.upsertSender(sender("s-1", "A")), std::runtime_error);
    EXPECT_EQ(fileJson()["senders"][0]["id"], "s-1");
}

// Four threads each add ten senders and activate each one, so 40 distinct ids must survive in
// memory and on disk. Every upsert notifies, so at least 40 changes are seen; the listener reads
// the store while other threads are writing.
TEST_F(FileSettingsTest, ChangesFromManyThreadsAreAllKept) {
    FileSettings settings(path_);
    std::atomic<int> changes = 0;
    settings.addChangeListener([&] {
        ++changes;
        settings.listSenders();
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                settings.setActiveSender(settings.upsertSender(sender("", "S")));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(settings.listSenders().size(), 40u);
    EXPECT_EQ(FileSettings(path_).listSenders().size(), 40u);
    EXPECT_GE(changes.load(), 40);
}

// ---- a sender's identifier and its type ----

// What is saved fits its type, whoever saves it: a refusal says why in the
// window's words and changes nothing, in memory, on disk or for a listener.
TEST_F(FileSettingsTest, AnIdentifierItsTypeDoesNotTakeIsRefusedAndNothingChanges) {
    FileSettings settings(path_);
    SenderProfile kept = sender("s-1", "Фирма", "123456789");
    kept.identifierType = IdentifierType::BUS_BULSTAT;
    settings.upsertSender(kept);
    const std::string fileBefore = fileText();
    int changes = 0;
    settings.addChangeListener([&] { ++changes; });

    struct Case {
        const char* name;
        const char* id;
        IdentifierType type;
        const char* identifier;
        const char* words;
    };
    // The messages are the exact texts of SenderRefusedException::what(); the cases cover new
    // senders (empty id) and edits of the stored s-1.
    const std::vector<Case> cases = {
        {"a new sender, a digit short", "", IdentifierType::BUS_BULSTAT, "12345678",
         "Идентификаторът не отговаря на избрания тип. ЕИК / Булстат на търговец се състои от 9 или 13 "
         "цифри."},
        {"a new sender, no identifier", "", IdentifierType::IND_EGN, "",
         "Не е въведен идентификатор за избрания тип. ЕГН се състои от 10 цифри."},
        {"the stored sender, a VAT number", "s-1", IdentifierType::BUS_BULSTAT, "BG123456789",
         "Идентификаторът не отговаря на избрания тип. ЕИК / Булстат на търговец се състои от 9 или 13 "
         "цифри."},
        {"the stored sender, a type its identifier does not fit", "s-1", IdentifierType::IND_LNCH,
         "123456789",
         "Идентификаторът не отговаря на избрания тип. Личният номер на чужденец се състои от 10 "
         "цифри."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SenderProfile refused = sender(c.id, "Друго име", c.identifier, "KEY");
        refused.identifierType = c.type;
        try {
            settings.upsertSender(refused);
            // Reached only if upsertSender returned instead of throwing.
            ADD_FAILURE() << "saved";
        } catch (const core::SenderRefusedException& e) {
            EXPECT_STREQ(e.what(), c.words);
        }
        // Memory, file and listener count must all still match the state before the refused call.
        EXPECT_EQ(settings.listSenders(), std::vector<SenderProfile>{kept});
        EXPECT_EQ(fileText(), fileBefore);
        EXPECT_EQ(changes, 0);
    }
}

// Senders saved before the rule, or typed into the file, are read as they
// stand and kept by later saves, for the person to mend in the window.
TEST_F(FileSettingsTest, AStoredIdentifierItsTypeDoesNotTakeIsStillReadAndKept) {
    struct Case {
        const char* name;
        const char* file;
    };
    // "EIK-1" does not fit BUS_BULSTAT; it is read as stored in both the current layout and the
    // legacy single-sender layout.
    const std::vector<Case> cases = {
        {"current layout", R"({"schemaVersion":2,"activeSenderId":"s-1","senders":[
            {"id":"s-1","displayName":"Стара","identifier":"EIK-1","identifierType":"BUS_BULSTAT"}]})"},
        {"first layout", R"({"identifier":"EIK-1","identifierType":"BUS_BULSTAT","certificateId":"C1"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        givenFile(c.file);
        FileSettings settings(path_);
        ASSERT_EQ(settings.listSenders().size(), 1u);
        const SenderProfile odd = settings.listSenders().front();
        EXPECT_EQ(odd.identifier, "EIK-1");
        EXPECT_EQ(odd.identifierType, IdentifierType::BUS_BULSTAT);
        EXPECT_EQ(settings.activeIdentifier(), "EIK-1");

        SenderProfile added = sender("s-2", "Нова", "8001010000");
        added.identifierType = IdentifierType::IND_EGN;
        // Saving a valid sender rewrites the file; the odd sender must come through unchanged.
        settings.upsertSender(added);
        settings.setActiveSender("s-2");
        // A fresh store reads both senders in order, with the odd sender unchanged.
        EXPECT_EQ(FileSettings(path_).listSenders(), (std::vector<SenderProfile>{odd, added}));
    }
}

// ---- cloud values ----

TEST_F(FileSettingsTest, CloudValuesHaveDefaults) {
    // With no file, each cloud getter returns its built-in default, and the flag is off.
    FileSettings settings(path_);
    EXPECT_FALSE(settings.cloudEnabled());
    EXPECT_EQ(settings.cloudBaseUrl(), "https://cloud.vezorodar.bg");
    EXPECT_EQ(settings.cloudIssuer(), "cloud.vezorodar.bg");
    EXPECT_EQ(settings.cloudPublicKey(), "");
}

TEST_F(FileSettingsTest, CloudKeysAreHonouredAndWrittenBackUnchanged) {
    const json cloud = {
        {"velkCloudEnabled", true},
        {"velkCloudBaseUrl", "https://cloud.example"},
        {"velkCloudPublicKey", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"},
        {"velkCloudIssuer", "issuer.example"}};
    json file = cloud;
    file["schemaVersion"] = 2;
    file["senders"] = json::array({{{"id", "s-1"}}, {{"id", "s-2"}}});
    givenFile(file.dump());

    FileSettings settings(path_);
    EXPECT_TRUE(settings.cloudEnabled());
    EXPECT_EQ(settings.cloudBaseUrl(), "https://cloud.example");
    EXPECT_EQ(settings.cloudPublicKey(), cloud["velkCloudPublicKey"]);
    EXPECT_EQ(settings.cloudIssuer(), "issuer.example");
    // Activating s-2 forces a save; each of the four cloud keys must come back equal to what was
    // read.
    settings.setActiveSender("s-2");
    const json saved = fileJson();
    for (const auto& [key, value] : cloud.items()) {
        EXPECT_EQ(saved.at(key), value) << key;
    }
}

TEST_F(FileSettingsTest, ACloudKeyOfTheWrongTypeIsKeptAsItWas) {
    // Version 1 makes the constructor save; the mistyped issuer is not used, so the default
    // applies, yet both mistyped values are written back unchanged.
    givenFile(R"({"schemaVersion":1,"velkCloudEnabled":"yes","velkCloudIssuer":7,"senders":[{"id":"s-1"}]})");
    FileSettings settings(path_);  // rewritten by the format upgrade
    EXPECT_EQ(settings.cloudIssuer(), "cloud.vezorodar.bg");
    EXPECT_EQ(fileJson()["velkCloudEnabled"], "yes");
    EXPECT_EQ(fileJson()["velkCloudIssuer"], 7);
}

// A flag typed by hand must not silently switch the submission-token checks
// off: only false, "false" and 0 do.
struct CloudFlagCase {
    const char* name;
    const char* value;
    bool enabled;
    bool warned;
};
void PrintTo(const CloudFlagCase& c, std::ostream* os) {
    *os << c.name;
}

class CloudFlagTest : public FileSettingsTest, public testing::WithParamInterface<CloudFlagCase> {};

// Only the JSON booleans are read without a warning; any other value logs one line naming the key.
TEST_P(CloudFlagTest, ReadsAsOnUnlessPlainlyOff) {
    givenFile(std::string(R"({"schemaVersion":2,"senders":[],"velkCloudEnabled":)") + GetParam().value + "}");
    LogCapture log;
    FileSettings settings(path_);
    EXPECT_EQ(settings.cloudEnabled(), GetParam().enabled);
    EXPECT_EQ(log.count("WARN", "velkCloudEnabled"), GetParam().warned ? 1 : 0);
}

// Besides false, only "false" and 0 read as off; every other value, including null, "" and
// [false], reads as on.
INSTANTIATE_TEST_SUITE_P(
    Values, CloudFlagTest,
    testing::Values(CloudFlagCase{"True", "true", true, false}, CloudFlagCase{"False", "false", false, false},
                    CloudFlagCase{"TextTrue", R"("true")", true, true},
                    CloudFlagCase{"TextFalse", R"("false")", false, true},
                    CloudFlagCase{"One", "1", true, true}, CloudFlagCase{"Zero", "0", false, true},
                    CloudFlagCase{"OtherText", R"("no")", true, true},
                    CloudFlagCase{"EmptyText", R"("")", true, true},
                    CloudFlagCase{"OtherNumber", "2", true, true}, CloudFlagCase{"Null", "null", true, true},
                    CloudFlagCase{"Array", "[false]", true, true}, CloudFlagCase{"Object", "{}", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- saving safely ----

TEST_F(FileSettingsTest, SaveReportsAFolderThatCannotBeMade) {
    // A regular file stands where a parent folder must be created, so the save fails before
    // anything is written.
    const std::string blocker = home_.dir().sub("blocker");
    std::ofstream(blocker) << "x";
    FileSettings settings(blocker + "/VEZORodar/settings.json");
    LogCapture log;
    EXPECT_FALSE(settings.save());
    EXPECT_EQ(log.count("ERROR", "FileSettings::save: cannot create "), 1);
}

// "\xC3" is a lone UTF-8 lead byte, so serialising fails; the old file stays, and because the bad
// name is still held in memory, a later save fails too.
TEST_F(FileSettingsTest, TextThatIsNotUtf8FailsTheSaveAndKeepsTheOldFile) {
    FileSettings settings(path_);
    settings.upsertSender(sender("s-1", "A"));
    const std::string before = fileText();
    LogCapture log;
    settings.upsertSender(sender("s-2", "bad \xC3"));
    EXPECT_EQ(log.count("ERROR", "FileSettings::save: "), 1);
    EXPECT_EQ(fileText(), before);
    EXPECT_FALSE(settings.save());
}

// A writer that the file-size limit stops in the middle of the new file, as a
// full disk would: killed by SIGXFSZ, or failing with EFBIG when it ignores it.
struct InterruptedCase {
    const char* name;
    bool ignoreSignal;
    int expectedEnd;  // exit code, or minus the signal
};
void PrintTo(const InterruptedCase& c, std::ostream* os) {
    *os << c.name;
}

class InterruptedSaveTest : public FileSettingsTest, public testing::WithParamInterface<InterruptedCase> {};

TEST_P(InterruptedSaveTest, LeavesTheOldFileIntact) {
    givenFile(R"({"schemaVersion":2,"activeSenderId":"s-1","senders":[{"id":"s-1","displayName":"Old"}]})");
    const std::string before = fileText();
    const bool ignoreSignal = GetParam().ignoreSignal;
    // The limit and the signal setting apply only to the child, so the test process keeps writing
    // normally. The child returns 1 if the save succeeded, 0 if it failed, and 3 if the limit
    // could not be set.
    const int end = test::runInChild([&] {
        // Constructed before the limit is set, so reading the existing file is not affected by it.
        FileSettings settings(path_);
        if (ignoreSignal) {
            std::signal(SIGXFSZ, SIG_IGN);
        }
        // A 4096-byte cap on any file the child writes; the 64 KiB name below cannot fit under it.
        const rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 3;
        }
        // The save inside upsertSender already hits the limit; the explicit save then reports the
        // result when the signal is ignored.
        settings.upsertSender(sender("s-2", std::string(64 * 1024, 'x')));
        return settings.save() ? 1 : 0;
    });
    EXPECT_EQ(end, GetParam().expectedEnd);
    EXPECT_EQ(fileText(), before);
    if (ignoreSignal) {
        // A failed save cleans up after itself.
        EXPECT_EQ(folderEntries(), std::vector<std::string>{"settings.json"});
    }
    // What a killed writer left is removed at the next start.
    FileSettings again(path_);
    // The new store's construction removes any partial file a killed writer left, and the old
    // contents remain.
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(fileText(), before);
}

INSTANTIATE_TEST_SUITE_P(Writers, InterruptedSaveTest,
                         testing::Values(InterruptedCase{"Killed", false, -SIGXFSZ},
                                         InterruptedCase{"WriteFails", true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileSettingsTest, ASuccessfulSaveLeavesOnlyTheFile) {
    FileSettings settings(path_);
    settings.upsertSender(sender("s-1", "A"));
    settings.upsertSender(sender("s-2", "B"));
    // After two saves only the settings file remains, with no temporary or backup files beside it.
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"settings.json"});
}

}  // namespace
}  // namespace velk::agent
