#include "infrastructure/signing/pkcs11/Pkcs11Module.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/Logger.h"
#include "common/TextUtils.h"
#include "infrastructure/signing/pkcs11/ReaderNotAnsweringException.h"

namespace velk::signing {

namespace {

using Clock = std::chrono::steady_clock;

struct Job {
    std::function<void(const Pkcs11Calls&)> work;
    std::exception_ptr error;
    bool done = false;
};

// Set once by endWaits, for the rest of the process.
std::atomic<bool> waitsEnded{false};

std::atomic<std::chrono::seconds::rep> callBoundSeconds{Pkcs11Module::kCallBound.count()};
std::atomic<std::chrono::seconds::rep> personCallBoundSeconds{Pkcs11Module::kPersonCallBound.count()};

std::chrono::seconds callBound() {
    return std::chrono::seconds(callBoundSeconds.load());
}

std::chrono::seconds personCallBound() {
    return std::chrono::seconds(personCallBoundSeconds.load());
}

}  // namespace

struct Pkcs11ModuleState {
    Pkcs11Library library;
    std::string path;
    // Guarded by the registry's mutex.
    std::size_t holders = 0;
    bool keptForProcess = false;

    // Guarded by mutex: the call thread's queue and the call in flight.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Job>> queue;
    bool working = false;
    bool inCall = false;
    const char* callName = "";
    std::chrono::seconds callBound{0};
    Clock::time_point callDeadline;
    bool notAnswering = false;
    bool stopping = false;
    bool finalise = false;
    bool finished = false;
    // Only the C_Initialize that did the initialising may be undone: another
    // user of the library in the process, outside this code, keeps its state.
    bool initialisedHere = false;
    // C_Initialize has returned, with this result; until then, who is to be
    // told it.
    bool initialiseReturned = false;
    CK_RV initialiseResult = CKR_OK;
    std::vector<Pkcs11Module::Initialised> initialisedListeners;

