#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/certstore/StoreCertificate.h"
#include "platform/certstore/StoreFileFingerprint.h"

namespace velk::platform {

// What reading a store file came to: its certificates to list, one for each
// of its keys, or none, the file left out (the reason told in its WARN line
// while it was judged).
using StoreFileVerdict = std::vector<StoreCertificate>;

// Each store file's verdict, kept for the life of the process until what it
// rests on changes (StoreFileFingerprint). The store is read at every use of
// a certificate (the main window, each run's listing and signing), and judging
// a file derives its keys and may log a WARN: kept, neither is repeated.
// Thread-safe: one judge runs for a file at a time, and another reader of
// the same file waits for its verdict rather than deriving it again.
class StoreFileVerdicts {
public:
    // Judges a file: its verdict, or nothing when it gave up (the process is
    // ending), and then nothing is kept.
    using Judge = std::function<std::optional<StoreFileVerdict>()>;

    // The verdict kept for path when it rests on fingerprint, else judge's.
    // An exception from judge leaves nothing kept and passes on.
    static StoreFileVerdict verdict(const std::string& path, const StoreFileFingerprint::Digest& fingerprint,
                                    const Judge& judge);

    // Forgets every file but those in paths (the folder's files now) and those
    // being judged, so what is kept stays within what the folder holds.
    static void keepOnly(const std::vector<std::string>& paths);

    // How many times a file was judged in this process.
    static std::uint64_t judgements();
    // How many readers wait now for the verdict another is judging.
    static int waiting();
};

}  // namespace velk::platform
