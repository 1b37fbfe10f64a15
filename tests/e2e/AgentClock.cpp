/*
 * Makes a file holding one 64-bit count and maps it shared, so another process mapping the same
 * file sees each store; the count starts at a fixed value and only moves forward by nanoseconds,
 * until destruction unmaps it.
 */
#include "e2e/AgentClock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <utility>

namespace velk::test {

AgentClock::AgentClock(std::string path) : path_(std::move(path)) {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    void* mapping = MAP_FAILED;
    // The file is sized to the count first, since touching a shared mapping past the file's end
    // faults.
    if (fd >= 0 && ::ftruncate(fd, sizeof(std::int64_t)) == 0) {
        mapping = ::mmap(nullptr, sizeof(std::int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    // The descriptor is closed on every path; a successful mapping stays valid without it.
    if (fd >= 0) {
        ::close(fd);
    }
    if (mapping == MAP_FAILED) {
        throw std::runtime_error("the clock file " + path_ + " cannot be mapped");
    }
    now_ = static_cast<std::int64_t*>(mapping);
    std::atomic_ref<std::int64_t>(*now_).store(1'000'000'000'000);
}

AgentClock::~AgentClock() {
    ::munmap(now_, sizeof(std::int64_t));
}

void AgentClock::advance(std::chrono::nanoseconds by) {
    // Atomic, so a process reading the shared word never sees half an update.
    std::atomic_ref<std::int64_t>(*now_).fetch_add(by.count());
}

}  // namespace velk::test
