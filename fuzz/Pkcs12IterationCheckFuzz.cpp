// Any bytes as a PKCS#12 file whose key-derivation counts are read before
// anything derives: the check never throws, and a count it reports is one
// outside the bound. The first byte chooses whether the encrypted parts are
// opened (with no and the empty password, as the store opens a file).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "FuzzCheck.h"
#include "platform/OpenSslPtr.h"
#include "platform/Pkcs12IterationCheck.h"

namespace {

using velk::platform::Pkcs12IterationCheck;

constexpr const char* kNoPassword[] = {nullptr, ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velk::fuzz::InputParts parts(data, size);
    const bool open = (parts.byte() & 1) != 0;
    const std::string_view der = parts.rest();
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const velk::platform::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    VELK_FUZZ_NO_THROW({
        const std::optional<std::int64_t> count = Pkcs12IterationCheck::excessCount(
            p12.get(), open ? std::span<const char* const>(kNoPassword) : std::span<const char* const>());
        VELK_FUZZ_CHECK(!count || *count < 1 || *count > Pkcs12IterationCheck::kMaxIterations);
    });
    return 0;
}
