// Each store file is judged once until it, its sidecar or its companion
// changes: the kept verdicts themselves, and the store read again and again
// over a folder that holds files it lists and files it leaves out.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/signing/pins/CertificatePins.h"
#include "platform/OpenSslPtr.h"
#include "platform/certstore/CertStore.h"
#include "platform/certstore/StoreFileVerdicts.h"
#include "support/CertStoreFolder.h"
#include "support/CountedPkcs12.h"
#include "support/LogCapture.h"
#include "support/PollUntil.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

namespace velk::platform {
namespace {

using test::CountedPkcs12;
using test::Der;
using test::LogCapture;

StoreFileFingerprint::Digest fingerprint(std::uint8_t seed) {
    StoreFileFingerprint::Digest digest{};
    digest.fill(seed);
    return digest;
}

StoreCertificate certificateAt(const std::string& path) {
    StoreCertificate certificate;
    certificate.path = path;
    return certificate;
}

// A judge that counts its calls and lists the file.
struct CountingJudge {
    std::atomic<int> calls{0};

    StoreFileVerdicts::Judge judge(const std::string& path) {
        return [this, path]() -> std::optional<StoreFileVerdict> {
            ++calls;
            return StoreFileVerdict{certificateAt(path)};
        };
    }
};

// Paths no other test uses: the verdicts are kept for the whole process.
class StoreFileVerdictsTest : public testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_.sub(name); }

    test::TempDir dir_;
};

TEST_F(StoreFileVerdictsTest, AVerdictIsKeptUntilWhatItRestsOnChanges) {
    CountingJudge counting;
    const std::string file = path("a.p12");
    for (int reading = 0; reading < 3; ++reading) {
        const StoreFileVerdict verdict =
            StoreFileVerdicts::verdict(file, fingerprint(1), counting.judge(file));
        ASSERT_EQ(verdict.size(), 1u);
        EXPECT_EQ(verdict.front().path, file);
    }
    EXPECT_EQ(counting.calls, 1);
    (void)StoreFileVerdicts::verdict(file, fingerprint(2), counting.judge(file));
    (void)StoreFileVerdicts::verdict(file, fingerprint(2), counting.judge(file));
    EXPECT_EQ(counting.calls, 2);
    // Back as it was first: judged again, the first verdict is not kept beside the second.
    (void)StoreFileVerdicts::verdict(file, fingerprint(1), counting.judge(file));
    EXPECT_EQ(counting.calls, 3);
}

TEST_F(StoreFileVerdictsTest, AJudgeThatGivesUpOrThrowsLeavesNothingKept) {
    const std::string file = path("b.p12");
    int calls = 0;
    const StoreFileVerdicts::Judge givesUp = [&]() -> std::optional<StoreFileVerdict> {
        ++calls;
        return std::nullopt;
    };
    EXPECT_TRUE(StoreFileVerdicts::verdict(file, fingerprint(1), givesUp).empty());
    EXPECT_TRUE(StoreFileVerdicts::verdict(file, fingerprint(1), givesUp).empty());
    EXPECT_EQ(calls, 2);

    const StoreFileVerdicts::Judge throws = []() -> std::optional<StoreFileVerdict> {
        throw std::runtime_error("judge failed");
    };
    EXPECT_THROW(StoreFileVerdicts::verdict(file, fingerprint(1), throws), std::runtime_error);
    CountingJudge counting;
    EXPECT_EQ(StoreFileVerdicts::verdict(file, fingerprint(1), counting.judge(file)).size(), 1u);
    EXPECT_EQ(counting.calls, 1);
}

// A second reader of the file being judged waits for that verdict instead of
// deriving the file again; readers of other files do not wait. The first
// judge is held until the second reader is seen waiting, so the second
// cannot arrive after the verdict is kept and pass without testing anything.
TEST_F(StoreFileVerdictsTest, TwoReadersOfOneFileJudgeItOnce) {
    const std::string file = path("c.p12");
    std::mutex mutex;
    std::condition_variable changed;
    int judging = 0;
    bool released = false;
    const StoreFileVerdicts::Judge held = [&]() -> std::optional<StoreFileVerdict> {
        std::unique_lock lock(mutex);
        ++judging;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        return StoreFileVerdict{certificateAt(file)};
    };
    const auto release = [&] {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    };
    StoreFileVerdict first;
    StoreFileVerdict second;
    const int waitingBefore = StoreFileVerdicts::waiting();
    std::thread a([&] { first = StoreFileVerdicts::verdict(file, fingerprint(1), held); });
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return judging == 1; }));
    }
    std::thread b([&] { second = StoreFileVerdicts::verdict(file, fingerprint(1), held); });
    // Another file meanwhile is judged without waiting.
    CountingJudge other;
    auto otherVerdict = std::async(std::launch::async, [&] {
        return StoreFileVerdicts::verdict(path("d.p12"), fingerprint(1), other.judge(path("d.p12")));
    });
    EXPECT_EQ(otherVerdict.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // b is inside, waiting for a's verdict, or (were it let to) judging on its own.
    const bool bWaits = test::pollUntil(
        [&] {
            std::lock_guard lock(mutex);
            return judging > 1 || StoreFileVerdicts::waiting() > waitingBefore;
        },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    release();
    a.join();
    b.join();
    EXPECT_TRUE(bWaits);
    EXPECT_EQ(otherVerdict.get().size(), 1u);
    EXPECT_EQ(judging, 1);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second.front().path, file);
}

