/*
 * Reads and writes the small JSON lists of certificate ids kept beside pins.dat. storedIdList
 * treats the text as outside input: it bounds the size before parsing and keeps only distinct
 * storable ids. saveStoredIdList checks each id the same way, then saveStoredList serialises the
 * list, bounds it and writes it atomically, so what is written reads back unchanged.
 */
#include "infrastructure/signing/pins/StoredIdList.h"

#include <unordered_set>

#include "common/JsonUtils.h"
#include "common/Logger.h"
#include "common/TextUtils.h"
#include "infrastructure/signing/pins/PinStore.h"
#include "platform/AppPaths.h"
#include "platform/AtomicFile.h"
#include "platform/RegularFile.h"

namespace velk::signing {

std::optional<std::vector<std::string>> storedIdList(std::string_view text, std::size_t maxBytes,
                                                     std::size_t maxIds) {
    // Checked before parsing, so an oversized file never costs a parse.
    if (text.size() > maxBytes) {
        return std::nullopt;
    }
    // Bounded in depth; anything but an array holds no list of ids.
    const std::optional<core::json> document = core::tryParseExternalJson(text);
    if (!document || !document->is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    for (const core::json& item : *document) {
        // Only kept ids count here: skipped items and duplicates take no place. For example ["a",
        // 5, "a", "b"] with maxIds 2 yields ["a", "b"].
        if (ids.size() == maxIds) {
            break;
        }
        if (!item.is_string()) {
            continue;
        }
        const std::string& id = item.get_ref<const std::string&>();
        if (PinStore::isStorableId(id) && seen.insert(id).second) {
            ids.push_back(id);
        }
    }
    return ids;
}

bool saveStoredIdList(const std::string& file, const std::vector<std::string>& ids, std::size_t maxBytes) {
    core::json document = core::json::array();
    for (const std::string& id : ids) {
        // One unstorable id refuses the whole list, so nothing partial is written.
        if (!PinStore::isStorableId(id)) {
            return false;
        }
        document.push_back(id);
    }
    return saveStoredList(file, document, maxBytes);
}

bool saveStoredList(const std::string& file, const core::json& document, std::size_t maxBytes) {
    if (file.empty() || !platform::createPrivateFolder(platform::dataDir())) {
        return false;
    }
    std::string text;
    try {
        // Throws for text that is not UTF-8. This unescaped two-blank form is also the one that
        // maxBytes bounds below.
        text = document.dump(2, ' ', false);
    } catch (const core::json::exception& e) {
        core::logLine(core::LogLevel::Error,
                      "PinStore: cannot serialise " + core::escapeControlBytes(file) + ": " + e.what());
        return false;
    }
    // Never more than the reader takes back.
    if (text.size() > maxBytes) {
        return false;
    }
    const int error = platform::writeFileAtomically(file, text);
    if (error != 0) {
        core::logLine(core::LogLevel::Warn, "PinStore: cannot write " + core::escapeControlBytes(file) +
                                                ": " + platform::fileErrorText(error));
    }
    return error == 0;
}

}  // namespace velk::signing
