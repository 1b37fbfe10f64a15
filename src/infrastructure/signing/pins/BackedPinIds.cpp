#include "infrastructure/signing/pins/BackedPinIds.h"

#include <cerrno>
#include <exception>
#include <optional>
#include <unordered_set>
#include <utility>

#include "common/Logger.h"
#include "common/TextUtils.h"
#include "infrastructure/signing/pins/StoredIdList.h"
#include "platform/AppPaths.h"
#include "platform/AtomicFile.h"
#include "platform/RegularFile.h"

namespace velk::signing {

namespace {

using core::LogLevel;
using core::logLine;

// The ids of text when it is a JSON list; nothing when it is not.
std::optional<std::vector<std::string>> listIn(std::string_view text) {
    return storedIdList(text, BackedPinIds::kMaxFileBytes, BackedPinIds::kMaxIds);
}

// The error last told of the file, so that every listing and every page's
// request do not tell it again; 0 once it was read. Under the store's lock.
int toldError = 0;

// How many ids the first kMaxFileBytes bytes of a file too large to read
// seem to hold.
std::size_t countIdsAtTheStartOf(const std::string& file) {
    platform::RegularFile in(file);
    if (!in.isOpen()) {
        return 0;
    }
    std::string start(BackedPinIds::kMaxFileBytes, '\0');
    std::size_t filled = 0;
    while (filled < start.size()) {
        const std::optional<std::size_t> got = in.read(start.data() + filled, start.size() - filled);
        if (!got || *got == 0) {
            break;
        }
        filled += *got;
    }
    start.resize(filled);
    return BackedPinIds::countIdsIn(start);
}

// A file that no reader can take is replaced, so that it is told once and the
// next listing backs its certificates again.
void replaceBroken(const std::string& why, std::size_t ids, bool atLeast) {
    logLine(LogLevel::Warn,
            "PinStore: backed-ids.json " + why +
                "; replaced by an empty list: " + (atLeast ? "at least " : "") + std::to_string(ids) +
                " backed ids lost, as far as can be told (the signer's next listing backs its "
                "certificates with a saved PIN again)");
    BackedPinIds::save({});
}

}  // namespace

std::string BackedPinIds::path() {
    const std::string dir = platform::dataDir();
    return dir.empty() ? std::string() : platform::joinPath(dir, "backed-ids.json");
}

std::vector<std::string> BackedPinIds::parse(std::string_view text) {
    return listIn(text).value_or(std::vector<std::string>());
}

std::size_t BackedPinIds::countIdsIn(std::string_view text) {
    std::unordered_set<std::string> seen;
    for (std::size_t at = 0; seen.size() < kMaxIds;) {
        const std::size_t open = text.find('"', at);
        if (open == std::string_view::npos) {
            break;
        }
        std::size_t close = open + 1;
        while (close < text.size() && text[close] != '"') {
            close += text[close] == '\\' ? 2 : 1;
        }
        if (close >= text.size()) {
            break;
        }
        // A storable id holds no escape: its text is the id.
        std::string inside(text.substr(open + 1, close - open - 1));
        if (PinStore::isStorableId(inside)) {
            seen.insert(std::move(inside));
        }
        at = close + 1;
    }
    return seen.size();
}

std::vector<std::string> BackedPinIds::load() {
    const std::string file = path();
    if (file.empty()) {
        return {};
    }
    std::string text;
    const int error = platform::readWholeFile(file, text, kMaxFileBytes);
    if (error == EFBIG) {
        toldError = 0;
        replaceBroken("is larger than it can be (over " + std::to_string(kMaxFileBytes) + " bytes)",
                      countIdsAtTheStartOf(file), true);
        return {};
    }
    if (error != 0 && error != ENOENT && error != toldError) {
        logLine(LogLevel::Warn, "PinStore: cannot read " + core::escapeControlBytes(file) + ": " +
                                    platform::fileErrorText(error) +
                                    "; no certificate counts as backed by a person or the signer");
    }
    toldError = error == ENOENT ? 0 : error;
    if (error != 0) {
        return {};
    }
    std::optional<std::vector<std::string>> ids = listIn(text);
    if (!ids) {
        replaceBroken("does not parse as a list of ids", countIdsIn(text), false);
        return {};
    }
    return std::move(*ids);
}

bool BackedPinIds::save(const std::vector<std::string>& ids) {
    return ids.size() <= kMaxIds && saveStoredIdList(path(), ids, kMaxFileBytes);
}

}  // namespace velk::signing
