#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/AtomicFile.h"
#include "support/FileText.h"

namespace velk::test {

// A page that asks the agent to remember PINs for ids of its own making
// until pins.dat holds no more: the longest ids the routes take first, then,
// each time the agent refuses, ids half as long, down to one byte.
class MadeUpPinsPage {
public:
    static constexpr std::size_t kLongestId = 256;

    // post asks the agent to remember a PIN under the id: true when it did,
    // false when it refused.
    explicit MadeUpPinsPage(std::function<bool(const std::string& id)> post) : post_(std::move(post)) {}

    // The i-th made-up id of the length: i in base 62 behind dashes.
    static std::string id(std::size_t length, std::size_t i) {
        static constexpr std::string_view kDigits =
            "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        std::string made(length, '-');
        for (std::size_t at = length; at-- > 0 && i > 0; i /= kDigits.size()) {
            made[at] = kDigits[i % kDigits.size()];
        }
        return made;
    }

    // Stands for the thousands of requests before the last few: entries of
    // the longest ids, with protectedPin as their text, added to the file the
    // agent wrote (two-blank indent, as it writes) until fewer than room bytes
    // are left below the bound.
    void prefill(const std::string& file, const std::string& protectedPin, std::size_t room) {
        std::string text = readFileText(file);
        text.resize(text.size() - 2);  // "\n}"
        while (text.size() + 2 < platform::kMaxSmallFileBytes - room) {
            text += ",\n  \"" + id(kLongestId, sent_++) + "\": \"" + protectedPin + "\"";
        }
        writeFileText(file, text + "\n}");
    }

    // Posts until the agent has refused an id of every length; at most
    // maxStored are remembered on the way. "" when done, else what went wrong.
    std::string fillToTheBrim(std::size_t maxStored) {
        std::size_t stored = 0;
        for (std::size_t length = kLongestId; length > 0; length /= 2, sent_ = 0) {
            while (post_(id(length, sent_++))) {
                if (++stored > maxStored) {
                    return "the agent remembered more than " + std::to_string(maxStored) + " made-up ids";
                }
            }
        }
        return "";
    }

private:
    std::function<bool(const std::string& id)> post_;
    std::size_t sent_ = 0;
};

}  // namespace velk::test
