#include "platform/Pkcs12IterationCheck.h"

#include <limits>
#include <memory>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "platform/OpenSslPtr.h"

namespace velk::platform {

namespace {

using Count = std::optional<std::int64_t>;

constexpr std::int64_t kMax = Pkcs12IterationCheck::kMaxIterations;

// An INTEGER's value, saturated when it does not fit: OpenSSL would cut such
// a count to an int, which can leave it huge.
std::int64_t valueOf(const ASN1_INTEGER* integer) {
    std::int64_t value = 0;
    if (ASN1_INTEGER_get_int64(&value, integer) == 1) {
        return value;
    }
    return ASN1_STRING_type(integer) == V_ASN1_NEG_INTEGER ? std::numeric_limits<std::int64_t>::min()
                                                           : std::numeric_limits<std::int64_t>::max();
}

Count outside(std::int64_t value) {
    return value < 1 || value > kMax ? Count(value) : std::nullopt;
}

// An absent count is the default of one.
Count beyond(const ASN1_INTEGER* iterations) {
    return iterations == nullptr ? std::nullopt : outside(valueOf(iterations));
}

// An algorithm's parameters as OpenSSL decodes them before it derives; null
// when they do not decode, and then OpenSSL derives nothing either.
template <class T, auto FreeFn>
std::unique_ptr<T, OpenSslDeleter<FreeFn>> unpack(const ASN1_ITEM* item, const ASN1_TYPE* parameter) {
    if (parameter == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<T, OpenSslDeleter<FreeFn>>(
        static_cast<T*>(ASN1_TYPE_unpack_sequence(item, parameter)));
}

// scrypt's work grows with N*r*p as PBKDF2's with its count.
Count scryptBeyond(const SCRYPT_PARAMS& params) {
    const ASN1_INTEGER* factors[] = {params.costParameter, params.blockSize, params.parallelizationParameter};
    std::int64_t product = 1;
    for (const ASN1_INTEGER* factor : factors) {
        const std::int64_t value = factor == nullptr ? 0 : valueOf(factor);
        if (outside(value)) {
            return value;
        }
        product *= value;  // each at most kMax, so no overflow
        if (product > kMax) {
            return product;
        }
    }
    return std::nullopt;
}

// The key-derivation function of PBES2 or PBMAC1.
Count keyDerivationBeyond(const X509_ALGOR* function) {
    if (function == nullptr) {
        return std::nullopt;
    }
    switch (OBJ_obj2nid(function->algorithm)) {
        case NID_id_pbkdf2: {
            const auto params =
                unpack<PBKDF2PARAM, PBKDF2PARAM_free>(ASN1_ITEM_rptr(PBKDF2PARAM), function->parameter);
            return params ? beyond(params->iter) : std::nullopt;
        }
        case NID_id_scrypt: {
            const auto params =
                unpack<SCRYPT_PARAMS, SCRYPT_PARAMS_free>(ASN1_ITEM_rptr(SCRYPT_PARAMS), function->parameter);
            return params ? scryptBeyond(*params) : std::nullopt;
        }
        default:
            return std::nullopt;  // OpenSSL derives with no other function
    }
}

// Any algorithm a PKCS#12 file names for its MAC, its encrypted parts or its
// keys: only the password-based ones carry a count.
Count algorithmBeyond(const X509_ALGOR* algorithm) {
    if (algorithm == nullptr) {
        return std::nullopt;
    }
    const int nid = OBJ_obj2nid(algorithm->algorithm);
    if (nid == NID_pbes2 || nid == NID_pbmac1) {
        // PBMAC1's parameters have PBES2's shape: the derivation comes first.
        const auto params =
            unpack<PBE2PARAM, PBE2PARAM_free>(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter);
        return params ? keyDerivationBeyond(params->keyfunc) : std::nullopt;
    }
    // PKCS#12's own schemes and those of PKCS#5 v1.5.
    const auto params = unpack<PBEPARAM, PBEPARAM_free>(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter);
    return params ? beyond(params->iter) : std::nullopt;
}

Count macBeyond(const PKCS12* p12) {
    if (!PKCS12_mac_present(p12)) {
        return std::nullopt;
    }
    const X509_ALGOR* algorithm = nullptr;
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(nullptr, &algorithm, nullptr, &iterations, p12);
    if (Count found = beyond(iterations)) {
        return found;
    }
    return algorithmBeyond(algorithm);
}

// The shrouded keys of a list of bags and of the lists nested in it, walked
// without recursion.
Count bagsBeyond(const STACK_OF(PKCS12_SAFEBAG) * top) {
    std::vector<const STACK_OF(PKCS12_SAFEBAG)*> pending{top};
    while (!pending.empty()) {
        const STACK_OF(PKCS12_SAFEBAG)* bags = pending.back();
        pending.pop_back();
        for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
            if (const X509_SIG* shrouded = PKCS12_SAFEBAG_get0_pkcs8(bag)) {
                const X509_ALGOR* algorithm = nullptr;
                X509_SIG_get0(shrouded, &algorithm, nullptr);
                if (Count found = algorithmBeyond(algorithm)) {
                    return found;
                }
            } else if (const STACK_OF(PKCS12_SAFEBAG)* nested = PKCS12_SAFEBAG_get0_safes(bag)) {
                pending.push_back(nested);
            }
        }
    }
    return std::nullopt;
}

const X509_ALGOR* encryptionOf(const PKCS7* part) {
    if (!PKCS7_type_is_encrypted(part) || part->d.encrypted == nullptr ||
        part->d.encrypted->enc_data == nullptr) {
        return nullptr;
    }
    return part->d.encrypted->enc_data->algorithm;
}

Count partsBeyond(const PKCS12* p12, std::span<const char* const> passwords) {
    const AuthSafesPtr parts(PKCS12_unpack_authsafes(p12));
    if (!parts) {
        return std::nullopt;  // nothing to derive for
    }
    // Every count readable without a password first, the encrypted parts'
    // among them, so that opening one below derives within the bound.
    for (int i = 0; i < sk_PKCS7_num(parts.get()); ++i) {
        PKCS7* part = sk_PKCS7_value(parts.get(), i);
        if (PKCS7_type_is_data(part)) {
            const SafeBagsPtr bags(PKCS12_unpack_p7data(part));
            if (Count found = bags ? bagsBeyond(bags.get()) : std::nullopt) {
                return found;
            }
        } else if (Count found = algorithmBeyond(encryptionOf(part))) {
            return found;
        }
    }
    for (int i = 0; i < sk_PKCS7_num(parts.get()); ++i) {
        PKCS7* part = sk_PKCS7_value(parts.get(), i);
        if (encryptionOf(part) == nullptr) {
            continue;
        }
        for (const char* password : passwords) {
            // As PKCS12_parse opens it: the password's length taken from it.
            const SafeBagsPtr bags(PKCS12_unpack_p7encdata(part, password, -1));
            if (Count found = bags ? bagsBeyond(bags.get()) : std::nullopt) {
                return found;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> Pkcs12IterationCheck::excessCount(const PKCS12* p12,
                                                              std::span<const char* const> passwords) {
    if (p12 == nullptr) {
        return std::nullopt;
    }
    Count found = macBeyond(p12);
    if (!found) {
        found = partsBeyond(p12, passwords);
    }
    ERR_clear_error();
    return found;
}

std::string Pkcs12IterationCheck::refusal(const std::string& shownPath, std::int64_t count) {
    return "CertStore: not read, an iteration count of " + std::to_string(count) +
           " is beyond what exports use (1 to " + std::to_string(kMaxIterations) + "): " + shownPath;
}

}  // namespace velk::platform
