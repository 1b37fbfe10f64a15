#pragma once

#include <optional>
#include <string>

#include "platform/certstore/PinPrompt.h"

namespace velk::platform {

// The key provider's process-wide PIN knowledge for store certificates: PINs
// a key accepted, per certificate id (so a later use, such as the TLS
// handshake, does not ask again), with the store file that took it where
// several hold the key, and the prompt asked when none is known. Never
// persisted. Safe from any thread; the prompt runs outside the lock.
class ProviderPinCache {
public:
    // keyFile: the path of the store file the PIN opened, tried first from
    // then on; empty when unknown.
    static void remember(const std::string& certificateId, const std::string& pin,
                         const std::string& keyFile = {});
    static std::optional<std::string> lookup(const std::string& certificateId);
    // The file remembered with the certificate's PIN; empty when none.
    static std::string keyFileOf(const std::string& certificateId);
    static void forget(const std::string& certificateId);
    static void clear();

    // An empty prompt restores the default, which cancels. The portal
    // session asks the same prompt after a certificate's kept PIN was
    // refused, for a token's certificate too.
    static void setPrompt(PinPrompt prompt);
    static PinAnswer prompt(const PinRequest& request);
    // Whether a prompt other than the default is installed: without one,
    // nobody can be asked.
    static bool hasPrompt();
};

}  // namespace velk::platform
