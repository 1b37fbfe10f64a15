/*
 * Folds into one SHA-256 digest everything a store file's verdict depends on. First come the
 * PKCS#12 file's stat identity and its read result. Then, for each extension in kBesideExtensions
 * and each of its spellings, comes that file's identity and, when it exists, its read status and
 * bytes. Numbers enter as 8 little-endian bytes, and byte pieces enter after their length. The
 * order of extensions and spellings is fixed, so the same files give the same digest. Any OpenSSL
 * failure is raised as std::bad_alloc.
 */
#include "platform/certstore/StoreFileFingerprint.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include <openssl/evp.h>

#include "platform/OpenSslPtr.h"
#include "platform/certstore/StoreFileNames.h"

namespace velk::platform {

namespace {

// Beside a PKCS#12 file, its sidecar and companions are small; larger ones
// count by their identity alone (their readers refuse them).
constexpr std::uint64_t kMaxBesideBytes = 4 * 1024 * 1024;

// The order is part of the hash: reordering these changes every digest.
constexpr const char* kBesideExtensions[] = {".json", ".crt", ".cer", ".pem"};

using DigestCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslDeleter<EVP_MD_CTX_free>>;

class Hasher {
public:
    Hasher() : ctx_(EVP_MD_CTX_new()) {
        require(ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1);
    }

    void add(std::string_view bytes) {
        // Each piece with its length, so that no two sequences of pieces hash alike.
        addNumber(static_cast<std::int64_t>(bytes.size()));
        require(EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1);
    }

    // Little-endian through uint64_t: 1 gives 01 00 00 00 00 00 00 00, and -2 gives FE FF FF FF FF
    // FF FF FF.
    void addNumber(std::int64_t value) {
        unsigned char bytes[8];
        for (int i = 0; i < 8; ++i) {
            bytes[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(value) >> (8 * i));
        }
        require(EVP_DigestUpdate(ctx_.get(), bytes, sizeof bytes) == 1);
    }

    StoreFileFingerprint::Digest digest() {
        StoreFileFingerprint::Digest out{};
        unsigned int size = 0;
        // The output length is checked against the 32 bytes of Digest.
        require(EVP_DigestFinal_ex(ctx_.get(), out.data(), &size) == 1 && size == out.size());
        return out;
    }

private:
    // SHA-256 in memory fails only when memory does.
    static void require(bool ok) {
        if (!ok) {
            throw std::bad_alloc();
        }
    }

    DigestCtxPtr ctx_;
};

// Links followed, as the readers follow them.
void addIdentity(Hasher& hasher, const std::filesystem::path& path) {
    struct stat info {};
    // errno is read right after the failed stat. A missing file (-ENOENT) and a forbidden one
    // (-EACCES) therefore hash differently.
    if (::stat(path.c_str(), &info) != 0) {
        hasher.addNumber(-errno);
        return;
    }
    // Eight fields, each as one number. A file replaced by another under the same name changes
    // st_ino, and a touch changes the times.
    for (const std::int64_t value :
         {static_cast<std::int64_t>(info.st_dev), static_cast<std::int64_t>(info.st_ino),
          static_cast<std::int64_t>(info.st_mode), static_cast<std::int64_t>(info.st_size),
          static_cast<std::int64_t>(info.st_mtim.tv_sec), static_cast<std::int64_t>(info.st_mtim.tv_nsec),
          static_cast<std::int64_t>(info.st_ctim.tv_sec), static_cast<std::int64_t>(info.st_ctim.tv_nsec)}) {
        hasher.addNumber(value);
    }
}

void addRead(Hasher& hasher, WholeFileStatus status, std::string_view bytes) {
    // The status goes in first. A file that was not Read adds only a zero-length piece, so a
    // TooLarge file counts by its status, not its bytes.
    hasher.addNumber(static_cast<std::int64_t>(status));
    hasher.add(status == WholeFileStatus::Read ? bytes : std::string_view());
}

}  // namespace

StoreFileFingerprint::Digest StoreFileFingerprint::of(const std::filesystem::path& pkcs12Path,
                                                      WholeFileStatus status, std::string_view bytes) {
    Hasher hasher;
    addIdentity(hasher, pkcs12Path);
    addRead(hasher, status, bytes);
    for (const char* extension : kBesideExtensions) {
        for (const std::filesystem::path& beside : StoreFileNames::spellings(pkcs12Path, extension)) {
            addIdentity(hasher, beside);
            std::error_code ec;
            // Absence is already recorded by the stat above. An error from exists also skips the
            // read.
            if (!std::filesystem::exists(beside, ec)) {
                continue;
            }
            std::string besideBytes;
            // Files beside it are read up to 4 MiB. A larger one gives TooLarge, and addRead
            // leaves out its bytes.
            addRead(hasher, readWholeRegularFile(beside, besideBytes, kMaxBesideBytes), besideBytes);
        }
    }
    return hasher.digest();
}

}  // namespace velk::platform
