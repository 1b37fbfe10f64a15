#pragma once

#include <string>
#include <vector>

#include "support/TestPki.h"

namespace velk::test {

// Private keys as anyone can write them into a PKCS#12 file: their DER is
// composed here, never made or decoded by OpenSSL, so the numbers are what
// the test chooses. A DSA key of 65,536 bits, which no tool would generate
// in any time, is made at once; its p need not be prime.
struct ComposedKey {
    // PrivateKeyInfo of a DSA key whose p, g and x have bits bits, q 256.
    static Der dsa(int bits);
    // PrivateKeyInfo of a two-prime RSA key whose modulus has modulusBits
    // bits and whose other numbers have otherBits (not a working key).
    static Der rsa(int modulusBits, int otherBits);
    // PrivateKeyInfo of an EC key on P-256 whose private value takes
    // valueBytes bytes.
    static Der ec(int valueBytes);
};

// One entry of a composed file: a certificate and the key written for it.
struct ComposedEntry {
    const TestIdentity* identity;
    Der privateKeyInfo;  // DER
};

// A PKCS#12 file of each entry's certificate and key, both under a local key
// id of the entry's own. Without a password the key bags are clear and the
// file has no MAC; with one the keys are shrouded (AES-256, few iterations)
// and the file has a MAC, the certificates staying in clear.
Der pkcs12WithKeys(const std::vector<ComposedEntry>& entries, const std::string& password);
// The file of one entry: identity's certificate and the key privateKeyInfo.
Der pkcs12WithKey(const TestIdentity& identity, const Der& privateKeyInfo, const std::string& password);
// A working key's PrivateKeyInfo, as OpenSSL writes it.
Der privateKeyInfoOf(EVP_PKEY* key);

}  // namespace velk::test
