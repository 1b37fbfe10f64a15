#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/RegularFile.h"
#include "platform/certstore/StoreFileVerdicts.h"

namespace velk::platform {

// Reads one file of the certificate store's folder into its entries, one for
// each key that has its certificate, as CertStore describes the folder, or
// leaves it out with the WARN line that says why (what the file lacks). The
// file is read by Pkcs12Reader with no and with the empty password; one that
// does not open so is PIN-protected and shows only its parts in clear, its
// keys paired with their certificates by their local key ids. An EC key is
// listed and told of: this agent signs with RSA keys only. A key of another
// kind (DSA, say) is left out, never decoded, and told of in one WARN line;
// the rest of the file is listed as it would be without it.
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
