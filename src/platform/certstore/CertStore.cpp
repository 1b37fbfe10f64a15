#include "platform/certstore/CertStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/AppPaths.h"
#include "platform/QuitRequest.h"
#include "platform/RegularFile.h"
#include "platform/certstore/DuplicateStoreEntries.h"
#include "platform/certstore/LegacyPkcs12Algorithms.h"
#include "platform/certstore/StoreFileFingerprint.h"
#include "platform/certstore/StoreFileJudge.h"
#include "platform/certstore/StoreFileNames.h"
#include "platform/certstore/StoreFileVerdicts.h"

namespace velk::platform {

namespace {

// The file's entry as last judged, judged again only when it or what lies
// beside it changed.
StoreFileVerdict entryOf(const std::filesystem::path& path) {
    std::string bytes;
    const WholeFileStatus status = readWholeRegularFile(path, bytes, StoreFileJudge::kMaxFileBytes);
    const StoreFileFingerprint::Digest fingerprint = StoreFileFingerprint::of(path, status, bytes);
    return StoreFileVerdicts::verdict(path.string(), fingerprint,
                                      [&] { return StoreFileJudge::judge(path, status, std::move(bytes)); });
}

bool isPkcs12Name(const std::filesystem::path& path) {
    return StoreFileNames::hasExtension(path, ".p12") || StoreFileNames::hasExtension(path, ".pfx");
}

}  // namespace

std::string CertStore::directory() {
    if (const char* dir = std::getenv("VELK_CERT_STORE_DIR"); dir != nullptr && dir[0] != '\0') {
        return dir;
    }
    const std::string data = dataDir();
    return data.empty() ? std::string() : joinPath(data, "certstore/MY");
}

std::optional<CertStore> CertStore::openMy(int& error) {
    error = 0;
    const std::string dir = directory();
    if (dir.empty()) {
        error = ENOENT;
        return std::nullopt;
    }
    loadLegacyPkcs12Algorithms();
    CertStore store;
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
        StoreFileVerdicts::keepOnly({});
        return store;
    }
    std::vector<std::filesystem::path> files;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) {
        error = ec.value();
        return std::nullopt;
    }
    // The non-throwing increment: a folder that fails part-way is read as far as it goes.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        // Any kind of entry by that name is tried: one that is no regular
        // file is told as unreadable rather than passed over in silence.
        const auto& item = *it;
        if (isPkcs12Name(item.path()) && !item.is_directory(ec)) {
            files.push_back(item.path());
        }
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> paths;
    for (const auto& file : files) {
        paths.push_back(file.string());
        // Each file takes a bounded time, a folder of them need not: a quit
        // asked meanwhile is not held until the last one is read.
        if (QuitRequest::raised()) {
            continue;
        }
        for (StoreCertificate& entry : entryOf(file)) {
            store.certificates_.push_back(std::move(entry));
        }
    }
    StoreFileVerdicts::keepOnly(paths);
    DuplicateStoreEntries::merge(store.certificates_);
    return store;
}

const StoreCertificate* CertStore::findBySha1(std::span<const std::uint8_t> sha1) const {
    if (sha1.size() != 20) {
        return nullptr;
    }
    for (const auto& cert : certificates_) {
        if (std::equal(cert.sha1.begin(), cert.sha1.end(), sha1.begin())) {
            return &cert;
        }
    }
    return nullptr;
}

}  // namespace velk::platform
