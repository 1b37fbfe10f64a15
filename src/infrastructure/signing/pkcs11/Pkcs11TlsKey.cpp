// RSA_METHOD, EC_KEY_METHOD, EVP_PKEY_METHOD and ENGINE are deprecated in
// OpenSSL 3, but they are the way to a key whose private operations are the
// application's own without a provider of its own.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "infrastructure/signing/pkcs11/Pkcs11TlsKey.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <p11-kit/pkcs11.h>

#include "infrastructure/signing/pkcs11/Pkcs11Module.h"
#include "infrastructure/signing/pkcs11/Pkcs11Objects.h"
#include "infrastructure/signing/pkcs11/Pkcs11Uri.h"
#include "infrastructure/signing/pkcs11/ReaderNotAnsweringException.h"

namespace velk::signing {

namespace {

using Holder = std::shared_ptr<Pkcs11TlsKey>;

// Each OpenSSL key holds the token key it signs with; the holder goes with
// the OpenSSL key.
void freeHolder(void*, void* held, CRYPTO_EX_DATA*, int, long, void*) {
    // Runs when OpenSSL frees an RSA or EC_KEY that carries a holder; deleting the heap copy of
    // the shared_ptr drops that key's reference, so the Pkcs11TlsKey (and its module) lives until
    // the last OpenSSL key made from it is freed.
    delete static_cast<Holder*>(held);
}

int rsaIndex() {
    // Allocated once, on first use, with freeHolder as its free callback; rsaKey stores the holder
    // and the sign callbacks look it up under this same index.
    static const int index = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, freeHolder);
    return index;
}

int ecIndex() {
    static const int index = EC_KEY_get_ex_new_index(0, nullptr, nullptr, nullptr, freeHolder);
    return index;
}

// A card's key was pulled out with the card, or its session ended with it.
bool cardGone(CK_RV rv) {
    // Any of these makes sign report Failure::CardOut instead of NotSigned; the session results
    // count too, because a session ends when its card is pulled.
    return rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_TOKEN_NOT_RECOGNIZED || rv == CKR_DEVICE_REMOVED ||
           rv == CKR_SLOT_ID_INVALID || rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED;
}

int rsaPrivateEncrypt(int size, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    // A null holder means an RSA key not built by rsaKey, which this method cannot sign for.
    auto* key = static_cast<Holder*>(RSA_get_ex_data(rsa, rsaIndex()));
    const int modulus = RSA_size(rsa);
    if (key == nullptr || size < 0 || modulus <= 0) {
        return -1;
    }
    CK_MECHANISM_TYPE mechanism = 0;
    // OpenSSL asks for PKCS#1 padding for a v1.5 signature, so the token's CKM_RSA_PKCS adds it;
    // with no padding, OpenSSL has already built the full PSS block and the token applies the bare
    // RSA operation.
    switch (padding) {
        case RSA_PKCS1_PADDING:
            mechanism = CKM_RSA_PKCS;
            break;
        case RSA_NO_PADDING:
            // RSA-PSS, padded by OpenSSL: the token's raw operation.
            mechanism = CKM_RSA_X_509;
            break;
        default:
            return -1;
    }
    // maxSize is the modulus length, so signOnToken refuses a longer answer and the pad below
    // cannot go negative.
    const Bytes signature = (*key)->sign(mechanism, {}, from, static_cast<std::size_t>(size), modulus);
    if (signature.empty()) {
        return -1;
    }
    // A raw result may drop its leading zero bytes; the signature is as
    // long as the modulus.
    const std::size_t pad = static_cast<std::size_t>(modulus) - signature.size();
    // Example: a 2048-bit key gives modulus 256; a 255-byte answer gets pad 1, so to holds one
    // zero byte and then the 255 bytes, and 256 is returned.
    std::memset(to, 0, pad);
    std::memcpy(to + pad, signature.data(), signature.size());
    return modulus;
}

int rsaPrivateDecrypt(int, const unsigned char*, unsigned char*, RSA*, int) {
    // Returning -1 makes every RSA decryption with this key fail.
    return -1;  // a TLS client's key only signs
}

const RSA_METHOD* rsaMethod() {
    static RSA_METHOD* method = [] {
        // Starting from a copy of OpenSSL's default method keeps public operations in software on
        // n and e; only the private encrypt and decrypt are replaced, and RSA_FLAG_EXT_PKEY marks
        // the private key as held outside. The method is built once and kept for the process.
        RSA_METHOD* m = RSA_meth_dup(RSA_PKCS1_OpenSSL());
        RSA_meth_set1_name(m, "VezoRodar PKCS#11 token key");
        RSA_meth_set_flags(m, RSA_meth_get_flags(m) | RSA_FLAG_EXT_PKEY);
        RSA_meth_set_priv_enc(m, rsaPrivateEncrypt);
        RSA_meth_set_priv_dec(m, rsaPrivateDecrypt);
        return m;
    }();
    return method;
}

// The precomputed kinv and r are not used: the token makes its own nonce.
ECDSA_SIG* ecSignDigest(const unsigned char* digest, int size, const BIGNUM*, const BIGNUM*, EC_KEY* ec) {
    auto* key = static_cast<Holder*>(EC_KEY_get_ex_data(ec, ecIndex()));
    const EC_GROUP* group = EC_KEY_get0_group(ec);
    if (key == nullptr || group == nullptr || size < 0) {
        return nullptr;
    }
    // The order's bit length rounded up to bytes: a 256-bit order gives 32, so the token must
    // answer exactly 64 bytes, r then s; any other length fails.
    const std::size_t half = (static_cast<std::size_t>(EC_GROUP_order_bits(group)) + 7) / 8;
    // CKM_ECDSA gives r and s, each as long as the group's order.
    const Bytes raw = (*key)->sign(CKM_ECDSA, {}, digest, static_cast<std::size_t>(size), 2 * half);
    if (raw.size() != 2 * half) {
        return nullptr;
    }
    ECDSA_SIG* signature = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(raw.data(), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + half, static_cast<int>(half), nullptr);
    // ECDSA_SIG_set0 takes r and s only when it succeeds, so every failure frees all three here.
    if (signature == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(signature, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(signature);
        return nullptr;
    }
    return signature;
}

// OpenSSL's ECDSA sign callback wants DER: ecSignDigest's r and s are encoded into der, a buffer
// the caller sized, returning 1 with derSize set, or 0.
int ecSign(int, const unsigned char* digest, int size, unsigned char* der, unsigned int* derSize,
           const BIGNUM* kinv, const BIGNUM* r, EC_KEY* ec) {
    ECDSA_SIG* signature = ecSignDigest(digest, size, kinv, r, ec);
    if (signature == nullptr) {
        return 0;
    }
    // i2d_ECDSA_SIG advances the pointer it is given, so a copy is passed and der is left alone.
    unsigned char* out = der;
    const int length = i2d_ECDSA_SIG(signature, &out);
    ECDSA_SIG_free(signature);
    if (length <= 0) {
        return 0;
    }
    *derSize = static_cast<unsigned int>(length);
    return 1;
}

const EC_KEY_METHOD* ecMethod() {
    static EC_KEY_METHOD* method = [] {
        // The copy of OpenSSL's defaults keeps verification and key handling in software; only
        // signing is replaced, with the default setup kept alongside ecSign and ecSignDigest.
        EC_KEY_METHOD* m = EC_KEY_METHOD_new(EC_KEY_OpenSSL());
        int (*setup)(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) = nullptr;
        EC_KEY_METHOD_get_sign(EC_KEY_OpenSSL(), nullptr, &setup, nullptr);
        EC_KEY_METHOD_set_sign(m, ecSign, setup, ecSignDigest);
        return m;
    }();
    return method;
}

// RSA-PSS on a token without a raw RSA operation: the token pads, so it is
// handed the digest and the scheme's parameters, before OpenSSL pads.
struct PssScheme {
    // The digest mechanism and the MGF1 generator that go into CK_RSA_PKCS_PSS_PARAMS.
    CK_MECHANISM_TYPE hash = 0;
    CK_RSA_PKCS_MGF_TYPE mgf = 0;
};

std::optional<PssScheme> pssSchemeOf(const EVP_MD* md) {
    // Only SHA-1 and the SHA-2 digests map; any other digest, or none, gives nullopt and pssSign
    // fails.
    switch (md != nullptr ? EVP_MD_get_type(md) : NID_undef) {
        case NID_sha256:
            return PssScheme{CKM_SHA256, CKG_MGF1_SHA256};
        case NID_sha384:
            return PssScheme{CKM_SHA384, CKG_MGF1_SHA384};
        case NID_sha512:
            return PssScheme{CKM_SHA512, CKG_MGF1_SHA512};
        case NID_sha224:
            return PssScheme{CKM_SHA224, CKG_MGF1_SHA224};
        case NID_sha1:
            return PssScheme{CKM_SHA_1, CKG_MGF1_SHA1};
        default:
            return std::nullopt;
    }
}

using PkeySign = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);
// Set by pssPkeyMethod from OpenSSL's built-in RSA method; pssSign hands it every signature that
// is not RSA-PSS with a token key.
PkeySign defaultRsaSign = nullptr;

// The salt's length as OpenSSL's special values mean it.
long pssSaltLength(int salt, const EVP_MD* md, const RSA* rsa) {
    const int digest = EVP_MD_get_size(md);
    switch (salt) {
        // Example: a 2048-bit key with SHA-256 has digest 32 and emLength (2047 + 7) / 8 = 256, so
        // the maximum salt is 256 - 32 - 2 = 222; DIGEST gives 32. An explicit length passes
        // unchanged, and any other negative value stays negative, which pssSign refuses.
        case RSA_PSS_SALTLEN_DIGEST:
            return digest;
        case RSA_PSS_SALTLEN_MAX:
        case RSA_PSS_SALTLEN_AUTO: {
            const int bits = RSA_bits(rsa);
            const int emLength = (bits - 1 + 7) / 8;
            return emLength - digest - 2;
        }
        default:
            return salt;
    }
}

int pssSign(EVP_PKEY_CTX* ctx, unsigned char* signature, size_t* size, const unsigned char* digest,
            size_t digestSize) {
    EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
    const RSA* rsa = pkey != nullptr ? EVP_PKEY_get0_RSA(pkey) : nullptr;
    auto* key = rsa != nullptr ? static_cast<Holder*>(RSA_get_ex_data(rsa, rsaIndex())) : nullptr;
    int padding = 0;
    // Without a token holder, or for padding other than PSS, OpenSSL's own RSA sign runs, which
    // for a token key still reaches rsaPrivateEncrypt.
    if (key == nullptr || EVP_PKEY_CTX_get_rsa_padding(ctx, &padding) != 1 ||
        padding != RSA_PKCS1_PSS_PADDING) {
        return defaultRsaSign(ctx, signature, size, digest, digestSize);
    }
    const std::size_t modulus = static_cast<std::size_t>(RSA_size(rsa));
    // A null output buffer is OpenSSL's size query: the answer is the modulus length, and nothing
    // is signed.
    if (signature == nullptr) {
        *size = modulus;
        return 1;
    }
    const EVP_MD* md = nullptr;
    const EVP_MD* mgf1 = nullptr;
    int salt = 0;
    // On entry size holds the buffer's capacity, which must fit a modulus-long signature.
    if (EVP_PKEY_CTX_get_signature_md(ctx, &md) != 1 || EVP_PKEY_CTX_get_rsa_mgf1_md(ctx, &mgf1) != 1 ||
        EVP_PKEY_CTX_get_rsa_pss_saltlen(ctx, &salt) != 1 || *size < modulus) {
        return -1;
    }
    const std::optional<PssScheme> hash = pssSchemeOf(md);
    // With no MGF1 digest set, the signature digest also serves the mask.
    const std::optional<PssScheme> mask = pssSchemeOf(mgf1 != nullptr ? mgf1 : md);
    const long saltLength = hash ? pssSaltLength(salt, md, rsa) : -1;
    // The token's CKM_RSA_PKCS_PSS signs an already made digest, so the input must be exactly the
    // digest's length.
    if (!hash || !mask || saltLength < 0 || digestSize != static_cast<std::size_t>(EVP_MD_get_size(md))) {
        return -1;
    }
    // The parameters travel as the bytes of the struct; signOnToken points the mechanism at them
    // with this length.
    CK_RSA_PKCS_PSS_PARAMS params{hash->hash, mask->mgf, static_cast<CK_ULONG>(saltLength)};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&params);
    const Bytes made =
        (*key)->sign(CKM_RSA_PKCS_PSS, Bytes(bytes, bytes + sizeof params), digest, digestSize, modulus);
    if (made.empty()) {
        return -1;
    }
    // The same left padding with zero bytes as rsaPrivateEncrypt, up to the modulus length.
    const std::size_t pad = modulus - made.size();
    std::memset(signature, 0, pad);
    std::memcpy(signature + pad, made.data(), made.size());
    *size = modulus;
    return 1;
}

