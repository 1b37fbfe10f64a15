/*
 * Keeps two source lists and the list the window reads. told_ holds the sites the person was told
 * of, newest first; asking_ holds those the server reports as asking, then those let through
 * lately. Each change to either ends in rebuild, which makes entries_ the told sites followed by
 * every asking site not among them, so no site is listed twice.
 */
#include "ui/HeldSiteList.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace velk::ui {

namespace {

bool lists(const std::vector<HeldSiteList::Entry>& entries, const std::string& site) {
    return std::any_of(entries.begin(), entries.end(),
                       [&site](const HeldSiteList::Entry& entry) { return entry.site == site; });
}

}  // namespace

void HeldSiteList::told(const std::string& site, const std::string& requester) {
    // A site told of again moves to the top with its let-through mark cleared; with kMaxTold at 3,
    // a fourth site told of pushes out the oldest.
    std::erase_if(told_, [&site](const Entry& entry) { return entry.site == site; });
    told_.insert(told_.begin(), Entry{site, requester, false, true});
    if (told_.size() > kMaxTold) {
        told_.resize(kMaxTold);
    }
    rebuild();
}

void HeldSiteList::asking(std::vector<Entry> sites) {
    if (sites.size() > kMaxAsking) {
        sites.resize(kMaxAsking);
    }
    // A site the person let through is no longer held, so the server lists
    // it no more: it stays, with the words that say what was done, unless it
    // is held again.
    std::vector<Entry> kept;
    for (const Entry& entry : asking_) {
        if (entry.letThrough && !lists(sites, entry.site)) {
            kept.push_back(entry);
        }
    }
    if (kept.size() > kMaxLetThroughKept) {
        // The last kMaxLetThroughKept of them, in asking_'s order, stay.
        kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kMaxLetThroughKept));
    }
    if (sites.size() + kept.size() > kMaxAsking) {
        // The let-through sites keep their room; the newly asking ones lose their tail.
        sites.resize(kMaxAsking - kept.size());
    }
    sites.insert(sites.end(), kept.begin(), kept.end());
    asking_ = std::move(sites);
    rebuild();
}

bool HeldSiteList::letThrough(const std::string& site) {
    bool found = false;
    for (std::vector<Entry>* list : {&told_, &asking_}) {
        for (Entry& entry : *list) {
            if (entry.site == site) {
                entry.letThrough = true;
                found = true;
            }
        }
    }
    rebuild();
    return found;
}

void HeldSiteList::rebuild() {
    entries_ = told_;
    std::copy_if(asking_.begin(), asking_.end(), std::back_inserter(entries_),
                 [this](const Entry& entry) { return !lists(told_, entry.site); });
}

}  // namespace velk::ui
