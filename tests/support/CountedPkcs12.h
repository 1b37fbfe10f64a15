#pragma once

#include <openssl/obj_mac.h>

#include "support/TestPki.h"

namespace velk::test {

// A PKCS#12 file whose iteration counts say what the test wants, as anyone
// can write into a file: it is made at a small count, and the counts asked
// for are then written over the real ones. No key derivation runs at the
// counts written, so a file that asks for 2^31-1 is made at once; it opens
// only where the real count is kept.
struct CountedPkcs12 {
    // Empty: the file opens without a PIN (the empty password).
    std::string password;
    // A PKCS#12 scheme (PBE parameters) or a cipher (PBES2 with PBKDF2).
    int keyEncryption = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
    int certificateEncryption = NID_pbe_WithSHA1And40BitRC2_CBC;
    // The key (with the counts below) in the encrypted part beside the
    // certificate, and a copy at the real count in a part of its own in clear
    // (where the key alone is otherwise).
    bool keyInEncryptedPart = false;
    // Shrouded copies of the key where it goes, each with the counts below.
    int keyCopies = 1;
    // Encrypted parts after the certificates' one that hold no bag, encrypted
    // as that one is, with emptyPartIterations written over the real count
    // (0 keeps it).
    int emptyEncryptedParts = 0;
    long emptyPartIterations = 0;
    // Without a MAC, as `openssl pkcs12 -nomac` makes a file.
    bool mac = true;
    // The count the file is made with.
    int realIterations = 64;
    // With PBES2 for the key: the HMAC its PBKDF2 is written to name (as
    // NID_hmacWithSHA512_224) along with keyIterations; 0 keeps it.
    int keyPrf = 0;
    // Written over the real count; 0 keeps it.
    long macIterations = 0;
    long keyIterations = 0;
    long certificateIterations = 0;

    Der make(const TestIdentity& identity) const;

    // A file without a MAC of parts encrypted parts: the certificates' one at
    // the real count, which the empty password opens, and parts - 1 empty
    // ones, each asking for iterations.
    static CountedPkcs12 partsWithoutMac(int parts, long iterations);
};

}  // namespace velk::test
