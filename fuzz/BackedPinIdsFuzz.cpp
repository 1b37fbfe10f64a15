// backed-ids.json as the agent finds it on disk: reading any content never
// throws and yields at most the bound of distinct storable ids; a file that is
// no list of ids is replaced by an empty list, and what it seemed to hold is
// counted within the bound; a PIN a person saves reads back and backs its id
// beside the ids read before (beside every one of them while there is room).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "DataDir.h"
#include "FuzzCheck.h"
#include "TempFolder.h"
#include "common/JsonUtils.h"
#include "infrastructure/signing/pins/BackedPinIds.h"
#include "infrastructure/signing/pins/PinStore.h"
#include "platform/AppPaths.h"

namespace {

using velk::signing::BackedPinIds;
using velk::signing::PinStore;

bool holds(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velk::fuzz::emptyDataDir();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    velk::fuzz::TempFolder::writeFile(BackedPinIds::path(), bytes);

    VELK_FUZZ_NO_THROW({
        const std::vector<std::string> parsed = BackedPinIds::parse(bytes);
        VELK_FUZZ_CHECK(parsed.size() <= BackedPinIds::kMaxIds);
        VELK_FUZZ_CHECK(std::set<std::string>(parsed.begin(), parsed.end()).size() == parsed.size());
        for (const std::string& id : parsed) {
            VELK_FUZZ_CHECK(PinStore::isStorableId(id));
        }
        VELK_FUZZ_CHECK(BackedPinIds::countIdsIn(bytes) <= BackedPinIds::kMaxIds);
        const std::vector<std::string> before = BackedPinIds::load();
        VELK_FUZZ_CHECK(before == parsed);
        const std::string left = velk::fuzz::TempFolder::readFile(BackedPinIds::path());
        const std::optional<velk::core::json> list = velk::core::tryParseExternalJson(left);
        VELK_FUZZ_CHECK(list && list->is_array());
        VELK_FUZZ_CHECK(left == bytes || left == "[]");

        const std::string id = "fuzz-cert";
        VELK_FUZZ_CHECK(PinStore::storeChosen(id, "4321"));
        const std::optional<std::string> pin = PinStore::get(id);
        VELK_FUZZ_CHECK(pin && *pin == "4321");
        const std::vector<std::string> after = BackedPinIds::load();
        VELK_FUZZ_CHECK(holds(after, id));
        VELK_FUZZ_CHECK(after.size() <= BackedPinIds::kMaxIds);
        for (const std::string& backed : after) {
            VELK_FUZZ_CHECK(backed == id || holds(before, backed));
        }
        if (before.size() < BackedPinIds::kMaxIds) {
            // Room for it: nothing read before is lost.
            for (const std::string& earlier : before) {
                VELK_FUZZ_CHECK(holds(after, earlier));
            }
        }
    });
    return 0;
}
