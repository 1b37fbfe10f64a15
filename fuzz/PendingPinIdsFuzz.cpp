// pending-ids.json as the agent finds it on disk: reading any content never
// throws and yields at most the bound of distinct storable ids; a save of a
// PIN for an id no listing has shown leaves the file as it was or writes it
// whole as a list of marks within its bounds, of those read and that id.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "DataDir.h"
#include "FuzzCheck.h"
#include "TempFolder.h"
#include "common/JsonUtils.h"
#include "infrastructure/signing/pins/PendingPinIds.h"
#include "infrastructure/signing/pins/PinStore.h"

namespace {

using velk::signing::PendingPinIds;
using velk::signing::PinStore;

void checkIds(const std::vector<std::string>& ids) {
    VELK_FUZZ_CHECK(ids.size() <= PendingPinIds::kMaxIds);
    VELK_FUZZ_CHECK(std::set<std::string>(ids.begin(), ids.end()).size() == ids.size());
    for (const std::string& id : ids) {
        VELK_FUZZ_CHECK(PinStore::isStorableId(id));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velk::fuzz::emptyDataDir();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    velk::fuzz::TempFolder::writeFile(PendingPinIds::path(), bytes);

    VELK_FUZZ_NO_THROW({
        if (const auto marks = PendingPinIds::parse(bytes)) {
            VELK_FUZZ_CHECK(marks->size() <= PendingPinIds::kMaxIds);
            for (const PendingPinIds::Mark& mark : *marks) {
                VELK_FUZZ_CHECK(PinStore::isStorableId(mark.id));
                VELK_FUZZ_CHECK(mark.unseen <= PendingPinIds::kMaxUnseen);
            }
        }
        PendingPinIds pending;
        const std::vector<std::string> before = pending.ids();
        checkIds(before);

        // No listing is installed: the save marks the id and asks for none.
        const std::string id = "fuzz-made-up-id";
        VELK_FUZZ_CHECK(PinStore::store(id, "4321"));
        const std::string left = velk::fuzz::TempFolder::readFile(PendingPinIds::path());
        VELK_FUZZ_CHECK(left.size() <= PendingPinIds::kMaxFileBytes);
        // A file is written whole, as a list of marks, or left as it was.
        if (left != bytes && !left.empty()) {
            const std::optional<velk::core::json> list = velk::core::tryParseExternalJson(left);
            VELK_FUZZ_CHECK(list && list->is_array());
        }
        const std::vector<std::string> after = PendingPinIds().ids();
        checkIds(after);
        for (const std::string& waiting : after) {
            VELK_FUZZ_CHECK(waiting == id ||
                            std::find(before.begin(), before.end(), waiting) != before.end());
        }
    });
    return 0;
}
