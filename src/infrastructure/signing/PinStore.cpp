#include "infrastructure/signing/PinStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/Logger.h"
#include "common/TextUtils.h"
#include "infrastructure/signing/BackedPinIds.h"
#include "platform/AppPaths.h"
#include "platform/AtomicFile.h"
#include "platform/DataProtection.h"
#include "platform/SecureWipe.h"

namespace velk::signing {

namespace {

using core::json;
using core::LogLevel;
using core::logLine;

// The PIN store's own entropy; the settings store uses another.
constexpr std::string_view kEntropy = "QwrtuPolyK.zed.v7";

std::mutex& storeMutex() {
    static std::mutex mutex;
    return mutex;
}

// Set once a store found pins.dat full, until one succeeds again: a page
// that keeps asking must not write the same WARN at every request.
bool fullFileTold = false;  // under storeMutex

// Counts the writes of pins.dat, so a store that let the lock go knows
// whether the document it read is still the file's.
std::uint64_t fileWrites = 0;  // under storeMutex

PinStore::ListedIds& listedIdsSource() {  // under storeMutex
    static PinStore::ListedIds source;
    return source;
}

// The signer's list; empty when it fails, as no listed certificate can be
// told from an unlisted one then.
std::unordered_set<std::string> listedIdsFrom(const PinStore::ListedIds& listedIds) {
    try {
        std::vector<std::string> ids = listedIds();
        return {std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end())};
    } catch (const std::exception& e) {
        logLine(LogLevel::Warn, std::string("PinStore: the signer's certificates could not be listed: ") +
                                    core::escapeControlBytes(e.what()));
    } catch (...) {
        logLine(LogLevel::Warn, "PinStore: the signer's certificates could not be listed");
    }
    return {};
}

// The document as pins.dat holds it; nothing when it cannot be written.
std::optional<std::string> serialised(const json& document) {
    try {
        return document.dump(2, ' ', false);
    } catch (const json::exception& e) {
        // An id that is not UTF-8 cannot be written as JSON.
        logLine(LogLevel::Error, std::string("PinStore: cannot serialise pins.dat: ") + e.what());
        return std::nullopt;
    }
}

json withEntry(json document, const std::string& certificateId, const std::string& entry) {
    if (!document.is_object()) {
        // Whatever else the file held is no PIN of ours.
        document = json::object();
    }
    document[certificateId] = entry;
    return document;
}

// What a member takes in pins.dat as written ("  \"id\": \"text\",\n"): exact
// for an id and a text without escapes, less for any other.
std::size_t memberBytes(const std::string& id, const json& value) {
    const std::size_t valueBytes = value.is_string() ? value.get_ref<const std::string&>().size() + 2 : 1;
    return id.size() + valueBytes + 8;
}

// The ids that may give way, in the order they do: those neither backed nor
// listed, the largest first, so the fewest PINs go, and a page's made-up ids
// are as long as the routes take while a certificate's id is some dozens of
// bytes.
std::vector<std::pair<std::size_t, std::string>> givingWayBySize(
    const json& document, const std::unordered_set<std::string>& kept) {
    std::vector<std::pair<std::size_t, std::string>> unkept;
    for (const auto& [id, value] : document.items()) {
        if (!kept.contains(id)) {
            unkept.emplace_back(memberBytes(id, value), id);
        }
    }
    std::sort(unkept.begin(), unkept.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    return unkept;
}

// Removes the entries of ids that are not kept, in the order they give way,
// until text (the document's, rewritten as it shrinks) fits the file's bound
// or none is left. How many went; nothing when the document cannot be written.
std::optional<std::size_t> makeRoom(json& document, const std::unordered_set<std::string>& kept,
                                    std::string& text) {
    const auto unkept = givingWayBySize(document, kept);
    std::size_t removed = 0;
    while (text.size() > platform::kMaxSmallFileBytes && removed < unkept.size()) {
        const std::size_t excess = text.size() - platform::kMaxSmallFileBytes;
        for (std::size_t freed = 0; freed < excess && removed < unkept.size(); ++removed) {
            freed += unkept[removed].first;
            document.erase(unkept[removed].second);
        }
        std::optional<std::string> shorter = serialised(document);
        if (!shorter) {
            return std::nullopt;
        }
        text = std::move(*shorter);
    }
    return removed;
}

bool hasEntry(const json& document, const std::string& id) {
    return document.is_object() && document.contains(id);
}

// Set once the backed ids were found at their bound with none to give way,
// until one is recorded again.
bool fullBackedTold = false;  // under storeMutex

}  // namespace

void PinStore::setListedIds(ListedIds listedIds) {
    std::lock_guard lock(storeMutex());
    listedIdsSource() = std::move(listedIds);
}

std::string PinStore::path() {
    const std::string dir = platform::dataDir();
    return dir.empty() ? std::string() : platform::joinPath(dir, "pins.dat");
}

void PinStore::removeStaleCopies() {
    std::lock_guard lock(storeMutex());
    removeStaleCopiesOf(path());
    // Copies of the backed ids hold no PIN, only clutter.
    if (const std::string backed = BackedPinIds::path(); !backed.empty()) {
        platform::removeStaleTemporaryFiles(backed);
    }
}

// Under the lock, so no write of pins.dat is under way.
void PinStore::removeStaleCopiesOf(const std::string& file) {
    if (file.empty()) {
        return;
    }
    if (const int removed = platform::removeStaleTemporaryFiles(file); removed > 0) {
        logLine(LogLevel::Info,
                "PinStore: removed " + std::to_string(removed) + " stale temporary copies of pins.dat");
    }
}

json PinStore::load() {
    // Once per file: the folder follows the environment (tests move it).
    static std::string cleaned;
    const std::string file = path();
    if (file != cleaned) {
        removeStaleCopiesOf(file);
        cleaned = file;
    }
    std::string text;
    platform::ScopedWipe wipeText(text);
    const int error = file.empty() ? ENOENT : platform::readWholeFile(file, text);
    if (error == platform::kNotRegularFileError) {
        // Left as the user made it: the save will not replace it either.
        logLine(LogLevel::Warn, "PinStore: cannot read " + core::escapeControlBytes(file) + ": " +
                                    platform::fileErrorText(error) + "; no PIN is remembered");
        return json::object();
    }
    if (error == EFBIG) {
        logLine(LogLevel::Warn, "Corrupt pins.dat — starting fresh");
        return json::object();
    }
    if (error != 0) {
        return json::object();
    }
    // Bounded in depth: a deep document would crash the save that writes it.
    std::optional<json> document = core::tryParseExternalJson(text);
    if (!document) {
        logLine(LogLevel::Warn, "Corrupt pins.dat — starting fresh");
        return json::object();
    }
    return std::move(*document);
}

bool PinStore::save(const json& document) {
    const std::optional<std::string> text = serialised(document);
    return text && write(*text);
}

bool PinStore::write(const std::string& text) {
    const std::string file = path();
    if (file.empty() || !platform::createPrivateFolder(platform::dataDir())) {
        return false;
    }
    // Never past the bound load keeps: a file it refused would lose every PIN.
    const int error = platform::writeSmallFileAtomically(file, text);
    if (error == EFBIG && !fullFileTold) {
        fullFileTold = true;
        logLine(LogLevel::Warn, "PinStore: pins.dat is full (" +
                                    std::to_string(platform::kMaxSmallFileBytes / (1024 * 1024)) +
                                    " MiB); only PINs of certificates the signer lists or a person chose are "
                                    "still remembered, until some are removed");
    } else if (error == 0) {
        fullFileTold = false;
        ++fileWrites;
    }
    return error == 0;
}

std::optional<Bytes> PinStore::protect(const std::string& pin) {
    Bytes blob;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(pin.data());
    const int error = platform::DataProtection::protect({bytes, pin.size()}, kEntropy, blob);
    if (error != 0) {
        logLine(LogLevel::Error, "CryptProtectData failed: " + std::to_string(error));
        return std::nullopt;
    }
    return blob;
}

std::optional<std::string> PinStore::unprotect(const Bytes& blob) {
    Bytes plain;
    platform::ScopedWipe wipePlain(plain);
    const int error = platform::DataProtection::unprotect(blob, kEntropy, plain);
    if (error != 0) {
        logLine(LogLevel::Error, "CryptUnprotectData failed: " + std::to_string(error));
        return std::nullopt;
    }
    return std::string(plain.begin(), plain.end());
}

std::optional<std::string> PinStore::get(const std::string& certificateId) {
    std::lock_guard lock(storeMutex());
    const json document = load();
    if (!document.is_object()) {
        return std::nullopt;
    }
    const auto it = document.find(certificateId);
    if (it == document.end() || !it->is_string()) {
        return std::nullopt;
    }
    return unprotect(core::base64Decode(it->get_ref<const std::string&>()));
}

bool PinStore::isStorableId(const std::string& certificateId) {
    if (certificateId.empty() || certificateId.size() > kMaxIdBytes || !core::isValidUtf8(certificateId)) {
        return false;
    }
    return std::none_of(certificateId.begin(), certificateId.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F || c == '"' || c == '\\';
    });
}

