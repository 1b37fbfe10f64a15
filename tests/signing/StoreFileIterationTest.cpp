// Store files that ask for more key-derivation work than any export: the
// reader that counts their counts, parts and keys before anything derives,
// the store that leaves them out with one WARN line, and the key that is not
// read from one; real exports, careful ones included, still read.
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <nlohmann/json.hpp>

#include "platform/CertStore.h"
#include "platform/Pkcs12IterationCheck.h"
#include "platform/Pkcs12Reader.h"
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

// Recipes of files that more than one case below reads: the check's tables
// and the store's.
void macHuge(CountedPkcs12& f) {
    f.macIterations = kHuge;
}
void keyPbeHuge(CountedPkcs12& f) {
    f.keyIterations = kHuge;
}
void keyPbes2Huge(CountedPkcs12& f) {
    f.keyEncryption = NID_aes_256_cbc;
    f.keyIterations = kHuge;
}
void certificatesPbes2Huge(CountedPkcs12& f) {
    f.certificateEncryption = NID_aes_256_cbc;
    f.certificateIterations = kHuge;
}
void keyInsideHuge(CountedPkcs12& f) {
    f.keyInEncryptedPart = true;
    f.keyIterations = kHuge;
}
void fiftyPartsAtTheBound(CountedPkcs12& f) {
    f = CountedPkcs12::partsWithoutMac(50, kBound);
}
void threePartsAtTheBound(CountedPkcs12& f) {
    f = CountedPkcs12::partsWithoutMac(3, kBound);
}
// Four inside the encrypted part, one in clear.
// Sixty-four inside the encrypted part, one in clear.
void sixtyFiveKeysSixtyFourInside(CountedPkcs12& f) {
    f.keyInEncryptedPart = true;
    f.keyCopies = 64;
}
// The MAC, the certificates, one more part and the key, each at the bound.
void everyCountAtTheBound(CountedPkcs12& f) {
    f.macIterations = kBound;
    f.certificateIterations = kBound;
    f.emptyEncryptedParts = 1;
    f.emptyPartIterations = kBound;
    f.keyIterations = kBound;
}
template <int Prf>
void keyAtTheBoundWith(CountedPkcs12& f) {
    f.keyEncryption = NID_aes_256_cbc;
    f.keyIterations = kBound;
    f.keyPrf = Prf;
}
void threeKeysInsideAtTheBound(CountedPkcs12& f) {
    f.keyInEncryptedPart = true;
    f.keyCopies = 3;
    f.keyIterations = kBound;
}

struct CheckCase {
    const char* name;
    void (*change)(CountedPkcs12&);
    std::vector<const char*> passwords;  // those the file is to be opened with
    std::optional<Pkcs12Excess> expected;
};

void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

class Pkcs12IterationCheckTest : public testing::TestWithParam<CheckCase> {};

// The file read with the passwords: refused for the excess, or read. The
// counts written over the real ones open nothing, so a read within the
// bounds derives little more than the MAC.
TEST_P(Pkcs12IterationCheckTest, FindsTheCountBeyondTheBound) {
    const Pkcs12Ptr p12 = parsed(recipe(GetParam().change).make(user()));
    ASSERT_TRUE(p12);
    const Pkcs12Contents read = Pkcs12Reader::read(p12.get(), GetParam().passwords);
    EXPECT_EQ(read.outcome == Pkcs12Contents::Outcome::Refused, GetParam().expected.has_value());
    const std::optional<Pkcs12Excess>& excess = read.excess;
    ASSERT_EQ(excess.has_value(), GetParam().expected.has_value())
        << (excess ? Pkcs12IterationCheck::refusal("file", *excess) : "nothing");
    if (excess) {
        EXPECT_EQ(excess->kind, GetParam().expected->kind);
        EXPECT_EQ(excess->value, GetParam().expected->value);
    }
}

const std::vector<const char*> kNoPassword = {nullptr, ""};

