/*
 * Keeps the ids that wait for a listing in a small JSON file, reading it afresh at each call and
 * writing it only when a call changes it. load parses the file through parse and markIn, and
 * resets its in-memory state when the file's path changes. mark adds saved ids and evicts through
 * giveWay when the list is full. settle and prune drop ids through keepOnly, which also counts
 * missed listings and writes once. marked_ holds the listing moments of this process's marks,
 * which settle compares with a listing's start; an id with no moment there came from an earlier
 * run.
 */
#include "infrastructure/signing/pins/PendingPinIds.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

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
using Mark = PendingPinIds::Mark;

// A pins document that is not an object counts as holding no entry, so every mark is then treated
// as having lost its PIN.
bool hasEntry(const json& pins, const std::string& id) {
    return pins.is_object() && pins.contains(id);
}

// A mark as an item of the file holds it; nothing for an item that is none.
std::optional<Mark> markIn(const json& item) {
    // A bare string is the older item form: a mark that no complete listing has left out yet.
    if (item.is_string()) {
        return Mark{item.get<std::string>(), 0};
    }
    if (!item.is_object()) {
        return std::nullopt;
    }
    const auto id = item.find("id");
    if (id == item.end() || !id->is_string()) {
        return std::nullopt;
    }
    Mark mark{id->get<std::string>(), 0};
    // A count that is no count is taken for none: the id matters more.
    if (const auto unseen = item.find("unseen"); unseen != item.end() && unseen->is_number_unsigned()) {
        // Clamped to kMaxUnseen, so a huge count in the file reads as the cap rather than wrapping
        // when it is narrowed to 32 bits.
        mark.unseen = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(unseen->get<std::uint64_t>(), PendingPinIds::kMaxUnseen));
    }
    return mark;
}

// A folder, a FIFO or a device in the file's place: nothing replaces it.
bool isSpecial(int error) {
    return error == EISDIR || error == platform::kNotRegularFileError;
}

}  // namespace

std::string PendingPinIds::path() {
    const std::string dir = platform::dataDir();
    return dir.empty() ? std::string() : platform::joinPath(dir, "pending-ids.json");
}

std::optional<std::vector<Mark>> PendingPinIds::parse(std::string_view text) {
    if (text.size() > kMaxFileBytes) {
        return std::nullopt;
    }
    // Bounded in depth; anything but an array holds no list.
    const std::optional<json> document = core::tryParseExternalJson(text);
    if (!document || !document->is_array()) {
        return std::nullopt;
    }
    std::vector<Mark> marks;
    IdSet seen;
    for (const json& item : *document) {
        // Items past kMaxIds are passed over; together with the duplicate check below, the first
        // occurrence of an id wins and keeps its older place.
        if (marks.size() == kMaxIds) {
            break;
        }
        std::optional<Mark> mark = markIn(item);
        if (mark && PinStore::isStorableId(mark->id) && seen.insert(mark->id).second) {
            marks.push_back(std::move(*mark));
        }
    }
    return marks;
}

std::vector<Mark> PendingPinIds::load() {
    const std::string file = path();
    // Another folder means another file: the moments, the error already told and the give-way
    // count all belong to the old one.
    if (file != file_) {
        file_ = file;
        marked_.clear();
        toldError_ = 0;
        givenWay_ = 0;
    }
    // Cleared at each read, so a special file that is later replaced by a regular one gets written
    // again.
    special_ = false;
    if (file.empty()) {
        return {};
    }
    std::string text;
    const int error = platform::readWholeFile(file, text, kMaxFileBytes);
    // A missing file is an empty list, not an error; clearing toldError_ lets a later failure be
    // logged again.
    if (error == ENOENT) {
        toldError_ = 0;
        return {};
    }
    std::optional<std::vector<Mark>> marks;
    if (error == 0) {
        marks = parse(text);
    }
    if (!marks) {
        special_ = isSpecial(error);
        // Text that was read but did not parse is logged as EINVAL, so the same failure again
        // stays quiet until another error or a good read comes between.
        const int told = error != 0 ? error : EINVAL;
        if (told != toldError_) {
            logLine(LogLevel::Warn,
                    "PinStore: cannot read " + core::escapeControlBytes(file) + ": " +
                        (error != 0 ? platform::fileErrorText(error) : std::string("not a list of ids")) +
                        "; the PINs saved while no listing had seen their certificate wait for none " +
                        (special_ ? "(it is not replaced: nothing waits until it is removed)"
                                  : "(it is replaced at the next change)"));
        }
        toldError_ = told;
        return {};
    }
    toldError_ = 0;
    return std::move(*marks);
}

