#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/java/ZezizUrBridge.h"
#include "java/FakeJavaHome.h"
#include "java/RecordingSigner.h"
#include "platform/AppPaths.h"
#include "support/LogCapture.h"

namespace velk::core::infra::java {
namespace {

using test::FakeJavaHome;
using test::LogCapture;
using test::RecordingSigner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Passed as the encryption certificate; the submit tests expect it verbatim among Java's
// arguments, two places after "pipe".
constexpr const char* kCert = "MIIBcert";

class BridgeProtocolTest : public testing::Test {
protected:
    std::vector<std::string> validate(const std::string& scenario) {
        return bridge_.validate(home_.folder("vat", scenario), progressSink());
    }

    // The empty fourth argument still reaches Java as an empty argument after "pipe", while an
    // empty iban adds no argument at all (compare the two signing tests).
    ZezizUrSubmitResult submit(const std::string& scenario, const std::string& certificateId = "7:A107",
                               const std::string& iban = "") {
        return bridge_.submit(home_.folder("vat", scenario), signer_, certificateId, "", kCert, iban,
                              progressSink());
    }

    // The lambda captures this, so the sink is valid only while the fixture lives; every call here
    // finishes before then.
    ZezizUrBridge::Progress progressSink() {
        return [this](const std::string& text) { progress_.push_back(text); };
    }

    std::vector<std::string> args() const {
        // Stays empty when the bridge refused or failed before launching java, which several tests
        // use to prove Java never ran.
        return FakeJavaHome::readLines(home_.folder("vat", "") + "/args.txt");
    }

