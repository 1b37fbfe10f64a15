#pragma once

// The agent's data folder for the targets that read its files there: inside
// the target's private folder, emptied before each input.

#include <filesystem>
#include <string>

#include "FuzzCheck.h"
#include "TempFolder.h"
#include "platform/AppPaths.h"

namespace velk::fuzz {

inline void emptyDataDir() {
    // Made first: it points the per-user folders inside itself.
    const TempFolder& temp = TempFolder::instance();
    const std::string dataDir = platform::dataDir();
    VELK_FUZZ_CHECK(!dataDir.empty() && dataDir.starts_with(temp.path().string()));
    std::filesystem::create_directories(dataDir);
    TempFolder::clear(dataDir);
}

}  // namespace velk::fuzz