// OpenSSL's own RSA methods, but for an RSA-PSS signature of a key whose
// token pads.
EVP_PKEY_METHOD* pssPkeyMethod() {
    static EVP_PKEY_METHOD* method = [] {
        const EVP_PKEY_METHOD* builtIn = EVP_PKEY_meth_find(EVP_PKEY_RSA);
        EVP_PKEY_METHOD* m = EVP_PKEY_meth_new(EVP_PKEY_RSA, EVP_PKEY_FLAG_AUTOARGLEN);
        if (builtIn == nullptr || m == nullptr) {
            EVP_PKEY_meth_free(m);
            return static_cast<EVP_PKEY_METHOD*>(nullptr);
        }
        // The copy brings all of OpenSSL's RSA callbacks; only the sign step is swapped, keeping
        // the built-in sign init, and the built-in sign is saved for pssSign to fall back on.
        EVP_PKEY_meth_copy(m, builtIn);
        int (*signInit)(EVP_PKEY_CTX*) = nullptr;
        EVP_PKEY_meth_get_sign(builtIn, &signInit, &defaultRsaSign);
        EVP_PKEY_meth_set_sign(m, signInit, pssSign);
        return m;
    }();
    return method;
}

int pssPkeyMethods(ENGINE*, EVP_PKEY_METHOD** method, const int** nids, int nid) {
    static const int kNids[] = {EVP_PKEY_RSA};
    // OpenSSL calls this first with no method to learn the key types the engine serves (RSA only),
    // then once per type for the method itself.
    if (method == nullptr) {
        *nids = kNids;
        return 1;
    }
    *method = nid == EVP_PKEY_RSA ? pssPkeyMethod() : nullptr;
    return *method != nullptr ? 1 : 0;
}