    // Members are built in declaration order, so the fake Java home exists before the bridge is
    // constructed.
    FakeJavaHome home_;
    ZezizUrBridge bridge_;
    RecordingSigner signer_;
    std::vector<std::string> progress_;
};

// A zero exit is success whatever the validator printed, and progress runs through exactly these
// four steps. The trailing lc=C.UTF-8 is not part of the launch line the bridge logs in the
// logging test.
TEST_F(BridgeProtocolTest, AValidFolderPassesWhateverTheValidatorPrinted) {
    EXPECT_TRUE(validate("echo 'stat: 3 files'; echo 'all good'; exit 0").empty());
    EXPECT_THAT(progress_, ElementsAre("Търсене на Java…", "Готово.", "Стартиране на валидация…",
                                       "Валидацията премина успешно."));
    const std::string native = platform::zezizUrNativeDir();
    const std::string wrapper = platform::zezizUrWrapperDir();
    const std::string jars = home_.clientDir();
    EXPECT_THAT(args(), ElementsAre("-Djava.awt.headless=true", "-Dfile.encoding=UTF-8",
                                    "-Djava.library.path=" + native, "-cp",
                                    wrapper + ":" + jars + "/VATClientService.jar:" + jars +
                                        "/SignerService.jar:" + jars + "/LSManager.jar",
                                    "VelkVatUploader", "validate", "lc=C.UTF-8"));
}

// Errors are taken from standard output first; only when it yields none are standard-error lines
// used.
TEST_F(BridgeProtocolTest, ValidationErrorsComeFromTheOutputThenTheErrorStream) {
    // Traced: the leading space is trimmed, "stat:" lines are dropped, the repeated line is kept
    // once, and "x stat: y" survives because it does not start with "stat:". The error-stream
    // "trace" is ignored because output already gave errors.
    EXPECT_THAT(validate("echo ' Ред 3: грешна дата'; echo 'stat: 1'; echo 'Ред 3: грешна дата'; "
                         "echo 'x stat: y'; echo 'trace' >&2; exit 1"),
                ElementsAre("Ред 3: грешна дата", "x stat: y"));
    // The count is of the two distinct errors, not of the three non-stat output lines.
    EXPECT_EQ(progress_.back(), "Намерени грешки: 2");
    // "maxProgress" lines are dropped as well, so output yields nothing and the two trimmed
    // error-stream lines become the errors.
    EXPECT_THAT(
        validate("echo 'maxProgress 10'; echo 'Exception in thread main' >&2; echo '  at X' >&2; exit 2"),
        ElementsAre("Exception in thread main", "at X"));
    // With no text on either stream, the only error is a generic message carrying the exit code (4
    // here) and pointing to the log.
    EXPECT_THAT(validate("exit 4"),
                ElementsAre("Валидацията се провали (код 4). Виж VezoRodarC.log за пълен изход от Java."));
}

TEST_F(BridgeProtocolTest, TheChildLinesAndTheRunAreLogged) {
    LogCapture log;
    validate("echo 'bad'; echo 'why' >&2; exit 1");
    const std::string jars = home_.clientDir();
    EXPECT_EQ(log.count("INFO", "ZezizUR validate: launching: " + bridge_.javaPath() +
                                    " -Djava.awt.headless=true -Dfile.encoding=UTF-8 -Djava.library.path=" +
                                    platform::zezizUrNativeDir() + " -cp " + platform::zezizUrWrapperDir() +
                                    ":" + jars + "/VATClientService.jar:" + jars +
                                    "/SignerService.jar:" + jars + "/LSManager.jar VelkVatUploader validate"),
              1);
    // The folder reaches Java as a "DIR:" line on standard input, not as an argument.
    EXPECT_EQ(log.count("INFO", "ZezizUR validate: stdin → DIR:"), 1);
    // stderr_bytes counts raw bytes: "why" plus its newline is 4.
    EXPECT_EQ(log.count("INFO", "ZezizUR validate: exit=1 stdout_lines=1 stderr_bytes=4"), 1);
    // Each child line is logged once with a prefix naming its stream.
    EXPECT_EQ(log.count("INFO", "  [stdout] bad"), 1);
    EXPECT_EQ(log.count("INFO", "  [stderr] why"), 1);
}

TEST_F(BridgeProtocolTest, AFolderWithALineBreakIsRefusedBeforeJavaRuns) {
    // Because the folder is sent as one stdin line, a line break would let the rest pass as a
    // second protocol line, such as a signature answer. So the path is refused and Java is never
    // started.
    EXPECT_THAT(bridge_.validate(home_.folder("vat", "exit 0") + "\nSIGNATURE:Zm9v", {}),
                ElementsAre("Невалиден път до папката: съдържа знак за нов ред."));
    EXPECT_TRUE(args().empty());
}

TEST_F(BridgeProtocolTest, SigningRequestsAreAnsweredOneByOneWithTheChosenCertificate) {
    // The first request carries base64 data followed by a trailing space and CR, which the bridge
    // strips before decoding; the second SIGN: has no data at all. Each request is answered with
    // one SIGNATURE: line on the child's stdin, and the script echoes both answers back.
    const ZezizUrSubmitResult result = submit(
        "printf 'SIGN:%s \\r\\n' \"$(printf 'DEKLAR bytes' | base64)\"; IFS= read -r a; echo \"$a\" > "
        "\"$dir/a1\"\n"
        "echo 'SIGN:'; IFS= read -r b; echo \"$b\" > \"$dir/a2\"\n"
        "echo 'Прогрес: Изпращане 50%' >&2; echo 'an error-stream line' >&2\n"
        "echo \"answers:$a|$b\"; echo SUCCESS; exit 0");
    // Streams the message into the failure report if the run did not succeed.
    EXPECT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.message, "");
    ASSERT_EQ(signer_.requests.size(), 2u);
    // The decoded payload goes to the signer together with the certificate chosen for the run and
    // an empty pin.
    EXPECT_EQ(signer_.requests[0].data, "DEKLAR bytes");
    EXPECT_EQ(signer_.requests[0].certificateId, "7:A107");
    EXPECT_EQ(signer_.requests[0].pin, "");
    // An empty request is still forwarded and still answered; see the second answer below.
    EXPECT_EQ(signer_.requests[1].data, "");
    EXPECT_THAT(result.output,
                HasSubstr("answers:SIGNATURE:c2lnbmVkOkRFS0xBUiBieXRlcw==|SIGNATURE:c2lnbmVkOg==\n"));
    // Error-stream lines are kept in the output, except "Прогрес:" lines, which become progress
    // text with the prefix removed.
    EXPECT_THAT(result.output, HasSubstr("an error-stream line\n"));
    EXPECT_THAT(result.output, ::testing::Not(HasSubstr("Прогрес")));
    EXPECT_THAT(progress_, ::testing::IsSupersetOf(
                               {"Подписване с електронен подпис…", "Изпращане 50%", "Успешно подадено."}));
    EXPECT_THAT(args(), ElementsAre(::testing::_, ::testing::_, ::testing::_, ::testing::_, ::testing::_,
                                    "VelkVatUploader", "pipe", "", kCert, "lc=C.UTF-8"));
}

// The table pins down which text becomes the message, in order of precedence. The first
// NATIVE_ERROR wins and all of them are listed, even blank ones. Without a native error, the last
// ERROR with text wins. Failing that, the message states the exit code. Any NATIVE_ERROR or ERROR
// line fails the run even on exit 0. The killed run reports 137 (128 plus signal 9) despite
// printing SUCCESS, and a byte that is not valid UTF-8 becomes U+FFFD.
TEST_F(BridgeProtocolTest, OutcomesOfAFiling) {
    struct Case {
        std::string scenario;
        bool ok;
        std::string message;
        std::vector<std::string> nativeErrors;
    };
    const std::vector<Case> cases = {
        {"exit 0", true, "", {}},
        {"echo 'NATIVE_ERROR: Невалиден ЕИК '; exit 0", false, "Невалиден ЕИК", {"Невалиден ЕИК"}},
        {"echo 'ERROR:first'; echo 'ERROR: second '; exit 1", false, "second", {}},
        {"echo 'NATIVE_ERROR:a'; echo 'NATIVE_ERROR:b'; exit 2", false, "a", {"a", "b"}},
        {"exit 3", false, "Процесът завърши с код 3", {}},
        {"echo SUCCESS; kill -KILL $$", false, "Процесът завърши с код 137", {}},
        {"printf 'ERROR:bad \\377 byte\\n'; exit 1", false, "bad \xEF\xBF\xBD byte", {}},
        // An error without text still fails the run, and keeps the text before it.
        {"echo 'ERROR: x'; echo 'ERROR:'; exit 0", false, "x", {}},
        {"echo 'ERROR: '; exit 0", false, "Процесът завърши с код 0", {}},
        {"echo 'NATIVE_ERROR:'; echo 'NATIVE_ERROR: b'; exit 0", false, "b", {"", "b"}},
        {"echo 'NATIVE_ERROR: '; exit 0", false, "Процесът завърши с код 0", {""}},
    };
    for (const Case& c : cases) {
        // Labels each failure with its scenario so a broken case can be found in the report.
        SCOPED_TRACE(c.scenario);
        // Every case reuses the fixture's bridge, signer and home; each one writes its own
        // scenario to the folder.
        const ZezizUrSubmitResult result = submit(c.scenario);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.nativeErrors, c.nativeErrors);
    }
}

