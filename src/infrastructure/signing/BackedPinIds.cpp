/*
 * Reads and writes a JSON array of certificate ids, kept as backed-ids.json in the application's
 * data folder. load reads the file under a size cap and hands the text to parse. parse keeps at
 * most kMaxIds distinct ids that PinStore::isStorableId accepts and skips every other item. A
 * missing file gives an empty list quietly; any other read error is logged and also gives an empty
 * list. save refuses an oversized list or any unstorable id, and writes atomically only when the
 * serialised text fits the cap that load reads with.
 */
#include "infrastructure/signing/BackedPinIds.h"

#include <cerrno>
#include <exception>
#include <optional>
#include <unordered_set>
#include <utility>

#include "common/JsonUtils.h"
#include "common/Logger.h"
#include "common/TextUtils.h"
#include "platform/AppPaths.h"
#include "platform/AtomicFile.h"

namespace velk::signing {

namespace {

using core::json;
using core::LogLevel;
using core::logLine;

}  // namespace

std::string BackedPinIds::path() {
    const std::string dir = platform::dataDir();
    // Empty when there is no data folder; load then returns no ids and save returns false.
    return dir.empty() ? std::string() : platform::joinPath(dir, "backed-ids.json");
}

std::vector<std::string> BackedPinIds::parse(std::string_view text) {
    std::vector<std::string> ids;
    // Text over the cap gives no ids at all rather than a partial parse.
    if (text.size() > kMaxFileBytes) {
        return ids;
    }
    // Bounded in depth; anything but an array of texts holds no id.
    const std::optional<json> document = core::tryParseExternalJson(text);
    if (!document || !document->is_array()) {
        return ids;
    }
    std::unordered_set<std::string> seen;
    for (const json& item : *document) {
        // The cap counts kept ids, not items seen, so skipped items and duplicates do not use it
        // up.
        if (ids.size() == kMaxIds) {
            break;
        }
        if (!item.is_string()) {
            continue;
        }
        const std::string& id = item.get_ref<const std::string&>();
        // The first occurrence of each id is kept and array order is preserved; for example
        // ["a","b","a"] gives a, b.
        if (PinStore::isStorableId(id) && seen.insert(id).second) {
            ids.push_back(id);
        }
    }
    return ids;
}

std::vector<std::string> BackedPinIds::load() {
    const std::string file = path();
    if (file.empty()) {
        return {};
    }
    std::string text;
    const int error = platform::readWholeFile(file, text, kMaxFileBytes);
    // A missing file is the normal first-run case and is not logged.
    if (error == ENOENT) {
        return {};
    }
    if (error != 0) {
        logLine(LogLevel::Warn,
                "PinStore: cannot read " + core::escapeControlBytes(file) + ": " +
                    (error == EFBIG ? std::string("larger than it can be") : platform::fileErrorText(error)) +
                    "; no certificate counts as backed by a person or the signer");
        return {};
    }
    return parse(text);
}

bool BackedPinIds::save(const std::vector<std::string>& ids) {
    const std::string file = path();
    // Fails before writing anything when the list is too long or the private data folder cannot be
    // created.
    if (file.empty() || ids.size() > kMaxIds || !platform::createPrivateFolder(platform::dataDir())) {
        return false;
    }
    json document = json::array();
    for (const std::string& id : ids) {
        if (!PinStore::isStorableId(id)) {
            // One unstorable id rejects the whole list, so nothing is written.
            return false;
        }
        document.push_back(id);
    }
    std::string text;
    try {
        // dump uses an indent of two spaces with ensure_ascii off; it can throw, for example on an
        // id that is not valid UTF-8.
        text = document.dump(2, ' ', false);
    } catch (const json::exception& e) {
        logLine(LogLevel::Error, std::string("PinStore: cannot serialise backed-ids.json: ") + e.what());
        return false;
    }
    // Never more than load reads back.
    if (text.size() > kMaxFileBytes) {
        return false;
    }
    // Written atomically, so a reader sees either the old file or the new one.
    const int error = platform::writeFileAtomically(file, text);
    if (error != 0) {
        logLine(LogLevel::Warn, "PinStore: cannot write " + core::escapeControlBytes(file) + ": " +
                                    platform::fileErrorText(error));
    }
    return error == 0;
}

}  // namespace velk::signing
