/*
 * Lets a test drive the clock by mapping the first eight bytes of the file that
 * VELK_TEST_CLOCK_FILE names, read-only and shared. fromEnvironment checks and maps the file
 * through mapClock, logs the outcome once and hands the mapping to a new object. That object
 * unmaps the file when its last shared owner goes. nowNs reads the mapped value afresh on each
 * call with an acquire load, so a value the test stores is seen on the next read.
 */
#include "agent/TestClockFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/Logger.h"
#include "common/TextUtils.h"
#include "platform/UniqueFd.h"

namespace velk::agent {

namespace {

// Both the mapped length and the smallest file size accepted: one int64_t, eight bytes.
constexpr std::size_t kClockBytes = sizeof(std::int64_t);

// The file's first bytes mapped shared and read-only, or null with what went
// wrong in problem.
void* mapClock(const char* path, std::string& problem) {
    // The descriptor closes when the function returns, on success too; the mapping stays valid
    // without it.
    const platform::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        problem = std::strerror(errno);
        return nullptr;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        problem = std::strerror(errno);
        return nullptr;
    }
    // The size check matters because a mapped page past the file's end would fault on the first
    // load.
    if (!S_ISREG(status.st_mode) || status.st_size < static_cast<off_t>(kClockBytes)) {
        problem = "not a regular file of at least 8 bytes";
        return nullptr;
    }
    void* mapping = ::mmap(nullptr, kClockBytes, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (mapping == MAP_FAILED) {
        problem = std::strerror(errno);
        return nullptr;
    }
    return mapping;
}

}  // namespace

std::shared_ptr<const TestClockFile> TestClockFile::fromEnvironment() {
    const char* path = std::getenv("VELK_TEST_CLOCK_FILE");
    if (path == nullptr || *path == '\0') {
        return nullptr;
    }
    // The path is escaped once for either log line, so control bytes in it cannot break the log.
    const std::string shown = core::escapeControlBytes(path);
    std::string problem;
    void* mapping = mapClock(path, problem);
    if (mapping == nullptr) {
        core::logLine(core::LogLevel::Error,
                      "VezoRodarC: test seam VELK_TEST_CLOCK_FILE=" + shown + " cannot be read: " + problem);
        return nullptr;
    }
    core::logLine(core::LogLevel::Warn, "VezoRodarC: test seam VELK_TEST_CLOCK_FILE=" + shown +
                                            " — the local API's monotonic clock is this file's");
    // std::make_shared cannot reach the private constructor, hence the plain new.
    return std::shared_ptr<const TestClockFile>(new TestClockFile(mapping));
}

TestClockFile::TestClockFile(void* mapping) : mapping_(mapping) {}

TestClockFile::~TestClockFile() {
    ::munmap(mapping_, kClockBytes);
}

std::int64_t TestClockFile::nowNs() const {
    // An aligned eight-byte load: the test's atomic store is seen whole.
    return __atomic_load_n(static_cast<const std::int64_t*>(mapping_), __ATOMIC_ACQUIRE);
}

}  // namespace velk::agent
