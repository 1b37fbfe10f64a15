#pragma once

#include <mutex>
#include <string>

#include <p11-kit/pkcs11.h>

#include "infrastructure/signing/Pkcs11Library.h"

namespace velk::signing {

struct Pkcs11ModuleState;

// A PKCS#11 module as every user in this process shares it (the signers, the
// TLS client's token key): one state per loaded library, initialised while
// any user holds it, and finalised by the last holder only, and only when
// C_Initialize here did the initialising, so no user's C_Finalize ends
// another's sessions.
//
// Its one lock serialises all users' work with the module's tokens, sessions,
// logins, searches and signatures alike. A token's login belongs to every
// session of the process: without the lock one user's C_Login would answer
// CKR_USER_ALREADY_LOGGED_IN for another user's PIN, unchecked, and a user
// closing the token's last session would log it out under another's work.
class Pkcs11Module {
public:
    struct Failure {
        Pkcs11Library::Failure load = Pkcs11Library::Failure::None;
        // The C_Initialize result when the load succeeded.
        CK_RV initialise = CKR_OK;
    };

    // A hold on the module at path; not usable when it cannot be loaded or
    // initialised, and failure then says why.
    static Pkcs11Module acquire(const std::string& path, Failure& failure);

    Pkcs11Module() = default;
    ~Pkcs11Module();
    Pkcs11Module(Pkcs11Module&& other) noexcept;
    Pkcs11Module& operator=(Pkcs11Module&& other) noexcept;
    Pkcs11Module(const Pkcs11Module&) = delete;
    Pkcs11Module& operator=(const Pkcs11Module&) = delete;

    bool usable() const { return state_ != nullptr; }
    CK_FUNCTION_LIST_PTR functions() const { return functions_; }
    // Held across one whole piece of work with the module, from opening the
    // session to closing it; released before the hold goes. Not re-entrant.
    // Empty when the module is not usable.
    [[nodiscard]] std::unique_lock<std::mutex> lock() const;
    // The module stays loaded and initialised until the process ends: a user
    // outside this code (the OpenSSL pkcs11 engine) calls into it beyond any
    // hold.
    void keepForProcess();

private:
    void release();

    Pkcs11ModuleState* state_ = nullptr;
    CK_FUNCTION_LIST_PTR functions_ = nullptr;
};

}  // namespace velk::signing
