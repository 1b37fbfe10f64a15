#include "platform/certstore/DuplicateStoreEntries.h"

#include <mutex>
#include <set>
#include <string>

#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include "common/Logger.h"
#include "common/TextUtils.h"
#include "platform/OpenSslPtr.h"
#include "platform/certstore/CompanionCertificate.h"

namespace velk::platform {

namespace {

std::string shown(const std::string& path) {
    return core::loggableText(path);
}

// The advice for a companion that holds another file's certificate: the
// command that writes its own file's certificates there.
std::string companionAdvice(const StoreCertificate& dropped) {
    if (!dropped.pkcs12) {
        return {};
    }
    const unsigned char* p = dropped.pkcs12->data();
    const Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(dropped.pkcs12->size())));
    ERR_clear_error();
    if (!p12) {
        return {};
    }
    return "; write its own certificates there: " +
           CompanionCertificate::command(dropped.path, p12.get(), shown(dropped.companionPath), false);
}

std::string warning(const StoreCertificate& dropped, const StoreCertificate& kept) {
    if (!dropped.companionPath.empty()) {
        return "CertStore: " + shown(dropped.companionPath) + " holds the certificate " + kept.id() + " of " +
               shown(kept.path) + ", another file of the store, so it is not listed for " +
               shown(dropped.path) + companionAdvice(dropped);
    }
    return "CertStore: " + shown(dropped.path) + " holds the same certificate " + kept.id() + " as " +
           shown(kept.path) + ", which alone lists it";
}

// The lines told while their duplicates last.
struct Told {
    std::mutex mutex;
    std::set<std::string> lines;
};

Told& told() {
    static Told* const all = new Told;  // never destroyed: a worker may read the store at exit
    return *all;
}

// The entry that keeps the id of entry: the first that is its file's own,
// else the first.
const StoreCertificate& keeperOf(const StoreCertificate& entry,
                                 const std::vector<StoreCertificate>& entries) {
    const StoreCertificate* first = nullptr;
    for (const StoreCertificate& candidate : entries) {
        if (candidate.sha1 != entry.sha1) {
            continue;
        }
        if (candidate.companionPath.empty()) {
            return candidate;
        }
        first = first != nullptr ? first : &candidate;
    }
    return *first;
}

}  // namespace

void DuplicateStoreEntries::dropFrom(std::vector<StoreCertificate>& entries) {
    std::set<std::string> lines;
    std::vector<StoreCertificate> kept;
    for (const StoreCertificate& entry : entries) {
        const StoreCertificate& keeper = keeperOf(entry, entries);
        if (&keeper == &entry) {
            kept.push_back(entry);
        } else {
            lines.insert(warning(entry, keeper));
        }
    }
    entries = std::move(kept);

    Told& all = told();
    std::lock_guard lock(all.mutex);
    for (const std::string& line : lines) {
        if (all.lines.count(line) == 0) {
            core::logLine(core::LogLevel::Warn, line);
        }
    }
    all.lines = std::move(lines);
}

}  // namespace velk::platform
