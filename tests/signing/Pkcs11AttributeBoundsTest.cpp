// A driver reports an attribute's length before the value is read. What it
// claims is believed only within bounds: a wild length (a broken driver, or a
// card's garbage passed through) costs no memory and throws nothing, and the
// object is left out as unreadable.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/signing/pkcs11/Pkcs11Objects.h"

namespace velk::signing {
namespace {

// The one call the reads make, answering with a claimed length and, when
// asked for the value, as many bytes of 0xAB as the claim and the buffer allow.
CK_ULONG claimed = 0;
int valueReads = 0;

CK_RV fakeGetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR attrs, CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i) {
        if (attrs[i].pValue != nullptr) {
            ++valueReads;
            if (attrs[i].ulValueLen < claimed) {
                return CKR_BUFFER_TOO_SMALL;
            }
            std::memset(attrs[i].pValue, 0xAB, claimed);
        }
        attrs[i].ulValueLen = claimed;
    }
    return CKR_OK;
}

TEST(Pkcs11AttributeBoundsTest, OnlyLengthsWithinTheBoundAreRead) {
    CK_FUNCTION_LIST functions{};
    functions.C_GetAttributeValue = fakeGetAttributeValue;
    struct Case {
        const char* name;
        CK_ATTRIBUTE_TYPE type;
        CK_ULONG length;
        bool read;
    };
    const std::vector<Case> cases = {
        {"a certificate", CKA_VALUE, 1500, true},
        {"a certificate at the bound", CKA_VALUE, kMaxValueBytes, true},
        {"a value past the bound", CKA_VALUE, kMaxValueBytes + 1, false},
        {"a value of nearly all memory", CKA_VALUE, CK_UNAVAILABLE_INFORMATION - 1, false},
        {"no value", CKA_VALUE, CK_UNAVAILABLE_INFORMATION, false},
        {"an id", CKA_ID, 20, true},
        {"an empty id", CKA_ID, 0, true},
        {"an id past the bound", CKA_ID, kMaxIdBytes + 1, false},
        {"an id of nearly all memory", CKA_ID, CK_UNAVAILABLE_INFORMATION - 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        claimed = c.length;
        valueReads = 0;
        Bytes value = {1, 2, 3};
        bool read = false;
        EXPECT_NO_THROW(read = c.type == CKA_ID ? readId(&functions, 1, 2, value)
                                                : readValue(&functions, 1, 2, value));
        EXPECT_EQ(read, c.read);
        if (c.read) {
            EXPECT_EQ(value, Bytes(c.length, 0xAB));
        } else {
            EXPECT_TRUE(value.empty());
            EXPECT_EQ(valueReads, 0);  // refused on the claim alone
        }
    }
}

}  // namespace
}  // namespace velk::signing
