#include "platform/certstore/Pkcs12IterationCheck.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/OpenSslPtr.h"
#include "platform/certstore/Pkcs12Bags.h"
#include "platform/certstore/Pkcs8KeyCheck.h"

namespace velk::platform {

namespace {

constexpr std::int64_t kMax = Pkcs12IterationCheck::kMaxIterations;
constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();

// What one iteration costs, in twelfths of one iteration of PBKDF2 with
// HMAC-SHA-256 for one output block, as measured once with OpenSSL 3.0 on
// the build machine (a core busy beside it): PBKDF2 runs an HMAC, two
// compressions, per iteration; the PKCS#12 derivation and PBKDF1 one hash.
// The SHA-512 family compresses 128-byte blocks in software (SHA-256 has the
// processor's help), about three times the time; SHA-3, SM3, BLAKE2 and
// RIPEMD-160 about five. Rounded up; a digest OpenSSL does not know weighs
// as the slowest (it derives nothing with it).
constexpr std::int64_t kTwelfths = 12;
enum class DigestFamily { Sha256, Sha1, Md5, Sha512, Other };

struct Weights {
    std::int64_t hmac;  // PBKDF2
    std::int64_t hash;  // the PKCS#12 derivation, PBKDF1
};

Weights weightsOf(DigestFamily family) {
    switch (family) {
        case DigestFamily::Sha256:
            return {12, 6};
        case DigestFamily::Sha1:
            return {15, 6};
        case DigestFamily::Md5:
            return {18, 6};
        case DigestFamily::Sha512:
            return {36, 15};
        case DigestFamily::Other:
            break;
    }
    return {60, 24};
}

// scrypt's work grows with N*r*p as PBKDF2's with its count; one unit of it
// took three times one PBKDF2-HMAC-SHA-256 iteration.
constexpr std::int64_t kScryptWeight = 36;

DigestFamily familyOf(int digestNid) {
    switch (digestNid) {
        case NID_sha224:
        case NID_sha256:
            return DigestFamily::Sha256;
        case NID_sha1:
            return DigestFamily::Sha1;
        case NID_md5:
            return DigestFamily::Md5;
        case NID_sha384:
        case NID_sha512:
        case NID_sha512_224:
        case NID_sha512_256:
            return DigestFamily::Sha512;
        default:
            return DigestFamily::Other;
    }
}

// A digest's output in bytes; the least any has when OpenSSL does not know
// it, so that its blocks are not undercounted.
std::int64_t digestSize(int digestNid) {
    const EVP_MD* md = EVP_get_digestbynid(digestNid);
    const int size = md == nullptr ? 0 : EVP_MD_get_size(md);
    return size > 0 ? size : 16;
}

std::int64_t saturatedSum(std::int64_t a, std::int64_t b) {
    return a > kHighest - b ? kHighest : a + b;
}

std::int64_t saturatedProduct(std::int64_t a, std::int64_t b) {
    return b != 0 && a > kHighest / b ? kHighest : a * b;
}

std::int64_t blocks(std::int64_t bytes, std::int64_t blockBytes) {
    return bytes <= 0 ? 1 : bytes / blockBytes + (bytes % blockBytes != 0 ? 1 : 0);
}

// An INTEGER's value, saturated when it does not fit: OpenSSL would cut such
// a count to an int, which can leave it huge.
std::int64_t valueOf(const ASN1_INTEGER* integer) {
    std::int64_t value = 0;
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

// One derivation: its count and what each iteration of it costs.
struct Derivation {
    std::int64_t count = 0;
    std::int64_t weight = 0;  // twelfths per iteration, all output blocks
};
using MaybeDerivation = std::optional<Derivation>;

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

// scrypt: the product N*r*p, or the first factor outside the count bound.
Derivation scryptDerivation(const SCRYPT_PARAMS& params) {
    const ASN1_INTEGER* factors[] = {params.costParameter, params.blockSize, params.parallelizationParameter};
    std::int64_t product = 1;
    for (const ASN1_INTEGER* factor : factors) {
        const std::int64_t value = factor == nullptr ? 0 : valueOf(factor);
        if (outside(value)) {
            return {value, kScryptWeight};
        }
        product = saturatedProduct(product, value);
    }
    return {product, kScryptWeight};
}

// PBKDF2 for keyBytes of key (its parameters may name another length, which
// OpenSSL then derives or refuses).
Derivation pbkdf2Derivation(const PBKDF2PARAM& params, std::int64_t keyBytes) {
    int digestNid = NID_sha1;  // the default PRF, hmacWithSHA1
    if (params.prf != nullptr) {
        int prfDigest = NID_undef;
        if (EVP_PBE_find(EVP_PBE_TYPE_PRF, OBJ_obj2nid(params.prf->algorithm), nullptr, &prfDigest,
                         nullptr) == 1) {
            digestNid = prfDigest;
        } else {
            digestNid = NID_undef;
        }
    }
    if (params.keylength != nullptr) {
        keyBytes = std::max<std::int64_t>(valueOf(params.keylength), 1);
    }
    const std::int64_t weight =
        saturatedProduct(blocks(keyBytes, digestSize(digestNid)), weightsOf(familyOf(digestNid)).hmac);
    return {countOf(params.iter), weight};
}

// The derivation of PBES2 or PBMAC1 (whose parameters have PBES2's shape:
// the derivation comes first); nothing when OpenSSL derives nothing with it.
MaybeDerivation pbes2Derivation(const X509_ALGOR* algorithm, std::int64_t defaultKeyBytes) {
    const auto params = unpack<PBE2PARAM, PBE2PARAM_free>(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter);
    if (!params || params->keyfunc == nullptr) {
        return std::nullopt;
    }
    std::int64_t keyBytes = defaultKeyBytes;
    if (params->encryption != nullptr) {
        if (const EVP_CIPHER* cipher = EVP_get_cipherbyobj(params->encryption->algorithm)) {
            keyBytes = EVP_CIPHER_get_key_length(cipher);
        }
    }
    const X509_ALGOR* function = params->keyfunc;
    switch (OBJ_obj2nid(function->algorithm)) {
        case NID_id_pbkdf2: {
            const auto kdf =
                unpack<PBKDF2PARAM, PBKDF2PARAM_free>(ASN1_ITEM_rptr(PBKDF2PARAM), function->parameter);
            return kdf ? MaybeDerivation(pbkdf2Derivation(*kdf, keyBytes)) : std::nullopt;
        }
        case NID_id_scrypt: {
            const auto kdf =
                unpack<SCRYPT_PARAMS, SCRYPT_PARAMS_free>(ASN1_ITEM_rptr(SCRYPT_PARAMS), function->parameter);
            return kdf ? MaybeDerivation(scryptDerivation(*kdf)) : std::nullopt;
        }
        default:
            return std::nullopt;  // OpenSSL derives with no other function
    }
}

bool isPkcs12Scheme(int nid) {
    switch (nid) {
        case NID_pbe_WithSHA1And128BitRC4:
        case NID_pbe_WithSHA1And40BitRC4:
        case NID_pbe_WithSHA1And3_Key_TripleDES_CBC:
        case NID_pbe_WithSHA1And2_Key_TripleDES_CBC:
        case NID_pbe_WithSHA1And128BitRC2_CBC:
        case NID_pbe_WithSHA1And40BitRC2_CBC:
            return true;
        default:
            return false;
    }
}

// The derivation an encryption algorithm of a part or a key runs: PBES2, the
// schemes of PKCS#12 (key and IV each derived, in blocks of the digest) and
// those of PKCS#5 v1.5 (one PBKDF1 for both). Nothing for an algorithm
// OpenSSL does not derive with.
MaybeDerivation encryptionDerivation(const X509_ALGOR* algorithm) {
    if (algorithm == nullptr) {
        return std::nullopt;
    }
    const int nid = OBJ_obj2nid(algorithm->algorithm);
    if (nid == NID_pbes2) {
        return pbes2Derivation(algorithm, 32);
    }
    int cipherNid = NID_undef;
    int digestNid = NID_undef;
    if (EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, &cipherNid, &digestNid, nullptr) != 1) {
        return std::nullopt;
    }
    const auto params = unpack<PBEPARAM, PBEPARAM_free>(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter);
    if (!params) {
        return std::nullopt;
    }
    const std::int64_t hash = weightsOf(familyOf(digestNid)).hash;
    std::int64_t outputBlocks = 1;
    if (isPkcs12Scheme(nid)) {
        // Unknown lengths as the longest of these schemes: 3DES.
        std::int64_t keyBytes = 24;
        std::int64_t ivBytes = 8;
        if (const EVP_CIPHER* cipher = EVP_get_cipherbynid(cipherNid)) {
            keyBytes = EVP_CIPHER_get_key_length(cipher);
            ivBytes = EVP_CIPHER_get_iv_length(cipher);
        }
        const std::int64_t size = digestSize(digestNid);
        outputBlocks = blocks(keyBytes, size) + (ivBytes > 0 ? blocks(ivBytes, size) : 0);
    }
    return Derivation{countOf(params->iter), saturatedProduct(outputBlocks, hash)};
}

bool isShroudedKey(const PKCS12_SAFEBAG* bag) {
    return PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag;
}

// Encrypted or not: each is decoded and paired with the certificates.
bool isKey(const PKCS12_SAFEBAG* bag) {
    return isShroudedKey(bag) || PKCS12_SAFEBAG_get_nid(bag) == NID_keyBag;
}

// Whether a derivation by this algorithm tells no password from the empty
// one: the PKCS#12 derivation turns the empty password into a BMPString's
// terminating zero and no password into nothing; PBKDF1 and PBKDF2 take
// both as no bytes.
bool tellsEmptyFromNone(const X509_ALGOR* encryption) {
    return encryption != nullptr && isPkcs12Scheme(OBJ_obj2nid(encryption->algorithm));
}

bool samePassword(const char* a, const char* b, bool emptyDiffers) {
    if (a == nullptr || b == nullptr) {
        const char* other = a == nullptr ? b : a;
        return other == nullptr || (!emptyDiffers && *other == '\0');
    }
    return std::strcmp(a, b) == 0;
}

std::vector<const char*> distinct(std::span<const char* const> passwords, bool emptyDiffers) {
    std::vector<const char*> out;
    for (const char* password : passwords) {
        if (std::none_of(out.begin(), out.end(), [&](const char* earlier) {
                return samePassword(earlier, password, emptyDiffers);
            })) {
            out.push_back(password);
        }
    }
    if (out.empty()) {
        out.push_back(nullptr);
    }
    return out;
}

// The kind by its short name, which OpenSSL keeps as a fixed ASCII text.
const X509_ALGOR* macDigest(const PKCS12* p12) {
    const X509_ALGOR* algorithm = nullptr;
    PKCS12_get0_mac(nullptr, &algorithm, nullptr, nullptr, p12);
    return algorithm;
}

}  // namespace

std::vector<const char*> Pkcs12IterationCheck::passwordsFor(const X509_ALGOR* encryption,
                                                            std::span<const char* const> passwords) {
    return distinct(passwords, tellsEmptyFromNone(encryption));
}

std::vector<const char*> Pkcs12IterationCheck::passwordsForMac(const PKCS12* p12,
                                                               std::span<const char* const> passwords) {
    const X509_ALGOR* digest = p12 == nullptr ? nullptr : macDigest(p12);
    const bool pbmac1 = digest != nullptr && OBJ_obj2nid(digest->algorithm) == NID_pbmac1;
    return distinct(passwords, !pbmac1);
}

Pkcs12IterationCheck::Pkcs12IterationCheck(const PKCS12* p12, std::span<const char* const> passwords) {
    if (p12 == nullptr) {
        return;
    }
    const bool mac = PKCS12_mac_present(p12) == 1;
    if (mac) {
        countMac(p12, passwords);
    }
    // Without a MAC, the first encrypted part or key is what the passwords
    // are tried on; everything else is derived once a password opened it.
    bool firstPending = !mac;
    const auto count = [&](const X509_ALGOR* encryption) {
        const std::int64_t work = derivationWork(encryption);
        if (!firstPending) {
            restWork_ = saturatedSum(restWork_, work);
            return;
        }
        firstPending = false;
        firstWork_ = work;
        firstTries_ = static_cast<std::int64_t>(passwordsFor(encryption, passwords).size());
    };
    const AuthSafesPtr parts(PKCS12_unpack_authsafes(p12));
    for (int i = 0; parts && i < sk_PKCS7_num(parts.get()) && !excess_; ++i) {
        const PKCS7* part = sk_PKCS7_value(parts.get(), i);
        if (PKCS7_type_is_data(part)) {
            const SafeBagsPtr bags(PKCS12_unpack_p7data(const_cast<PKCS7*>(part)));
            forEachBagInOrder(bags.get(), [&](const PKCS12_SAFEBAG* bag) {
                keys_ += isKey(bag) ? 1 : 0;
                if (isShroudedKey(bag)) {
                    count(encryptionOfKey(bag));
                }
                return !excess_;
            });
        } else if (PKCS7_type_is_encrypted(part)) {
            // Counted whether or not its algorithm decodes: the number of
            // parts is bounded before any is opened.
            ++encryptedParts_;
            count(encryptionOfPart(part));
        }
    }
    judgeTotals();
    ERR_clear_error();
}

void Pkcs12IterationCheck::countMac(const PKCS12* p12, std::span<const char* const> passwords) {
    const X509_ALGOR* digest = nullptr;
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(nullptr, &digest, nullptr, &iterations, p12);
    const std::int64_t count = countOf(iterations);
    firstTries_ = static_cast<std::int64_t>(passwordsForMac(p12, passwords).size());
    if (digest != nullptr && OBJ_obj2nid(digest->algorithm) == NID_pbmac1) {
        // The count that derives is PBKDF2's; the MAC's own must still be sane.
        if (outside(count) && !excess_) {
            excess_ = Pkcs12Excess{Pkcs12Excess::Kind::Count, count};
            return;
        }
        if (const MaybeDerivation derivation = pbes2Derivation(digest, 32)) {
            firstWork_ = countedWork(derivation->count, derivation->weight);
        }
        return;
    }
    // The PKCS#12 derivation of one key as long as the digest's output.
    const int digestNid = digest == nullptr ? NID_undef : OBJ_obj2nid(digest->algorithm);
    firstWork_ = countedWork(count, weightsOf(familyOf(digestNid)).hash);
}

std::int64_t Pkcs12IterationCheck::derivationWork(const X509_ALGOR* encryption) {
    const MaybeDerivation derivation = encryptionDerivation(encryption);
    return derivation ? countedWork(derivation->count, derivation->weight) : 0;
}

std::int64_t Pkcs12IterationCheck::countedWork(std::int64_t count, std::int64_t weight) {
    if (outside(count)) {
        if (!excess_) {
            excess_ = Pkcs12Excess{Pkcs12Excess::Kind::Count, count};
        }
        return 0;
    }
    return saturatedProduct(count, weight);
}

void Pkcs12IterationCheck::opened(std::size_t tries) {
    if (triesTaken_) {
        return;
    }
    triesTaken_ = static_cast<std::int64_t>(tries);
    judgeTotals();
}

void Pkcs12IterationCheck::addOpenedPart(std::size_t index, const STACK_OF(PKCS12_SAFEBAG) * bags) {
    if (excess_ || bags == nullptr || std::find(opened_.begin(), opened_.end(), index) != opened_.end()) {
        return;
    }
    opened_.push_back(index);
    forEachBagInOrder(bags, [&](const PKCS12_SAFEBAG* bag) {
        keys_ += isKey(bag) ? 1 : 0;
        if (isShroudedKey(bag)) {
            restWork_ = saturatedSum(restWork_, derivationWork(encryptionOfKey(bag)));
        }
        return !excess_;
    });
    judgeTotals();
}

std::int64_t Pkcs12IterationCheck::work() const {
    // Before a password is taken, the read may try every one and fail.
    const std::int64_t twelfths = triesTaken_
                                      ? saturatedSum(saturatedProduct(firstWork_, *triesTaken_), restWork_)
                                      : saturatedProduct(firstWork_, firstTries_);
    return twelfths / kTwelfths + (twelfths % kTwelfths != 0 ? 1 : 0);
}

void Pkcs12IterationCheck::judgeTotals() {
    if (excess_) {
        return;
    }
    if (encryptedParts_ > kMaxEncryptedParts) {
        excess_ = Pkcs12Excess{Pkcs12Excess::Kind::EncryptedParts, encryptedParts_};
    } else if (keys_ > kMaxKeys) {
        excess_ = Pkcs12Excess{Pkcs12Excess::Kind::Keys, keys_};
    } else if (work() > kMaxWork) {
        excess_ = Pkcs12Excess{Pkcs12Excess::Kind::Work, work()};
    }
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
        case Pkcs12Excess::Kind::Keys:
            return "CertStore: not read, " + value + " private keys are more than exports hold (at most " +
                   std::to_string(kMaxKeys) + "): " + shownPath;
        case Pkcs12Excess::Kind::RsaKeyBits:
            return "CertStore: not read, its RSA private key has a number of " + value +
                   " bits, beyond what keys use (at most " + std::to_string(Pkcs8KeyCheck::kMaxRsaBits) +
                   "): " + shownPath;
        case Pkcs12Excess::Kind::EcKeyBytes:
            return "CertStore: not read, its EC private key takes " + value +
                   " bytes, beyond what EC keys take (at most " + std::to_string(Pkcs8KeyCheck::kMaxEcBytes) +
                   "): " + shownPath;
        case Pkcs12Excess::Kind::Work:
            break;
    }
    return "CertStore: not read, its key derivations would take the work of " + value +
           " iterations of PBKDF2-HMAC-SHA-256, beyond what exports ask (at most " +
           std::to_string(kMaxWork) + "): " + shownPath;
}

}  // namespace velk::platform
