#pragma once

#include <utility>
#include <vector>

#include <openssl/pkcs12.h>

namespace velk::platform {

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
