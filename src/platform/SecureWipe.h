#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velk::platform {

// Overwrites a secret (PIN, key, plaintext) with zeros and empties it. The
// compiler may not drop the overwrite even though the buffer dies right after.
void secureWipe(std::string& text);
void secureWipe(std::vector<std::uint8_t>& bytes);

// Wipes the referenced buffer when the scope ends, however it ends.
template <class T>
class ScopedWipe {
public:
    explicit ScopedWipe(T& secret) : secret_(secret) {}
    ~ScopedWipe() { secureWipe(secret_); }
    ScopedWipe(const ScopedWipe&) = delete;
    ScopedWipe& operator=(const ScopedWipe&) = delete;

private:
    T& secret_;
};

// A copy of a secret that wipes itself when it goes: for work handed to
// another thread, which may outlive the caller's own copy. No moves, which
// would leave the bytes of a short text behind in the moved-from one.
class WipedString {
public:
    WipedString() = default;
    explicit WipedString(const std::string& text) : text_(text) {}
    WipedString(const WipedString& other) : text_(other.text_) {}
    WipedString& operator=(const WipedString& other) {
        if (this != &other) {
            secureWipe(text_);
            text_ = other.text_;
        }
        return *this;
    }
    ~WipedString() { secureWipe(text_); }

    const std::string& get() const { return text_; }

private:
    std::string text_;
};

}  // namespace velk::platform
