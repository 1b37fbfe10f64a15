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

// What a PKCS#12 file asks beyond real exports.
struct Pkcs12Excess {
    enum class Kind {
        Count,           // one iteration count outside 1..kMaxIterations
        EncryptedParts,  // more encrypted parts than kMaxEncryptedParts
        ShroudedKeys,    // more encrypted keys than kMaxShroudedKeys
        Work,            // the derivations of a whole read add up past kMaxWork
    };
    Kind kind = Kind::Count;
    std::int64_t value = 0;  // the count, the number of parts or keys, the work

    bool operator==(const Pkcs12Excess&) const = default;
};

// The work a PKCS#12 file asks of its reader, read before any key derivation
// runs. Any file copied into the store folder is read, and one whose MAC or
// encryption asks for 2^31-1 iterations holds its reader for many minutes;
// real exports ask for a few thousand (OpenSSL 2048, Windows 2000, Java 10000
// or 100000), the most careful some hundred thousand. Each count is bounded,
// and so is the whole file: real exports hold one or two encrypted parts and
// one or two keys, so a file of fifty parts, each within the bound, would
// still hold its reader for a minute. A file past any of these bounds is not
// opened at all.
//
// The keys inside an encrypted part show their counts only once a password
// opens that part. The check counts what the file shows without one first,
// and the number of parts before any is opened; the keys an opened part shows
// are added (addOpenedPart) before any of them is derived.
class Pkcs12IterationCheck {
public:
    // Far above real exports, and still cheap: one derivation at this count
    // took 0.15 s (the MAC's PKCS#12 derivation, SHA-256) to 0.45 s
    // (PBKDF2-HMAC-SHA256) on the 8-core build machine.
    static constexpr std::int64_t kMaxIterations = 2'000'000;
    // Twice what any export writes.
    static constexpr int kMaxEncryptedParts = 4;
    static constexpr int kMaxShroudedKeys = 4;
    // The iterations of every derivation a whole read may run: each count of
    // the file once for each password it may be derived with. Read with no
    // and with the empty password, a file at 600,000 iterations (MAC,
    // certificates and key) counts 3,600,000; a read at this bound takes a
    // second or two.
    static constexpr std::int64_t kMaxWork = 3 * kMaxIterations;

    // Tallies what the file shows without a password: its MAC, the encryption
    // of each encrypted part, the keys in its parts in clear. passwords: how
    // many passwords a read derives each count with (at least one). p12 must
    // outlive the check. Never throws but for memory.
    Pkcs12IterationCheck(const PKCS12* p12, std::size_t passwords);

    // The first excess found so far, if any.
    const std::optional<Pkcs12Excess>& excess() const { return excess_; }

    // The keys the index-th part of the file (PKCS12_unpack_authsafes order)
    // shows once a password opened it. A part opened with several passwords
    // counts with the most keys it showed.
    void addOpenedPart(std::size_t index, const STACK_OF(PKCS12_SAFEBAG) * bags);

    // The whole check for a caller that is about to open the file with
    // PKCS12_parse and each of passwords: what the file shows, then each
    // encrypted part opened with each of passwords, once all the above is
    // within bounds, for the keys inside. So no derivation beyond the bounds
    // runs here or in the caller's PKCS12_parse with those passwords. Nothing
    // when the file is within them, or does not decode. Never throws.
    static std::optional<Pkcs12Excess> check(const PKCS12* p12, std::span<const char* const> passwords);

    // The one WARN line for a file refused for that excess; path as it is
    // shown in the log.
    static std::string refusal(const std::string& shownPath, const Pkcs12Excess& excess);

private:
    // The keys of one part and the iterations they ask for.
    struct KeyTally {
        std::int64_t keys = 0;
        std::int64_t iterations = 0;
    };

    void tallyBags(const STACK_OF(PKCS12_SAFEBAG) * bags, KeyTally& tally);
    void addCount(std::optional<std::int64_t> count, std::int64_t& sum);
    // Sets the excess when none is set yet and the totals pass a bound.
    void judgeTotals();

    std::int64_t passwords_;
    std::int64_t encryptedParts_ = 0;
    std::int64_t shownIterations_ = 0;  // MAC, parts and keys in clear
    KeyTally keysInClear_;
    std::vector<std::pair<std::size_t, KeyTally>> opened_;  // by part index
    std::optional<Pkcs12Excess> excess_;
};

}  // namespace velk::platform
