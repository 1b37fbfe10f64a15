#include "support/HeldToken.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "support/PollUntil.h"

namespace velk::test {

HeldToken::HeldToken(const std::string& realModule, const std::string& calls)
    : realModule_(realModule), calls_(calls) {}

HeldToken::~HeldToken() {
    // Nothing of the test's may be left waiting.
    release();
}

std::string HeldToken::modulePath() {
    return VELK_HELD_TOKEN_MODULE;
}

std::map<std::string, std::string> HeldToken::environment() const {
    std::map<std::string, std::string> env = {
        {"VELK_PKCS11_MODULE", modulePath()},          {"HELD_TOKEN_MODULE", realModule_},
        {"HELD_TOKEN_GATE", dir_.sub("gate")},         {"HELD_TOKEN_MARK", dir_.sub("mark")},
        {"HELD_TOKEN_RETURNED", dir_.sub("returned")}, {"HELD_TOKEN_LOGINS", dir_.sub("logins")},
        {"HELD_TOKEN_CARD", dir_.sub("card")}};
    // When the variable is unset, the module holds every call.
    if (!calls_.empty()) {
        env["HELD_TOKEN_CALLS"] = calls_;
    }
    // Always named, but the module uses it only once the file holds two lines, which happens only
    // after changePin.
    env["HELD_TOKEN_PIN"] = dir_.sub("pin");
    if (countTries_) {
        env["HELD_TOKEN_TRIES"] = dir_.sub("tries");
        // Only "1" makes C_GetTokenInfo report the count.
        env["HELD_TOKEN_TRY_FLAGS"] = tryFlags_ ? "1" : "0";
    }
    return env;
}

void HeldToken::exportEnvironment() {
    if (calls_.empty()) {
        // environment() omits HELD_TOKEN_CALLS when no calls are given, so a value-less ScopedEnv
        // is pushed for it instead; this keeps an inherited value from narrowing which calls are
        // held.
        exported_.push_back(std::make_unique<ScopedEnv>("HELD_TOKEN_CALLS", std::nullopt));
    }
    for (const auto& [name, value] : environment()) {
        exported_.push_back(std::make_unique<ScopedEnv>(name, value));
    }
}

namespace {

// The gate appears whole: a call never reads it half written.
void putUp(const TempDir& dir, const std::string& word) {
    // The temporary stream closes at the end of this statement, so the word is on disk before the
    // rename.
    std::ofstream(dir.sub("gate.new")) << word << "\n";
    std::filesystem::rename(dir.sub("gate.new"), dir.sub("gate"));
}

}  // namespace

void HeldToken::countTries(bool withFlags) {
    countTries_ = true;
    tryFlags_ = withFlags;
}

int HeldToken::wrongInARow() const {
    int count = 0;
    // A missing or empty file leaves the count at 0.
    std::ifstream(dir_.sub("tries")) >> count;
    return count;
}

void HeldToken::block() {
    // 3 is the module's try limit, so every later user login answers CKR_PIN_LOCKED while tries
    // are counted.
    std::ofstream(dir_.sub("tries"), std::ios::trunc) << 3 << "\n";
}

void HeldToken::changePin(const std::string& tokensPin, const std::string& cardsPin) {
    // The token's own PIN goes on line one and the card's PIN on line two; the module needs both
    // lines.
    std::ofstream(dir_.sub("pin.new"), std::ios::trunc) << tokensPin << "\n" << cardsPin << "\n";
    std::filesystem::rename(dir_.sub("pin.new"), dir_.sub("pin"));
}

void HeldToken::hold() {
    putUp(dir_, "held");
}

void HeldToken::refuse() {
    putUp(dir_, "refuse");
}

void HeldToken::release() {
    std::error_code ignored;
    // The error_code overload lets release run when no gate is up, as in the destructor.
    std::filesystem::remove(dir_.sub("gate"), ignored);
}

bool HeldToken::waitUntilHeld(std::size_t count) const {
    return pollUntil([&] { return heldCalls().size() >= count; },
                     [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
}

bool HeldToken::waitUntilReturned(std::size_t count) const {
    return pollUntil([&] { return returnedCalls().size() >= count; },
                     [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
}

namespace {

std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> names;
    std::ifstream file(path);
    // A missing file yields no lines.
    for (std::string line; std::getline(file, line);) {
        names.push_back(line);
    }
    return names;
}

}  // namespace

std::vector<std::string> HeldToken::heldCalls() const {
    return linesOf(dir_.sub("mark"));
}

std::vector<std::string> HeldToken::returnedCalls() const {
    return linesOf(dir_.sub("returned"));
}

std::vector<std::string> HeldToken::logins() const {
    return linesOf(dir_.sub("logins"));
}

// The cards' file appears whole, as the gate does.
void HeldToken::writeCards() const {
    {
        // The inner block closes the file before the rename.
        std::ofstream file(dir_.sub("card.new"));
        for (const auto& [slot, card] : cards_) {
            // For example, slot 1 pulled twice and put back is written as "1 2 in"; a slot keeps
            // its line once it has one.
            file << slot << " " << card.pulls << " " << (card.out ? "out" : "in") << "\n";
        }
    }
    std::filesystem::rename(dir_.sub("card.new"), dir_.sub("card"));
}

void HeldToken::pullCard(unsigned long slot) {
    Card& card = cards_[slot];
    // The module closes the slot's real sessions only when pulls rises above what it has seen, so
    // every pull must count one more.
    ++card.pulls;
    card.out = true;
    // Starts at 0, so putCardBack() with no earlier pull acts on slot 0.
    pulledLast_ = slot;
    writeCards();
}

void HeldToken::putCardBack() {
    putCardBack(pulledLast_);
}

void HeldToken::putCardBack(unsigned long slot) {
    // For a slot never pulled, operator[] adds it, and it is written as "<slot> 0 in".
    cards_[slot].out = false;
    writeCards();
}

}  // namespace velk::test
