#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velk::platform {

// Why the bytes of a store file are no PKCS#12 file, as the one WARN line
// that tells the person: the file is empty; it is cut short (a copy or a
// download broken off), with how much of it is there; it is the file's
// base64 text (PEM or bare, as some web pages and mail programs hand an
// export over), with the command that decodes it in place and keeps the
// text beside it; it is a certificate alone, without its key. Else only
// that it is none. Reads at most the bytes given, without recursion; never
// throws but for memory.
class BrokenStoreFile {
public:
    static std::string warning(const std::filesystem::path& path, std::string_view bytes);
};

}  // namespace velk::platform
