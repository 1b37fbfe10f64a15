/*
 * Parses "slot:hex id" certificate references, trims the token's fixed-width text, lists slots
 * with a token, and reads certificates and attributes through a function list f. Pkcs11Session and
 * Pkcs11ObjectSearch keep their opening call's result and only undo an open or search init that
 * returned CKR_OK. findFirstObject, walkTokenCertificates and readCertificateWithId build on the
 * search type. readValue, readId and readCertificateWithId build on readAttribute, which asks a
 * value's length before reading it and caps it at a size limit.
 */
#include "infrastructure/signing/pkcs11/Pkcs11Objects.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string_view>

#include "infrastructure/signing/HexText.h"

namespace velk::signing {

namespace {

// Handles asked of the module at a time.
constexpr CK_ULONG kFindBatch = 32;

}  // namespace

// The text before the first colon must be optional leading whitespace, then decimal digits; any
// other characters after the digits and before the colon are ignored. For example, " 3:0aff" gives
// slot 3 with hexDecode("0aff"). It returns an empty reference when there is no colon, no digit,
// or the slot overflows CK_SLOT_ID.
Pkcs11CertificateRef parsePkcs11CertificateId(const std::string& id) {
    const std::size_t colon = id.find(':');
    if (colon == std::string::npos) {
        return {};
    }
    std::size_t i = 0;
    while (i < colon && std::isspace(static_cast<unsigned char>(id[i]))) {
        ++i;
    }
    if (i == colon || !std::isdigit(static_cast<unsigned char>(id[i]))) {
        return {};
    }
    CK_SLOT_ID slot = 0;
    for (; i < colon && std::isdigit(static_cast<unsigned char>(id[i])); ++i) {
        const CK_SLOT_ID digit = static_cast<CK_SLOT_ID>(id[i] - '0');
        // slot * 10 + digit would pass the type's maximum exactly when slot exceeds (max - digit)
        // / 10, so the check is made before the multiply can wrap.
        if (slot > (std::numeric_limits<CK_SLOT_ID>::max() - digit) / 10) {
            return {};
        }
        slot = slot * 10 + digit;
    }
    return {slot, hexDecode(std::string_view(id).substr(colon + 1))};
}

// Trailing spaces and NULs are dropped, so a padded field "Token   " becomes "Token"; a field of
// nothing but padding becomes empty.
std::string pkcs11FixedText(const unsigned char* text, std::size_t size) {
    std::string out(reinterpret_cast<const char*>(text), size);
    while (!out.empty() && (out.back() == ' ' || out.back() == '\0')) {
        out.pop_back();
    }
    return out;
}

std::vector<CK_SLOT_ID> pkcs11SlotsWithToken(CK_FUNCTION_LIST_PTR f) {
    CK_ULONG count = 0;
    // The first call only counts the slots. A zero count, or one above kMaxSlots, yields no slots
    // before any buffer is made.
    if (f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0 || count > kMaxSlots) {
        return {};
    }
    std::vector<CK_SLOT_ID> slots(count);
    if (f->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) {
        return {};
    }
    // The second call may report fewer slots than the first, for example when a token is taken out
    // between the calls. The vector is cut to the smaller count.
    slots.resize(std::min<std::size_t>(count, slots.size()));
    return slots;
}

Pkcs11Session::Pkcs11Session(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot) : f_(f) {
    rv_ = f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle_);
}

Pkcs11Session::~Pkcs11Session() {
    // The handle is valid only when C_OpenSession succeeded, so a failed open is never closed.
    if (rv_ == CKR_OK) {
        f_->C_CloseSession(handle_);
    }
}

Pkcs11ObjectSearch::Pkcs11ObjectSearch(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, CK_ATTRIBUTE* tmpl,
                                       CK_ULONG count)
    : f_(f), session_(session) {
    rv_ = f_->C_FindObjectsInit(session_, tmpl, count);
}

