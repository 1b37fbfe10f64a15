#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/RegularFile.h"

namespace velk::platform {

// What a store file's verdict rests on: the PKCS#12 file, its sidecar
// NAME.json and its companion certificates NAME.crt, .cer and .pem, each
// extension in every letter case (StoreFileNames). For each,
// its identity (device, inode, kind, size, modification and change times to
// the nanosecond, or why it is not there) and, for those of a few MiB, their
// bytes. The bytes count as well as the times: a file system stamps a change
// with its clock's tick, so a file rewritten within one tick at the same size
// would keep its times. The sidecar and the companion change on their own,
// and either changes the verdict.
class StoreFileFingerprint {
public:
    using Digest = std::array<std::uint8_t, 32>;  // SHA-256

    // status and bytes: how the PKCS#12 file was just read (bytes only when
    // Read); the other files are read here. Never throws but for memory.
    static Digest of(const std::filesystem::path& pkcs12Path, WholeFileStatus status, std::string_view bytes);
};

}  // namespace velk::platform
