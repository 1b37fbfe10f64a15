#include "infrastructure/signing/pins/PendingPinIds.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "common/Logger.h"
#include "common/TextUtils.h"
#include "infrastructure/signing/pins/StoredIdList.h"
#include "platform/AppPaths.h"
#include "platform/AtomicFile.h"
#include "platform/RegularFile.h"

namespace velk::signing {

namespace {

using core::json;
using core::LogLevel;
using core::logLine;

// The ids of text when it is a JSON list; nothing when it is not.
std::optional<std::vector<std::string>> listIn(std::string_view text) {
    return storedIdList(text, PendingPinIds::kMaxFileBytes, PendingPinIds::kMaxIds);
}

bool hasEntry(const json& pins, const std::string& id) {
    return pins.is_object() && pins.contains(id);
}

}  // namespace

std::string PendingPinIds::path() {
    const std::string dir = platform::dataDir();
    return dir.empty() ? std::string() : platform::joinPath(dir, "pending-ids.json");
}

std::vector<std::string> PendingPinIds::load() {
    const std::string file = path();
    if (file != file_) {
        file_ = file;
        marked_.clear();
        toldError_ = 0;
    }
    if (file.empty()) {
        return {};
    }
    std::string text;
    const int error = platform::readWholeFile(file, text, kMaxFileBytes);
    if (error == ENOENT) {
        toldError_ = 0;
        return {};
    }
    std::optional<std::vector<std::string>> ids;
    if (error == 0) {
        ids = listIn(text);
    }
    if (!ids) {
        const int told = error != 0 ? error : EINVAL;
        if (told != toldError_) {
            logLine(LogLevel::Warn,
                    "PinStore: cannot read " + core::escapeControlBytes(file) + ": " +
                        (error != 0 ? platform::fileErrorText(error) : std::string("not a list of ids")) +
                        "; the PINs saved while no listing had seen their certificate wait for none "
                        "(it is replaced at the next change)");
        }
        toldError_ = told;
        return {};
    }
    toldError_ = 0;
    return std::move(*ids);
}

void PendingPinIds::save(const std::vector<std::string>& ids) {
    saveStoredIdList(path(), ids, kMaxFileBytes);
}

std::vector<std::string> PendingPinIds::ids() {
    return load();
}

void PendingPinIds::mark(const std::vector<std::string>& ids, Moment at, const json& pins) {
    if (ids.empty()) {
        return;
    }
    std::vector<std::string> pending = load();
    const std::size_t before = pending.size();
    // Ids whose PIN is gone wait for nothing: they make room first.
    std::erase_if(pending, [&](const std::string& id) {
        if (hasEntry(pins, id)) {
            return false;
        }
        marked_.erase(id);
        return true;
    });
    bool changed = pending.size() != before;
    std::size_t left = 0;
    for (const std::string& id : ids) {
        if (!PinStore::isStorableId(id) || !hasEntry(pins, id) ||
            std::find(pending.begin(), pending.end(), id) != pending.end()) {
            continue;
        }
        if (pending.size() == kMaxIds) {
            ++left;
            continue;
        }
        pending.push_back(id);
        marked_[id] = at;
        changed = true;
    }
    if (left > 0 && !fullTold_) {
        fullTold_ = true;
        logLine(LogLevel::Warn, "PinStore: " + std::to_string(kMaxIds) +
                                    " saved PINs wait for a listing of the signer; " + std::to_string(left) +
                                    " more saved now may give way when pins.dat is full, unless a "
                                    "listing shows their certificates");
    } else if (left == 0) {
        fullTold_ = false;
    }
    if (changed) {
        save(pending);
    }
}

template <class Keep>
void PendingPinIds::keepOnly(Keep keep) {
    std::vector<std::string> pending = load();
    const std::size_t before = pending.size();
    std::erase_if(pending, [&](const std::string& id) {
        if (keep(id)) {
            return false;
        }
        marked_.erase(id);
        return true;
    });
    if (pending.size() != before) {
        save(pending);
    }
}

void PendingPinIds::settle(const IdSet& listed, Moment begun, const json& pins) {
    keepOnly([&](const std::string& id) {
        if (listed.contains(id) || !hasEntry(pins, id)) {
            return false;
        }
        const auto mark = marked_.find(id);
        return mark == marked_.end() || mark->second >= begun;
    });
}

void PendingPinIds::prune(const json& pins) {
    keepOnly([&](const std::string& id) { return hasEntry(pins, id); });
}

}  // namespace velk::signing