// A signature that cannot be made is answered empty, and the client ends the
// run; a card reader that does not answer is told in its own words, which
// the client cannot know.
TEST_F(BridgeProtocolTest, AFailedSignatureIsAnEmptyAnswerAndTheRunGoesOn) {
    struct Case {
        RecordingSigner::Behaviour behaviour;
        std::string logged;
        std::string message;
    };
    // The expected text is taken from the exception itself, so the test follows whatever wording
    // the signing code gives it.
    const std::string reader = signing::ReaderNotAnsweringException().what();
    // With a wrong PIN, the PIN text is only logged and the message comes from the child's ERROR
    // line. With a silent reader, the exception's text replaces the child's message.
    for (const Case& c : {Case{RecordingSigner::Behaviour::WrongPin, "Грешен PIN код.", "Подписът липсва"},
                          Case{RecordingSigner::Behaviour::ReaderNotAnswering, reader, reader}}) {
        SCOPED_TRACE(c.message);
        // A signer local to each case, so both behaviours face a fresh recorder.
        RecordingSigner refusing(c.behaviour);
        LogCapture log;
        const ZezizUrSubmitResult result = bridge_.submit(
            home_.folder(
                "vat",
                "echo 'SIGN:AAAA'; IFS= read -r a; echo \"got[$a]\"; echo 'ERROR:Подписът липсва'; exit 1"),
            refusing, "7:A107", "ivan@example.bg", kCert, "BG80BNBG96611020345678", {});
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message, c.message);
        // The failed signature reaches the child as "SIGNATURE:" with nothing after it, and the
        // child then ends the run itself.
        EXPECT_THAT(result.output, HasSubstr("got[SIGNATURE:]\n"));
        // Exactly one ERROR line per failed signature, carrying the signer's reason.
        EXPECT_EQ(log.count("ERROR", "ZezizUR signer.signData: " + c.logged), 1);
        EXPECT_THAT(args(), ElementsAre(::testing::_, ::testing::_, ::testing::_, ::testing::_, ::testing::_,
                                        "VelkVatUploader", "pipe", "ivan@example.bg", kCert,
                                        "BG80BNBG96611020345678", "lc=C.UTF-8"));
    }
}

