#include "ui/HeldSiteList.h"

#include <algorithm>

namespace velk::ui {

void HeldSiteList::told(const std::string& site, const std::string& requester) {
    std::erase_if(entries_, [&site](const Entry& entry) { return entry.site == site; });
    entries_.insert(entries_.begin(), Entry{site, requester, false});
    if (entries_.size() > kMaxSites) {
        entries_.resize(kMaxSites);
    }
}

bool HeldSiteList::letThrough(const std::string& site) {
    const auto found = std::find_if(entries_.begin(), entries_.end(),
                                    [&site](const Entry& entry) { return entry.site == site; });
    if (found == entries_.end()) {
        return false;
    }
    found->letThrough = true;
    return true;
}

}  // namespace velk::ui
