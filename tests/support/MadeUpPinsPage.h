#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/AtomicFile.h"
#include "support/FileText.h"

namespace velk::test {

// A page that asks the agent to remember PINs for ids of its own making
// until pins.dat holds no more: the longest ids the routes take first, then
// one that takes the last bytes.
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

    // Posts the longest ids until the agent refuses one, then the one id that
    // takes the room left in file (an entry takes its id, the protected PIN's
    // text, as long as each stored one showed, and ten bytes), then one of a
    // single byte, which must be refused. At least one and at most maxStored
    // of the longest are to be remembered on the way. "" when so, else what
    // went wrong.
    std::string fillToTheBrim(const std::string& file, std::size_t maxStored) {
        std::size_t stored = 0;
        std::uintmax_t textBytes = 0;
        for (std::uintmax_t before = std::filesystem::file_size(file); post_(id(kLongestId, sent_++));) {
            const std::uintmax_t after = std::filesystem::file_size(file);
            textBytes = after - before - kLongestId - 10;
            before = after;
            if (++stored > maxStored) {
                return "the agent remembered more than " + std::to_string(maxStored) + " made-up ids";
            }
        }
        if (stored == 0) {
            return "the agent remembered none of the made-up ids";
        }
        const std::uintmax_t left = platform::kMaxSmallFileBytes - std::filesystem::file_size(file);
        if (left > textBytes + 10 && !post_(id(left - textBytes - 10, 0))) {
            return "the agent refused an id that fits";
        }
        if (post_(id(1, 1))) {
            return "the agent remembered an id past the bound";
        }
        return "";
    }

    // The page's whole work on the file the agent wrote, protectedPin as the
    // text of the entries it stands for: prefill, then fillToTheBrim with
    // room for a few of the longest ids, so that some requests reach the
    // bound rather than thousands. "" when so, else what went wrong.
    std::string fill(const std::string& file, const std::string& protectedPin) {
        constexpr std::size_t kRoom = 1024;
        prefill(file, protectedPin, kRoom);
        return fillToTheBrim(file, kRoom);
    }

    // Stands for a page whose made-up ids are short: entries smaller than
    // that of a certificate id of 40 hex digits (a thumbprint, a token's key
    // id) with a protected PIN, added to the file the agent wrote until it
    // holds exactly the bound. "" when so, else what went wrong.
    static std::string fillWithSmallIds(const std::string& file) {
        std::string text = readFileText(file);
        if (!text.ends_with("\n}")) {
            return "the file does not end as the agent writes it";
        }
        text.resize(text.size() - 2);
        const std::string value(60, 'A');
        const std::string last = ",\n  \"m-last\": \"\"";
        if (text.size() + last.size() + 2 > platform::kMaxSmallFileBytes) {
            return "the file is too full to begin with";
        }
        // The last entry takes what the others leave: less than one of them.
        for (std::size_t i = 0;; ++i) {
            const std::string entry = ",\n  \"m" + std::to_string(i) + "\": \"" + value + "\"";
            if (text.size() + entry.size() + last.size() + 2 > platform::kMaxSmallFileBytes) {
                break;
            }
            text += entry;
        }
        text += ",\n  \"m-last\": \"" +
                std::string(platform::kMaxSmallFileBytes - text.size() - last.size() - 2, 'A') + "\"\n}";
        writeFileText(file, text);
        return "";
    }

private:
    std::function<bool(const std::string& id)> post_;
    std::size_t sent_ = 0;
};

}  // namespace velk::test
