#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <p11-kit/pkcs11.h>

#include "infrastructure/signing/pkcs11/Pkcs11Library.h"
#include "infrastructure/signing/pkcs11/TokenPinMemory.h"

namespace velk::signing {

struct Pkcs11ModuleState;

// What a piece of work with a module is given on the module's call thread.
struct Pkcs11Calls {
    // The module's functions, each call watched against its bound.
    CK_FUNCTION_LIST_PTR f = nullptr;
    // The logins kept on tokens in this process; only the call thread uses it.
    TokenPinMemory* acceptedPins = nullptr;
};

// A PKCS#11 module as every user in this process shares it (the signers, the
// TLS client's token key): one state per loaded library, initialised while
// any user holds it, and finalised by the last holder only, and only when
// C_Initialize here did the initialising, so no user's C_Finalize ends
// another's sessions.
//
// All work with the module runs on one call thread of its own, one piece at a
// time (a piece: from opening a session to closing it). A token's login
// belongs to every session of the process: were two pieces at work at once,
// one user's C_Login would answer CKR_USER_ALREADY_LOGGED_IN for another
// user's PIN, and one closing the token's last session would log it out under
// the other's work.
//
// A driver that stops answering (a wedged reader or daemon) holds only the
// call thread: the caller waits while calls return within their bounds, and
// once one has not, that caller and every caller after it is answered at once
// with ReaderNotAnsweringException, until the call returns. The bounds:
// kCallBound for an ordinary call, ten times what a slow card needs;
// kPersonCallBound for C_Login and C_Sign, which may wait for a person (a PIN
// typed on the reader's own pad or in the driver's own dialog, a press on
// the card's button), as long as a card reader's own PIN-pad time-out.
class Pkcs11Module {
public:
    static constexpr std::chrono::seconds kCallBound{10};
    static constexpr std::chrono::seconds kPersonCallBound{120};

    // The bounds calls begun from now on are watched against, in place of
    // kCallBound and kPersonCallBound: for tests, which cannot wait out the
    // real ones.
    static void setCallBounds(std::chrono::seconds call, std::chrono::seconds personCall);

    struct Failure {
        Pkcs11Library::Failure load = Pkcs11Library::Failure::None;
    };

    // Told the result of the module's C_Initialize once it has returned: at
    // once when it has already, else on the module's call thread before any
    // work queued behind it runs. It owns what it uses (it may outlive the
    // hold), and makes no hold itself.
    using Initialised = std::function<void(CK_RV)>;

    // A hold on the module at path; not usable when it cannot be loaded, and
    // failure then says why. Never waits on the driver: the first hold
    // queues C_Initialize as the call thread's first work, and work waits
    // behind it as behind any other (see run); told hears its result. A hold
    // made after an initialisation failed tries it again.
    static Pkcs11Module acquire(const std::string& path, Failure& failure, Initialised told = {});

    // Every caller waiting on a module is answered at once, now and from now
    // on (ReaderNotAnsweringException), and the last holder finalises a
    // module only when its call thread is idle. For shut-down, which never
    // waits on a driver.
    static void endWaits();

    Pkcs11Module() = default;
    ~Pkcs11Module();
    Pkcs11Module(Pkcs11Module&& other) noexcept;
    Pkcs11Module& operator=(Pkcs11Module&& other) noexcept;
    Pkcs11Module(const Pkcs11Module&) = delete;
    Pkcs11Module& operator=(const Pkcs11Module&) = delete;

    bool usable() const { return state_ != nullptr; }

    // The result of the module's C_Initialize, CKR_CRYPTOKI_ALREADY_INITIALIZED
    // taken for CKR_OK: at once when it has returned, else waited for as run
    // waits for work (ReaderNotAnsweringException likewise). Work is for a
    // module whose initialisation succeeded. The module must be usable.
    CK_RV initialisation() const;

    // Runs work(const Pkcs11Calls&) on the module's call thread and returns
    // its result; an exception it raises reaches the caller. Throws
    // ReaderNotAnsweringException as said above: work not yet begun is then
    // dropped, work begun runs on, unheard, once the driver answers. Work may
    // so outlive this call: it owns all it uses (captures by value) and keeps
    // no secret unwiped (platform::WipedString). The module must be usable;
    // work is meant for one whose initialisation succeeded (initialisation()).
    template <class Work>
    auto run(Work work) const -> std::invoke_result_t<Work&, const Pkcs11Calls&>;

    // As run, for work that need not be done: nothing at once when other
    // work runs or waits, or the driver does not answer.
    template <class Work>
    auto runIfIdle(Work work) const -> std::optional<std::invoke_result_t<Work&, const Pkcs11Calls&>>;

    // The module stays loaded and initialised until the process ends, and
    // with it the logins kept on its tokens (the TLS logins use them).
    void keepForProcess();

    // Whether a call into the module at path has been found not to answer
    // and has not returned yet. Loads nothing.
    static bool knownNotAnswering(const std::string& path);

private:
    using AnyWork = std::function<void(const Pkcs11Calls&)>;

    enum class Admission { Always, IfIdle };
    // False only for IfIdle work that was not run.
    bool execute(AnyWork work, Admission admission) const;
    void release();

    Pkcs11ModuleState* state_ = nullptr;
};

template <class Work>
auto Pkcs11Module::run(Work work) const -> std::invoke_result_t<Work&, const Pkcs11Calls&> {
    using Result = std::invoke_result_t<Work&, const Pkcs11Calls&>;
    if constexpr (std::is_void_v<Result>) {
        execute([work = std::move(work)](const Pkcs11Calls& calls) mutable { work(calls); },
                Admission::Always);
    } else {
        auto result = std::make_shared<std::optional<Result>>();
        execute([work = std::move(work),
                 result](const Pkcs11Calls& calls) mutable { result->emplace(work(calls)); },
                Admission::Always);
        return std::move(**result);
    }
}

template <class Work>
auto Pkcs11Module::runIfIdle(Work work) const
    -> std::optional<std::invoke_result_t<Work&, const Pkcs11Calls&>> {
    using Result = std::invoke_result_t<Work&, const Pkcs11Calls&>;
    auto result = std::make_shared<std::optional<Result>>();
    if (!execute([work = std::move(work),
                  result](const Pkcs11Calls& calls) mutable { result->emplace(work(calls)); },
                 Admission::IfIdle)) {
        return std::nullopt;
    }
    return std::move(*result);
}

}  // namespace velk::signing
