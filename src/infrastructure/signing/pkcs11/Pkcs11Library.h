#pragma once

#include <memory>
#include <string>

#include <p11-kit/pkcs11.h>

namespace velk::signing {

// A PKCS#11 module loaded with dlopen, and its function list. The library is
// unloaded when the object goes; the module's state is the process's, shared
// by every user of the same library (the signers, the TLS client's key).
class Pkcs11Library {
public:
    enum class Failure { None, NotLoaded, NoFunctionList, FunctionListFailed };

    static Pkcs11Library load(const std::string& path, Failure& failure);

    Pkcs11Library() = default;
    bool loaded() const { return functions_ != nullptr; }
    CK_FUNCTION_LIST_PTR functions() const { return functions_; }
    // The same for every load of one library file in the process (dlopen
    // hands out one handle per loaded object, whatever path named it).
    const void* identity() const { return handle_.get(); }
    // C_Initialize for use from several threads (CKF_OS_LOCKING_OK); a module
    // another user initialised already answers CKR_CRYPTOKI_ALREADY_INITIALIZED.
    CK_RV initialise() const;

private:
    struct Closer {
        void operator()(void* handle) const;
    };

    std::unique_ptr<void, Closer> handle_;
    CK_FUNCTION_LIST_PTR functions_ = nullptr;
};

}  // namespace velk::signing
