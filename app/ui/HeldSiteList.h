#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velk::ui {

// The held sites the person was told of lately, newest first, as the main
// window lists them beside the tray's messages: at most kMaxSites, a site
// told of again moves to the top. GUI thread only.
class HeldSiteList {
public:
    static constexpr std::size_t kMaxSites = 3;

    struct Entry {
        // As the local API's letThrough takes it.
        std::string site;
        // Its requester's origin, bytes as the page sent them.
        std::string requester;
        // The person let it through since it was last told of.
        bool letThrough = false;
    };

    void told(const std::string& site, const std::string& requester);
    // Marks the site let through; false when it is not listed.
    bool letThrough(const std::string& site);

    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

}  // namespace velk::ui
