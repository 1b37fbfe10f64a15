#pragma once

#include <cstdint>
#include <memory>

namespace velk::agent {

// A test seam for the built agent: VELK_TEST_CLOCK_FILE names a file whose
// first eight bytes are the local API's monotonic clock in nanoseconds (a
// native 64-bit integer), which the test moves by hand. The holds of
// declined pages and the token replay guard then wait for the test, not for
// a machine that may be busy. The file is mapped shared: a test that stores
// the value atomically in a mapping of its own is seen at once.
class TestClockFile {
public:
    // The clock that VELK_TEST_CLOCK_FILE names, with one WARN line; null
    // when the variable is unset or empty, and (with an ERROR line, the
    // system's clock serving) when the file cannot be read so.
    static std::shared_ptr<const TestClockFile> fromEnvironment();

    ~TestClockFile();
    TestClockFile(const TestClockFile&) = delete;
    TestClockFile& operator=(const TestClockFile&) = delete;

    std::int64_t nowNs() const;

private:
    explicit TestClockFile(void* mapping);

    void* mapping_;
};

}  // namespace velk::agent
