#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace velk::platform {

// The names of the store folder's files as Windows gives them: an extension
// matches in any letter case, so ME.PFX is a PKCS#12 file and ME.CRT or
// ME.Json lie beside it. The name before the extension matches exactly.
class StoreFileNames {
public:
    // Whether path ends in extension (".p12", given in lower case) in any case.
    static bool hasExtension(const std::filesystem::path& path, std::string_view extension);
    // Every spelling of pkcs12Path's name with extension (given in lower
    // case), there or not: the lower-case one first, then the upper-case one,
    // then the mixed ones.
    static std::vector<std::filesystem::path> spellings(const std::filesystem::path& pkcs12Path,
                                                        std::string_view extension);
    // The first of those spellings that is there (links followed).
    static std::optional<std::filesystem::path> existing(const std::filesystem::path& pkcs12Path,
                                                         std::string_view extension);
};

}  // namespace velk::platform
