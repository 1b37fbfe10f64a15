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
    if (!calls_.empty()) {
        env["HELD_TOKEN_CALLS"] = calls_;
    }
    return env;
}

void HeldToken::exportEnvironment() {
    if (calls_.empty()) {
        exported_.push_back(std::make_unique<ScopedEnv>("HELD_TOKEN_CALLS", std::nullopt));
    }
    for (const auto& [name, value] : environment()) {
        exported_.push_back(std::make_unique<ScopedEnv>(name, value));
    }
}

namespace {

// The gate appears whole: a call never reads it half written.
void putUp(const TempDir& dir, const std::string& word) {
    std::ofstream(dir.sub("gate.new")) << word << "\n";
    std::filesystem::rename(dir.sub("gate.new"), dir.sub("gate"));
}

}  // namespace

void HeldToken::hold() {
    putUp(dir_, "held");
}

void HeldToken::refuse() {
    putUp(dir_, "refuse");
}

void HeldToken::release() {
    std::error_code ignored;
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

namespace {

// The card's file appears whole, as the gate does.
void writeCard(const TempDir& dir, unsigned long pulls, unsigned long slot, const char* where) {
    std::ofstream(dir.sub("card.new")) << pulls << " " << slot << " " << where << "\n";
    std::filesystem::rename(dir.sub("card.new"), dir.sub("card"));
}

}  // namespace

void HeldToken::pullCard(unsigned long slot) {
    pulledSlot_ = slot;
    writeCard(dir_, ++pulls_, slot, "out");
}

void HeldToken::putCardBack() {
    writeCard(dir_, pulls_, pulledSlot_, "in");
}

}  // namespace velk::test