Pkcs11ObjectSearch::~Pkcs11ObjectSearch() {
    if (rv_ == CKR_OK) {
        f_->C_FindObjectsFinal(session_);
    }
}

CK_RV Pkcs11ObjectSearch::next(CK_ULONG max, std::vector<CK_OBJECT_HANDLE>& handles) {
    handles.assign(max, 0);
    CK_ULONG count = 0;
    const CK_RV rv = f_->C_FindObjects(session_, handles.data(), max, &count);
    // On failure no handle is kept. A count larger than max is clamped, so the vector never
    // exceeds the buffer it was read into.
    handles.resize(rv == CKR_OK ? std::min(count, max) : 0);
    return rv;
}

CK_RV findFirstObject(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                      CK_OBJECT_HANDLE& found) {
    Pkcs11ObjectSearch search(f, session, tmpl, count);
    if (search.initResult() != CKR_OK) {
        return search.initResult();
    }
    std::vector<CK_OBJECT_HANDLE> handles;
    const CK_RV rv = search.next(1, handles);
    if (rv != CKR_OK) {
        return rv;
    }
    // It returns 0 with found set when an object matched, 1 when none did, and the module's own
    // code when a call failed.
    if (handles.size() != 1) {
        return 1;
    }
    found = handles.front();
    return 0;
}

void walkTokenCertificates(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session,
                           const std::function<void(CK_OBJECT_HANDLE)>& visit) {
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE all[] = {{CKA_CLASS, &certClass, sizeof certClass}};
    Pkcs11ObjectSearch search(f, session, all, 1);
    if (search.initResult() != CKR_OK) {
        return;
    }
    std::size_t seen = 0;
    std::vector<CK_OBJECT_HANDLE> batch;
    do {
        // Handles are fetched kFindBatch at a time. A batch shorter than kFindBatch ends the walk.
        // After kMaxTokenCertificates objects the walk stops, even mid-batch.
        if (search.next(kFindBatch, batch) != CKR_OK) {
            return;
        }
        for (const CK_OBJECT_HANDLE object : batch) {
            if (++seen > kMaxTokenCertificates) {
                return;
            }
            visit(object);
        }
    } while (batch.size() == kFindBatch);
}

bool readAttribute(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                   CK_ATTRIBUTE_TYPE type, CK_ULONG maxBytes, Bytes& value) {
    value.clear();
    CK_ATTRIBUTE attr{type, nullptr, 0};
    // The first call, with a null pValue, asks only for the length. A length that is unavailable
    // or above maxBytes is refused before any buffer is allocated.
    if (f->C_GetAttributeValue(session, object, &attr, 1) != CKR_OK ||
        attr.ulValueLen == CK_UNAVAILABLE_INFORMATION || attr.ulValueLen > maxBytes) {
        return false;
    }
    value.assign(attr.ulValueLen, 0);
    attr.pValue = value.data();
    if (f->C_GetAttributeValue(session, object, &attr, 1) != CKR_OK) {
        value.clear();
        return false;
    }
    // The second call may report a shorter length than the first; the value is cut to it.
    value.resize(std::min<std::size_t>(attr.ulValueLen, value.size()));
    return true;
}

bool readValue(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, Bytes& value) {
    return readAttribute(f, session, object, CKA_VALUE, kMaxValueBytes, value);
}

bool readId(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, Bytes& id) {
    return readAttribute(f, session, object, CKA_ID, kMaxIdBytes, id);
}

Bytes readCertificateWithId(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, const Bytes& ckaId) {
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &certClass, sizeof certClass},
                           {CKA_ID, const_cast<std::uint8_t*>(ckaId.data()), ckaId.size()}};
    CK_OBJECT_HANDLE cert = 0;
    Bytes der;
    // Only the first certificate matching both class and id is read. The result is empty when none
    // matches or its value cannot be read.
    if (findFirstObject(f, session, tmpl, 2, cert) == 0) {
        readValue(f, session, cert, der);
    }
    return der;
}

}  // namespace velk::signing
