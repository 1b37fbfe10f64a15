#pragma once

#include <QString>

#include "common/CodeTables.h"

namespace velk::ui {

// What a sender's identifier must be for its type, checked where the person
// types it, before anything is saved: digits only, an EIK or BULSTAT of a
// trader 9 or 13 of them, an EGN or LNCH 10, a person's BULSTAT 9, 10 or 13,
// a service number at least one. Check digits are not checked. A sender
// without a type takes any identifier, or none.
//
// Why the identifier does not fit, in the window's words; empty when it does.
QString identifierProblem(core::IdentifierType type, const QString& identifier);

}  // namespace velk::ui
