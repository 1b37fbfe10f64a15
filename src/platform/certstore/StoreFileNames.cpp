/*
 * Finds the store folder's sidecar files beside a PKCS#12 file, whatever the letter case of their
 * extension. spellings lists every case variant of an extension by using a bit mask over its
 * letters, and existing checks them in that order and returns the first one on disk.
 */
#include "platform/certstore/StoreFileNames.h"

#include <string>
#include <system_error>

#include "common/TextUtils.h"

namespace velk::platform {

namespace {

// Upper case where mask has a bit, by position.
std::string spelled(std::string_view extension, unsigned mask) {
    std::string out(extension);
    const std::string upper = core::asciiUpper(extension);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Bit i of mask raises letter i to upper case: mask 1 on "crt" gives "Crt".
        if ((mask >> i & 1U) != 0) {
            out[i] = upper[i];
        }
    }
    return out;
}

}  // namespace

bool StoreFileNames::hasExtension(const std::filesystem::path& path, std::string_view extension) {
    return core::iequalsAscii(path.extension().string(), extension);
}

std::vector<std::filesystem::path> StoreFileNames::spellings(const std::filesystem::path& pkcs12Path,
                                                             std::string_view extension) {
    // The extensions here are a dot and a few letters.
    const std::string_view letters = extension.substr(extension.starts_with('.') ? 1 : 0);
    // For ".crt", letters is "crt" and all is 7, so the masks run 0, 7, then 1 through 6, giving
    // .crt, .CRT, .Crt, .cRt and so on. An extension with no letters gives all 0 and only its own
    // spelling.
    const unsigned all = (1U << letters.size()) - 1U;
    std::vector<unsigned> masks = {0U};
    if (all != 0) {
        masks.push_back(all);
    }
    for (unsigned mask = 1; mask < all; ++mask) {
        masks.push_back(mask);
    }
    std::vector<std::filesystem::path> out;
    for (const unsigned mask : masks) {
        std::filesystem::path path = pkcs12Path;
        path.replace_extension("." + spelled(letters, mask));
        out.push_back(std::move(path));
    }
    return out;
}

std::optional<std::filesystem::path> StoreFileNames::existing(const std::filesystem::path& pkcs12Path,
                                                              std::string_view extension) {
    for (std::filesystem::path& path : spellings(pkcs12Path, extension)) {
        std::error_code ec;
        // The error_code form does not throw, and a spelling whose check fails is passed over as
        // absent.
        if (std::filesystem::exists(path, ec)) {
            return std::move(path);
        }
    }
    return std::nullopt;
}

}  // namespace velk::platform
