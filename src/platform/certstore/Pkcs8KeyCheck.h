#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "platform/certstore/Pkcs12IterationCheck.h"

namespace velk::platform {

// Whether a private key of a store file may be handed to OpenSSL to decode,
// told from its PKCS#8 encoding alone. Decoding computes with the numbers
// the file wrote: a DSA key's public value is g^x mod p, at whatever size of
// p the file chooses (a 25 KB file held a core for minutes, 394 KB for
// longer than anyone waits). So a key of a kind this agent does not use
// (any but RSA and EC) is never decoded, only named by its algorithm, and
// left out: the file's other keys are read (a Java keystore may hold an old
// DSA entry beside the RSA one). An RSA or EC key is decoded only within the
// sizes of real keys, read from its own DER lengths first; past them the
// file is refused, as no real export writes such a key. Never throws.
class Pkcs8KeyCheck {
public:
    // Twice the largest keys in use (8192 bits); a signature with one takes
    // a fraction of a second.
    static constexpr std::int64_t kMaxRsaBits = 16384;
    // An EC key with its curve written out in full (explicit parameters of
    // a 521-bit curve and the public point) takes under 1 KB.
    static constexpr std::int64_t kMaxEcBytes = 2048;

    enum class Verdict {
        Decode,    // a key of a kind and size this agent reads
        Skip,      // not a key's encoding: OpenSSL would not decode it either
        LeaveOut,  // a key of a kind this agent does not use: kind names it
        Refuse,    // the file is not read: excess says why
    };
    struct Result {
        Verdict verdict = Verdict::Skip;
        std::optional<Pkcs12Excess> excess;
        int kind = NID_undef;  // the key's algorithm, when left out (NID_undef: one OpenSSL does not know)
    };

    static Result judge(const PKCS8_PRIV_KEY_INFO* key);

    // The one WARN line for the keys of a file left out for their kinds
    // (judge's kind of each, in file order); path as it is shown in the log.
    static std::string leftOut(const std::string& shownPath, const std::vector<int>& kinds);
};

}  // namespace velk::platform
