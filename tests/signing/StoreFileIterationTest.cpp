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

#include "infrastructure/signing/pins/CertificatePins.h"
#include "platform/QuitRequest.h"
#include "platform/certstore/CertStore.h"
#include "platform/certstore/Pkcs12IterationCheck.h"
#include "platform/certstore/Pkcs12Reader.h"
#include "platform/certstore/Pkcs8KeyCheck.h"
#include "platform/certstore/StoreKey.h"
#include "support/CertStoreFolder.h"
#include "support/ChildProcess.h"
#include "support/ComposedPkcs12.h"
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

const test::TestIdentity& other() {
    static const test::TestIdentity identity = test::TestPki().issue();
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
void fivePartsAtTheBound(CountedPkcs12& f) {
    f = CountedPkcs12::partsWithoutMac(5, kBound);
}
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
// The MAC at the real count, so that the empty password opens it; the
// certificates, two more parts and the key each at the bound.
void everyCountButTheMacAtTheBound(CountedPkcs12& f) {
    f.certificateIterations = kBound;
    f.emptyEncryptedParts = 2;
    f.emptyPartIterations = kBound;
    f.keyIterations = kBound;
}
template <int Prf>
void keyAtTheBoundWith(CountedPkcs12& f) {
    f.keyEncryption = NID_aes_256_cbc;
    f.keyIterations = kBound;
    f.keyPrf = Prf;
}
// The same behind a PIN.
void everyCountButTheMacAtTheBoundBehindAPin(CountedPkcs12& f) {
    everyCountButTheMacAtTheBound(f);
    f.password = "1234";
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

// The whole file: how many parts and keys it holds, and the work of one read:
// the MAC (without one, the first part) once for each password tried on it,
// and once a password opens it, every other part and key once. A read that
// no password opens derives nothing more, and counts nothing more.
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
        // Each count within the bound; stopped by the work once the empty
        // password opened the first part (no password did not), before
        // anything else derives.
        CheckCase{"FiftyPartsAtTheBoundWithoutMac", fiftyPartsAtTheBound, kNoPassword,
                  work(units(2 * kReal * kRc2Weight + 49 * kBound * kRc2Weight + kReal * kTripleDesWeight))},
        // As a Java keystore of five entries, and more.
        CheckCase{"FiveKeys", [](CountedPkcs12& f) { f.keyCopies = 5; }, kNoPassword, std::nullopt},
        CheckCase{"SixtyFiveKeys", [](CountedPkcs12& f) { f.keyCopies = 65; }, {}, keys(65)},
        CheckCase{"SixtyFiveKeysOnceTheirPartIsOpened", sixtyFiveKeysSixtyFourInside, kNoPassword, keys(65)},
        CheckCase{"SixtyFiveKeysTheirPartNotOpened", sixtyFiveKeysSixtyFourInside, {}, std::nullopt},
        // The MAC is tried with no and with the empty password, and takes
        // neither (its count is not the one it was made with): nothing else
        // is derived, so the rest does not count.
        CheckCase{"EveryCountAtTheBound", everyCountAtTheBound, kNoPassword, std::nullopt},
        CheckCase{"EveryCountAtTheBoundOnePassword", everyCountAtTheBound, {"1234"}, std::nullopt},
        // The empty password opens the MAC at the second try; each other
        // count is then derived once.
        CheckCase{"EveryCountButTheMacAtTheBound", everyCountButTheMacAtTheBound, kNoPassword,
                  work(units(2 * kReal * kMacWeight + 3 * kBound * kRc2Weight + kBound * kTripleDesWeight))},
        CheckCase{
            "EveryCountButTheMacAtTheBoundMacNotOpened", everyCountButTheMacAtTheBound, {}, std::nullopt},
        // Behind a PIN: the listing derives the MAC twice and no more; the
        // read with the PIN derives it once, then the rest.
        CheckCase{"BehindAPinListedWithoutIt", everyCountButTheMacAtTheBoundBehindAPin, kNoPassword,
                  std::nullopt},
        CheckCase{"BehindAPinReadWithIt",
                  everyCountButTheMacAtTheBoundBehindAPin,
                  {"1234"},
                  work(units(kReal* kMacWeight + 3 * kBound * kRc2Weight + kBound * kTripleDesWeight))},
        // Without a MAC the first part is tried with each password; the
        // empty one opens it, and the four others at the bound pass the work.
        CheckCase{"FivePartsAtTheBoundWithoutMac", fivePartsAtTheBound, kNoPassword,
                  work(units(2 * kReal * kRc2Weight + 4 * kBound * kRc2Weight + kReal * kTripleDesWeight))},
        CheckCase{"FivePartsAtTheBoundWithoutMacNotOpened", fivePartsAtTheBound, {}, std::nullopt},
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
                  "CertStore: not read, its key derivations would take the work of 98000224 iterations of "
                  "PBKDF2-HMAC-SHA-256, beyond what exports ask (at most 8000000): ",
                  ""},
        StoreCase{"SixtyFiveKeysOnceTheirPartIsOpened", [] { return counted(sixtyFiveKeysSixtyFourInside); },
                  "CertStore: not read, 65 private keys are more than exports hold (at most 64): ", ""},
        StoreCase{"FivePartsAtTheBoundWithoutMac", [] { return counted(fivePartsAtTheBound); },
                  "CertStore: not read, its key derivations would take the work of 8000224 iterations of "
                  "PBKDF2-HMAC-SHA-256, beyond what exports ask (at most 8000000): ",
                  ""},
        // Keys OpenSSL is not given to decode: a DSA key, whose decoding
        // computes g^x mod p at the size the file chose, left out with its
        // certificate, and an RSA key larger than real ones.
        StoreCase{"DsaKey", [] { return test::pkcs12WithKey(user(), test::ComposedKey::dsa(2048), ""); },
                  "CertStore: left out its DSA private key, a kind this agent does not use (it uses RSA and "
                  "EC keys only): ",
                  ""},
        // Two entries of kinds not used: one line for the file.
        StoreCase{"DsaAndEd25519Keys",
                  [] {
                      const EvpPkeyPtr ed25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
                      return test::pkcs12WithKeys({{&user(), test::ComposedKey::dsa(2048)},
                                                   {&other(), test::privateKeyInfoOf(ed25519.get())}},
                                                  "");
                  },
                  "CertStore: left out 2 private keys (DSA, ED25519), of kinds this agent does not use "
                  "(it uses RSA and EC keys only): ",
                  ""},
        StoreCase{"RsaKeyPastTheBound",
                  [] { return test::pkcs12WithKey(user(), test::ComposedKey::rsa(16385, 8192), ""); },
                  "CertStore: not read, its RSA private key has a number of 16385 bits, beyond what keys use "
                  "(at most 16384): ",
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
    void SetUp() override { signing::CertificatePins::clear(); }
    void TearDown() override { signing::CertificatePins::clear(); }

    // The key of the one certificate the store lists; nothing, and a
    // failure, when it lists none or more.
    static std::optional<StoreKey> onlyKey() {
        int error = 0;
        const std::optional<CertStore> store = CertStore::openMy(error);
        if (!store || store->certificates().size() != 1) {
            ADD_FAILURE() << "the store lists " << (store ? store->certificates().size() : 0)
                          << " certificates";
            return std::nullopt;
        }
        std::uint32_t status = 0;
        return StoreKey::acquire(store->certificates().front(), status);
    }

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
    std::optional<StoreKey> key = onlyKey();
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
    void SetUp() override { signing::CertificatePins::clear(); }
    void TearDown() override { signing::CertificatePins::clear(); }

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
    std::optional<StoreKey> key = onlyKey();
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

// Keys as a file may write them, judged from their encoding before OpenSSL
// decodes any: of a kind this agent does not use, or larger than real keys.
struct KeyCase {
    const char* name;
    Der (*key)();  // PrivateKeyInfo
    Pkcs8KeyCheck::Verdict verdict;
    std::optional<Pkcs12Excess> excess;
    int kind = NID_undef;  // the kind named when the key is left out
};

void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.name;
}

Der generatedEc() {
    const EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    return test::privateKeyInfoOf(key.get());
}

Der generatedEd25519() {
    const EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    return test::privateKeyInfoOf(key.get());
}

// An RSA key whose SEQUENCE has BER's indefinite length, which OpenSSL reads.
Der rsaOfIndefiniteLength() {
    const Der key = {0x30, 0x80, 0x02, 0x01, 0x00, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03, 0x00, 0x00};
    Der der = {0x30, static_cast<std::uint8_t>(20 + key.size()), 0x02, 0x01, 0x00,
               // AlgorithmIdentifier: rsaEncryption, NULL.
               0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00, 0x04,
               static_cast<std::uint8_t>(key.size())};
    der.insert(der.end(), key.begin(), key.end());
    return der;
}

constexpr auto kDecode = Pkcs8KeyCheck::Verdict::Decode;
constexpr auto kSkip = Pkcs8KeyCheck::Verdict::Skip;
constexpr auto kRefuse = Pkcs8KeyCheck::Verdict::Refuse;
constexpr auto kLeaveOut = Pkcs8KeyCheck::Verdict::LeaveOut;

class Pkcs8KeyCheckTest : public testing::TestWithParam<KeyCase> {};

TEST_P(Pkcs8KeyCheckTest, TellsTheKeyByItsEncodingAlone) {
    const Der der = GetParam().key();
    ASSERT_FALSE(der.empty());
    const unsigned char* p = der.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(info, nullptr);
    const Pkcs8KeyCheck::Result result = Pkcs8KeyCheck::judge(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    EXPECT_EQ(result.verdict, GetParam().verdict);
    EXPECT_EQ(result.excess, GetParam().excess)
        << (result.excess ? Pkcs12IterationCheck::refusal("file", *result.excess) : "nothing");
    EXPECT_EQ(result.kind, GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, Pkcs8KeyCheckTest,
    testing::Values(
        KeyCase{"Rsa", [] { return test::privateKeyInfoOf(user().key.get()); }, kDecode, std::nullopt},
        KeyCase{"Ec", generatedEc, kDecode, std::nullopt},
        KeyCase{"Ed25519", generatedEd25519, kLeaveOut, std::nullopt, NID_ED25519},
        KeyCase{"Dsa", [] { return test::ComposedKey::dsa(2048); }, kLeaveOut, std::nullopt, NID_dsa},
        // 25 KB: decoded, it held a core for a minute.
        KeyCase{"Dsa65536", [] { return test::ComposedKey::dsa(65536); }, kLeaveOut, std::nullopt, NID_dsa},
        KeyCase{"RsaAtTheBound", [] { return test::ComposedKey::rsa(16384, 8192); }, kDecode, std::nullopt},
        KeyCase{"RsaModulusPastTheBound", [] { return test::ComposedKey::rsa(16385, 8192); }, kRefuse,
                Pkcs12Excess{Pkcs12Excess::Kind::RsaKeyBits, 16385}},
        // A signature computes with the primes: each is bounded, not the modulus alone.
        KeyCase{"RsaPrimePastTheBound", [] { return test::ComposedKey::rsa(2048, 65536); }, kRefuse,
                Pkcs12Excess{Pkcs12Excess::Kind::RsaKeyBits, 65536}},
        KeyCase{"RsaOfIndefiniteLength", rsaOfIndefiniteLength, kSkip, std::nullopt},
        KeyCase{"EcAsLargeAsP521", [] { return test::ComposedKey::ec(66); }, kDecode, std::nullopt},
        KeyCase{"EcPastTheBound", [] { return test::ComposedKey::ec(4096); }, kRefuse,
                Pkcs12Excess{Pkcs12Excess::Kind::EcKeyBytes, 4107}}),
    [](const auto& info) { return std::string(info.param.name); });

std::chrono::duration<double> threadProcessorTime() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Decoding a DSA key computes g^x mod p: at 65,536 bits (a 25 KB file) a
// minute of a core, at 1,048,576 bits (394 KB) longer than anyone waits. The
// store leaves the key out from its algorithm alone, in milliseconds of
// processor time. Processor time, not the clock: a busy machine delays the
// read but does not add to the work it does, so the bound, far above the
// reading and far below the decoding, holds however loaded the machine is.
constexpr std::chrono::seconds kFarBelowTheDecoding{5};

// The key a listed certificate opens with pin; nothing when it is not listed.
std::uint32_t keyStatus(const CertStore& store, const test::TestIdentity& identity, const std::string& pin,
                        EVP_PKEY*& key) {
    key = nullptr;
    const StoreCertificate* entry = store.findBySha1(sha1Of(identity));
    std::uint32_t status = kNteBadKeyset;
    std::optional<StoreKey> opened = entry == nullptr ? std::nullopt : StoreKey::acquire(*entry, status);
    if (!opened) {
        return status;
    }
    if (!pin.empty() && (status = opened->setPin(pin)) != kStatusOk) {
        return status;
    }
    status = opened->privateKey(key);
    if (key != nullptr) {
        EVP_PKEY_up_ref(key);  // the caller's, once the StoreKey has gone
    }
    return status;
}

// The hostile key beside a working entry of the same file: the key is left
// out, its certificate not offered, and the entry beside it signs as ever.
TEST_F(StoreFileCountTest, AHostileDsaKeyIsLeftOutWithoutBeingDecoded) {
    for (const int bits : {65536, 1048576}) {
        SCOPED_TRACE(bits);
        const test::CertStoreFolder folder;
        const test::TestIdentity good = test::TestPki().issue();
        folder.addSoftware("good", good);
        folder.add("hostile", test::pkcs12WithKeys({{&user(), test::privateKeyInfoOf(user().key.get())},
                                                    {&other(), test::ComposedKey::dsa(bits)}},
                                                   ""));

        LogCapture log;
        const auto before = threadProcessorTime();
        int error = 0;
        const std::optional<CertStore> store = CertStore::openMy(error);
        EXPECT_LT(threadProcessorTime() - before, kFarBelowTheDecoding);
        ASSERT_TRUE(store);
        ASSERT_EQ(store->certificates().size(), 2u);
        EXPECT_EQ(store->certificates().front().path, folder.path() + "/good.p12");
        EXPECT_EQ(store->findBySha1(sha1Of(other())), nullptr);
        EVP_PKEY* key = nullptr;
        EXPECT_EQ(keyStatus(*store, user(), "", key), kStatusOk);
        const EvpPkeyPtr owned(key);
        EXPECT_EQ(EVP_PKEY_eq(key, user().key.get()), 1);
        EXPECT_LT(threadProcessorTime() - before, kFarBelowTheDecoding);
        EXPECT_EQ(log.count("WARN",
                            "CertStore: left out its DSA private key, a kind this agent does not "
                            "use (it uses RSA and EC keys only): " +
                                folder.path() + "/hostile.p12"),
                  1);
        EXPECT_EQ(log.count("WARN"), 1);
    }
}

// A shrouded key is decoded once the PIN decrypts it: bounded the same way.
// The listing names both entries by the certificates their key ids name;
// the PIN opens the file, the hostile key is left out, not decoded, and the
// entry beside it opens.
TEST_F(StoreFileCountTest, AHostileDsaKeyBehindThePinIsLeftOutOnceDecrypted) {
    const test::CertStoreFolder folder;
    folder.add("card", test::pkcs12WithKeys({{&user(), test::privateKeyInfoOf(user().key.get())},
                                             {&other(), test::ComposedKey::dsa(65536)}},
                                            "1234"));

    LogCapture log;
    int error = 0;
    const std::optional<CertStore> store = CertStore::openMy(error);
    ASSERT_TRUE(store);
    ASSERT_EQ(store->certificates().size(), 2u);
    const auto before = threadProcessorTime();
    EVP_PKEY* hostile = nullptr;
    EXPECT_EQ(keyStatus(*store, other(), "1234", hostile), kNteBadKeyset);
    EXPECT_EQ(hostile, nullptr);
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(keyStatus(*store, user(), "1234", key), kStatusOk);
    const EvpPkeyPtr owned(key);
    EXPECT_EQ(EVP_PKEY_eq(key, user().key.get()), 1);
    EXPECT_LT(threadProcessorTime() - before, kFarBelowTheDecoding);
    EXPECT_EQ(log.count("WARN",
                        "CertStore: left out its DSA private key, a kind this agent does not use "
                        "(it uses RSA and EC keys only): " +
                            folder.path() + "/card.p12"),
              1);
}

}  // namespace
}  // namespace velk::platform
