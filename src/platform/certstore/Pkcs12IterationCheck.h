#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <openssl/pkcs12.h>

namespace velk::platform {

// What a PKCS#12 file asks beyond real exports: more key-derivation work
// (Pkcs12IterationCheck), or an RSA or EC private key larger than real ones
// (Pkcs8KeyCheck).
struct Pkcs12Excess {
    enum class Kind {
        Count,           // one iteration count outside 1..kMaxIterations
        EncryptedParts,  // more encrypted parts than kMaxEncryptedParts
        Keys,            // more keys than kMaxKeys
        Work,            // the derivations of one read add up past kMaxWork
        RsaKeyBits,      // an RSA key with a number larger than real keys have
        EcKeyBytes,      // an EC key larger than real ones
    };
    Kind kind = Kind::Count;
    // The count, the number of parts or keys, the work; the key's largest
    // number in bits, its size in bytes.
    std::int64_t value = 0;

    bool operator==(const Pkcs12Excess&) const = default;
};

// The key-derivation work one read of a PKCS#12 file (Pkcs12Reader) will do,
// counted before it derives anything. Any file copied into the store folder
// is read, and one whose MAC or encryption asks for 2^31-1 iterations holds
// its reader for many minutes; real exports ask for a few thousand (OpenSSL
// 2048, Windows 2000, Java 10000) to 600,000 (GnuTLS, NSS). Each count is
// bounded, and so is the whole read: a file of fifty parts, each within the
// bound, would still hold its reader for a minute.
//
// Each read is counted for what it derives itself. It first tries its
// passwords, in turn, on the MAC (on the first encrypted part or key of a
// file without one); when none is taken it derives nothing more. Once one
// is taken (opened), every other encrypted part and key is derived once with
// it. So the listing of a file behind a PIN counts its MAC twice, and the
// read with the PIN counts the MAC once and then the rest. Each count weighs
// what one iteration of its derivation costs with its digest, in units of
// one iteration of PBKDF2 with HMAC-SHA-256 (what OpenSSL, Java, GnuTLS and
// NSS encrypt with today).
//
// The keys inside an encrypted part show their counts only once the part is
// opened; they are added (addOpenedPart) before any of them is derived.
class Pkcs12IterationCheck {
public:
    // Far above real exports (the most careful ask for 600,000), and one
    // derivation at this count still takes less than half a second.
    static constexpr std::int64_t kMaxIterations = 2'000'000;
    // Far beyond what exporters write (GnuTLS puts each certificate of a
    // chain in a part of its own; a Java keystore holds a key per entry): the
    // work bound below is what stops a file of many costly parts.
    static constexpr int kMaxEncryptedParts = 64;
    static constexpr int kMaxKeys = 64;
    // The weighted work of one read. The heaviest real export, openssl
    // -legacy at 2,000,000 iterations read without a password (its MAC tried
    // twice), comes to 7,000,000; a read at this bound takes about two
    // seconds of a core.
    static constexpr std::int64_t kMaxWork = 8'000'000;

    // Counts what the file shows before any password opens it: every count
    // in clear against its bound, its encrypted parts and keys, and the work
    // of its MAC (or of its first encrypted part or key, for a file without
    // a MAC) once for each of passwords the read will try on it. A read
    // tries at least one password (the empty list counts as no password).
    // p12 must outlive the check. Never throws but for memory.
    Pkcs12IterationCheck(const PKCS12* p12, std::span<const char* const> passwords);

    // The first excess found so far, if any.
    const std::optional<Pkcs12Excess>& excess() const { return excess_; }
    // The weighted work this read does, as far as counted so far.
    std::int64_t work() const;

    // A password opened the MAC (or the first encrypted part or key) at the
    // tries-th try: the read goes on to derive everything else once.
    void opened(std::size_t tries);
    // The keys the index-th part of the file (PKCS12_unpack_authsafes order)
    // shows once a password opened it, each to be derived once.
    void addOpenedPart(std::size_t index, const STACK_OF(PKCS12_SAFEBAG) * bags);

    // The passwords a read tries, in turn, on a derivation by the encryption
    // algorithm of a part or a key, or on the file's MAC: under PBKDF2 no
    // password and the empty one derive alike, and the empty one is not
    // tried again. No password when passwords is empty.
    static std::vector<const char*> passwordsFor(const X509_ALGOR* encryption,
                                                 std::span<const char* const> passwords);
    static std::vector<const char*> passwordsForMac(const PKCS12* p12,
                                                    std::span<const char* const> passwords);

    // The one WARN line for a file refused for that excess; path as it is
    // shown in the log.
    static std::string refusal(const std::string& shownPath, const Pkcs12Excess& excess);

private:
    // The work of one derivation by the encryption of a part or a key (0
    // when it derives nothing); a count outside its bound is the excess.
    std::int64_t derivationWork(const X509_ALGOR* encryption);
    std::int64_t countedWork(std::int64_t count, std::int64_t weight);
    void countMac(const PKCS12* p12, std::span<const char* const> passwords);
    // Sets the excess when none is set yet and the totals pass a bound.
    void judgeTotals();

    std::int64_t encryptedParts_ = 0;
    std::int64_t keys_ = 0;
    // In twelfths of the unit (the weights are in twelfths): one try of what
    // the passwords are tried on, and everything derived once after.
    std::int64_t firstWork_ = 0;
    std::int64_t firstTries_ = 1;
    std::int64_t restWork_ = 0;
    std::optional<std::int64_t> triesTaken_;  // set once a password opened the file
    std::vector<std::size_t> opened_;         // parts whose keys are counted
    std::optional<Pkcs12Excess> excess_;
};

}  // namespace velk::platform
