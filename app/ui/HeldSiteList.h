#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "server/gate/HeldSites.h"

namespace velk::ui {

// The held sites the main window lists beside the tray's messages: first
// those the person was told of lately, newest first (at most kMaxTold; a site
// told of again moves to the top), then every other site that keeps asking,
// as many as the server keeps, so the person can let through a site the tray
// has not come to yet, however many a page keeps asking. GUI thread only.
class HeldSiteList {
public:
    static constexpr std::size_t kMaxTold = 3;
    static constexpr std::size_t kMaxAsking = server::HeldSites::kMaxSites;
    // Sites let through that stay listed once the server holds them no more.
    static constexpr std::size_t kMaxLetThroughKept = 16;

    struct Entry {
        // As the local API's letThrough takes it.
        std::string site;
        // Its requester's origin, bytes as the page sent them.
        std::string requester;
        // The person let it through since it was last told of.
        bool letThrough = false;
        // One of those told of lately, which the window lists first.
        bool toldLately = false;

        bool operator==(const Entry&) const = default;
    };

    void told(const std::string& site, const std::string& requester);
    // The sites that keep asking now, in any order; only the first
    // kMaxAsking are kept. Those let through lately stay listed (at most
    // kMaxLetThroughKept) unless they are among them again.
    void asking(std::vector<Entry> sites);
    // Marks the site let through; false when it is not listed.
    bool letThrough(const std::string& site);

    // The told ones, then the asking ones not among them.
    const std::vector<Entry>& entries() const { return entries_; }

private:
    void rebuild();

    std::vector<Entry> told_;
    std::vector<Entry> asking_;
    std::vector<Entry> entries_;
};

}  // namespace velk::ui
