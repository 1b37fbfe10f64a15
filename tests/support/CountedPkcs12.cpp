/*
 * Builds a PKCS#12 file for a test identity from the switches of a CountedPkcs12, then writes new
 * iteration counts into it after the encryption and the MAC are done. make puts the certificate,
 * plus the key copies when keyInEncryptedPart is set, into one encrypted part. It adds any empty
 * encrypted parts and a clear part for keyBags, then seals and MACs everything at realIterations.
 * setIterations decodes an algorithm's parameters, sets the count and packs them back, so each
 * written count differs from the one the data was made with.
 */
#include "support/CountedPkcs12.h"

#include <stdexcept>

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "platform/OpenSslPtr.h"
#include "platform/certstore/LegacyPkcs12Algorithms.h"

namespace velk::test {

namespace {

void require(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("CountedPkcs12: ") + what);
    }
}

template <class T>
T* unpack(const ASN1_ITEM* item, const ASN1_TYPE* parameter) {
    T* value = static_cast<T*>(ASN1_TYPE_unpack_sequence(item, parameter));
    require(value != nullptr, "algorithm parameters");
    return value;
}

// Writes count (and a PBKDF2 PRF, unless 0) into a password-based
// algorithm's parameters.
void setIterations(X509_ALGOR* algorithm, long count, int prf = 0) {
    // PBES2 nests its PBKDF2 parameters inside its own. The inner ones are repacked into keyfunc
    // first, or the outer packing would still carry the old count.
    if (OBJ_obj2nid(algorithm->algorithm) == NID_pbes2) {
        PBE2PARAM* pbes2 = unpack<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter);
        PBKDF2PARAM* kdf = unpack<PBKDF2PARAM>(ASN1_ITEM_rptr(PBKDF2PARAM), pbes2->keyfunc->parameter);
        // The old PRF is replaced by one naming prf, with NULL parameters.
        if (prf != 0) {
            X509_ALGOR_free(kdf->prf);
            kdf->prf = X509_ALGOR_new();
            require(
                kdf->prf != nullptr && X509_ALGOR_set0(kdf->prf, OBJ_nid2obj(prf), V_ASN1_NULL, nullptr) == 1,
                "PBKDF2 PRF");
        }
        require(ASN1_INTEGER_set(kdf->iter, count) == 1 &&
                    ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf, &pbes2->keyfunc->parameter) &&
                    ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbes2, &algorithm->parameter),
                "PBES2 count");
        PBKDF2PARAM_free(kdf);
        PBE2PARAM_free(pbes2);
        return;
    }
    // Any other scheme is read as PKCS#12 PBE parameters, which hold only a salt and a count.
    PBEPARAM* pbe = unpack<PBEPARAM>(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter);
    require(ASN1_INTEGER_set(pbe->iter, count) == 1 &&
                ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBEPARAM), pbe, &algorithm->parameter),
            "PBE count");
    PBEPARAM_free(pbe);
}

}  // namespace