// The only way in OpenSSL 3 to give one key methods of its own: an engine
// of this process (nothing loaded) that carries them, set on that key only.
ENGINE* pssEngine() {
    static ENGINE* engine = [] {
        // ENGINE_init takes a functional reference besides ENGINE_new's structural one; after the
        // structural one is freed, the functional reference keeps the engine alive.
        ENGINE* e = ENGINE_new();
        if (e == nullptr || ENGINE_set_id(e, "vezorodar-token-pss") != 1 ||
            ENGINE_set_name(e, "RSA-PSS padded by a PKCS#11 token") != 1 ||
            ENGINE_set_pkey_meths(e, pssPkeyMethods) != 1 || ENGINE_init(e) != 1) {
            ENGINE_free(e);
            return static_cast<ENGINE*>(nullptr);
        }
        // The functional reference is kept for the process.
        ENGINE_free(e);
        return e;
    }();
    return engine;
}

platform::EvpPkeyPtr rsaKey(const EVP_PKEY* publicKey, Holder holder) {
    // Only the public n and e are copied into a new RSA; the private half stays on the token.
    const RSA* from = EVP_PKEY_get0_RSA(publicKey);
    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    RSA_get0_key(from, &n, &e, nullptr);
    RSA* rsa = RSA_new();
    BIGNUM* modulus = BN_dup(n);
    BIGNUM* exponent = BN_dup(e);
    platform::EvpPkeyPtr key(EVP_PKEY_new());
    // RSA_set0_key takes the copies only when it succeeds, so each earlier failure frees them
    // here.
    if (rsa == nullptr || modulus == nullptr || exponent == nullptr || !key ||
        RSA_set_method(rsa, rsaMethod()) != 1 || RSA_set0_key(rsa, modulus, exponent, nullptr) != 1) {
        BN_free(modulus);
        BN_free(exponent);
        RSA_free(rsa);
        return {};
    }
    // The shared_ptr is copied to the heap so the ex-data slot holds a plain pointer; once stored,
    // freeing rsa deletes it through freeHolder.
    auto* held = new Holder(std::move(holder));
    if (RSA_set_ex_data(rsa, rsaIndex(), held) != 1) {
        delete held;
        RSA_free(rsa);
        return {};
    }
    // EVP_PKEY_assign_RSA takes rsa only when it succeeds; key itself is freed by its owning
    // pointer.
    if (EVP_PKEY_assign_RSA(key.get(), rsa) != 1) {
        RSA_free(rsa);
        return {};
    }
    return key;
}

