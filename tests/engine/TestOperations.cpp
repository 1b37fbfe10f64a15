/*
 * Registers a set of test inquiries and filings with the operation registry when the program
 * starts. Each run records its parameters in the shared operation log, so a test can check what
 * the engine handed over. The gate inquiry holds each run inside Gate::pass until the test opens
 * the gate. Meanwhile the gate counts how many runs are inside at once and whether a session's
 * identity changed while its run waited. A test resets the log and the gate, starts runs, waits
 * for their arrivals, opens the gate, then reads the counters.
 */
#include "engine/TestOperations.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "infrastructure/portal/NapSession.h"
#include "infrastructure/signing/pins/CertificatePins.h"
#include "infrastructure/signing/pkcs11/ReaderNotAnsweringException.h"
#include "operations/IInquiry.h"
#include "operations/ISubmission.h"
#include "operations/OperationRegistry.h"

namespace velk::test {

namespace {

// Long enough for any machine, short of ctest's own time-out.
constexpr std::chrono::seconds kGateDeadline{60};
// The pause in Gate::pass during which a second run entering would raise inside_ above 1; the wait
// ends early as soon as that happens.
constexpr std::chrono::milliseconds kOverlapWindow{1};

using namespace core::operations;
using core::infra::portal::NapSession;

// Supplies the descriptive members shared by every test operation; requiresToken is only passed
// through to requiresSubmissionToken.
template <typename Base>
class TestOperation : public Base {
public:
    explicit TestOperation(std::string typeId, bool requiresToken = false)
        : typeId_(std::move(typeId)), requiresToken_(requiresToken) {}

    std::string typeId() const override { return typeId_; }
    std::string displayName() const override { return "Тест " + typeId_; }
    std::string featureGroupId() const override { return "tests"; }
    std::string featureGroupName() const override { return "Тестове"; }
    std::int32_t backendKind() const override { return 0; }
    std::int32_t flowKind() const override { return 0; }
    std::string description() const override { return "Test operation."; }
    bool requiresSubmissionToken() const override { return requiresToken_; }
    ResultSchema resultSchema() const override { return {}; }
    // Every test operation declares the same two parameters: a year, and a kind limited to "a" or
    // "b".
    std::vector<ParamSpec> params() const override {
        ParamSpec year{"year", "Година", ParamType::Year, true, std::string("2025"), {}, "Годината."};
        ParamSpec kind{"kind", "Вид", ParamType::Enum, false, std::nullopt, {"a", "b"}, ""};
        return {year, kind};
    }

private:
    std::string typeId_;
    bool requiresToken_;
};

// Joins the session identity's four fields with '|', so two texts are equal only when identifier,
// identifier type, certificate id and API key all match; an empty API key leaves a trailing '|'.
std::string identityText(const NapSession& session) {
    const auto& id = session.identity();
    return id.identifier + "|" + std::to_string(id.identifierType) + "|" + id.certificateId + "|" + id.apiKey;
}

// Keeps only the latest run's parameters and file path, under the log's mutex; an inquiry passes
// no path, so it clears the path a filing left.
void record(const ParamMap& params, std::optional<std::string> filePath = std::nullopt) {
    auto& log = operationLog();
    std::lock_guard lock(log.mutex);
    log.lastParams = params;
    log.lastFilePath = std::move(filePath);
    ++log.runs;
}

class SessionEcho : public TestOperation<IInquiry> {
public:
    using TestOperation::TestOperation;
    // Echoes into the metadata what the engine gave the run: the session identity, the PIN held
    // for its certificate (empty when none), whether a signer is set, and each parameter as
    // "param.<name>".
    InquiryResult run(NapSession* session, const ParamMap& params) const override {
        record(params);
        InquiryResult result;
        result.metadata["identity"] = identityText(*session);
        result.metadata["pin"] =
            signing::CertificatePins::pinFor(session->identity().certificateId).value_or("");
        result.metadata["signer"] = session->signer() != nullptr ? "set" : "none";
        for (const auto& [name, value] : params) {
            result.metadata["param." + name] = value;
        }
        return result;
    }
};

class GateInquiry : public TestOperation<IInquiry> {
public:
    GateInquiry() : TestOperation(kGateOp) {}
    InquiryResult run(NapSession* session, const ParamMap& params) const override {
        record(params);
        // The identity is read before the wait, and the callback reads it again afterwards, so the
        // gate can count a session whose identity changed while the run was held.
        gate().pass(identityText(*session), [session] { return identityText(*session); });
        InquiryResult result;
        result.metadata["identity"] = identityText(*session);
        return result;
    }
};

class ThrowingInquiry : public TestOperation<IInquiry> {
public:
    ThrowingInquiry() : TestOperation(kThrowsOp) {}
    InquiryResult run(NapSession*, const ParamMap&) const override { throw std::runtime_error("boom"); }
};

class ReaderStuckInquiry : public TestOperation<IInquiry> {
public:
    ReaderStuckInquiry() : TestOperation(kReaderStuckOp) {}
    InquiryResult run(NapSession*, const ParamMap&) const override {
        throw signing::ReaderNotAnsweringException();
    }
};

class BadTextInquiry : public TestOperation<IInquiry> {
public:
    BadTextInquiry() : TestOperation(kBadTextOp) {}
    InquiryResult run(NapSession*, const ParamMap&) const override {
        InquiryResult result;
        result.metadata["text"] = "\xC3\x28";
        return result;
    }
};

class BrokenDemoInquiry : public TestOperation<IInquiry> {
public:
    BrokenDemoInquiry() : TestOperation(kBrokenDemoOp) {}
    // Only the demo path fails: a real run succeeds with an empty result.
    InquiryResult run(NapSession*, const ParamMap&) const override { return {}; }
    InquiryResult testFixture(const ParamMap&) const override { throw std::runtime_error("no demo"); }
};

class Filing : public TestOperation<ISubmission> {
public:
    // The one needing a path also needs a submission token.
    Filing(std::string typeId, bool requiresPath)
        : TestOperation(std::move(typeId), requiresPath), requiresPath_(requiresPath) {}
    bool requiresFilePath() const override { return requiresPath_; }
    std::int32_t inputKind() const override { return static_cast<std::int32_t>(InputKind::Folder); }
    InputCheck validateInput(const std::string&) const override { return {true, {}}; }
    std::string documentTypeCode() const override { return "T1"; }
    SubmissionResult submit(NapSession*, const std::string& filePath, const ParamMap& params) const override {
        record(params, filePath);
        SubmissionResult result;
        // Succeeds unless the "fail" parameter is exactly "true"; with fail=true the result has
        // the error "отказано" and no income number, otherwise income number "1234".
        result.success = paramOr(params, "fail", "false") != "true";
        result.errorMessage = result.success ? "" : "отказано";
        result.incomeNumber = result.success ? "1234" : "";
        return result;
    }

private:
    bool requiresPath_;
};

// Runs during static initialisation, so every operation is registered before any test starts;
// kFilingOp needs both a path and a token, while kFilingAnyPathOp needs neither.
const bool kRegistered = [] {
    auto& registry = OperationRegistry::instance();
    registry.registerOperation(kEchoOp, [] { return std::make_unique<SessionEcho>(kEchoOp); });
    registry.registerOperation(kTokenEchoOp,
                               [] { return std::make_unique<SessionEcho>(kTokenEchoOp, true); });
    registry.registerOperation(kGateOp, [] { return std::make_unique<GateInquiry>(); });
    registry.registerOperation(kThrowsOp, [] { return std::make_unique<ThrowingInquiry>(); });
    registry.registerOperation(kReaderStuckOp, [] { return std::make_unique<ReaderStuckInquiry>(); });
    registry.registerOperation(kBadTextOp, [] { return std::make_unique<BadTextInquiry>(); });
    registry.registerOperation(kBrokenDemoOp, [] { return std::make_unique<BrokenDemoInquiry>(); });
    registry.registerOperation(kFilingOp, [] { return std::make_unique<Filing>(kFilingOp, true); });
    registry.registerOperation(kFilingAnyPathOp,
                               [] { return std::make_unique<Filing>(kFilingAnyPathOp, false); });
    return true;
}();

}  // namespace

void OperationLog::reset() {
    std::lock_guard lock(mutex);
    lastParams.reset();
    lastFilePath.reset();
    runs = 0;
}

OperationLog& operationLog() {
    // A function-local static: one log per process, made on first use, whichever initialiser
    // reaches it first.
    static OperationLog log;
    return log;
}

void Gate::reset() {
    std::lock_guard lock(mutex_);
    open_ = false;
    // Closes the gate and zeroes every counter, so each test counts only its own runs.
    waiting_ = inside_ = maxInside_ = identityChanges_ = passedUnopened_ = 0;
}

// waiting_ counts each arrival since the last reset and is never decremented, so this returns true
// once count runs have entered pass, or false after kGateDeadline.
bool Gate::waitForArrivals(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGateDeadline, [&] { return waiting_ >= count; });
}

