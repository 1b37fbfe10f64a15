#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "e2e/AgentOnDisplayFixture.h"
#include "e2e/DialogDriver.h"

namespace velk::test {

class FakeAgency;
class TestPki;

// A run a page asked for, as the person met it: confirmed in the sender
// picker, then every PIN dialog it brought up answered in turn.
struct PromptedRun {
    AgentOnDisplayFixture::Answer answer;
    // What each PIN dialog showed, in the order they came.
    std::vector<std::vector<ShownText>> pinDialogs;
};

// Presses "Избери" in the sender picker (which is to name senderName), then,
// until run is answered, answers each PIN dialog that comes up: the next of
// pins typed and "Продължи", or "Отказ" once none is left. A dialog is told
// from the next by its window, so one still closing is never answered twice
// and one that follows at once is not missed. Failures are reported to the
// test with diagnostics().
PromptedRun answerRun(DialogDriver& driver, const std::shared_future<AgentOnDisplayFixture::Answer>& run,
                      const std::string& senderName, const std::vector<std::string>& pins,
                      const std::function<std::string()>& diagnostics);

// Whether a text of the dialog holds part (any role).
bool showsText(const std::vector<ShownText>& dialog, const std::string& part);
// Whether the dialog shows a text of the role with exactly that name.
bool shows(const std::vector<ShownText>& dialog, const std::string& role, const std::string& name);

// Whether a login handshake with the agency presented a client certificate
// whose subject holds subjectPart.
bool loginPresented(FakeAgency& agency, const std::string& subjectPart);

// The run's filing went through the agency's portal, which now holds filed
// documents: the run succeeded, a login presented the certificate of
// commonName, and the portal found the signature made with its key
// (PlsRoutes checks both).
void expectPlsFiled(FakeAgency& agency, const AgentOnDisplayFixture::Answer& answer, std::size_t filed,
                    const std::string& commonName);

// The run's VAT return went to the agency as its filed-th receipt: the run
// succeeded with that receipt's document, and the return's DEKLAR.TXT bears a
// detached signature that verifies to pki's trust and was made with
// signerCertificate (DER). Failures are reported with diagnostics().
void expectReturnFiled(FakeAgency& agency, const TestPki& pki, const AgentOnDisplayFixture::Answer& answer,
                       std::size_t filed, const std::vector<std::uint8_t>& signerCertificate,
                       const std::function<std::string()>& diagnostics);

}  // namespace velk::test
