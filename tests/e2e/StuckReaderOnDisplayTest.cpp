// The built agent on an X display, started with its window shown for a sender
// whose certificate is on a token, beside a card reader whose driver stops
// answering (a stand-in module over a SoftHSM2 token, one of its calls held
// while the test keeps it so): a listing's C_GetSlotList, or the driver's
// C_Initialize at the agent's start. The agent serves and the window opens
// without waiting for the driver, and stays usable while its listing waits
// on it; its certificate picker says the reader does not answer, and the
// window that the sender's certificate cannot be read now; once the
// driver answers again, the picker opened again lists the token's
// certificate.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/AgentOnDisplayFixture.h"
#include "support/HeldToken.h"
#include "support/PollUntil.h"
#include "support/SoftHsmToken.h"
#include "support/TestPki.h"

namespace velk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::chrono::seconds kDeadline = AgentOnDisplayFixture::kDeadline;

constexpr const char* kSenderId = "s-0000000rdr01";
constexpr const char* kSenderName = "Фирма с четец";
constexpr const char* kCommonName = "Калина Четецова";
const std::vector<std::uint8_t> kCkaId = {0x7C, 0x01};

// What the picker says, word for word.
constexpr const char* kPickerSaysNotAnswering =
    "Не успяхме да изброим сертификати:\n"
    "Четецът на карти не отговаря. Проверете четеца и картата и опитайте отново.";
constexpr const char* kWindowSaysUnreadable =
    "Сертификатът не може да бъде прочетен сега: четецът на карти не отговаря";
constexpr const char* kNotAnsweringLine = "has not returned within 10 s: the card reader does not answer";
constexpr const char* kAnswersAgainLine = "has returned: the card reader answers again";
constexpr const char* kServingLine = "HTTP listening on 127.0.0.1:";

class StuckReaderOnDisplayTest : public AgentOnDisplayFixture,
                                 public testing::WithParamInterface<const char*> {
protected:
    StuckReaderOnDisplayTest() : AgentOnDisplayFixture({kSenderId, kSenderName, "175074752"}) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(AgentOnDisplayFixture::SetUp());
        ASSERT_FALSE(SoftHsmToken::modulePath().empty()) << "SoftHSM2 is required";
        CertificateSpec spec;
        spec.commonName = kCommonName;
        token_.addIdentity(pki_.issue(spec), kCkaId);
    }

    // How many lines of the agent's log hold text.
    std::size_t logLinesWith(const std::string& text) const {
        std::size_t count = 0;
        const std::string written = log();
        for (std::size_t at = written.find(text); at != std::string::npos; at = written.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

    TestPki pki_;
    SoftHsmToken token_;
    // The driver's call held: GetParam().
    HeldToken held_{SoftHsmToken::modulePath(), GetParam()};
};

TEST_P(StuckReaderOnDisplayTest, TheWindowStaysUsableAndItsPickerSaysTheReaderDoesNotAnswerUntilItDoes) {
    writeSettings(token_.certificateId(kCkaId));
    held_.hold();
    startAgent({"--show"}, nullptr, held_.environment());
    ASSERT_TRUE(waitUntilServing()) << diagnostics();
    // The driver holds the start's C_Initialize or the window's own listing,
    // for the sender's certificate.
    ASSERT_TRUE(held_.waitUntilHeld()) << diagnostics();

    // Meanwhile the window takes what a person types, and "..." opens the
    // picker, which says that the reader does not answer once the listing has
    // waited out its bound.
    ASSERT_EQ(driver_->fillAndPress(kMainTitle, "Фирма с четец ЕООД", "...", kDeadline), "") << diagnostics();
    std::string problem;
    driver_->shownIn(kCertificatePickerTitle, {kPickerSaysNotAnswering}, kDeadline, problem);
    EXPECT_EQ(problem, "") << "the picker did not say that the reader does not answer" << diagnostics();
    ASSERT_EQ(driver_->press(kCertificatePickerTitle, "Отказ", {}, kDeadline), "") << diagnostics();
    // The window has never listed the sender's certificate: it says that it
    // cannot be read now, and never names it by its id.
    const std::vector<ShownText> shown =
        driver_->shownIn(kMainTitle, {kWindowSaysUnreadable}, kDeadline, problem);
    EXPECT_EQ(problem, "") << "the window did not say that the certificate cannot be read" << diagnostics();
    for (const ShownText& text : shown) {
        EXPECT_THAT(text.name, Not(HasSubstr(token_.certificateId(kCkaId)))) << text.role;
    }
    ASSERT_EQ(driver_->close(kMainTitle, kDeadline), "") << diagnostics();
    // No call queued behind the one the driver holds.
    EXPECT_THAT(held_.heldCalls(), ElementsAre(GetParam()));

    held_.release();
    ASSERT_TRUE(pollUntil([&] { return logLinesWith(kAnswersAgainLine) > 0; },
                          [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }))
        << diagnostics();
    // A second start brings the window back; the picker opened from it lists
    // the token's certificate, which the person can choose.
    ASSERT_EQ(startAgainByHand(), 0) << diagnostics();
    ASSERT_EQ(driver_->press(kMainTitle, "...", {}, kDeadline), "") << diagnostics();
    EXPECT_EQ(driver_->selectAndPress(kCertificatePickerTitle, kCommonName, "Добре", kDeadline), "")
        << "the picker did not list the token's certificate" << diagnostics();
    EXPECT_EQ(driver_->press(kPinTitle, "Отказ", {}, kDeadline), "") << diagnostics();
    EXPECT_EQ(logLinesWith(kNotAnsweringLine), 1u) << diagnostics();
    EXPECT_EQ(logLinesWith(kAnswersAgainLine), 1u) << diagnostics();
    // Nobody waited for the driver before the local API served: whoever
    // found it not answering did so after.
    const std::string written = log();
    EXPECT_LT(written.find(kServingLine), written.find(kNotAnsweringLine)) << diagnostics();
    EXPECT_EQ(logLinesWith("SignerPkcs11: module initialised ("), 1u) << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(HeldCalls, StuckReaderOnDisplayTest,
                         testing::Values("C_GetSlotList", "C_Initialize"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).substr(2);
                         });

}  // namespace
}  // namespace velk::test
