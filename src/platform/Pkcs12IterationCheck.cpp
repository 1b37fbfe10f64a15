/*
 * Bounds the key-derivation work a PKCS#12 file asks for, before any derivation runs. The
 * constructor tallies what the file shows without a password: the MAC's counts, the encryption
 * count of each encrypted part, and the shrouded keys in its parts in clear. check then opens each
 * encrypted part with each password and passes its bags to addOpenedPart. Every count goes through
 * addCount, which records the first count outside 1..kMaxIterations. judgeTotals sums the shown,
 * clear and opened tallies, multiplies the sum by the number of passwords and records the first
 * bound passed. Once excess_ is set it never changes, and the loops stop early.
 */
#include "platform/Pkcs12IterationCheck.h"

#include <algorithm>
#include <limits>
#include <memory>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "platform/OpenSslPtr.h"

namespace velk::platform {

namespace {

using Count = std::optional<std::int64_t>;

constexpr std::int64_t kMax = Pkcs12IterationCheck::kMaxIterations;
constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();

// An INTEGER's value, saturated when it does not fit: OpenSSL would cut such
// a count to an int, which can leave it huge.
std::int64_t valueOf(const ASN1_INTEGER* integer) {
    std::int64_t value = 0;
    // ASN1_INTEGER_get_int64 returns 1 only when the value fits. Otherwise the sign picks the
    // saturated end, so outside() refuses both: a 100-bit count reads as the int64 maximum, above
    // kMax.
    if (ASN1_INTEGER_get_int64(&value, integer) == 1) {
        return value;
    }
    return ASN1_STRING_type(integer) == V_ASN1_NEG_INTEGER ? std::numeric_limits<std::int64_t>::min()
                                                           : kHighest;
}

bool outside(std::int64_t value) {
    return value < 1 || value > kMax;
}

// An absent count is the default of one.
std::int64_t countOf(const ASN1_INTEGER* iterations) {
    return iterations == nullptr ? 1 : valueOf(iterations);
}

std::int64_t saturatedSum(std::int64_t a, std::int64_t b) {
    // Assumes b is not negative. Every caller adds counts that already passed outside() or tallies
    // of them, so the test cannot wrap.
    return a > kHighest - b ? kHighest : a + b;
}

std::int64_t saturatedProduct(std::int64_t a, std::int64_t b) {
    // b of zero yields zero. Here b is a factor that passed outside() or passwords_, both at least
    // 1. For example, 3,000,000 iterations with 2 passwords gives 6,000,000.
    return b != 0 && a > kHighest / b ? kHighest : a * b;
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

// scrypt's work grows with N*r*p as PBKDF2's with its count: the product,
// or the first factor outside the bound.
std::int64_t scryptCount(const SCRYPT_PARAMS& params) {
    // A missing factor reads as 0, which outside() refuses and returns as the count. Each factor
    // is bounded on its own and the product later by addCount: N=1048576, r=8, p=1 passes each
    // factor but gives 8,388,608, above kMax.
    const ASN1_INTEGER* factors[] = {params.costParameter, params.blockSize, params.parallelizationParameter};
    std::int64_t product = 1;
    for (const ASN1_INTEGER* factor : factors) {
        const std::int64_t value = factor == nullptr ? 0 : valueOf(factor);
        if (outside(value)) {
            return value;
        }
        product = saturatedProduct(product, value);
    }
    return product;
}

// The count of the key-derivation function of PBES2 or PBMAC1; nothing when
// OpenSSL derives nothing with it.
Count keyDerivationCount(const X509_ALGOR* function) {
    if (function == nullptr) {
        return std::nullopt;
    }
    switch (OBJ_obj2nid(function->algorithm)) {
        case NID_id_pbkdf2: {
            const auto params =
                unpack<PBKDF2PARAM, PBKDF2PARAM_free>(ASN1_ITEM_rptr(PBKDF2PARAM), function->parameter);
            // A PBKDF2 parameter set without an iteration field counts as one, through countOf.
            return params ? Count(countOf(params->iter)) : std::nullopt;
        }
        case NID_id_scrypt: {
            const auto params =
                unpack<SCRYPT_PARAMS, SCRYPT_PARAMS_free>(ASN1_ITEM_rptr(SCRYPT_PARAMS), function->parameter);
            return params ? Count(scryptCount(*params)) : std::nullopt;
        }
        default:
            return std::nullopt;  // OpenSSL derives with no other function
    }
}

// Any algorithm a PKCS#12 file names for its MAC, its encrypted parts or its
// keys: only the password-based ones carry a count.
Count algorithmCount(const X509_ALGOR* algorithm) {
    if (algorithm == nullptr) {
        return std::nullopt;
    }
    const int nid = OBJ_obj2nid(algorithm->algorithm);
    if (nid == NID_pbes2 || nid == NID_pbmac1) {
        // PBMAC1's parameters have PBES2's shape: the derivation comes first.
        const auto params =
            unpack<PBE2PARAM, PBE2PARAM_free>(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter);
        return params ? keyDerivationCount(params->keyfunc) : std::nullopt;
    }
    // PKCS#12's own schemes and those of PKCS#5 v1.5.
    const auto params = unpack<PBEPARAM, PBEPARAM_free>(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter);
    return params ? Count(countOf(params->iter)) : std::nullopt;
}

// Null for a part that is not encrypted or lacks encrypted content or its algorithm. check skips
// such parts rather than opening them.
const X509_ALGOR* encryptionOf(const PKCS7* part) {
    if (!PKCS7_type_is_encrypted(part) || part->d.encrypted == nullptr ||
        part->d.encrypted->enc_data == nullptr) {
        return nullptr;
    }
    return part->d.encrypted->enc_data->algorithm;
}

}  // namespace

Pkcs12IterationCheck::Pkcs12IterationCheck(const PKCS12* p12, std::size_t passwords)
    : passwords_(static_cast<std::int64_t>(std::max<std::size_t>(passwords, 1))) {
    if (p12 == nullptr) {
        return;
    }
    if (PKCS12_mac_present(p12)) {
        const X509_ALGOR* algorithm = nullptr;
        const ASN1_INTEGER* iterations = nullptr;
        // For a MAC, both the MAC's own iteration count and any count its algorithm carries
        // (PBMAC1) are added. A missing iteration field counts as one.
        PKCS12_get0_mac(nullptr, &algorithm, nullptr, &iterations, p12);
        addCount(countOf(iterations), shownIterations_);
        addCount(algorithmCount(algorithm), shownIterations_);
    }
    const AuthSafesPtr parts(PKCS12_unpack_authsafes(p12));
    // Stops once an excess is found: a tally can only grow, so the verdict cannot change.
    for (int i = 0; parts && i < sk_PKCS7_num(parts.get()) && !excess_; ++i) {
        PKCS7* part = sk_PKCS7_value(parts.get(), i);
        if (PKCS7_type_is_data(part)) {
            const SafeBagsPtr bags(PKCS12_unpack_p7data(part));
            if (bags) {
                tallyBags(bags.get(), keysInClear_);
            }
        } else if (PKCS7_type_is_encrypted(part)) {
            // Counted whether or not its algorithm decodes: only the number
            // of parts is bounded here before any is opened.
            ++encryptedParts_;
            addCount(algorithmCount(encryptionOf(part)), shownIterations_);
        }
    }
    judgeTotals();
    // Failed unpacks leave entries on OpenSSL's error queue. They are cleared so they do not
    // surface in later, unrelated calls.
    ERR_clear_error();
}

void Pkcs12IterationCheck::addCount(std::optional<std::int64_t> count, std::int64_t& sum) {
    if (!count) {
        return;
    }
    // Only the first count out of range is kept. Out-of-range counts never enter a sum.
    if (outside(*count)) {
        if (!excess_) {
            excess_ = Pkcs12Excess{Pkcs12Excess::Kind::Count, *count};
        }
        return;
    }
    sum = saturatedSum(sum, *count);
}

// The shrouded keys of a list of bags and of the lists nested in it, walked
// without recursion.
void Pkcs12IterationCheck::tallyBags(const STACK_OF(PKCS12_SAFEBAG) * top, KeyTally& tally) {
    std::vector<const STACK_OF(PKCS12_SAFEBAG)*> pending{top};
    while (!pending.empty()) {
        const STACK_OF(PKCS12_SAFEBAG)* bags = pending.back();
        pending.pop_back();
        for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
            // Only shrouded keys carry a derivation and are counted. Nested lists go on the stack,
            // and their order does not matter for a tally.
            if (const X509_SIG* shrouded = PKCS12_SAFEBAG_get0_pkcs8(bag)) {
                const X509_ALGOR* algorithm = nullptr;
                X509_SIG_get0(shrouded, &algorithm, nullptr);
                ++tally.keys;
                addCount(algorithmCount(algorithm), tally.iterations);
            } else if (const STACK_OF(PKCS12_SAFEBAG)* nested = PKCS12_SAFEBAG_get0_safes(bag)) {
                pending.push_back(nested);
            }
        }
    }
}

void Pkcs12IterationCheck::addOpenedPart(std::size_t index, const STACK_OF(PKCS12_SAFEBAG) * bags) {
    // A part that did not open with this password shows nothing and changes no tally.
    if (excess_ || bags == nullptr) {
        return;
    }
    KeyTally shown;
    tallyBags(bags, shown);
    auto known =
        std::find_if(opened_.begin(), opened_.end(), [&](const auto& part) { return part.first == index; });
    // A part is tallied once however many passwords open it, because judgeTotals already
    // multiplies by passwords_. For example, 2 keys at 2048 under both passwords stay {2, 4096}.
    if (known == opened_.end()) {
        opened_.emplace_back(index, shown);
    } else {
        known->second.keys = std::max(known->second.keys, shown.keys);
        known->second.iterations = std::max(known->second.iterations, shown.iterations);
    }
    judgeTotals();
}

void Pkcs12IterationCheck::judgeTotals() {
    if (excess_) {
        return;
    }
    // Example: a MAC, one encrypted part and one key at 600,000 each sum to 1,800,000. With 2
    // passwords the work is 3,600,000, within kMaxWork of 6,000,000.
    std::int64_t keys = keysInClear_.keys;
    std::int64_t iterations = saturatedSum(shownIterations_, keysInClear_.iterations);
    for (const auto& [index, part] : opened_) {
        keys = saturatedSum(keys, part.keys);
        iterations = saturatedSum(iterations, part.iterations);
    }
    const std::int64_t work = saturatedProduct(iterations, passwords_);
    // Parts are judged first, then keys, then work. Only the first bound passed is reported.
    if (encryptedParts_ > kMaxEncryptedParts) {
        excess_ = Pkcs12Excess{Pkcs12Excess::Kind::EncryptedParts, encryptedParts_};
    } else if (keys > kMaxShroudedKeys) {
        excess_ = Pkcs12Excess{Pkcs12Excess::Kind::ShroudedKeys, keys};
    } else if (work > kMaxWork) {
        excess_ = Pkcs12Excess{Pkcs12Excess::Kind::Work, work};
    }
}

std::optional<Pkcs12Excess> Pkcs12IterationCheck::check(const PKCS12* p12,
                                                        std::span<const char* const> passwords) {
    if (p12 == nullptr) {
        return std::nullopt;
    }
    Pkcs12IterationCheck tally(p12, passwords.size());
    // When the constructor already found an excess, no part is opened at all.
    const AuthSafesPtr parts(tally.excess() ? nullptr : PKCS12_unpack_authsafes(p12));
    for (int i = 0; parts && i < sk_PKCS7_num(parts.get()) && !tally.excess(); ++i) {
        PKCS7* part = sk_PKCS7_value(parts.get(), i);
        if (encryptionOf(part) == nullptr) {
            continue;
        }
        for (const char* password : passwords) {
            // As PKCS12_parse opens it: the password's length taken from it.
            const SafeBagsPtr bags(PKCS12_unpack_p7encdata(part, password, -1));
            tally.addOpenedPart(static_cast<std::size_t>(i), bags.get());
        }
    }
    ERR_clear_error();
    // Empty when every bound held.
    return tally.excess();
}

std::string Pkcs12IterationCheck::refusal(const std::string& shownPath, const Pkcs12Excess& excess) {
    const std::string value = std::to_string(excess.value);
    switch (excess.kind) {
        case Pkcs12Excess::Kind::Count:
            return "CertStore: not read, an iteration count of " + value +
                   " is beyond what exports use (1 to " + std::to_string(kMaxIterations) + "): " + shownPath;
        case Pkcs12Excess::Kind::EncryptedParts:
            return "CertStore: not read, " + value + " encrypted parts are more than exports hold (at most " +
                   std::to_string(kMaxEncryptedParts) + "): " + shownPath;
        case Pkcs12Excess::Kind::ShroudedKeys:
            return "CertStore: not read, " + value + " encrypted keys are more than exports hold (at most " +
                   std::to_string(kMaxShroudedKeys) + "): " + shownPath;
        case Pkcs12Excess::Kind::Work:
            break;
    }
    // Kind::Work breaks out of the switch to here, so every enumerator returns a line without a
    // default case.
    return "CertStore: not read, its key derivations add up to " + value +
           " iterations, beyond what exports ask (at most " + std::to_string(kMaxWork) + "): " + shownPath;
}

}  // namespace velk::platform