bool PinStore::store(const std::string& certificateId, const std::string& pin) {
    return store(certificateId, pin, Backing::Caller);
}

bool PinStore::storeChosen(const std::string& certificateId, const std::string& pin) {
    return store(certificateId, pin, Backing::Person);
}

void PinStore::back(const std::string& certificateId) {
    if (!isStorableId(certificateId)) {
        return;
    }
    std::lock_guard lock(storeMutex());
    recordBacked({certificateId}, nullptr);
}

void PinStore::recordBacked(const std::vector<std::string>& ids, const json* document) {
    if (ids.empty()) {
        return;
    }
    std::vector<std::string> backed = BackedPinIds::load();
    std::unordered_set<std::string> known(backed.begin(), backed.end());
    std::vector<std::string> fresh;
    for (const std::string& id : ids) {
        if (isStorableId(id) && known.insert(id).second) {
            fresh.push_back(id);
        }
    }
    if (fresh.empty()) {
        return;
    }
    std::size_t excess = 0;
    if (backed.size() + fresh.size() > BackedPinIds::kMaxIds) {
        // An id without a PIN backs nothing: such ids make room, the oldest
        // first. Past them, the newest are not recorded; their PINs are kept
        // as long as they fit, like any other.
        json read;
        if (document == nullptr) {
            read = load();
            document = &read;
        }
        excess = backed.size() + fresh.size() - BackedPinIds::kMaxIds;
        std::erase_if(backed, [&](const std::string& id) {
            if (excess == 0 || hasEntry(*document, id)) {
                return false;
            }
            --excess;
            return true;
        });
        if (excess > 0) {
            fresh.resize(fresh.size() - std::min(excess, fresh.size()));
            if (!fullBackedTold) {
                fullBackedTold = true;
                logLine(LogLevel::Warn, "PinStore: backed-ids.json holds " +
                                            std::to_string(BackedPinIds::kMaxIds) +
                                            " certificates with a remembered PIN; " + std::to_string(excess) +
                                            " more are not recorded, and their PINs may give way when "
                                            "pins.dat is full");
            }
        }
    }
    if (fresh.empty()) {
        return;
    }
    if (excess == 0) {
        fullBackedTold = false;
    }
    backed.insert(backed.end(), fresh.begin(), fresh.end());
    BackedPinIds::save(backed);
}

