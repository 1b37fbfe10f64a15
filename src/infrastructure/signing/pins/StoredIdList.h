#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/JsonUtils.h"

namespace velk::signing {

// The certificate ids of a file the PIN store keeps beside pins.dat (a JSON
// list of ids, as found on disk): its distinct storable ids
// (PinStore::isStorableId), in order, at most maxIds; anything else in the
// list is passed over. Nothing when the text is longer than maxBytes or is
// no JSON list.
std::optional<std::vector<std::string>> storedIdList(std::string_view text, std::size_t maxBytes,
                                                     std::size_t maxIds);

// Writes ids to file (in the per-user data folder, made when missing) as
// such a list, atomically, so that storedIdList reads them back: false,
// and nothing written, when an id is not storable or the text would pass
// maxBytes; false with a WARN when the file could not be written.
bool saveStoredIdList(const std::string& file, const std::vector<std::string>& ids, std::size_t maxBytes);

// Writes list to file as saveStoredIdList does, for a list whose items its
// caller checked.
bool saveStoredList(const std::string& file, const core::json& list, std::size_t maxBytes);

}  // namespace velk::signing
