#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <openssl/pkcs12.h>

namespace velk::platform {

// The work a PKCS#12 file asks of its reader, read before any key derivation
// runs. Any file copied into the store folder is read, and one whose MAC or
// encryption asks for 2^31-1 iterations holds its reader for many minutes;
// real exports ask for a few thousand (OpenSSL 2048, Windows 2000, Java 10000
// or 100000), the most careful some hundred thousand. A file that asks for
// more than kMaxIterations is not opened at all.
class Pkcs12IterationCheck {
public:
    // Far above real exports, and still cheap: one derivation at this count
    // took 0.15 s (the MAC's PKCS#12 derivation, SHA-256) to 0.45 s
    // (PBKDF2-HMAC-SHA256) on the 8-core build machine, and reading the store
    // derives a file's keys a handful of times.
    static constexpr std::int64_t kMaxIterations = 2'000'000;

    // The first count outside 1..kMaxIterations that the file asks for, in its
    // MAC, its encrypted parts or its shrouded keys; nothing when all are
    // within. scrypt counts N*r*p. The keys inside an encrypted part are read
    // by opening that part with each of passwords, the ones the caller is about
    // to open the file with (the part's own count checked first): so no
    // derivation beyond the bound runs here or in the caller's PKCS12_parse
    // with those passwords. Never throws.
    static std::optional<std::int64_t> excessCount(const PKCS12* p12, std::span<const char* const> passwords);

    // The one WARN line for a file refused for that count; path as it is
    // shown in the log.
    static std::string refusal(const std::string& shownPath, std::int64_t count);
};

}  // namespace velk::platform
