#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/RegularFile.h"
#include "platform/StoreFileVerdicts.h"

namespace velk::platform {

// Reads one file of the certificate store's folder into its entry, as
// CertStore describes the folder, or leaves it out with the WARN line that
// says why. Nothing derives before Pkcs12IterationCheck has found the file
// within bounds; then its MAC is tried with no and with the empty password,
// and its parts and key are opened once, with the one its MAC takes (no
// password for a file without a MAC), as PKCS12_parse opens them when the key
// is read. A file that does not open so is PIN-protected and shows only its
// parts in clear.
class StoreFileJudge {
public:
    // A PKCS#12 file with its chain stays far below this; the sidecar too.
    static constexpr std::uint64_t kMaxFileBytes = 4 * 1024 * 1024;

    // path's verdict from its bytes, just read with status (readWholeRegularFile
    // bounded by kMaxFileBytes); its sidecar and companion are read here.
    // Nothing when the process is asked to end meanwhile (QuitRequest): the
    // judging is given up between two derivations. Never throws but for
    // memory.
    static std::optional<StoreFileVerdict> judge(const std::filesystem::path& path, WholeFileStatus status,
                                                 std::string bytes);
};

}  // namespace velk::platform