Pkcs12Excess count(std::int64_t value) {
    return {Pkcs12Excess::Kind::Count, value};
}

INSTANTIATE_TEST_SUITE_P(
    Counts, Pkcs12IterationCheckTest,
    testing::Values(
        CheckCase{"RealFile", [](CountedPkcs12&) {}, kNoPassword, std::nullopt},
        CheckCase{"MacAtTheBound", [](CountedPkcs12& f) { f.macIterations = kBound; }, {}, std::nullopt},
        CheckCase{
            "MacPastTheBound", [](CountedPkcs12& f) { f.macIterations = kBound + 1; }, {}, count(kBound + 1)},
        CheckCase{"MacHuge", macHuge, {}, count(kHuge)},
        CheckCase{
            "MacNegative", [](CountedPkcs12& f) { f.macIterations = -kHuge - 2; }, {}, count(-kHuge - 2)},
        CheckCase{"KeyPbeHuge", keyPbeHuge, {}, count(kHuge)},
        CheckCase{"KeyPbeAtTheBound", [](CountedPkcs12& f) { f.keyIterations = kBound; }, {}, std::nullopt},
        CheckCase{"KeyPbes2Huge", keyPbes2Huge, {}, count(kHuge)},
        CheckCase{"CertificatesPbeHuge",
                  [](CountedPkcs12& f) { f.certificateIterations = kHuge; },
                  {},
                  count(kHuge)},
        CheckCase{"CertificatesPbes2Huge", certificatesPbes2Huge, {}, count(kHuge)},
        // A key inside an encrypted part shows its count once a password opens that part.
        CheckCase{"KeyInsideHugeOpenedWithoutPassword", keyInsideHuge, kNoPassword, count(kHuge)},
        CheckCase{"KeyInsideHugeNotOpened", keyInsideHuge, {}, std::nullopt},
        CheckCase{"KeyInsideHugeBehindPinOpenedWithPin",
                  [](CountedPkcs12& f) {
                      f.password = "1234";
                      f.keyInEncryptedPart = true;
                      f.keyEncryption = NID_aes_256_cbc;
                      f.keyIterations = kHuge;
                  },
                  {"1234"},
                  count(kHuge)},
        CheckCase{"KeyInsideHugeBehindPinOpenedWithoutIt",
                  [](CountedPkcs12& f) {
                      f.password = "1234";
                      f.keyInEncryptedPart = true;
                      f.keyIterations = kHuge;
                  },
                  kNoPassword, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

Pkcs12Excess parts(std::int64_t value) {
    return {Pkcs12Excess::Kind::EncryptedParts, value};
}

Pkcs12Excess keys(std::int64_t value) {
    return {Pkcs12Excess::Kind::Keys, value};
}

Pkcs12Excess work(std::int64_t value) {
    return {Pkcs12Excess::Kind::Work, value};
}

constexpr std::int64_t kReal = 64;  // the count CountedPkcs12 makes a file with

// What one iteration of each of CountedPkcs12's derivations weighs, in
// twelfths of one iteration of PBKDF2-HMAC-SHA-256: the MAC (SHA-1 or
// SHA-256, one block), the certificates' 40-bit RC2 (SHA-1, a block for the
// key and one for the IV) and the key's 3DES (two blocks for the key, one
// for the IV), each a hash per iteration and block.
constexpr std::int64_t kMacWeight = 6;
constexpr std::int64_t kRc2Weight = 12;
constexpr std::int64_t kTripleDesWeight = 18;

std::int64_t units(std::int64_t twelfths) {
    return (twelfths + 11) / 12;
}

// The whole file: how many parts and keys it holds, and the work of the whole
// read: the MAC once for each password, every part and key once.
INSTANTIATE_TEST_SUITE_P(
    WholeFile, Pkcs12IterationCheckTest,
    testing::Values(
        CheckCase{"FourEncryptedParts", [](CountedPkcs12& f) { f.emptyEncryptedParts = 3; }, kNoPassword,
                  std::nullopt},
        // As a GnuTLS export of a chain of four certificates, and more.
        CheckCase{"SixtyFourEncryptedParts",
                  [](CountedPkcs12& f) { f.emptyEncryptedParts = 63; },
                  {},
                  std::nullopt},
        // Told before any part is opened.
        CheckCase{
            "SixtyFiveEncryptedParts", [](CountedPkcs12& f) { f.emptyEncryptedParts = 64; }, {}, parts(65)},
        // Each count within the bound; stopped by the work, before anything derives.
        CheckCase{"FiftyPartsAtTheBoundWithoutMac", fiftyPartsAtTheBound, kNoPassword,
                  work(units(2 * kBound * kRc2Weight + 49 * kBound * kRc2Weight + kReal * kTripleDesWeight))},
        // As a Java keystore of five entries, and more.
        CheckCase{"FiveKeys", [](CountedPkcs12& f) { f.keyCopies = 5; }, kNoPassword, std::nullopt},
        CheckCase{"SixtyFiveKeys", [](CountedPkcs12& f) { f.keyCopies = 65; }, {}, keys(65)},
        CheckCase{"SixtyFiveKeysOnceTheirPartIsOpened", sixtyFiveKeysSixtyFourInside, kNoPassword, keys(65)},
        CheckCase{"SixtyFiveKeysTheirPartNotOpened", sixtyFiveKeysSixtyFourInside, {}, std::nullopt},
        // The MAC is tried with no and with the empty password, each other
        // count derived once.
        CheckCase{"EveryCountAtTheBound", everyCountAtTheBound, kNoPassword,
                  work(units(2 * kBound * kMacWeight + 2 * kBound * kRc2Weight + kBound * kTripleDesWeight))},
        // With one password the MAC is derived once: within the work.
        CheckCase{"EveryCountAtTheBoundOnePassword", everyCountAtTheBound, {"1234"}, std::nullopt},
        // Without a MAC the first part is tried with each password.
        CheckCase{"ThreePartsAtTheBoundWithoutMac", threePartsAtTheBound, kNoPassword,
                  work(units(4 * kBound * kRc2Weight + kReal * kTripleDesWeight))},
        CheckCase{"ThreePartsAtTheBoundWithoutMacOnePassword", threePartsAtTheBound, {}, std::nullopt},
        // The keys inside a part add their counts once it is opened.
        CheckCase{"KeysInsideAddUpOnceOpened", threeKeysInsideAtTheBound, kNoPassword,
                  work(units(2 * kReal * kMacWeight + kReal * kRc2Weight + kReal * kTripleDesWeight +
                             3 * kBound * kTripleDesWeight))},
        CheckCase{"KeysInsideNotOpened", threeKeysInsideAtTheBound, {}, std::nullopt},
        // One count at the bound weighs what its digest costs: PBKDF2 with
        // HMAC-SHA-256 for AES-256 is one block of the unit each iteration;
        // with HMAC-SHA-512/224 two blocks (its 28 bytes make no key of 32)
        // of a digest three times as slow, which kept a core busy for seconds.
        CheckCase{"KeyAtTheBoundWithSha256", keyAtTheBoundWith<NID_hmacWithSHA256>, kNoPassword,
                  std::nullopt},
        CheckCase{"KeyAtTheBoundWithSha512_224", keyAtTheBoundWith<NID_hmacWithSHA512_224>, kNoPassword,
                  work(units(2 * kReal * kMacWeight + kReal * kRc2Weight + 2 * 36 * kBound))}),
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
        StoreCase{"MacHuge", [] { return counted(macHuge); }, refusedFor(kHuge), ""},
        StoreCase{"KeyPbeHuge", [] { return counted(keyPbeHuge); }, refusedFor(kHuge), ""},
        StoreCase{"KeyPbes2Huge", [] { return counted(keyPbes2Huge); }, refusedFor(kHuge), ""},
        StoreCase{"CertificatesPbes2Huge", [] { return counted(certificatesPbes2Huge); }, refusedFor(kHuge),
                  ""},
        StoreCase{"KeyInsideHuge", [] { return counted(keyInsideHuge); }, refusedFor(kHuge), ""},
        StoreCase{"FiftyPartsAtTheBoundWithoutMac", [] { return counted(fiftyPartsAtTheBound); },
                  "CertStore: not read, its key derivations would take the work of 102000096 iterations of "
                  "PBKDF2-HMAC-SHA-256, beyond what exports ask (at most 8000000): ",
                  ""},
        StoreCase{"SixtyFiveKeysOnceTheirPartIsOpened", [] { return counted(sixtyFiveKeysSixtyFourInside); },
                  "CertStore: not read, 65 private keys are more than exports hold (at most 64): ", ""},
        StoreCase{"ThreePartsAtTheBoundWithoutMac", [] { return counted(threePartsAtTheBound); },
                  "CertStore: not read, its key derivations would take the work of 8000096 iterations of "
                  "PBKDF2-HMAC-SHA-256, beyond what exports ask (at most 8000000): ",
                  ""},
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

// Files as openssl exports them, by default, with -legacy (RC2 certificates,
// 3DES key), at 600,000 iterations (MAC, certificates and key) and with its
// certificates in clear: one without a password, read at once, and one with a
// PIN, read by its companion certificate; both keys are read.
struct ExportCase {
    const char* name;
    std::vector<std::string> options;
};

void PrintTo(const ExportCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<std::uint8_t> sha1Of(const test::TestIdentity& identity) {
    const Der der = identity.der();
    std::vector<std::uint8_t> digest(SHA_DIGEST_LENGTH);
    SHA1(der.data(), der.size(), digest.data());
    return digest;
}

class RealExportTest : public testing::TestWithParam<ExportCase> {
protected:
    void SetUp() override { ProviderPinCache::clear(); }
    void TearDown() override { ProviderPinCache::clear(); }

    test::IsolatedHome home_;
    test::TestPki pki_;
};

TEST_P(RealExportTest, IsListedAndItsKeyRead) {
    const test::CertStoreFolder folder;
    const test::TestIdentity open = pki_.issue();
    const test::TestIdentity card = pki_.issue();
    folder.addExported("open", open, "", GetParam().options);
    folder.addExported("card", card, "1234", GetParam().options);
    ASSERT_EQ(folder.extractCompanion("card", "1234", GetParam().options), 0);

    LogCapture log;
    int error = 0;
    const std::optional<CertStore> store = CertStore::openMy(error);
    ASSERT_TRUE(store);
    ASSERT_EQ(store->certificates().size(), 2u);
    for (const test::TestIdentity* identity : {&open, &card}) {
        const StoreCertificate* listed = store->findBySha1(sha1Of(*identity));
        ASSERT_NE(listed, nullptr);
        ASSERT_TRUE(listed->keyProvider);
        EXPECT_EQ(listed->keyProvider->pinProtected, identity == &card);
        std::uint32_t status = 0;
        std::optional<StoreKey> key = StoreKey::acquire(*listed, status);
        ASSERT_TRUE(key);
        if (identity == &card) {
            EXPECT_EQ(key->setPin("1234"), kStatusOk);
        }
        EVP_PKEY* privateKey = nullptr;
        EXPECT_EQ(key->privateKey(privateKey), kStatusOk);
        EXPECT_NE(privateKey, nullptr);
    }
    EXPECT_EQ(log.count("WARN"), 0);
}

INSTANTIATE_TEST_SUITE_P(Exports, RealExportTest,
                         testing::Values(ExportCase{"Default", {}}, ExportCase{"Legacy", {"-legacy"}},
                                         ExportCase{"At600000Iterations", {"-iter", "600000"}},
                                         // The certificates in clear: listed by them, the companion unused.
                                         ExportCase{"CertificatesInClear", {"-certpbe", "NONE"}}),
                         [](const auto& info) { return std::string(info.param.name); });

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
