/*
 * Keeps one process-wide record, behind a single mutex: for each certificate id, the PIN last
 * remembered and the store file it opened, plus the prompt callback. Every method takes that lock
 * for its whole body. The one exception is prompt, which copies the callback under the lock and
 * calls it afterwards. A PIN is wiped before it is overwritten, erased or cleared, and again when
 * the record is destroyed.
 */
#include "platform/certstore/ProviderPinCache.h"

#include <map>
#include <mutex>

#include "platform/SecureWipe.h"

namespace velk::platform {

namespace {

// keyFile is empty when the PIN was remembered without a file.
struct CachedPin {
    std::string pin;
    std::string keyFile;
};

struct PinState {
    std::mutex mutex;
    std::map<std::string, CachedPin> pins;
    PinPrompt prompt;

    // Runs when the static record is destroyed at process exit, so PINs still cached are wiped
    // before their strings free their memory.
    ~PinState() {
        for (auto& [id, cached] : pins) {
            secureWipe(cached.pin);
        }
    }
};

// A function-local static is built on first use, and C++ makes that construction thread-safe.
// Every method reaches the record only through this function.
PinState& state() {
    static PinState s;
    return s;
}

}  // namespace

void ProviderPinCache::remember(const std::string& certificateId, const std::string& pin,
                                const std::string& keyFile) {
    PinState& s = state();
    std::lock_guard lock(s.mutex);
    // operator[] makes an empty slot for an unseen id. The old PIN is wiped before the new one is
    // assigned, so its bytes do not stay in the string's buffer. keyFile is always overwritten:
    // remembering without a file clears a file given before.
    CachedPin& slot = s.pins[certificateId];
    secureWipe(slot.pin);
    slot.pin = pin;
    slot.keyFile = keyFile;
}

std::optional<std::string> ProviderPinCache::lookup(const std::string& certificateId) {
    PinState& s = state();
    std::lock_guard lock(s.mutex);
    const auto it = s.pins.find(certificateId);
    if (it == s.pins.end()) {
        return std::nullopt;
    }
    // Returns a copy, which the cache's wiping does not reach.
    return it->second.pin;
}

std::string ProviderPinCache::keyFileOf(const std::string& certificateId) {
    PinState& s = state();
    std::lock_guard lock(s.mutex);
    const auto it = s.pins.find(certificateId);
    // The same empty string comes back for an unknown id and for a PIN remembered without a file.
    return it == s.pins.end() ? std::string() : it->second.keyFile;
}

void ProviderPinCache::forget(const std::string& certificateId) {
    PinState& s = state();
    std::lock_guard lock(s.mutex);
    const auto it = s.pins.find(certificateId);
    if (it != s.pins.end()) {
        // Wiped before erase, since erasing frees the string without clearing it.
        secureWipe(it->second.pin);
        s.pins.erase(it);
    }
}

void ProviderPinCache::clear() {
    PinState& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& [id, cached] : s.pins) {
        secureWipe(cached.pin);
    }
    s.pins.clear();
}

void ProviderPinCache::setPrompt(PinPrompt prompt) {
    PinState& s = state();
    std::lock_guard lock(s.mutex);
    // An empty callable is stored as given, so hasPrompt reports false and prompt returns a
    // default PinAnswer.
    s.prompt = std::move(prompt);
}

bool ProviderPinCache::hasPrompt() {
    PinState& s = state();
    std::lock_guard lock(s.mutex);
    return static_cast<bool>(s.prompt);
}

PinAnswer ProviderPinCache::prompt(const PinRequest& request) {
    PinPrompt prompt;
    {
        PinState& s = state();
        std::lock_guard lock(s.mutex);
        // Copying the callable lets a concurrent setPrompt replace the stored one while this copy
        // is still running.
        prompt = s.prompt;
    }
    // A dialog may take long: never ask while holding the lock.
    return prompt ? prompt(request) : PinAnswer{};
}

}  // namespace velk::platform