TEST_F(StoreFileVerdictsTest, FilesNoLongerInTheFolderAreForgotten) {
    CountingJudge counting;
    const std::string kept = path("e.p12");
    const std::string gone = path("f.p12");
    (void)StoreFileVerdicts::verdict(kept, fingerprint(1), counting.judge(kept));
    (void)StoreFileVerdicts::verdict(gone, fingerprint(1), counting.judge(gone));
    StoreFileVerdicts::keepOnly({kept});
    (void)StoreFileVerdicts::verdict(kept, fingerprint(1), counting.judge(kept));
    EXPECT_EQ(counting.calls, 2);
    (void)StoreFileVerdicts::verdict(gone, fingerprint(1), counting.judge(gone));
    EXPECT_EQ(counting.calls, 3);
}

// The store read as every use reads it, over a folder of a good certificate
// and files it leaves out, each for its own reason.
class StoreReadAgainTest : public testing::Test {
protected:
    void SetUp() override { signing::CertificatePins::clear(); }
    void TearDown() override { signing::CertificatePins::clear(); }

    std::vector<std::string> listed() const {
        int error = 0;
        const std::optional<CertStore> store = CertStore::openMy(error);
        std::vector<std::string> names;
        if (store) {
            for (const StoreCertificate& certificate : store->certificates()) {
                names.push_back(std::filesystem::path(certificate.path).filename().string());
            }
        }
        return names;
    }

    void write(const std::string& name, const Der& bytes) const {
        std::ofstream(folder_.path() + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    test::IsolatedHome home_;
    test::TestPki pki_;
    const test::CertStoreFolder folder_;
};

const std::string kRefused =
    "CertStore: not read, an iteration count of 2147483647 is beyond what exports use";
const std::string kNoCertificate = "CertStore: a private key but no certificate in ";
const std::string kNoCompanion = "are encrypted with its PIN and cannot be listed without it";

Der refusedFile(const test::TestIdentity& identity) {
    CountedPkcs12 file;
    file.macIterations = 2147483647;
    return file.make(identity);
}

// A file that opens without a password and holds a key but no certificate.
Der keyOnlyFile(const test::TestIdentity& identity) {
    const Pkcs12Ptr p12(PKCS12_create("", nullptr, identity.key.get(), nullptr, nullptr, 0, 0, 0, 0, 0));
    if (!p12) {
        throw std::runtime_error("PKCS12_create");
    }
    Der der(static_cast<std::size_t>(i2d_PKCS12(p12.get(), nullptr)));
    unsigned char* out = der.data();
    i2d_PKCS12(p12.get(), &out);
    return der;
}

TEST_F(StoreReadAgainTest, ASecondReadDerivesNothingAndTellsNothingAgain) {
    const test::TestIdentity good = pki_.issue();
    folder_.addSoftware("good", good);
    folder_.add("hostile", refusedFile(pki_.issue()));
    folder_.add("nocert", keyOnlyFile(pki_.issue()));
    folder_.addExported("card", pki_.issue(), "1234");

    LogCapture log;
    const std::uint64_t before = StoreFileVerdicts::judgements();
    EXPECT_EQ(listed(), std::vector<std::string>{"good.p12"});
    EXPECT_EQ(StoreFileVerdicts::judgements() - before, 4u);
    for (int reading = 0; reading < 3; ++reading) {
        EXPECT_EQ(listed(), std::vector<std::string>{"good.p12"});
    }
    EXPECT_EQ(StoreFileVerdicts::judgements() - before, 4u);
    EXPECT_EQ(log.count("WARN", kRefused), 1);
    EXPECT_EQ(log.count("WARN", kNoCompanion), 1);
    EXPECT_EQ(log.count("WARN", kNoCertificate + folder_.path() + "/nocert.p12"), 1);
    EXPECT_EQ(log.count("WARN"), 3) << "one for each file left out";
}

TEST_F(StoreReadAgainTest, AChangedFileIsJudgedAgain) {
    const test::TestIdentity good = pki_.issue();
    folder_.addSoftware("good", good);
    folder_.add("hostile", refusedFile(pki_.issue()));
    folder_.addExported("card", pki_.issue(), "1234");

    LogCapture log;
    EXPECT_EQ(listed(), std::vector<std::string>{"good.p12"});
    // Another file that asks as much: refused again, and told again.
    folder_.add("hostile", refusedFile(pki_.issue()));
    // The companion beside the file behind a PIN: listed now.
    ASSERT_EQ(folder_.extractCompanion("card", "1234"), 0);
    EXPECT_EQ(listed(), (std::vector<std::string>{"card.p12", "good.p12"}));

    // A sidecar written beside a listed file changes what its key is.
    std::ofstream(folder_.path() + "/good.json") << R"({"provider": "OpenSC PKCS#11", "pinProtected": true})";
    int error = 0;
    std::optional<CertStore> store = CertStore::openMy(error);
    ASSERT_TRUE(store);
    ASSERT_EQ(store->certificates().size(), 2u);
    const StoreCertificate& listedGood = store->certificates()[1];
    ASSERT_TRUE(listedGood.keyProvider);
    EXPECT_EQ(listedGood.keyProvider->providerName, "OpenSC PKCS#11");
    EXPECT_TRUE(listedGood.keyProvider->pinProtected);

    // Rewritten in place at once, at the same size: no longer a PKCS#12 file.
    const std::uintmax_t size = std::filesystem::file_size(folder_.path() + "/good.p12");
    write("good.p12", Der(size, 0xA5));
    EXPECT_EQ(listed(), std::vector<std::string>{"card.p12"});

    EXPECT_EQ(log.count("WARN", kRefused), 2);
    EXPECT_EQ(log.count("WARN", kNoCompanion), 1);
    EXPECT_EQ(log.count("WARN", "CertStore: not a PKCS#12 file: " + folder_.path() + "/good.p12"), 1);
    EXPECT_EQ(log.count("WARN"), 4);
}

}  // namespace
}  // namespace velk::platform
