/*
 * Composes PKCS#8 PrivateKeyInfo DER by hand, so each key's sizes and numbers are the caller's,
 * and packs such keys with test certificates into PKCS#12 files. element writes every
 * tag-length-value, and the ComposedKey methods nest these into PrivateKeyInfo. pkcs12WithKeys has
 * OpenSSL parse each key only to wrap it in a bag. It puts every certificate and key bag into one
 * unencrypted part and adds a MAC when there is a password.
 */
#include "support/ComposedPkcs12.h"

#include <algorithm>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/pkcs12.h>

#include "platform/OpenSslPtr.h"

namespace velk::test {

namespace {

void require(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("ComposedPkcs12: ") + what);
    }
}

// A DER tag-length-value. Lengths under 128 take one byte. Longer ones are written big-endian
// after a lead byte of 0x80 plus their byte count, so a 300-byte content gets the length bytes
// 0x82 0x01 0x2C.
Der element(unsigned char tag, const Der& content) {
    Der out = {tag};
    const std::size_t size = content.size();
    if (size < 0x80) {
        out.push_back(static_cast<std::uint8_t>(size));
    } else {
        Der length;
        for (std::size_t rest = size; rest != 0; rest >>= 8) {
            length.insert(length.begin(), static_cast<std::uint8_t>(rest & 0xFF));
        }
        out.push_back(static_cast<std::uint8_t>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Der sequence(std::initializer_list<Der> items) {
    Der content;
    for (const Der& item : items) {
        content.insert(content.end(), item.begin(), item.end());
    }
    return element(0x30, content);
}

// A positive INTEGER of exactly bits bits, its lowest bit set, random between.
Der integer(int bits) {
    const platform::BignumPtr number(BN_new());
    // BN_RAND_TOP_ONE sets the top bit, so the number has exactly bits bits, and
    // BN_RAND_BOTTOM_ODD makes it odd.
    require(number && BN_rand(number.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD) == 1, "number");
    Der magnitude(static_cast<std::size_t>(BN_num_bytes(number.get())));
    BN_bn2bin(number.get(), magnitude.data());
    // DER reads a set high bit as negative, so a zero byte goes first: 256 bits give 32 bytes with
    // the top bit set, which are written as 33.
    if (magnitude.front() & 0x80) {
        magnitude.insert(magnitude.begin(), 0);
    }
    return element(0x02, magnitude);
}

Der smallInteger(std::uint8_t value) {
    return element(0x02, {value});
}

Der oid(int nid) {
    const ASN1_OBJECT* object = OBJ_nid2obj(nid);
    require(object != nullptr, "object");
    // The first call, without a buffer, only measures; the second writes and moves p past the
    // encoding.
    const int size = i2d_ASN1_OBJECT(object, nullptr);
    require(size > 0, "object encoding");
    Der out(static_cast<std::size_t>(size));
    unsigned char* p = out.data();
    i2d_ASN1_OBJECT(object, &p);
    return out;
}

// Version 0, the algorithm identifier, then the key's own encoding wrapped in an OCTET STRING.
Der privateKeyInfo(const Der& algorithm, const Der& key) {
    return sequence({smallInteger(0), algorithm, element(0x04, key)});
}

}  // namespace

Der ComposedKey::dsa(int bits) {
    // Parameters are p, q and g in that order; the private value x goes into the OCTET STRING as a
    // bare INTEGER.
    const Der parameters = sequence({integer(bits), integer(256), integer(bits)});
    return privateKeyInfo(sequence({oid(NID_dsa), parameters}), integer(bits));
}

Der ComposedKey::rsa(int modulusBits, int otherBits) {
    // Version 0, the modulus, public exponent 17, then the private exponent, both primes, both
    // exponents and the coefficient, each of otherBits.
    const Der key =
        sequence({smallInteger(0), integer(modulusBits), integer(17), integer(otherBits), integer(otherBits),
                  integer(otherBits), integer(otherBits), integer(otherBits), integer(otherBits)});
    return privateKeyInfo(sequence({oid(NID_rsaEncryption), element(0x05, {})}), key);
}

Der ComposedKey::ec(int valueBytes) {
    // The private value is one byte repeated valueBytes times inside an ECPrivateKey of version 1;
    // the curve is named in the algorithm parameters.
    Der value(static_cast<std::size_t>(valueBytes), 0x5A);
    const Der key = sequence({smallInteger(1), element(0x04, value)});
    return privateKeyInfo(sequence({oid(NID_X9_62_id_ecPublicKey), oid(NID_X9_62_prime256v1)}), key);
}

Der pkcs12WithKeys(const std::vector<ComposedEntry>& entries, const std::string& password) {
    // The list owns every bag made, whatever fails.
    STACK_OF(PKCS12_SAFEBAG)* bags = sk_PKCS12_SAFEBAG_new_null();
    bool made = bags != nullptr;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Der& privateKeyInfo = entries[i].privateKeyInfo;
        const unsigned char* p = privateKeyInfo.data();
        PKCS8_PRIV_KEY_INFO* info =
            d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(privateKeyInfo.size()));
        require(info != nullptr, "private key info");
        // Without a password the bag takes info over; the encrypting call (16 iterations) only
        // reads it, so info is freed below whenever no bag took it.
        PKCS12_SAFEBAG* key = password.empty()
                                  ? PKCS12_SAFEBAG_create0_p8inf(info)
                                  : PKCS12_SAFEBAG_create_pkcs8_encrypt(NID_aes_256_cbc, password.c_str(), -1,
                                                                        nullptr, 0, 16, info);
        if (!password.empty() || key == nullptr) {
            PKCS8_PRIV_KEY_INFO_free(info);
        }
        PKCS12_SAFEBAG* certificate = PKCS12_SAFEBAG_create_cert(entries[i].identity->certificate.get());
        // "key" for the first entry, "key1", "key2" after it.
        const std::string keyId = i == 0 ? "key" : "key" + std::to_string(i);
        // Certificate first, then key. A null bag, or one that cannot join the list, is freed and
        // marks the file failed, but the loop goes on, so later bags are still freed.
        for (PKCS12_SAFEBAG* bag : {certificate, key}) {
            if (bag == nullptr || !made || sk_PKCS12_SAFEBAG_push(bags, bag) <= 0) {
                PKCS12_SAFEBAG_free(bag);
                made = false;
                continue;
            }
            // Both bags of an entry get the same id, which pairs the key with its certificate.
            made =
                PKCS12_add_localkeyid(bag, reinterpret_cast<unsigned char*>(const_cast<char*>(keyId.data())),
                                      static_cast<int>(keyId.size())) == 1;
        }
    }
    STACK_OF(PKCS7)* parts = nullptr;
    // Nid -1 writes the bags as one unencrypted part. Since they are encoded into it, the list is
    // freed next whether this succeeded or not.
    made = made && PKCS12_add_safe(&parts, bags, -1, 0, nullptr) == 1;
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    // A failure anywhere above leaves p12 null and ends in the throw below.
    platform::Pkcs12Ptr p12(made ? PKCS12_add_safes(parts, 0) : nullptr);
    sk_PKCS7_pop_free(parts, PKCS7_free);
    require(p12 != nullptr, "file");
    // Only with a password: a MAC at 16 iterations with the default digest.
    require(password.empty() || PKCS12_set_mac(p12.get(), password.c_str(), -1, nullptr, 0, 16, nullptr) == 1,
            "MAC");
    Der der(static_cast<std::size_t>(i2d_PKCS12(p12.get(), nullptr)));
    unsigned char* out = der.data();
    i2d_PKCS12(p12.get(), &out);
    return der;
}

Der pkcs12WithKey(const TestIdentity& identity, const Der& privateKeyInfo, const std::string& password) {
    return pkcs12WithKeys({{&identity, privateKeyInfo}}, password);
}

Der privateKeyInfoOf(EVP_PKEY* key) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    require(info != nullptr, "private key info of a key");
    // A negative length from a failed encoding gives an empty result rather than a huge size.
    Der der(static_cast<std::size_t>(std::max(i2d_PKCS8_PRIV_KEY_INFO(info, nullptr), 0)));
    unsigned char* out = der.data();
    i2d_PKCS8_PRIV_KEY_INFO(info, &out);
    PKCS8_PRIV_KEY_INFO_free(info);
    return der;
}

}  // namespace velk::test
