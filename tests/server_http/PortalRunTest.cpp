/*
 * Registers a test-only inquiry and checks, over the HTTP server, that a run logs in to the portal
 * with the chosen sender's certificate. The fixture issues a certificate from the loopback PKI
 * into a fake store and gives its PIN to CertificatePins. It then stores sender "a" with that
 * certificate and sender "b" with none. Each test posts the probe with a sender header and reads
 * the metadata the probe wrote. It also reads the fake agency's count of opened sessions to tell a
 * reused session from a new one.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/AgencyEndpoints.h"
#include "fakes/FakeCertStore.h"
#include "fakes/LoopbackHosts.h"
#include "fakes/agency/AgencyData.h"
#include "fakes/agency/FakeAgency.h"
#include "infrastructure/portal/NapSession.h"
#include "infrastructure/signing/pins/CertificatePins.h"
#include "operations/IInquiry.h"
#include "operations/OperationRegistry.h"
#include "server_http/ServerHarness.h"

namespace velk::test {
namespace {

using namespace core::operations;
using core::infra::portal::NapSession;

// The id the probe is registered under, and the last segment of the route the tests post to.
constexpr const char* kProbeOp = "zz_portal_probe";
// The same PIN goes both into the store entry and to CertificatePins.
constexpr const char* kPin = "4321";

// An inquiry of this test only: logs in with the run's session and reads the
// taxpayers the portal lists to that session.
class PortalProbe : public IInquiry {
public:
    std::string typeId() const override { return kProbeOp; }
    std::string displayName() const override { return "Проба на портала"; }
    std::string featureGroupId() const override { return "tests"; }
    std::string featureGroupName() const override { return "Тестове"; }
    std::int32_t backendKind() const override { return 0; }
    std::int32_t flowKind() const override { return 0; }
    std::string description() const override { return "Test operation."; }
    bool requiresSubmissionToken() const override { return false; }
    ResultSchema resultSchema() const override { return {}; }
    std::vector<ParamSpec> params() const override { return {}; }

    // The login result and lastError are recorded before the GET. The taxpayers are read only
    // after a successful login, so a failed login leaves taxpayersStatus and taxpayers out of the
    // metadata.
    InquiryResult run(NapSession* session, const ParamMap&) const override {
        InquiryResult result;
        const bool loggedIn = session->ensureLoggedIn();
        result.metadata["loggedIn"] = loggedIn ? "true" : "false";
        result.metadata["lastError"] = session->lastError();
        if (loggedIn) {
            const auto taxpayers =
                session->httpGet(std::string(core::AgencyEndpoints::kPortalBaseUrl) + "/api/base/taxpayers");
            result.metadata["taxpayersStatus"] = std::to_string(taxpayers.status);
            result.metadata["taxpayers"] = taxpayers.body;
        }
        return result;
    }
};

// Runs during static initialization, before any test. The bool exists only so the registration
// call can run at namespace scope.
const bool kRegistered =
    OperationRegistry::instance().registerOperation(kProbeOp, [] { return std::make_unique<PortalProbe>(); });

// The agency's login on loopback and the sender's certificate in the store.
class PortalRunTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so the store, hosts, agency and harness already
    // exist here. Sender "b" has its certificate id cleared, so its login fails with the
    // empty-certificate error.
    PortalRunTest() {
        certificateId_ = store_.add("user", hosts_.pki().issue(), kPin, true);
        signing::CertificatePins::give(certificateId_, kPin);
        auto withCertificate = testSender("a");
        withCertificate.certificateId = certificateId_;
        harness_.settings().upsertSender(withCertificate);
        auto withoutCertificate = testSender("b");
        withoutCertificate.certificateId.clear();
        harness_.settings().upsertSender(withoutCertificate);
    }
    // Clears the PINs given in the constructor so they do not outlast the test.
    ~PortalRunTest() override { signing::CertificatePins::clear(); }

    // On any status but 200 this records a failure and returns an empty object.
    core::json probe(const std::string& senderId) {
        const Answer answer = harness_.post(std::string("/api/v1/operations/") + kProbeOp, "{}",
                                            {{"X-Velk-Sender-Id", senderId}});
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.status == 200 ? answer.json().at("metadata") : core::json::object();
    }

    FakeCertStore store_;
    LoopbackHosts hosts_;
    FakeAgency agency_{hosts_};
    std::string certificateId_;
    ServerHarness harness_;
};

TEST_F(PortalRunTest, ARunLogsInWithTheSendersCertificate) {
    core::json result = probe("a");
    EXPECT_EQ(result.at("loggedIn"), "true") << result.dump();
    EXPECT_EQ(result.at("taxpayersStatus"), "200");
    EXPECT_EQ(result.at("taxpayers"), defaultTaxpayersJson());
    // The first run opened exactly one agency session.
    EXPECT_EQ(agency_.sessionsOpened(), 1);

    // The session stays logged in for the next run of the same sender.
    EXPECT_EQ(probe("a").at("loggedIn"), "true");
    // The count stays at 1, so the second run reused the session.
    EXPECT_EQ(agency_.sessionsOpened(), 1);
}

// Runs a, then b, then a again. Sender b never logs in, and the agency ends with two opened
// sessions.
TEST_F(PortalRunTest, ASwitchOfSenderStartsAFreshSession) {
    EXPECT_EQ(probe("a").at("loggedIn"), "true");

    const core::json result = probe("b");
    EXPECT_EQ(result.at("loggedIn"), "false");
    EXPECT_EQ(result.at("lastError"), "Не е избран сертификат (certificateId is empty).");

    EXPECT_EQ(probe("a").at("loggedIn"), "true");
    EXPECT_EQ(agency_.sessionsOpened(), 2);
}

}  // namespace
}  // namespace velk::test