void PendingPinIds::save(const std::vector<Mark>& marks) {
    if (special_) {
        return;
    }
    json list = json::array();
    for (const Mark& mark : marks) {
        // A bare id where nothing left it out, as earlier versions read it.
        if (mark.unseen == 0) {
            list.push_back(mark.id);
        } else {
            list.push_back(json{{"id", mark.id}, {"unseen", mark.unseen}});
        }
    }
    saveStoredList(path(), list, kMaxFileBytes);
}

std::vector<Mark> PendingPinIds::marks() {
    return load();
}

std::vector<std::string> PendingPinIds::ids() {
    std::vector<std::string> ids;
    for (Mark& mark : load()) {
        ids.push_back(std::move(mark.id));
    }
    return ids;
}

void PendingPinIds::giveWay(std::vector<Mark>& marks) {
    // The first of the most left out: the oldest among equals.
    const auto first = std::max_element(marks.begin(), marks.end(),
                                        [](const Mark& a, const Mark& b) { return a.unseen < b.unseen; });
    marked_.erase(first->id);
    marks.erase(first);
    ++givenWay_;
    // Told at the first and then at each doubling: a page posting without end
    // writes a few lines, and each gives the count so far.
    if (std::has_single_bit(givenWay_)) {
        tellGivenWay();
    }
}

void PendingPinIds::tellGivenWay() {
    logLine(LogLevel::Warn,
            "PinStore: " + std::to_string(kMaxIds) + " saved PINs wait for a listing of the signer; " +
                std::to_string(givenWay_) + (givenWay_ == 1 ? " older one" : " older ones") +
                " gave way to newer saves so far and may give way when pins.dat is full, unless a listing "
                "shows their certificates");
}

void PendingPinIds::mark(const std::vector<std::string>& ids, Moment at, const json& pins) {
    if (ids.empty()) {
        return;
    }
    std::vector<Mark> pending = load();
    const std::size_t before = pending.size();
    // Ids whose PIN is gone wait for nothing: they make room first.
    std::erase_if(pending, [&](const Mark& mark) {
        if (hasEntry(pins, mark.id)) {
            return false;
        }
        marked_.erase(mark.id);
        return true;
    });
    bool changed = pending.size() != before;
    for (const std::string& id : ids) {
        if (!PinStore::isStorableId(id) || !hasEntry(pins, id) ||
            std::any_of(pending.begin(), pending.end(), [&](const Mark& mark) { return mark.id == id; })) {
            continue;
        }
        // The list never grows past kMaxIds: one mark leaves before each new one is added.
        if (pending.size() == kMaxIds) {
            giveWay(pending);
        }
        pending.push_back(Mark{id, 0});
        marked_[id] = at;
        changed = true;
    }
    // Once the list has room again, the give-way count restarts, so the next overflow is logged
    // from one.
    if (pending.size() < kMaxIds) {
        givenWay_ = 0;
    }
    if (changed) {
        save(pending);
    }
}

template <class Keep>
void PendingPinIds::keepOnly(Keep keep) {
    std::vector<Mark> pending = load();
    const std::size_t before = pending.size();
    bool counted = false;
    std::erase_if(pending, [&](Mark& mark) {
        const std::uint32_t unseen = mark.unseen;
        if (keep(mark)) {
            counted = counted || mark.unseen != unseen;
            return false;
        }
        marked_.erase(mark.id);
        return true;
    });
    if (pending.size() < kMaxIds) {
        givenWay_ = 0;
    }
    if (counted || pending.size() != before) {
        save(pending);
    }
}

void PendingPinIds::settle(const IdSet& listed, Moment begun, bool complete, const json& pins) {
    keepOnly([&](Mark& mark) {
        if (listed.contains(mark.id) || !hasEntry(pins, mark.id)) {
            return false;
        }
        // A listing cut short says nothing about the ids it missed, so they keep waiting
        // unchanged.
        if (!complete) {
            return true;
        }
        const auto moment = marked_.find(mark.id);
        if (moment == marked_.end()) {
            // An earlier run's: its card may be out of the reader now.
            mark.unseen = std::min(mark.unseen + 1, kMaxUnseen);
            return true;
        }
        // An id saved after the listing began may not show in it, so it keeps waiting. Example: an
        // id marked at 3 is kept by a listing begun at 3 and dropped by one begun at 4.
        return moment->second >= begun;
    });
}

void PendingPinIds::prune(const json& pins) {
    keepOnly([&](const Mark& mark) { return hasEntry(pins, mark.id); });
}

}  // namespace velk::signing
