// Any bytes as a PKCS#12 file whose key-derivation work is read before
// anything derives: the check never throws, and what it reports is past its
// bound: a count outside it, more parts or keys than it allows, or more work.
// The first byte chooses whether the encrypted parts are opened (with no and
// the empty password, as the store opens a file).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "FuzzCheck.h"
#include "platform/OpenSslPtr.h"
#include "platform/Pkcs12IterationCheck.h"

namespace {

using velk::platform::Pkcs12Excess;
using velk::platform::Pkcs12IterationCheck;

bool pastItsBound(const Pkcs12Excess& excess) {
    switch (excess.kind) {
        case Pkcs12Excess::Kind::Count:
            return excess.value < 1 || excess.value > Pkcs12IterationCheck::kMaxIterations;
        case Pkcs12Excess::Kind::EncryptedParts:
            return excess.value > Pkcs12IterationCheck::kMaxEncryptedParts;
        case Pkcs12Excess::Kind::ShroudedKeys:
            return excess.value > Pkcs12IterationCheck::kMaxShroudedKeys;
        case Pkcs12Excess::Kind::Work:
            return excess.value > Pkcs12IterationCheck::kMaxWork;
    }
    return false;
}

constexpr const char* kNoPassword[] = {nullptr, ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velk::fuzz::InputParts parts(data, size);
    const bool open = (parts.byte() & 1) != 0;
    const std::string_view der = parts.rest();
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const velk::platform::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    VELK_FUZZ_NO_THROW({
        const std::optional<Pkcs12Excess> excess = Pkcs12IterationCheck::check(
            p12.get(), open ? std::span<const char* const>(kNoPassword) : std::span<const char* const>());
        VELK_FUZZ_CHECK(!excess || pastItsBound(*excess));
        // What the file shows before any part is opened is part of it.
        if (const Pkcs12IterationCheck shown(p12.get(), open ? 2 : 1); shown.excess()) {
            VELK_FUZZ_CHECK(excess == shown.excess());
        }
    });
    return 0;
}
