// The site a page's Origin or Referer names, the key of its hold after a
// declined dialog: whatever the header holds, the key is one of the fixed
// ones or a web address of bounded size, valid UTF-8, and its own site, and
// a page address keys as its origin does. The origin a log line names keeps
// nothing of an address past its host and port.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "common/TextUtils.h"
#include "server/gate/RequesterSite.h"

using velk::server::requesterOrigin;
using velk::server::requesterSite;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    VELK_FUZZ_NO_THROW({
        const std::string site = requesterSite(text);
        const bool fixedKey = site.empty() || site == "null" || site == "(unreadable)";
        VELK_FUZZ_CHECK(fixedKey || site.find("://") != std::string::npos);
        VELK_FUZZ_CHECK(site.size() <= 600);
        VELK_FUZZ_CHECK(velk::core::isValidUtf8(site));
        if (!fixedKey) {
            // The key is an origin whose site is itself, and every page
            // under the text's address shares it.
            VELK_FUZZ_CHECK(requesterSite(site) == site);
            // White space around the text is no part of the address.
            const std::string_view address = velk::core::trimView(text);
            const std::size_t authority = address.find("://") + 3;
            if (address.find_first_of("/?#\\ \t", authority) == std::string_view::npos) {
                VELK_FUZZ_CHECK(requesterSite(std::string(address) + "/a/b?c#d") == site);
            }
        }

        // Reduced or left as it is; reduced, nothing past host and port.
        const std::string origin = requesterOrigin(text);
        const std::string_view trimmed = velk::core::trimView(text);
        VELK_FUZZ_CHECK(origin.size() <= trimmed.size());
        if (origin != trimmed) {
            const std::size_t authority = origin.find("://");
            VELK_FUZZ_CHECK(authority != std::string::npos &&
                            trimmed.starts_with(origin.substr(0, authority)));
            VELK_FUZZ_CHECK(origin.find_first_of("/?#\\@", authority + 3) == std::string::npos);
        }
    });
    return 0;
}
