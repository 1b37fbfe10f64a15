// PIN saves from many threads at once share writes of pins.dat: saves that
// come while one write is under way wait for it, then go to the file together
// in one write; each is answered only once the file holds its PIN. Also run
// under ThreadSanitizer.
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/signing/pins/PinStore.h"
#include "support/FileText.h"
#include "support/PollUntil.h"
#include "support/TempDir.h"

namespace velk::signing {
namespace {

// One save first, then these behind its write.
constexpr int kLater = 7;

std::string savedId(int i) {
    return "grouped-save-" + std::to_string(i);
}
std::string savedPin(int i) {
    return "pin-" + std::to_string(i);
}

// The futex the thread tid of this process waits on in the system call it
// is in; nothing when it runs or is in another call.
std::optional<std::string> futexWaitedOn(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string address;
    std::string operation;
    if (!(in >> number >> address >> operation) || number != SYS_futex) {
        return std::nullopt;
    }
    const unsigned long op = std::stoul(operation, nullptr, 16);
    // A wait, not a wake: FUTEX_WAIT (a mutex's) or FUTEX_WAIT_BITSET (a
    // condition variable's), with the private and clock flags.
    const unsigned long command = op & 0x7F;
    if (command != 0 && command != 9) {
        return std::nullopt;
    }
    return address;
}

// Whether every thread waits in the kernel on one and the same futex. None of
// them then holds what the others wait for: they wait for a thread outside
// them.
bool allWaitOnOneFutex(const std::vector<pid_t>& tids) {
    std::optional<std::string> shared;
    for (const pid_t tid : tids) {
        const std::optional<std::string> waited = futexWaitedOn(tid);
        if (!waited || (shared && *waited != *shared)) {
            return false;
        }
        shared = waited;
    }
    return true;
}

// The renames onto pins.dat in the folder since the watch began: one for each
// write, which goes to a temporary file first.
class PinsFileWrites {
public:
    explicit PinsFileWrites(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) {
            ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
        }
    }
    ~PinsFileWrites() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    PinsFileWrites(const PinsFileWrites&) = delete;
    PinsFileWrites& operator=(const PinsFileWrites&) = delete;

    bool watching() const { return fd_ >= 0; }

    // The kernel queues each event as the rename happens: a rename done
    // before this call is counted.
    int count() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) {
                return renames_;
            }
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && std::string(event->name) == "pins.dat") {
                    ++renames_;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int fd_;
    int renames_ = 0;
};

// The ids pins.dat holds now.
std::vector<std::string> idsInFile() {
    std::vector<std::string> ids;
    const nlohmann::json file = nlohmann::json::parse(test::readFileText(PinStore::path()), nullptr, false);
    if (file.is_object()) {
        for (const auto& [id, value] : file.items()) {
            ids.push_back(id);
        }
    }
    return ids;
}

class PinSaveGroupingTest : public testing::Test {
protected:
    void TearDown() override { PinStore::setListingRequest({}); }

    test::IsolatedHome home_;
};

// The first save's write is held: the store asks the signer for a listing
// after each write of a PIN no listing has seen, inside that write's turn, and
// the test's request waits there until the later saves all wait behind it.
// Their PINs then go in one write: two writes for eight saves.
TEST_F(PinSaveGroupingTest, SavesThatComeDuringAWriteShareTheNextAndEachIsAnsweredAfterIt) {
    const std::string folder = std::filesystem::path(PinStore::path()).parent_path().string();
    std::filesystem::create_directories(folder);
    PinsFileWrites writes(folder);
    ASSERT_TRUE(writes.watching());

    std::mutex mutex;
    std::condition_variable changed;
    int asked = 0;
    bool letGo = false;
    PinStore::setListingRequest([&] {
        std::unique_lock lock(mutex);
        if (++asked == 1) {
            changed.notify_all();
            changed.wait(lock, [&] { return letGo; });
        }
    });

    std::mutex failuresMutex;
    std::vector<std::string> failures;
    std::atomic<int> answered{0};
    // Saves, and once answered, looks at the file.
    const auto save = [&](int i) {
        const bool stored = PinStore::store(savedId(i), savedPin(i));
        ++answered;
        const std::vector<std::string> ids = idsInFile();
        const bool inFile = std::find(ids.begin(), ids.end(), savedId(i)) != ids.end();
        const std::optional<std::string> pin = PinStore::get(savedId(i));
        if (!stored || !inFile || pin != savedPin(i)) {
            std::lock_guard lock(failuresMutex);
            failures.push_back(savedId(i) + (stored ? "" : " not stored") +
                               (inFile ? "" : " not in the file") +
                               (pin == savedPin(i) ? "" : " with another PIN"));
        }
    };

    std::vector<std::thread> savers;
    savers.emplace_back(save, 0);
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, test::kPollDeadline, [&] { return asked == 1; }));
    }
    // Written, and not answered yet.
    EXPECT_EQ(idsInFile(), std::vector<std::string>{savedId(0)});
    EXPECT_EQ(writes.count(), 1);

    std::mutex tidsMutex;
    std::vector<pid_t> tids;
    for (int i = 1; i <= kLater; ++i) {
        savers.emplace_back([&, i] {
            {
                std::lock_guard lock(tidsMutex);
                tids.push_back(static_cast<pid_t>(::syscall(SYS_gettid)));
            }
            save(i);
        });
    }
    // Every later save waits, and for the write under way: no saver holds
    // what another waits for.
    const bool queued = test::pollUntil(
        [&] {
            std::lock_guard lock(tidsMutex);
            return tids.size() == static_cast<std::size_t>(kLater) && allWaitOnOneFutex(tids);
        },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
    EXPECT_TRUE(queued);
    EXPECT_EQ(answered.load(), 0);
    EXPECT_EQ(idsInFile(), std::vector<std::string>{savedId(0)});

    {
        std::lock_guard lock(mutex);
        letGo = true;
    }
    changed.notify_all();
    for (std::thread& saver : savers) {
        saver.join();
    }

    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(answered.load(), 1 + kLater);
    EXPECT_EQ(idsInFile().size(), static_cast<std::size_t>(1 + kLater));
    const int written = writes.count();
    EXPECT_LT(written, 1 + kLater);
    EXPECT_EQ(written, 2);
    EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace velk::signing
