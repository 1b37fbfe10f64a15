#pragma once

#include <optional>
#include <string>

#include "infrastructure/signing/Bytes.h"

namespace velk::signing {

// The parts of a PKCS#11 URI (RFC 7512) that name a token's key: the
// token's label, serial number, manufacturer and model, the slot's id, and
// the object's CKA_ID. Only the path is read; a query (a PIN among others)
// is left out. Values are percent-decoded.
struct Pkcs11Uri {
    std::optional<std::string> token;
    std::optional<std::string> serial;
    std::optional<std::string> manufacturer;
    std::optional<std::string> model;
    std::optional<unsigned long> slotId;
    Bytes id;

    // Nothing for a text that is not a "pkcs11:" URI, holds a malformed
    // percent escape or slot id, or names no object id.
    static std::optional<Pkcs11Uri> parse(const std::string& text);
};

}  // namespace velk::signing