Der CountedPkcs12::make(const TestIdentity& identity) const {
    platform::loadLegacyPkcs12Algorithms();  // RC2 for the certificates
    const char* pass = password.c_str();
    // The certificate and every key copy carry this one id, which pairs them.
    static const unsigned char kKeyId[] = {'v', 'e', 'l', 'k'};
    STACK_OF(PKCS12_SAFEBAG)* certificateBags = nullptr;
    STACK_OF(PKCS12_SAFEBAG)* keyBags = nullptr;
    PKCS12_SAFEBAG* certificate = PKCS12_add_cert(&certificateBags, identity.certificate.get());
    require(certificate != nullptr &&
                PKCS12_add_localkeyid(certificate, const_cast<unsigned char*>(kKeyId), sizeof kKeyId),
            "certificate bag");
    for (int copy = 0; copy < keyCopies; ++copy) {
        // Key usage 0. Each copy is really shrouded at realIterations before its stated count is
        // overwritten.
        PKCS12_SAFEBAG* key = PKCS12_add_key(keyInEncryptedPart ? &certificateBags : &keyBags,
                                             identity.key.get(), 0, realIterations, keyEncryption, pass);
        require(
            key != nullptr && PKCS12_add_localkeyid(key, const_cast<unsigned char*>(kKeyId), sizeof kKeyId),
            "key bag");
        if (keyIterations != 0) {
            X509_ALGOR* algorithm = nullptr;
            // The shrouded key's algorithm is reached through its X509_SIG and edited in place.
            X509_SIG_getm(const_cast<X509_SIG*>(PKCS12_SAFEBAG_get0_pkcs8(key)), &algorithm, nullptr);
            setIterations(algorithm, keyIterations, keyPrf);
        }
    }
    // The key in clear too, where the store sees that the file holds one.
    require(!keyInEncryptedPart || PKCS12_add_key(&keyBags, identity.key.get(), 0, realIterations,
                                                  keyEncryption, pass) != nullptr,
            "key in clear");

    STACK_OF(PKCS7)* parts = nullptr;
    // parts starts empty, so the certificates' encrypted part is index 0.
    require(PKCS12_add_safe(&parts, certificateBags, certificateEncryption, realIterations, pass) == 1,
            "encrypted part");
    PKCS7* certificatePart = sk_PKCS7_value(parts, 0);
    if (certificateIterations != 0) {
        setIterations(certificatePart->d.encrypted->enc_data->algorithm, certificateIterations);
    }
    for (int i = 0; i < emptyEncryptedParts; ++i) {
        // An empty bag list still makes an encrypted part. Its bags are encoded into the part, so
        // the list is freed at once.
        STACK_OF(PKCS12_SAFEBAG)* none = sk_PKCS12_SAFEBAG_new_null();
        const bool added = none != nullptr &&
                           PKCS12_add_safe(&parts, none, certificateEncryption, realIterations, pass) == 1;
        sk_PKCS12_SAFEBAG_free(none);
        require(added, "empty encrypted part");
        if (emptyPartIterations != 0) {
            PKCS7* part = sk_PKCS7_value(parts, sk_PKCS7_num(parts) - 1);
            setIterations(part->d.encrypted->enc_data->algorithm, emptyPartIterations);
        }
    }
    if (keyBags != nullptr) {
        // Nid -1 leaves this part unencrypted. It holds the keys when they are not in the
        // encrypted part, and the extra copy when they are.
        require(PKCS12_add_safe(&parts, keyBags, -1, 0, nullptr) == 1, "part in clear");
    }
    sk_PKCS12_SAFEBAG_pop_free(certificateBags, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);

    platform::Pkcs12Ptr p12(PKCS12_add_safes(parts, 0));
    sk_PKCS7_pop_free(parts, PKCS7_free);
    require(p12 != nullptr, "authenticated safe");
    // The MAC is computed before its count is rewritten, so it checks only at realIterations.
    if (mac) {
        require(PKCS12_set_mac(p12.get(), pass, -1, nullptr, 0, realIterations, nullptr) == 1, "MAC");
    }
    if (macIterations != 0) {
        const ASN1_INTEGER* iterations = nullptr;
        // Without a MAC no count is found and the require throws, so macIterations needs mac set.
        PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12.get());
        require(iterations != nullptr &&
                    ASN1_INTEGER_set(const_cast<ASN1_INTEGER*>(iterations), macIterations) == 1,
                "MAC count");
    }
    const int size = i2d_PKCS12(p12.get(), nullptr);
    require(size > 0, "encoding");
    Der out(static_cast<std::size_t>(size));
    unsigned char* p = out.data();
    i2d_PKCS12(p12.get(), &p);
    return out;
}

// For example, parts 3 gives the certificates' part at the real count and two empty parts that
// state iterations.
CountedPkcs12 CountedPkcs12::partsWithoutMac(int parts, long iterations) {
    CountedPkcs12 file;
    file.mac = false;
    file.emptyEncryptedParts = parts - 1;
    file.emptyPartIterations = iterations;
    return file;
}

}  // namespace velk::test
