#pragma once

#include <string>
#include <string_view>

#include "common/CodeTables.h"

namespace velk::core {

// What a sender's identifier must be for its type: digits only, an EIK or
// BULSTAT of a trader 9 or 13 of them, an EGN or LNCH 10, a person's BULSTAT
// 9, 10 or 13, a service number at least one. Check digits are not checked.
// A sender without a type takes any identifier, or none. The window refuses
// such an identifier as it is typed and the settings store as it is saved;
// a stored sender is read whatever its identifier.
//
// Why the identifier (UTF-8) does not fit, in the words the window shows;
// empty when it fits.
std::string identifierProblem(IdentifierType type, std::string_view identifier);

}  // namespace velk::core
