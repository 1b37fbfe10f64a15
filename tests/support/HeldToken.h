#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace velk::test {

// The test's side of the stand-in for a card reader's driver that stops
// answering (HeldTokenModule.cpp): a PKCS#11 module that is a real token (it
// passes every call to the module it is given, SoftHSM2 in the tests) until
// the test puts up its gate; from then on each call it was told to hold
// notes its name in a mark file and waits until the gate is taken down (or,
// with the gate put up to refuse, fails at once), and notes its name again
// once it has returned.
//
// For a process of the test's making, environment() gives what to lay over
// its environment, with VELK_PKCS11_MODULE naming the stand-in; in the test's
// own process, exportEnvironment() sets the same (restored when the object
// goes).
class HeldToken {
public:
    // realModule: the module every call is passed to. calls: the names of
    // the calls held while the gate is up, separated by commas ("" for all).
    explicit HeldToken(const std::string& realModule, const std::string& calls = "");
    ~HeldToken();
    HeldToken(const HeldToken&) = delete;
    HeldToken& operator=(const HeldToken&) = delete;

    // Path of the stand-in module.
    static std::string modulePath();

    std::map<std::string, std::string> environment() const;
    void exportEnvironment();

    // Puts the gate up: the next held call waits.
    void hold();
    // Puts the gate up to refuse: each held call fails at once
    // (CKR_GENERAL_ERROR) without reaching the real module, and is not noted;
    // one waiting at the gate fails so too, without reaching it.
    void refuse();
    // Takes it down: every waiting call goes on.
    void release();
    // Waits until count calls have been held since the object was made (the
    // mark has that many lines); false when the poll's deadline passes first.
    [[nodiscard]] bool waitUntilHeld(std::size_t count = 1) const;
    // Waits until count held calls have returned from the stand-in (to their
    // caller, the driver's work done or refused); false when the poll's
    // deadline passes first.
    [[nodiscard]] bool waitUntilReturned(std::size_t count = 1) const;
    // The names of the calls held so far, in order.
    std::vector<std::string> heldCalls() const;
    // The names of the held calls that have returned, in order.
    std::vector<std::string> returnedCalls() const;
    // The PINs of every C_Login the card was given so far, in order: the
    // tries it spent or was spared.
    std::vector<std::string> logins() const;

    // From now on the stand-in keeps a card's try counter, across every
    // process that loads it with this environment: three wrong logins in a
    // row block the PIN. withFlags: C_GetTokenInfo reports the count
    // (CKF_USER_PIN_COUNT_LOW, _FINAL_TRY, _LOCKED), as some cards' drivers
    // do; without, it reports none, as many do. Call before environment().
    void countTries(bool withFlags);
    // The wrong logins in a row the card has counted.
    int wrongInARow() const;
    // Blocks the PIN, as three wrong logins elsewhere would have.
    void block();
    // The card's PIN is changed to cardsPin by another program (the card's
    // own tool): from now on only it logs in, for every process with this
    // environment. tokensPin: the PIN the real token keeps.
    void changePin(const std::string& tokensPin, const std::string& cardsPin);
    // Whether the counter has blocked the PIN.
    bool blocked() const { return wrongInARow() >= 3; }

    // Pulls the card in slot out of its reader: the slot lists no token and
    // answers CKR_TOKEN_NOT_PRESENT, the token forgets its login, and every
    // session opened before answers CKR_SESSION_HANDLE_INVALID for good.
    void pullCard(unsigned long slot);
    // Puts the card pulled last (or the one in slot) back in its slot,
    // logged out.
    void putCardBack();
    void putCardBack(unsigned long slot);

private:
    TempDir dir_;
    std::string realModule_;
    std::string calls_;
    bool countTries_ = false;
    bool tryFlags_ = false;
    std::vector<std::unique_ptr<ScopedEnv>> exported_;
    struct Card {
        unsigned long pulls = 0;
        bool out = false;
    };
    void writeCards() const;

    std::map<unsigned long, Card> cards_;
    unsigned long pulledLast_ = 0;
};

}  // namespace velk::test
