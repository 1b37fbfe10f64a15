// Store files that ask for more key-derivation work than any export: the
// check that reads their counts before anything derives, the store that
// leaves them out with one WARN line, and the key that is not read from one.
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/CertStore.h"
#include "platform/Pkcs12IterationCheck.h"
#include "platform/ProviderPinCache.h"
#include "platform/QuitRequest.h"
#include "platform/StoreKey.h"
#include "support/CertStoreFolder.h"
#include "support/ChildProcess.h"
#include "support/CountedPkcs12.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

namespace velk::platform {
namespace {

using test::CountedPkcs12;
using test::Der;
using test::LogCapture;

constexpr long kHuge = 2147483647;  // 2^31-1
constexpr long kBound = Pkcs12IterationCheck::kMaxIterations;

const test::TestIdentity& user() {
    static const test::TestPki pki;
    static const test::TestIdentity identity = pki.issue();
    return identity;
}

Pkcs12Ptr parsed(const Der& der) {
    const unsigned char* p = der.data();
    return Pkcs12Ptr(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
}

CountedPkcs12 recipe(void (*change)(CountedPkcs12&)) {
    CountedPkcs12 file;
    change(file);
    return file;
}

struct CheckCase {
    const char* name;
    void (*change)(CountedPkcs12&);
    std::vector<const char*> passwords;  // those the file is to be opened with
    std::optional<std::int64_t> expected;
};

void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

class Pkcs12IterationCheckTest : public testing::TestWithParam<CheckCase> {};

TEST_P(Pkcs12IterationCheckTest, FindsTheCountBeyondTheBound) {
    const Pkcs12Ptr p12 = parsed(recipe(GetParam().change).make(user()));
    ASSERT_TRUE(p12);
    EXPECT_EQ(Pkcs12IterationCheck::excessCount(p12.get(), GetParam().passwords), GetParam().expected);
}

const std::vector<const char*> kNoPassword = {nullptr, ""};

INSTANTIATE_TEST_SUITE_P(
    Counts, Pkcs12IterationCheckTest,
    testing::Values(
        CheckCase{"RealFile", [](CountedPkcs12&) {}, kNoPassword, std::nullopt},
        CheckCase{"MacAtTheBound", [](CountedPkcs12& f) { f.macIterations = kBound; }, {}, std::nullopt},
        CheckCase{"MacPastTheBound", [](CountedPkcs12& f) { f.macIterations = kBound + 1; }, {}, kBound + 1},
        CheckCase{"MacHuge", [](CountedPkcs12& f) { f.macIterations = kHuge; }, {}, kHuge},
        CheckCase{"MacNegative", [](CountedPkcs12& f) { f.macIterations = -kHuge - 2; }, {}, -kHuge - 2},
        CheckCase{"KeyPbeHuge", [](CountedPkcs12& f) { f.keyIterations = kHuge; }, {}, kHuge},
        CheckCase{"KeyPbeAtTheBound", [](CountedPkcs12& f) { f.keyIterations = kBound; }, {}, std::nullopt},
        CheckCase{"KeyPbes2Huge",
                  [](CountedPkcs12& f) {
                      f.keyEncryption = NID_aes_256_cbc;
                      f.keyIterations = kHuge;
                  },
                  {},
                  kHuge},
        CheckCase{
            "CertificatesPbeHuge", [](CountedPkcs12& f) { f.certificateIterations = kHuge; }, {}, kHuge},
        CheckCase{"CertificatesPbes2Huge",
                  [](CountedPkcs12& f) {
                      f.certificateEncryption = NID_aes_256_cbc;
                      f.certificateIterations = kHuge;
                  },
                  {},
                  kHuge},
        // A key inside an encrypted part shows its count once a password opens that part.
        CheckCase{"KeyInsideHugeOpenedWithoutPassword",
                  [](CountedPkcs12& f) {
                      f.keyInEncryptedPart = true;
                      f.keyIterations = kHuge;
                  },
                  kNoPassword, kHuge},
        CheckCase{"KeyInsideHugeNotOpened",
                  [](CountedPkcs12& f) {
                      f.keyInEncryptedPart = true;
                      f.keyIterations = kHuge;
                  },
                  {},
                  std::nullopt},
        CheckCase{"KeyInsideHugeBehindPinOpenedWithPin",
                  [](CountedPkcs12& f) {
                      f.password = "1234";
                      f.keyInEncryptedPart = true;
                      f.keyEncryption = NID_aes_256_cbc;
                      f.keyIterations = kHuge;
                  },
                  {"1234"},
                  kHuge},
        CheckCase{"KeyInsideHugeBehindPinOpenedWithoutIt",
                  [](CountedPkcs12& f) {
                      f.password = "1234";
                      f.keyInEncryptedPart = true;
                      f.keyIterations = kHuge;
                  },
                  kNoPassword, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The store folder with a good certificate and one more file beside it.
struct StoreCase {
    const char* name;
    std::vector<std::uint8_t> (*file)();
    // The WARN line that tells of the file, around its path.
    std::string loggedBefore;
    std::string loggedAfter;
};

void PrintTo(const StoreCase& c, std::ostream* os) {
    *os << c.name;
}

std::string refusedFor(long count) {
    return "CertStore: not read, an iteration count of " + std::to_string(count) +
           " is beyond what exports use (1 to 2000000): ";
}

Der counted(void (*change)(CountedPkcs12&)) {
    return recipe(change).make(user());
}

class HostileStoreFileTest : public testing::TestWithParam<StoreCase> {
protected:
    test::IsolatedHome home_;
    test::TestPki pki_;
};

TEST_P(HostileStoreFileTest, IsLeftOutWithOneWarnBesideTheGoodCertificate) {
    const test::CertStoreFolder folder;
    const test::TestIdentity good = pki_.issue();
    folder.addSoftware("good", good);
    folder.add("hostile", GetParam().file());
    const std::string path = folder.path() + "/hostile.p12";

    LogCapture log;
    for (int reading = 0; reading < 2; ++reading) {
        int error = 0;
        const std::optional<CertStore> store = CertStore::openMy(error);
        ASSERT_TRUE(store);
        ASSERT_EQ(store->certificates().size(), 1u);
        EXPECT_EQ(store->certificates().front().path, folder.path() + "/good.p12");
    }
    EXPECT_EQ(log.count("WARN", GetParam().loggedBefore + path + GetParam().loggedAfter), 1);
    EXPECT_EQ(log.count("WARN"), 1);
    EXPECT_EQ(log.count("WARN", "encrypted with its PIN"), 0);
    EXPECT_EQ(log.count("WARN", "-legacy"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, HostileStoreFileTest,
    testing::Values(
        StoreCase{"MacHuge", [] { return counted([](CountedPkcs12& f) { f.macIterations = kHuge; }); },
                  refusedFor(kHuge), ""},
        StoreCase{"KeyPbeHuge", [] { return counted([](CountedPkcs12& f) { f.keyIterations = kHuge; }); },
                  refusedFor(kHuge), ""},
        StoreCase{"KeyPbes2Huge",
                  [] {
                      return counted([](CountedPkcs12& f) {
                          f.keyEncryption = NID_aes_256_cbc;
                          f.keyIterations = kHuge;
                      });
                  },
                  refusedFor(kHuge), ""},
        StoreCase{"CertificatesPbes2Huge",
                  [] {
                      return counted([](CountedPkcs12& f) {
                          f.certificateEncryption = NID_aes_256_cbc;
                          f.certificateIterations = kHuge;
                      });
                  },
                  refusedFor(kHuge), ""},
        StoreCase{"KeyInsideHuge",
                  [] {
                      return counted([](CountedPkcs12& f) {
                          f.keyInEncryptedPart = true;
                          f.keyIterations = kHuge;
                      });
                  },
                  refusedFor(kHuge), ""},
        StoreCase{"Garbage", [] { return Der(3000, 0xA5); }, "CertStore: not a PKCS#12 file: ", ""},
        StoreCase{"Truncated",
                  [] {
                      Der der = counted([](CountedPkcs12& f) { f.password = "1234"; });
                      der.resize(der.size() / 2);
                      return der;
                  },
                  "CertStore: not a PKCS#12 file: ", ""}),
    [](const auto& info) { return std::string(info.param.name); });

class StoreFileCountTest : public testing::Test {
protected:
    void SetUp() override { ProviderPinCache::clear(); }
    void TearDown() override { ProviderPinCache::clear(); }

    test::IsolatedHome home_;
};

// Counts as careful exports use them are read as before.
TEST_F(StoreFileCountTest, RealHighCountsAreRead) {
    const test::CertStoreFolder folder;
    CountedPkcs12 file;
    file.keyEncryption = NID_aes_256_cbc;
    file.certificateEncryption = NID_aes_256_cbc;
    file.realIterations = 100000;
    folder.add("careful", file.make(user()));

    LogCapture log;
    int error = 0;
    const std::optional<CertStore> store = CertStore::openMy(error);
    ASSERT_TRUE(store);
    ASSERT_EQ(store->certificates().size(), 1u);
    std::uint32_t status = 0;
    std::optional<StoreKey> key = StoreKey::acquire(store->certificates().front(), status);
    ASSERT_TRUE(key);
    EVP_PKEY* privateKey = nullptr;
    EXPECT_EQ(key->privateKey(privateKey), kStatusOk);
    EXPECT_NE(privateKey, nullptr);
    EXPECT_EQ(log.count("WARN"), 0);
}

// A PIN-protected file whose key, inside the part only the PIN opens, asks
// for 2^31-1 iterations: listed by its companion certificate, its PIN
// accepted by the MAC, and its key not read, with the WARN line.
TEST_F(StoreFileCountTest, KeyBehindThePinIsNotDerivedPastTheBound) {
    const test::CertStoreFolder folder;
    CountedPkcs12 file;
    file.password = "1234";
    file.keyInEncryptedPart = true;
    file.keyIterations = kHuge;
    folder.add("card", file.make(user()),
               {{"provider", "Microsoft Smart Card Key Storage Provider"}, {"pinProtected", true}});
    folder.addCompanion("card", ".crt", user(), test::CertStoreFolder::Encoding::Pem);

    LogCapture log;
    int error = 0;
    const std::optional<CertStore> store = CertStore::openMy(error);
    ASSERT_TRUE(store);
    ASSERT_EQ(store->certificates().size(), 1u);
    std::uint32_t status = 0;
    std::optional<StoreKey> key = StoreKey::acquire(store->certificates().front(), status);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->setPin("1234"), kStatusOk);
    EVP_PKEY* privateKey = nullptr;
    EXPECT_EQ(key->privateKey(privateKey), kNteBadKeyset);
    EXPECT_EQ(privateKey, nullptr);
    EXPECT_EQ(log.count("WARN", refusedFor(kHuge) + folder.path() + "/card.p12"), 1);
}

// Once the process is asked to end, the folder is read no further: in a
// child, since the request is never taken back.
TEST_F(StoreFileCountTest, QuitRequestedStopsTheReadingBetweenFiles) {
    const test::CertStoreFolder folder;
    folder.addSoftware("good", user());
    const int ended = test::runInChild([] {
        int error = 0;
        const std::optional<CertStore> before = CertStore::openMy(error);
        QuitRequest::raise();
        const std::optional<CertStore> after = CertStore::openMy(error);
        return before && before->certificates().size() == 1 && after && after->certificates().empty() ? 0 : 1;
    });
    EXPECT_EQ(ended, 0);
}

}  // namespace
}  // namespace velk::platform