    // The call thread's own.
    TokenPinMemory acceptedPins;
    std::thread thread;
};

namespace {

// The module whose call thread this is; null on every other thread.
thread_local Pkcs11ModuleState* callThreadState = nullptr;

std::string logName(const Pkcs11ModuleState& state) {
    return core::loggableText(state.path, 512);
}

// Under the state's mutex: the call in flight has overrun its bound. The
// first caller to see it says so, once.
void noteOverrun(Pkcs11ModuleState& state) {
    if (state.notAnswering || !state.inCall || Clock::now() < state.callDeadline) {
        return;
    }
    state.notAnswering = true;
    core::logLine(core::LogLevel::Warn, "Pkcs11Module: " + std::string(state.callName) + " of " +
                                            logName(state) + " has not returned within " +
                                            std::to_string(state.callBound.count()) +
                                            " s: the card reader does not answer; its callers are "
                                            "answered at once until it does");
    state.changed.notify_all();
}

// Around each call into the module, on the call thread.
class CallWatch {
public:
    CallWatch(const char* name, std::chrono::seconds bound) : state_(*callThreadState) {
        const std::lock_guard guard(state_.mutex);
        state_.inCall = true;
        state_.callName = name;
        state_.callBound = bound;
        state_.callDeadline = Clock::now() + bound;
        // Waiters take the new call's deadline.
        state_.changed.notify_all();
    }
    ~CallWatch() {
        const std::lock_guard guard(state_.mutex);
        state_.inCall = false;
        if (state_.notAnswering) {
            state_.notAnswering = false;
            core::logLine(core::LogLevel::Info, "Pkcs11Module: " + std::string(state_.callName) + " of " +
                                                    logName(state_) +
                                                    " has returned: the card reader answers again");
        }
    }
    CallWatch(const CallWatch&) = delete;
    CallWatch& operator=(const CallWatch&) = delete;

private:
    Pkcs11ModuleState& state_;
};

template <typename Member, Member member, typename Named>
struct Watched;

// The module's own function behind a watch of its bound.
template <typename... Args, CK_RV (*CK_FUNCTION_LIST::*member)(Args...), typename Named>
struct Watched<CK_RV (*CK_FUNCTION_LIST::*)(Args...), member, Named> {
    static CK_RV call(Args... args) {
        Pkcs11ModuleState* state = callThreadState;
        if (state == nullptr) {
            return CKR_GENERAL_ERROR;  // the list is handed to work on the call thread only
        }
        const CallWatch watch(Named::name(), Named::bound());
        return (state->library.functions()->*member)(args...);
    }
};

#define VELK_WATCHED(function, callBound)                                                              \
    do {                                                                                               \
        struct Named {                                                                                 \
            static const char* name() { return #function; }                                            \
            static std::chrono::seconds bound() { return callBound; }                                  \
        };                                                                                             \
        list.function =                                                                                \
            &Watched<decltype(&CK_FUNCTION_LIST::function), &CK_FUNCTION_LIST::function, Named>::call; \
    } while (false)

// The functions work with a module may call. Any other is absent: a call
// of it would fail loudly in review, not wait unwatched.
CK_FUNCTION_LIST makeWatchedList() {
    CK_FUNCTION_LIST list{};
    list.version = {2, 40};
    VELK_WATCHED(C_Initialize, callBound());
    VELK_WATCHED(C_Finalize, callBound());
    VELK_WATCHED(C_GetSlotList, callBound());
    VELK_WATCHED(C_GetTokenInfo, callBound());
    VELK_WATCHED(C_GetMechanismList, callBound());
    VELK_WATCHED(C_OpenSession, callBound());
    VELK_WATCHED(C_CloseSession, callBound());
    VELK_WATCHED(C_GetSessionInfo, callBound());
    VELK_WATCHED(C_Login, personCallBound());
    VELK_WATCHED(C_Logout, callBound());
    VELK_WATCHED(C_FindObjectsInit, callBound());
    VELK_WATCHED(C_FindObjects, callBound());
    VELK_WATCHED(C_FindObjectsFinal, callBound());
    VELK_WATCHED(C_GetAttributeValue, callBound());
    VELK_WATCHED(C_SignInit, callBound());
    VELK_WATCHED(C_Sign, personCallBound());
    return list;
}

#undef VELK_WATCHED

CK_FUNCTION_LIST watchedList = makeWatchedList();

void callThreadBody(Pkcs11ModuleState* state) {
    callThreadState = state;
    const Pkcs11Calls calls{&watchedList, &state->acceptedPins};
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
        if (state->queue.empty()) {
            break;
        }
        const std::shared_ptr<Job> job = std::move(state->queue.front());
        state->queue.pop_front();
        state->working = true;
        lock.unlock();
        try {
            job->work(calls);
        } catch (...) {
            job->error = std::current_exception();
        }
        // Its copies (PINs among them) go here, whether or not anyone waits.
        job->work = nullptr;
        lock.lock();
        job->done = true;
        state->working = false;
        state->changed.notify_all();
    }
    const bool finalise = state->finalise;
    lock.unlock();
    if (finalise) {
        calls.f->C_Finalize(nullptr);
    }
    lock.lock();
    state->finished = true;
    state->changed.notify_all();
}

// Waits, under the state's mutex, until done() holds or the module is found
// not to answer (or waits end); false in the latter case.
template <class Done>
bool waitWhileAnswering(Pkcs11ModuleState& state, std::unique_lock<std::mutex>& lock, Done done) {
    for (;;) {
        if (done()) {
            return true;
        }
        noteOverrun(state);
        if (state.notAnswering || waitsEnded.load()) {
            return false;
        }
        if (state.inCall) {
            state.changed.wait_until(lock, state.callDeadline);
        } else {
            state.changed.wait(lock);
        }
    }
}

bool initialisedOk(CK_RV rv) {
    return rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED;
}

// The call thread's first work: C_Initialize, then those waiting to hear its
// result are told, before any work behind it runs.
std::shared_ptr<Job> initialiseJob(Pkcs11ModuleState* state) {
    auto job = std::make_shared<Job>();
    job->work = [state](const Pkcs11Calls& calls) {
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        const CK_RV result = calls.f->C_Initialize(&args);
        std::vector<Pkcs11Module::Initialised> listeners;
        {
            const std::lock_guard guard(state->mutex);
            state->initialisedHere = result == CKR_OK;
            state->initialiseReturned = true;
            state->initialiseResult = result;
            listeners.swap(state->initialisedListeners);
        }
        for (const Pkcs11Module::Initialised& told : listeners) {
            told(result);
        }
    };
    return job;
}

// The states by loaded library. Never destroyed: a signer may go during the
// process's exit, after function-local statics; a state whose driver does
// not answer stays for the process.
struct Registry {
    std::mutex mutex;
    std::map<const void*, Pkcs11ModuleState*> modules;
};

Registry& registry() {
    static auto& instance = *new Registry;
    return instance;
}

// Every state, for endWaits to wake; a mutex of its own, so that a wait
// under the registry's mutex (an acquire) never delays it.
struct AllStates {
    std::mutex mutex;
    std::set<Pkcs11ModuleState*> states;
};

AllStates& allStates() {
    static auto& instance = *new AllStates;
    return instance;
}

// Stops the call thread of a state nobody holds and finalises the module
// when this process initialised it (not after endWaits), unless the thread is
// busy or the driver does not answer: the state is then left for the
// process, so that nothing waits on it. True when the state may be
// destroyed.
bool stopCallThread(Pkcs11ModuleState& state) {
    std::unique_lock lock(state.mutex);
    // A hold let go soon after it was made: its C_Initialize is waited for as
    // work is, so that what it initialised is finalised.
    if (!waitWhileAnswering(state, lock, [&] { return state.initialiseReturned && !state.working; })) {
        return false;
    }
    noteOverrun(state);
    if (state.working || state.notAnswering || !state.queue.empty()) {
        return false;
    }
    state.stopping = true;
    state.finalise = state.initialisedHere && !state.keptForProcess && !waitsEnded.load();
    state.changed.notify_all();
    if (state.finalise) {
        if (!waitWhileAnswering(state, lock, [&] { return state.finished; })) {
            return false;
        }
    } else {
        // No call into the module is left: the thread only leaves its loop.
        state.changed.wait(lock, [&] { return state.finished; });
    }
    lock.unlock();
    state.thread.join();
    return true;
}

void forget(Registry& r, Pkcs11ModuleState* state) {
    // A state whose initialisation failed may have given its place to a new one.
    if (const auto it = r.modules.find(state->library.identity());
        it != r.modules.end() && it->second == state) {
        r.modules.erase(it);
    }
    {
        AllStates& all = allStates();
        const std::lock_guard guard(all.mutex);
        all.states.erase(state);
    }
}

}  // namespace

Pkcs11Module Pkcs11Module::acquire(const std::string& path, Failure& failure, Initialised told) {
    failure = {};
    Registry& r = registry();
    const std::lock_guard guard(r.mutex);
    // A load of a library already loaded only counts up its references; the
    // state's own load keeps it while anyone holds it.
    Pkcs11Library library = Pkcs11Library::load(path, failure.load);
    if (!library.loaded()) {
        return {};
    }
    Pkcs11Module module;
    if (const auto it = r.modules.find(library.identity()); it != r.modules.end()) {
        Pkcs11ModuleState* state = it->second;
        std::unique_lock stateLock(state->mutex);
        if (!state->initialiseReturned || initialisedOk(state->initialiseResult)) {
            module.state_ = state;
            ++state->holders;
            if (!told) {
                return module;
            }
            if (!state->initialiseReturned) {
                state->initialisedListeners.push_back(std::move(told));
                return module;
            }
            const CK_RV result = state->initialiseResult;
            stateLock.unlock();
            told(result);
            return module;
        }
        // Its initialisation failed: this hold tries again on a state of its
        // own; the failed one goes with its last holder.
        stateLock.unlock();
        r.modules.erase(it);
    }
    auto* state = new Pkcs11ModuleState;
    state->path = path;
    state->library = std::move(library);
    if (told) {
        state->initialisedListeners.push_back(std::move(told));
    }
    state->queue.push_back(initialiseJob(state));
    state->thread = std::thread(callThreadBody, state);
    {
        AllStates& all = allStates();
        const std::lock_guard allGuard(all.mutex);
        all.states.insert(state);
    }
    r.modules.emplace(state->library.identity(), state);
    state->holders = 1;
    module.state_ = state;
    return module;
}

CK_RV Pkcs11Module::initialisation() const {
    if (state_ == nullptr) {
        throw std::logic_error("Pkcs11Module: the initialisation of a module that is not usable");
    }
    Pkcs11ModuleState& state = *state_;
    {
        const std::lock_guard guard(state.mutex);
        if (state.initialiseReturned) {
            return initialisedOk(state.initialiseResult) ? CKR_OK : state.initialiseResult;
        }
    }
    // Work runs after the call thread's first, C_Initialize.
    execute([](const Pkcs11Calls&) {}, Admission::Always);
    const std::lock_guard guard(state.mutex);
    return initialisedOk(state.initialiseResult) ? CKR_OK : state.initialiseResult;
}

void Pkcs11Module::setCallBounds(std::chrono::seconds call, std::chrono::seconds personCall) {
    callBoundSeconds = call.count();
    personCallBoundSeconds = personCall.count();
}

void Pkcs11Module::endWaits() {
    waitsEnded = true;
    AllStates& all = allStates();
    const std::lock_guard guard(all.mutex);
    for (Pkcs11ModuleState* state : all.states) {
        const std::lock_guard stateGuard(state->mutex);
        state->changed.notify_all();
    }
}

bool Pkcs11Module::knownNotAnswering(const std::string& path) {
    AllStates& all = allStates();
    const std::lock_guard guard(all.mutex);
    for (Pkcs11ModuleState* state : all.states) {
        const std::lock_guard stateGuard(state->mutex);
        noteOverrun(*state);
        if (state->notAnswering && state->path == path) {
            return true;
        }
    }
    return false;
}

Pkcs11Module::~Pkcs11Module() {
    release();
}

Pkcs11Module::Pkcs11Module(Pkcs11Module&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

Pkcs11Module& Pkcs11Module::operator=(Pkcs11Module&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
}

bool Pkcs11Module::execute(AnyWork work, Admission admission) const {
    if (state_ == nullptr) {
        throw std::logic_error("Pkcs11Module: work for a module that is not usable");
    }
    Pkcs11ModuleState& state = *state_;
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    std::unique_lock lock(state.mutex);
    noteOverrun(state);
    const bool refused = state.notAnswering || waitsEnded.load();
    // Work that need not be done is not done with a module whose
    // initialisation failed.
    const bool failed = state.initialiseReturned && !initialisedOk(state.initialiseResult);
    if (admission == Admission::IfIdle && (refused || failed || state.working || !state.queue.empty())) {
        return false;
    }
    if (refused) {
        throw ReaderNotAnsweringException();
    }
    state.queue.push_back(job);
    state.changed.notify_all();
    if (!waitWhileAnswering(state, lock, [&] { return job->done; })) {
        // Not yet begun: nobody is left to want it.
        const auto queued = std::find(state.queue.begin(), state.queue.end(), job);
        if (queued != state.queue.end()) {
            state.queue.erase(queued);
        }
        if (admission == Admission::IfIdle) {
            return false;
        }
        throw ReaderNotAnsweringException();
    }
    lock.unlock();
    if (job->error) {
        std::rethrow_exception(job->error);
    }
    return true;
}

void Pkcs11Module::keepForProcess() {
    if (state_ == nullptr) {
        return;
    }
    const std::lock_guard guard(registry().mutex);
    if (!std::exchange(state_->keptForProcess, true)) {
        ++state_->holders;
    }
}

void Pkcs11Module::release() {
    Pkcs11ModuleState* state = std::exchange(state_, nullptr);
    if (state == nullptr) {
        return;
    }
    Registry& r = registry();
    const std::lock_guard guard(r.mutex);
    if (--state->holders > 0) {
        return;
    }
    if (!stopCallThread(*state)) {
        // Busy or not answering: the thread and the library stay for the
        // process. A later hold takes them up again, unless the thread was
        // already told to end.
        if (state->stopping) {
            forget(r, state);
        }
        core::logLine(core::LogLevel::Info, "Pkcs11Module: " + logName(*state) +
                                                " is left loaded and not finalised: work with it has not "
                                                "ended");
        return;
    }
    forget(r, state);
    delete state;
}

}  // namespace velk::signing
