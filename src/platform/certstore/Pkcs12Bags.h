#pragma once

#include <utility>
#include <vector>

#include <openssl/pkcs12.h>

namespace velk::platform {

// The encryption of an encrypted part of a file; null for any other part,
// or when its encryption does not decode.
inline const X509_ALGOR* encryptionOfPart(const PKCS7* part) {
    if (!PKCS7_type_is_encrypted(part) || part->d.encrypted == nullptr ||
        part->d.encrypted->enc_data == nullptr) {
        return nullptr;
    }
    return part->d.encrypted->enc_data->algorithm;
}

// The encryption of a shrouded key's bag; null for any other bag.
inline const X509_ALGOR* encryptionOfKey(const PKCS12_SAFEBAG* bag) {
    const X509_SIG* shrouded = PKCS12_SAFEBAG_get0_pkcs8(bag);
    const X509_ALGOR* algorithm = nullptr;
    if (shrouded != nullptr) {
        X509_SIG_get0(shrouded, &algorithm, nullptr);
    }
    return algorithm;
}

// Calls visit(bag) for every bag of a list and of the lists nested in it, in
// file order (a nested list where it stands), without recursion: the nesting
// is whatever the file says. Nested lists themselves are not visited. visit
// returns false to stop; so does this then.
template <class Visit>
bool forEachBagInOrder(const STACK_OF(PKCS12_SAFEBAG) * top, Visit&& visit) {
    std::vector<std::pair<const STACK_OF(PKCS12_SAFEBAG)*, int>> pending{{top, 0}};
    while (!pending.empty()) {
        const STACK_OF(PKCS12_SAFEBAG)* bags = pending.back().first;
        const int index = pending.back().second++;
        if (bags == nullptr || index >= sk_PKCS12_SAFEBAG_num(bags)) {
            pending.pop_back();
            continue;
        }
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, index);
        if (const STACK_OF(PKCS12_SAFEBAG)* nested = PKCS12_SAFEBAG_get0_safes(bag)) {
            pending.emplace_back(nested, 0);
            continue;
        }
        if (!visit(bag)) {
            return false;
        }
    }
    return true;
}

}  // namespace velk::platform