bool PinStore::store(const std::string& certificateId, const std::string& pin, Backing backing) {
    if (!isStorableId(certificateId) || pin.size() > kMaxPinBytes) {
        return false;
    }
    std::unique_lock lock(storeMutex());
    std::optional<Bytes> blob = protect(pin);
    if (!blob) {
        return false;
    }
    const std::string entry = core::base64Encode(*blob);
    platform::secureWipe(*blob);
    json document = withEntry(load(), certificateId, entry);
    std::optional<std::string> text = serialised(document);
    if (!text) {
        return false;
    }
    std::vector<std::string> newlyBacked;
    if (backing == Backing::Person) {
        newlyBacked.push_back(certificateId);
    }
    if (text->size() <= platform::kMaxSmallFileBytes) {
        if (!write(*text)) {
            return false;
        }
        recordBacked(newlyBacked, &document);
        return true;
    }

    // Past the bound, the signer's list is asked too. It may read a whole
    // store of certificates: the other calls do not wait for that.
    std::unordered_set<std::string> listed;
    if (const ListedIds listedIds = listedIdsSource()) {
        const std::uint64_t writesSeen = fileWrites;
        lock.unlock();
        listed = listedIdsFrom(listedIds);
        lock.lock();
        if (fileWrites != writesSeen) {
            document = withEntry(load(), certificateId, entry);
            text = serialised(document);
            if (!text) {
                return false;
            }
        }
    }
    // The listed ids of the file are backed from now on, also once their
    // token is unplugged.
    for (const std::string& id : listed) {
        if (hasEntry(document, id) && id != certificateId) {
            newlyBacked.push_back(id);
        }
    }
    if (listed.contains(certificateId)) {
        newlyBacked.push_back(certificateId);
    }
    std::sort(newlyBacked.begin(), newlyBacked.end());
    newlyBacked.erase(std::unique(newlyBacked.begin(), newlyBacked.end()), newlyBacked.end());
    recordBacked(newlyBacked, &document);
    if (text->size() <= platform::kMaxSmallFileBytes) {
        return write(*text);
    }

    const std::vector<std::string> backed = BackedPinIds::load();
    std::unordered_set<std::string> kept(backed.begin(), backed.end());
    kept.insert(listed.begin(), listed.end());
    if (backing == Backing::Person) {
        // Even when the backed ids had no room left for it.
        kept.insert(certificateId);
    }
    if (!kept.contains(certificateId)) {
        // The write refuses the file as too large, and says so.
        return write(*text);
    }
    const std::optional<std::size_t> removed = makeRoom(document, kept, *text);
    // With nothing left to give way, the write refuses the file as too large.
    if (!removed || !write(*text)) {
        return false;
    }
    if (*removed > 0) {
        logLine(LogLevel::Warn, "PinStore: pins.dat was full; the PINs of " + std::to_string(*removed) +
                                    " ids that neither a person nor a listed certificate backed were removed "
                                    "to remember the PIN of one that is backed");
    }
    return true;
}

bool PinStore::remove(const std::string& certificateId) {
    std::lock_guard lock(storeMutex());
    json document = load();
    if (!document.is_object() || document.erase(certificateId) == 0) {
        return true;
    }
    return save(document);
}

}  // namespace velk::signing
