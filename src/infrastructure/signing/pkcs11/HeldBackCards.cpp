/*
 * Keeps the held-back cards as a list of card names in one file and rereads it on every call, so
 * holds, hold and release each see the file as it stands now. hold appends a name and release
 * removes one, and each rewrites the whole list through saveStoredIdList.
 */
#include "infrastructure/signing/pkcs11/HeldBackCards.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <openssl/evp.h>

#include "infrastructure/signing/HexText.h"
#include "infrastructure/signing/pins/StoredIdList.h"
#include "platform/AppPaths.h"
#include "platform/AtomicFile.h"

namespace velk::signing {

namespace {

// A card's name in the file: the first half of a SHA-256 of its serial.
std::string nameOf(const std::string& tokenSerial) {
    // The digest covers the serial with a fixed prefix. If the digest fails, every card gets the
    // one name card:unnamed.
    const std::string input = "card:" + tokenSerial;
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
        return "card:unnamed";
    }
    digest.resize(std::min<std::size_t>(size, 16));
    return hexEncode(digest);
}

std::vector<std::string> load() {
    const std::string file = HeldBackCards::path();
    std::string text;
    // A missing, unreadable or oversized file, or no data folder, holds no card back.
    if (file.empty() || platform::readWholeFile(file, text, HeldBackCards::kMaxFileBytes) != 0) {
        return {};
    }
    return storedIdList(text, HeldBackCards::kMaxFileBytes, HeldBackCards::kMaxCards)
        .value_or(std::vector<std::string>());
}

}  // namespace

std::string HeldBackCards::path() {
    const std::string dir = platform::dataDir();
    return dir.empty() ? std::string() : platform::joinPath(dir, "held-back-cards.json");
}

bool HeldBackCards::holds(const std::string& tokenSerial) {
    const std::vector<std::string> cards = load();
    return std::find(cards.begin(), cards.end(), nameOf(tokenSerial)) != cards.end();
}

void HeldBackCards::hold(const std::string& tokenSerial) {
    std::vector<std::string> cards = load();
    const std::string name = nameOf(tokenSerial);
    // When the card is already held, or there is no data folder to write into, nothing is written.
    if (std::find(cards.begin(), cards.end(), name) != cards.end() || path().empty()) {
        return;
    }
    cards.push_back(name);
    // With 64 names already held, a 65th erases the first, which is the oldest.
    if (cards.size() > kMaxCards) {
        cards.erase(cards.begin(), cards.end() - kMaxCards);
    }
    saveStoredIdList(path(), cards, kMaxFileBytes);
}

void HeldBackCards::release(const std::string& tokenSerial) {
    std::vector<std::string> cards = load();
    const auto held = std::find(cards.begin(), cards.end(), nameOf(tokenSerial));
    if (held == cards.end()) {
        // A card that is not held leaves the file untouched.
        return;
    }
    cards.erase(held);
    saveStoredIdList(path(), cards, kMaxFileBytes);
}

}  // namespace velk::signing
