#pragma once

#include <string>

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

// A PKCS#12 file of identity's certificate and the key privateKeyInfo (DER),
// both under one local key id. Without a password the key bag is clear and
// the file has no MAC; with one the key is shrouded (AES-256, few
// iterations) and the file has a MAC, the certificate staying in clear.
Der pkcs12WithKey(const TestIdentity& identity, const Der& privateKeyInfo, const std::string& password);

}  // namespace velk::test
