// A PKCS#11 module that loads and initialises, then never answers: its first
// call that reaches a slot writes the file STUCK_TOKEN_MARK names and waits
// forever, as the driver of a reader that hangs does. Whatever thread asks it
// is held for good.
#include <p11-kit/pkcs11.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

CK_RV initialize(CK_VOID_PTR) {
    return CKR_OK;
}

CK_RV finalize(CK_VOID_PTR) {
    return CKR_OK;
}

CK_RV getSlotList(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR) {
    if (const char* mark = std::getenv("STUCK_TOKEN_MARK"); mark != nullptr) {
        if (std::FILE* file = std::fopen(mark, "w"); file != nullptr) {
            std::fclose(file);
        }
    }
    for (;;) {
        ::pause();
    }
}

CK_FUNCTION_LIST functions = [] {
    CK_FUNCTION_LIST list{};
    list.version = {2, 40};
    list.C_Initialize = initialize;
    list.C_Finalize = finalize;
    list.C_GetSlotList = getSlotList;
    return list;
}();

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (list == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *list = &functions;
    return CKR_OK;
}