void Gate::open() {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    // Notified after the lock is released, so woken runs do not block on the mutex at once.
    changed_.notify_all();
}

int Gate::maxInside() {
    std::lock_guard lock(mutex_);
    return maxInside_;
}

int Gate::passedUnopened() {
    std::lock_guard lock(mutex_);
    return passedUnopened_;
}

int Gate::identityChangesDuringRun() {
    std::lock_guard lock(mutex_);
    return identityChanges_;
}

// Each run is counted inside before it waits. For example, two runs held together raise inside_ to
// 2, which leaves maxInside_ at 2 even after both have left.
void Gate::pass(const std::string& identityBefore, const std::function<std::string()>& identityNow) {
    {
        std::unique_lock lock(mutex_);
        ++inside_;
        maxInside_ = std::max(maxInside_, inside_);
        ++waiting_;
        changed_.notify_all();
        // A test that fails before opening the gate must not hang the run.
        if (!changed_.wait_for(lock, kGateDeadline, [&] { return open_; })) {
            // The gate opened itself at the deadline, not because the test opened it.
            ++passedUnopened_;
            open_ = true;  // the runs behind this one do not wait out the deadline again
            changed_.notify_all();
        }
        // A moment in which an overlapping run would show up. Asleep, not
        // yielding: on a busy machine each yield hands a whole time slice to
        // whatever spins beside the run, and the run crawls.
        changed_.wait_for(lock, kOverlapWindow, [&] { return inside_ > 1; });
    }
    // identityNow reads the session and is called outside the lock; the result is counted under
    // the lock afterwards.
    const bool changed = identityNow() != identityBefore;
    std::lock_guard lock(mutex_);
    if (changed) {
        ++identityChanges_;
    }
    // Decremented last, so a concurrent run still counts this one as inside during the identity
    // check.
    --inside_;
}

Gate& gate() {
    static Gate instance;
    return instance;
}

}  // namespace velk::test
