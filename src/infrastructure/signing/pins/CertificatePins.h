#pragma once

#include <optional>
#include <string>

#include "platform/certstore/KeyPins.h"
#include "platform/certstore/PinPrompt.h"

namespace velk::signing {

// The process's one answer to "which PIN goes with certificate X now". The
// main window, the PIN routes of the local API and every answer to the PIN
// dialog feed it; every use of a key reads it: the portal session's login,
// the store's keys (keyPins), the token signer and the TLS token key. So a
// PIN given in one place is the one the next use presents, and a PIN taken
// back (DELETE, a refusal) is presented by none.
//
// A PIN given in this process is held in memory until pins.dat (PinStore)
// holds it; a certificate given none here has pins.dat's. A PIN a key
// refused is dropped from both. Safe from any thread; PinStore and the
// prompt are called outside the lock.
class CertificatePins {
public:
    // Who asks for a PIN to be kept across runs: a page through the PIN
    // routes, or a person who ticked "remember".
    enum class Keeper { Page, Person };

    // The PIN for the certificate now; nothing when none is held or
    // remembered.
    static std::optional<std::string> pinFor(const std::string& certificateId);
    // Held for this process only (a person left "remember" unticked). An
    // empty PIN drops the one held here.
    static void give(const std::string& certificateId, const std::string& pin);
    // Saved in pins.dat, which holds it from then on; false when it is not
    // saved (PinStore::store), and a person's PIN is then held for this
    // process all the same.
    static bool keep(const std::string& certificateId, const std::string& pin, Keeper keeper);
    // Neither held nor remembered from now on; false when pins.dat could not
    // be written.
    static bool forget(const std::string& certificateId);
    // The key refused pin: where it is the one held or remembered, it goes.
    static void refused(const std::string& certificateId, const std::string& pin);
    // The key took pin: a PIN other than the one held becomes it (kept in
    // pins.dat when remember), the certificate counts as a real one
    // (PinStore::back), and keyFile, the store file that opened, is tried
    // first from then on.
    static void taken(const std::string& certificateId, const std::string& pin, const std::string& keyFile,
                      bool remember);
    // Whether the key took the PIN held for the certificate now.
    static bool takenNow(const std::string& certificateId);
    static std::string keyFileOf(const std::string& certificateId);
    // A stamp of the PIN held for the certificate: it changes whenever that
    // PIN does, and tells nothing of it.
    static std::string stampOf(const std::string& certificateId);

    // The person's PIN dialog; an empty one leaves nobody to ask.
    static void setPrompt(platform::PinPrompt prompt);
    // kNteSilentContext when nobody can be asked.
    static platform::PinAnswer ask(const platform::PinRequest& request);

    // The holder as the store's keys see it.
    static platform::KeyPins& keyPins();

    // Wipes every PIN held in memory (pins.dat stays as it is): at shut-down.
    static void clear();
};

}  // namespace velk::signing
