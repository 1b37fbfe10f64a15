#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "infrastructure/signing/Bytes.h"

namespace velk::signing {

// What the PKCS#11 code of this folder shares: the certificate id, sessions,
// object searches and attribute reads over a module's function list.

struct Pkcs11CertificateRef {
    CK_SLOT_ID slotId = 0;
    Bytes ckaId;  // empty: not a valid id
};

// "<slot>:<hex CKA_ID>". The slot part: leading white space, then decimal
// digits up to the first other character.
Pkcs11CertificateRef parsePkcs11CertificateId(const std::string& id);

// A fixed-size, blank-padded text of the token information, trimmed.
std::string pkcs11FixedText(const unsigned char* text, std::size_t size);

// More readers than a desktop has: a driver that claims so is not believed,
// and costs no memory.
inline constexpr CK_ULONG kMaxSlots = 256;

// The slots with a token present, in the module's order; none when the
// module cannot list them or claims more than kMaxSlots.
std::vector<CK_SLOT_ID> pkcs11SlotsWithToken(CK_FUNCTION_LIST_PTR f);

// A read-only session that never outlives the call that opened it.
class Pkcs11Session {
public:
    Pkcs11Session(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot);
    ~Pkcs11Session();
    Pkcs11Session(const Pkcs11Session&) = delete;
    Pkcs11Session& operator=(const Pkcs11Session&) = delete;
    CK_RV openResult() const { return rv_; }
    CK_SESSION_HANDLE handle() const { return handle_; }

private:
    CK_FUNCTION_LIST_PTR f_;
    CK_SESSION_HANDLE handle_ = 0;
    CK_RV rv_ = CKR_GENERAL_ERROR;
};

// One object search: C_FindObjectsFinal runs whenever the init succeeded.
class Pkcs11ObjectSearch {
public:
    Pkcs11ObjectSearch(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, CK_ATTRIBUTE* tmpl, CK_ULONG count);
    ~Pkcs11ObjectSearch();
    Pkcs11ObjectSearch(const Pkcs11ObjectSearch&) = delete;
    Pkcs11ObjectSearch& operator=(const Pkcs11ObjectSearch&) = delete;
    CK_RV initResult() const { return rv_; }
    // Up to max further handles; fewer than max means the search is done.
    CK_RV next(CK_ULONG max, std::vector<CK_OBJECT_HANDLE>& handles);

private:
    CK_FUNCTION_LIST_PTR f_;
    CK_SESSION_HANDLE session_;
    CK_RV rv_;
};

// 0 when exactly one object matched (its handle returned), 1 when none,
// otherwise the failing result.
CK_RV findFirstObject(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                      CK_OBJECT_HANDLE& found);

// More certificate objects than any token holds; a token's walk reads no
// further.
inline constexpr std::size_t kMaxTokenCertificates = 64;

// Every certificate object of the session's token, in the order the token
// yields them, up to kMaxTokenCertificates: visit gets each one's handle.
void walkTokenCertificates(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session,
                           const std::function<void(CK_OBJECT_HANDLE)>& visit);

// Far beyond any certificate, and any id (a few bytes): an attribute the
// module claims to be larger is not read at all, so a driver that reports a
// wild length costs no memory.
inline constexpr CK_ULONG kMaxValueBytes = 1024 * 1024;
inline constexpr CK_ULONG kMaxIdBytes = 1024;

// One attribute of an object, length first, then the value; false (and
// nothing read) when the module has none or claims more than maxBytes.
bool readAttribute(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                   CK_ATTRIBUTE_TYPE type, CK_ULONG maxBytes, Bytes& value);
// CKA_VALUE, up to kMaxValueBytes; CKA_ID, up to kMaxIdBytes.
bool readValue(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, Bytes& value);
bool readId(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, Bytes& id);

// The DER of the certificate object under ckaId, the first one the token
// yields; empty when there is none or it cannot be read. A token shows its
// certificates without a login.
Bytes readCertificateWithId(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, const Bytes& ckaId);

}  // namespace velk::signing
