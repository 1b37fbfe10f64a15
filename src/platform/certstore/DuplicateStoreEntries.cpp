#include "platform/certstore/DuplicateStoreEntries.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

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

// A line to tell while what it tells lasts.
struct Line {
    core::LogLevel level;
    std::string text;

    bool operator<(const Line& other) const {
        return std::tie(level, text) < std::tie(other.level, other.text);
    }
};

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
           CompanionCertificate::command(dropped.path, p12.get(), dropped.companionPath, false);
}

Line otherFilesCertificate(const StoreCertificate& dropped, const StoreCertificate& kept) {
    return {core::LogLevel::Warn, "CertStore: " + shown(dropped.companionPath) + " holds the certificate " +
                                      kept.id() + " of " + shown(kept.path) +
                                      ", another file of the store, so it is not listed for " +
                                      shown(dropped.path) + companionAdvice(dropped)};
}

Line sameCertificate(const StoreCertificate& entry) {
    std::string files = shown(entry.path);
    for (std::size_t i = 0; i < entry.sameKeyFiles.size(); ++i) {
        files += (i + 1 == entry.sameKeyFiles.size() ? " and " : ", ") + shown(entry.sameKeyFiles[i].path);
    }
    return {core::LogLevel::Info, "CertStore: the same certificate " + entry.id() + " is in " + files +
                                      "; it is listed once, and the file that opens with its PIN serves it"};
}

// Which of a certificate's files is tried first: one that opens without a
// PIN, then one that holds the certificate itself, then one whose companion
// gave it.
int rank(const StoreCertificate& entry) {
    return (entry.keyProvider->pinProtected ? 2 : 0) + (entry.companionPath.empty() ? 0 : 1);
}

bool namedOtherwise(const StoreCertificate& entry) {
    return !entry.companionPath.empty() && entry.companionNamedOtherwise;
}

// The one entry of the files in group (one certificate's, in file order).
StoreCertificate mergedEntry(const std::vector<const StoreCertificate*>& group, std::set<Line>& lines) {
    std::vector<const StoreCertificate*> holders;
    std::vector<const StoreCertificate*> others;
    for (const StoreCertificate* entry : group) {
        if (!entry->keyProvider) {
            continue;  // the certificate without its key
        }
        (namedOtherwise(*entry) ? others : holders).push_back(entry);
    }
    if (holders.empty() && !others.empty()) {
        holders.push_back(others.front());
        others.erase(others.begin());
    }
    if (holders.empty()) {
        return *group.front();
    }
    std::stable_sort(
        holders.begin(), holders.end(),
        [](const StoreCertificate* a, const StoreCertificate* b) { return rank(*a) < rank(*b); });
    StoreCertificate entry = *holders.front();
    for (std::size_t i = 1; i < holders.size(); ++i) {
        entry.sameKeyFiles.push_back(static_cast<const StoreKeyFile&>(*holders[i]));
    }
    for (const StoreCertificate* other : others) {
        lines.insert(otherFilesCertificate(*other, entry));
    }
    if (!entry.sameKeyFiles.empty()) {
        lines.insert(sameCertificate(entry));
    }
    return entry;
}

// The lines told while what they tell lasts.
struct Told {
    std::mutex mutex;
    std::set<Line> lines;
};

Told& told() {
    static Told* const all = new Told;  // never destroyed: a worker may read the store at exit
    return *all;
}

}  // namespace

void DuplicateStoreEntries::merge(std::vector<StoreCertificate>& entries) {
    std::set<Line> lines;
    std::vector<StoreCertificate> merged;
    std::vector<bool> taken(entries.size(), false);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (taken[i]) {
            continue;
        }
        std::vector<const StoreCertificate*> group;
        for (std::size_t j = i; j < entries.size(); ++j) {
            if (!taken[j] && entries[j].sha1 == entries[i].sha1) {
                taken[j] = true;
                group.push_back(&entries[j]);
            }
        }
        merged.push_back(group.size() == 1 ? std::move(entries[i]) : mergedEntry(group, lines));
    }
    entries = std::move(merged);

    Told& all = told();
    std::lock_guard lock(all.mutex);
    for (const Line& line : lines) {
        if (all.lines.count(line) == 0) {
            core::logLine(line.level, line.text);
        }
    }
    all.lines = std::move(lines);
}

}  // namespace velk::platform
