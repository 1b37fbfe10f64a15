/*
 * Loads a PKCS#11 module and fetches its function list. A failed step is reported through failure
 * and leaves an object that is not loaded, though a handle that was already opened stays until the
 * object goes.
 */
#include "infrastructure/signing/pkcs11/Pkcs11Library.h"

#include <dlfcn.h>

namespace velk::signing {

void Pkcs11Library::Closer::operator()(void* handle) const {
    dlclose(handle);
}

Pkcs11Library Pkcs11Library::load(const std::string& path, Failure& failure) {
    Pkcs11Library library;
    // RTLD_NOW resolves every symbol at load time, and RTLD_LOCAL keeps the module's symbols out
    // of later lookups by other libraries.
    library.handle_.reset(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!library.handle_) {
        failure = Failure::NotLoaded;
        return library;
    }
    auto getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(library.handle_.get(), "C_GetFunctionList"));
    if (getFunctionList == nullptr) {
        failure = Failure::NoFunctionList;
        return library;
    }
    CK_FUNCTION_LIST_PTR functions = nullptr;
    if (getFunctionList(&functions) != CKR_OK || functions == nullptr) {
        failure = Failure::FunctionListFailed;
        return library;
    }
    library.functions_ = functions;
    failure = Failure::None;
    return library;
}

CK_RV Pkcs11Library::initialise() const {
    if (functions_ == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    return functions_->C_Initialize(&args);
}

}  // namespace velk::signing
