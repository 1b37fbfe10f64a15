#include "infrastructure/signing/Pkcs11Module.h"

#include <cstddef>
#include <map>
#include <memory>
#include <utility>

namespace velk::signing {

struct Pkcs11ModuleState {
    Pkcs11Library library;
    std::size_t holders = 0;
    // Only the C_Initialize that did the initialising may be undone: another
    // user (the TLS engine, which initialises on its own) keeps its state.
    bool initialisedHere = false;
    bool keptForProcess = false;
    std::mutex work;
};

namespace {

// The states by loaded library. Never destroyed: a signer may go during the
// process's exit, after function-local statics.
struct Registry {
    std::mutex mutex;
    std::map<const void*, std::unique_ptr<Pkcs11ModuleState>> modules;
};

Registry& registry() {
    static auto& instance = *new Registry;
    return instance;
}

}  // namespace

Pkcs11Module Pkcs11Module::acquire(const std::string& path, Failure& failure) {
    failure = {};
    Registry& r = registry();
    const std::lock_guard guard(r.mutex);
    // A load of a library already loaded only counts up its references; the
    // state's own load keeps it while anyone holds it.
    Pkcs11Library library = Pkcs11Library::load(path, failure.load);
    if (!library.loaded()) {
        return {};
    }
    auto it = r.modules.find(library.identity());
    if (it == r.modules.end()) {
        const CK_RV rv = library.initialise();
        if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
            failure.initialise = rv;
            return {};
        }
        auto state = std::make_unique<Pkcs11ModuleState>();
        state->initialisedHere = rv == CKR_OK;
        const void* identity = library.identity();
        state->library = std::move(library);
        it = r.modules.emplace(identity, std::move(state)).first;
    }
    Pkcs11ModuleState& state = *it->second;
    ++state.holders;
    Pkcs11Module module;
    module.state_ = &state;
    module.functions_ = state.library.functions();
    return module;
}

Pkcs11Module::~Pkcs11Module() {
    release();
}

Pkcs11Module::Pkcs11Module(Pkcs11Module&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), functions_(std::exchange(other.functions_, nullptr)) {}

Pkcs11Module& Pkcs11Module::operator=(Pkcs11Module&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::exchange(other.state_, nullptr);
        functions_ = std::exchange(other.functions_, nullptr);
    }
    return *this;
}

std::unique_lock<std::mutex> Pkcs11Module::lock() const {
    return state_ != nullptr ? std::unique_lock(state_->work) : std::unique_lock<std::mutex>();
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
    if (state_ == nullptr) {
        return;
    }
    Registry& r = registry();
    const std::lock_guard guard(r.mutex);
    if (--state_->holders == 0) {
        // No holder is left to work in it, so nothing waits on its lock.
        if (state_->initialisedHere && functions_->C_Finalize != nullptr) {
            functions_->C_Finalize(nullptr);
        }
        r.modules.erase(state_->library.identity());
    }
    state_ = nullptr;
    functions_ = nullptr;
}

}  // namespace velk::signing