platform::EvpPkeyPtr rsaKeyPaddedOnToken(const EVP_PKEY* publicKey, Holder holder) {
    platform::EvpPkeyPtr key = rsaKey(publicKey, std::move(holder));
    ENGINE* engine = pssEngine();
    // Setting the engine on this one key makes OpenSSL take its pkey methods from pssEngine, so
    // only keys made here reach pssSign.
    if (!key || engine == nullptr || EVP_PKEY_set1_engine(key.get(), engine) != 1) {
        return {};
    }
    return key;
}

platform::EvpPkeyPtr ecKey(const EVP_PKEY* publicKey, Holder holder) {
    // The copy carries the group and public point; it then gets the method whose signing goes to
    // the token.
    EC_KEY* ec = EC_KEY_dup(EVP_PKEY_get0_EC_KEY(publicKey));
    platform::EvpPkeyPtr key(EVP_PKEY_new());
    if (ec == nullptr || !key || EC_KEY_set_method(ec, ecMethod()) != 1) {
        EC_KEY_free(ec);
        return {};
    }
    auto* held = new Holder(std::move(holder));
    if (EC_KEY_set_ex_data(ec, ecIndex(), held) != 1) {
        delete held;
        EC_KEY_free(ec);
        return {};
    }
    if (EVP_PKEY_assign_EC_KEY(key.get(), ec) != 1) {
        EC_KEY_free(ec);
        return {};
    }
    return key;
}