TEST_F(BridgeProtocolTest, NoFilingWithoutACertificateOrTheEncryptionCertificate) {
    // An empty certificate id is refused before any signing or launching, even though the scenario
    // would ask for a signature.
    ZezizUrSubmitResult result = submit("echo 'SIGN:AAAA'; read a; exit 0", "");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "Не е избран сертификат");
    EXPECT_TRUE(signer_.requests.empty());
    EXPECT_TRUE(args().empty());

    // A missing encryption certificate is refused the same way, with a message naming the constant
    // to fill in.
    result = bridge_.submit(home_.folder("vat", "exit 0"), signer_, "7:A107", "", "", "", {});
    EXPECT_EQ(result.message,
              "Липсва NAP encryption cert (base64). Попълни features/vat/NraEncryptionCert "
              "kNraEncryptionCertBase64.");
    EXPECT_TRUE(args().empty());
}

TEST_F(BridgeProtocolTest, AnInstallationThatCannotCompleteStopsTheRun) {
    // Deleting the native library leaves the installation incomplete, so the bridge tries a
    // download, which yields no jars here.
    std::filesystem::remove(home_.clientDir() + "/native/vatclient.dll");
    LogCapture log;
    // Validation returns one installation error instead of running Java.
    EXPECT_THAT(validate("exit 0"), ElementsAre("Java или ZezizUR библиотеките не са налични."));
    EXPECT_EQ(log.count("WARN", "Missing native lib: "), 1);
    EXPECT_EQ(log.count("ERROR",
                        "JnlpDownloader: failed to fetch JNLP manifest — likely not logged in to "
                        "portal.nra.bg"),
              1);
    EXPECT_EQ(log.count("ERROR", "ZezizUR: JnlpDownloader returned 0 JARs"), 1);
    EXPECT_TRUE(args().empty());
    // Java itself was found and stays known: the VAT operations install
    // again before each run, with the portal session's download.
    EXPECT_EQ(bridge_.javaPath(), std::getenv("JAVA_HOME") + std::string("/bin/java"));
    // A fresh bridge fails the same way: the library is still missing, and submit installs again
    // before its run.
    ZezizUrBridge other;
    EXPECT_EQ(other.submit(home_.folder("vat", "exit 0"), signer_, "7:A107", "", kCert, "", {}).message,
              "Java или ZezizUR библиотеките не са налични.");
}

TEST_F(BridgeProtocolTest, RepeatedInstallationsListEachJarOnce) {
    // Installing twice must not append the jars a second time.
    ASSERT_TRUE(bridge_.ensureInstalled({}));
    ASSERT_TRUE(bridge_.ensureInstalled({}));
    // Each jar is listed once, in classpath order.
    EXPECT_THAT(bridge_.jars(),
                ElementsAre(home_.clientDir() + "/VATClientService.jar",
                            home_.clientDir() + "/SignerService.jar", home_.clientDir() + "/LSManager.jar"));
}

}  // namespace
}  // namespace velk::core::infra::java
