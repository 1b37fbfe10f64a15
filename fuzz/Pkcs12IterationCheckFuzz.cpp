// Any bytes as a PKCS#12 file, read as the store reads one: the work is
// counted before anything derives, the reader never throws, what it refuses
// is past its bound (a count outside it, more parts or keys than it allows,
// more work, or a key of a size it does not decode), only a key of a kind it
// does not use is left out, and what the file shows before any part is
// opened is part of its refusal. The first byte chooses whether it is read
// with no and the empty password (as the store lists it) or with a PIN.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "FuzzCheck.h"
#include "platform/OpenSslPtr.h"
#include "platform/certstore/Pkcs12IterationCheck.h"
#include "platform/certstore/Pkcs12Reader.h"
#include "platform/certstore/Pkcs8KeyCheck.h"

namespace {

using velk::platform::Pkcs12Contents;
using velk::platform::Pkcs12Excess;
using velk::platform::Pkcs12IterationCheck;
using velk::platform::Pkcs12Reader;
using velk::platform::Pkcs8KeyCheck;

bool pastItsBound(const Pkcs12Excess& excess) {
    switch (excess.kind) {
        case Pkcs12Excess::Kind::Count:
            return excess.value < 1 || excess.value > Pkcs12IterationCheck::kMaxIterations;
        case Pkcs12Excess::Kind::EncryptedParts:
            return excess.value > Pkcs12IterationCheck::kMaxEncryptedParts;
        case Pkcs12Excess::Kind::Keys:
            return excess.value > Pkcs12IterationCheck::kMaxKeys;
        case Pkcs12Excess::Kind::Work:
            return excess.value > Pkcs12IterationCheck::kMaxWork;
        case Pkcs12Excess::Kind::RsaKeyBits:
            return excess.value > Pkcs8KeyCheck::kMaxRsaBits;
        case Pkcs12Excess::Kind::EcKeyBytes:
            return excess.value > Pkcs8KeyCheck::kMaxEcBytes;
    }
    return false;
}

constexpr const char* kWithoutPin[] = {nullptr, ""};
constexpr const char* kWithPin[] = {"1234"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velk::fuzz::InputParts parts(data, size);
    const std::span<const char* const> passwords = (parts.byte() & 1) != 0
                                                       ? std::span<const char* const>(kWithoutPin)
                                                       : std::span<const char* const>(kWithPin);
    const std::string_view der = parts.rest();
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const velk::platform::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    VELK_FUZZ_NO_THROW({
        const Pkcs12Contents read = Pkcs12Reader::read(p12.get(), passwords);
        VELK_FUZZ_CHECK((read.outcome == Pkcs12Contents::Outcome::Refused) == read.excess.has_value());
        VELK_FUZZ_CHECK(!read.excess || pastItsBound(*read.excess));
        if (const Pkcs12IterationCheck shown(p12.get(), passwords); shown.excess()) {
            VELK_FUZZ_CHECK(read.excess == shown.excess());
        }
        for (const Pkcs12Contents::Certificate& certificate : read.certificates) {
            VELK_FUZZ_CHECK(certificate.certificate != nullptr);
        }
        // Only a kind this agent does not use is left out.
        for (const int kind : read.leftOutKinds) {
            VELK_FUZZ_CHECK(kind != NID_rsaEncryption && kind != NID_X9_62_id_ecPublicKey);
        }
        for (const Pkcs12Contents::Key& key : read.keys) {
            VELK_FUZZ_CHECK(key.key != nullptr);
            (void)read.certificateOf(key.key.get());
        }
    });
    return 0;
}