struct Signed {
    Bytes signature;
    CK_RV rv = CKR_OK;
};

// In one session of the token: its key found by CKA_ID (visible in the login
// kept on the token), then the signature.
Signed signOnToken(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot, const Bytes& ckaId, CK_MECHANISM_TYPE type,
                   Bytes parameters, Bytes input, std::size_t maxSize) {
    // rv starts as CKR_OK; each failing step overwrites it and returns with an empty signature.
    Signed out;
    const Pkcs11Session session(f, slot);
    if (session.openResult() != CKR_OK) {
        out.rv = session.openResult();
        return out;
    }
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                           {CKA_ID, const_cast<std::uint8_t*>(ckaId.data()), ckaId.size()}};
    CK_OBJECT_HANDLE key = 0;
    // findFirstObject returns 1 when no key matched.
    if (const CK_RV found = findFirstObject(f, session.handle(), tmpl, 2, key); found != 0) {
        // None: the token is not logged in (a private key shows only then).
        out.rv = found == 1 ? CKR_USER_NOT_LOGGED_IN : found;
        return out;
    }
    CK_MECHANISM mechanism{type, parameters.empty() ? nullptr : parameters.data(), parameters.size()};
    if (out.rv = f->C_SignInit(session.handle(), &mechanism, key); out.rv != CKR_OK) {
        return out;
    }
    // The first C_Sign, with no buffer, only asks the length; zero or more than maxSize is refused
    // before any buffer is made.
    CK_ULONG length = 0;
    if (out.rv = f->C_Sign(session.handle(), input.data(), input.size(), nullptr, &length);
        out.rv != CKR_OK) {
        return out;
    }
    if (length == 0 || length > maxSize) {
        out.rv = CKR_GENERAL_ERROR;
        return out;
    }
    out.signature.resize(length);
    out.rv = f->C_Sign(session.handle(), input.data(), input.size(), out.signature.data(), &length);
    // The second call may report a shorter length than the first; the signature is cut to it, or
    // emptied when the call failed.
    out.signature.resize(out.rv == CKR_OK ? std::min<std::size_t>(length, out.signature.size()) : 0);
    return out;
}

}  // namespace

