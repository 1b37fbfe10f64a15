// The certificate store's folder as a user fills it: any bytes as a PKCS#12
// file and as the companion certificate beside it, named in lower or upper
// case, and maybe a copy of both beside them, as a person keeps two exports
// of one certificate. Reading the store never throws and never asks for a
// PIN; every listed entry is named by the SHA-1 of its certificate, and no
// two by the same; using a listed key with a wrong PIN is refused, never a
// crash. The first byte chooses the companion's name (bits 0-1), the case of
// the names (bit 2) and the copy (bit 3).

#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "FuzzCheck.h"
#include "TempFolder.h"
#include "platform/certstore/CertStore.h"
#include "platform/certstore/KeyPins.h"
#include "platform/certstore/StoreKey.h"

namespace {

using velk::platform::CertStore;
using velk::platform::PinAnswer;
using velk::platform::PinRequest;
using velk::platform::StoreKey;

// Holds no PIN; every prompt is answered with a wrong one, once, then
// cancelled, and counted.
class CountingPins : public velk::platform::KeyPins {
public:
    int prompts = 0;

    std::optional<std::string> pinFor(const std::string&) override { return std::nullopt; }
    std::string keyFileOf(const std::string&) override { return {}; }
    PinAnswer ask(const PinRequest&) override {
        ++prompts;
        if (prompts > 1) {
            return PinAnswer{};
        }
        return PinAnswer{velk::platform::kStatusOk, "0000"};
    }
    void taken(const std::string&, const std::string&, const std::string&, bool) override {}
    void refused(const std::string&, const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& temp = velk::fuzz::TempFolder::instance();
    const std::string folder = CertStore::directory();
    VELK_FUZZ_CHECK(!folder.empty() && folder.starts_with(temp.path().string()));
    std::filesystem::create_directories(folder);
    velk::fuzz::TempFolder::clear(folder);

    velk::fuzz::InputParts parts(data, size);
    const std::uint8_t choice = parts.byte();
    const bool upper = (choice & 4) != 0;
    const bool copied = (choice & 8) != 0;
    const std::string file(parts.text());
    velk::fuzz::TempFolder::writeFile(folder + (upper ? "/user.P12" : "/user.p12"), file);
    // The companion in each of its names, or none.
    static constexpr const char* kCompanions[] = {"/user.crt", "/user.cer", "/user.pem", nullptr};
    static constexpr const char* kUpperCompanions[] = {"/user.CRT", "/user.Cer", "/user.PEM", nullptr};
    const std::string companionBytes(parts.rest());
    if (const char* companion = (upper ? kUpperCompanions : kCompanions)[choice % 4]) {
        velk::fuzz::TempFolder::writeFile(folder + companion, companionBytes);
        if (copied) {
            velk::fuzz::TempFolder::writeFile(folder + "/zcopy" + std::string(companion).substr(5),
                                              companionBytes);
        }
    }
    if (copied) {
        velk::fuzz::TempFolder::writeFile(folder + "/zcopy.p12", file);
    }

    CountingPins pins;
    VELK_FUZZ_NO_THROW({
        int error = 0;
        const std::optional<CertStore> store = CertStore::openMy(error);
        VELK_FUZZ_CHECK(store.has_value());
        VELK_FUZZ_CHECK(pins.prompts == 0);
        std::set<std::string> ids;
        for (const auto& entry : store->certificates()) {
            unsigned char digest[SHA_DIGEST_LENGTH];
            SHA1(entry.der.data(), entry.der.size(), digest);
            VELK_FUZZ_CHECK(std::equal(entry.sha1.begin(), entry.sha1.end(), digest));
            VELK_FUZZ_CHECK(ids.insert(entry.id()).second);
            std::uint32_t status = 0;
            if (std::optional<StoreKey> key = StoreKey::acquire(entry, status, &pins)) {
                (void)key->setPin("1111");
                // The key as the signer and the TLS layer unlock it.
                EVP_PKEY* unlocked = nullptr;
                (void)key->privateKey(unlocked);
            }
        }
    });
    return 0;
}
