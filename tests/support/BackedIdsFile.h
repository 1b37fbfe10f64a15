#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/signing/pins/BackedPinIds.h"
#include "support/FileText.h"
#include "support/PollUntil.h"

namespace velk::test {

// The backed ids as backed-ids.json holds them, sorted, read beside the PIN
// store without its lock.
inline std::vector<std::string> backedIdsInFile() {
    std::vector<std::string> ids = signing::BackedPinIds::parse(readFileText(signing::BackedPinIds::path()));
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Polls until every id is backed: a save asks for the signer's listing and
// answers without waiting for it.
[[nodiscard]] inline bool waitUntilBacked(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return pollUntil(
        [&] {
            const std::vector<std::string> backed = backedIdsInFile();
            return std::includes(backed.begin(), backed.end(), ids.begin(), ids.end());
        },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
}

}  // namespace velk::test