std::shared_ptr<Pkcs11TlsKey> Pkcs11TlsKey::open(const std::string& modulePath,
                                                 const std::string& certificateId, unsigned long slotId) {
    // The "<slot>:<hex>" form is tried first, and the text is read as a PKCS#11 URI only when it
    // yields no CKA_ID; the slot comes from slotId either way.
    Bytes ckaId = parsePkcs11CertificateId(certificateId).ckaId;
    if (ckaId.empty()) {
        const std::optional<Pkcs11Uri> uri = Pkcs11Uri::parse(certificateId);
        ckaId = uri ? uri->id : Bytes();
    }
    if (ckaId.empty()) {
        return nullptr;
    }
    Pkcs11Module::Failure failure;
    Pkcs11Module module = Pkcs11Module::acquire(modulePath, failure);
    if (!module.usable()) {
        return nullptr;
    }
    // Built through shared_ptr because privateKey depends on shared_from_this.
    return std::shared_ptr<Pkcs11TlsKey>(
        new Pkcs11TlsKey(std::make_unique<Pkcs11Module>(std::move(module)), std::move(ckaId), slotId));
}

Pkcs11TlsKey::Pkcs11TlsKey(std::unique_ptr<Pkcs11Module> module, Bytes ckaId, unsigned long slotId)
    : module_(std::move(module)), ckaId_(std::move(ckaId)), slotId_(slotId) {}

// The module's hold goes with the last OpenSSL key made of this one.
Pkcs11TlsKey::~Pkcs11TlsKey() = default;

platform::EvpPkeyPtr Pkcs11TlsKey::privateKey(X509* certificate, bool pssOnToken) {
    const EVP_PKEY* publicKey = certificate != nullptr ? X509_get0_pubkey(certificate) : nullptr;
    platform::EvpPkeyPtr key;
    if (publicKey != nullptr && EVP_PKEY_get_base_id(publicKey) == EVP_PKEY_RSA) {
        key = pssOnToken ? rsaKeyPaddedOnToken(publicKey, shared_from_this())
                         : rsaKey(publicKey, shared_from_this());
    } else if (publicKey != nullptr && EVP_PKEY_get_base_id(publicKey) == EVP_PKEY_EC) {
        key = ecKey(publicKey, shared_from_this());
    }
    // Clears errors left by a failed build so they are not reported by later OpenSSL calls in the
    // handshake.
    ERR_clear_error();
    return key;
}

Bytes Pkcs11TlsKey::sign(unsigned long mechanism, const Bytes& parameters, const unsigned char* input,
                         std::size_t size, std::size_t maxSize) {
    try {
        const Signed result =
            module_->run([slot = slotId_.load(), ckaId = ckaId_, mechanism, parameters,
                          data = Bytes(input, input + size), maxSize](const Pkcs11Calls& calls) {
                return signOnToken(calls.f, slot, ckaId, mechanism, parameters, data, maxSize);
            });
        if (result.rv == CKR_OK && !result.signature.empty()) {
            return result.signature;
        }
        lastResult_ = result.rv;
        // A success leaves failure_ as it was, so takeFailure still reports an earlier failure.
        failure_ = cardGone(result.rv) ? Failure::CardOut : Failure::NotSigned;
    } catch (const ReaderNotAnsweringException&) {
        failure_ = Failure::NotAnswering;
    } catch (...) {
        // Nothing may leave an OpenSSL callback.
        failure_ = Failure::NotSigned;
    }
    return {};
}

}  // namespace velk::signing
