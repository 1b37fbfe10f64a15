/*
 * Turns outside text into the distinct storable ids of a JSON array, in order. The result is
 * nothing when the text is longer than maxBytes or is not an array.
 */
#include "infrastructure/signing/StoredIdList.h"

#include <unordered_set>

#include "common/JsonUtils.h"
#include "infrastructure/signing/PinStore.h"

namespace velk::signing {

std::optional<std::vector<std::string>> storedIdList(std::string_view text, std::size_t maxBytes,
                                                     std::size_t maxIds) {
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
        // The cap counts kept ids only. With maxIds 2, the array ["a","a",7,"b","c"] of storable
        // ids gives a and b: the duplicate and the number are skipped without counting.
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

}  // namespace velk::signing
