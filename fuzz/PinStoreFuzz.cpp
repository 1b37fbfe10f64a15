// pins.dat as the agent finds it on disk: reading any content never throws,
// a PIN stored over it reads back, the other entries stay as they were, the
// file is written as the JSON library writes it (two-blank indent, UTF-8
// unescaped), a removed PIN is gone, and the store's copy in memory never
// outlives a change of the file by another writer.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "DataDir.h"
#include "FuzzCheck.h"
#include "TempFolder.h"
#include "common/JsonUtils.h"
#include "infrastructure/signing/pins/PinStore.h"
#include "platform/AppPaths.h"

namespace {

using velk::core::json;
using velk::signing::PinStore;

json readDocument(const std::string& file) {
    const std::string text = velk::fuzz::TempFolder::readFile(file);
    std::optional<json> document = velk::core::tryParseExternalJson(text);
    return document && document->is_object() ? std::move(*document) : json::object();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velk::fuzz::emptyDataDir();
    const std::string file = PinStore::path();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    velk::fuzz::TempFolder::writeFile(file, bytes);

    VELK_FUZZ_NO_THROW({
        const json before = readDocument(file);
        (void)PinStore::get("cert-1");
        if (!before.empty()) {
            (void)PinStore::get(before.begin().key());
        }

        const std::string id = "fuzz-cert";
        VELK_FUZZ_CHECK(PinStore::store(id, "4321"));
        const std::optional<std::string> pin = PinStore::get(id);
        VELK_FUZZ_CHECK(pin && *pin == "4321");
        const std::string written = velk::fuzz::TempFolder::readFile(file);
        json after = readDocument(file);
        VELK_FUZZ_CHECK(after.contains(id));
        VELK_FUZZ_CHECK(written == after.dump(2, ' ', false));
        json expected = before;
        expected.erase(id);
        after.erase(id);
        VELK_FUZZ_CHECK(after == expected);

        VELK_FUZZ_CHECK(PinStore::remove(id));
        VELK_FUZZ_CHECK(!PinStore::get(id).has_value());
        VELK_FUZZ_CHECK(readDocument(file) == expected);

        // Another writer puts the PIN's file back in place: it is read anew.
        velk::fuzz::TempFolder::writeFile(file, written);
        VELK_FUZZ_CHECK(PinStore::get(id) == pin);
        velk::fuzz::TempFolder::writeFile(file, bytes);
        VELK_FUZZ_CHECK(!PinStore::get(id).has_value() || before.contains(id));
    });
    return 0;
}
