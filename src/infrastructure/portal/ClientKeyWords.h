#pragma once

#include <string>
#include <string_view>

#include "infrastructure/http/HttpResponse.h"

namespace velk::core::infra::portal {

// The person's words for a login their certificate could not make, naming
// what they hold: a certificate file of the store, or a smart card (a token).
// A file's failures never send its owner to look for a card; a card's keep
// the card wording (friendlyError).
class ClientKeyWords {
public:
    enum class Holder { Unknown, File, Card };

    static Holder holderOf(std::string_view certificateId);
    // For a failed transfer; a failure that is not the certificate's keeps
    // libcurl's text.
    static std::string forFailure(const http::HttpResponse& response, Holder holder);
    // The person cancelled the PIN prompt of a login.
    static std::string loginCancelled();
    // The holder refused the PIN (locked: the card's PIN is blocked).
    static std::string wrongPin(Holder holder, bool locked = false);
    // A client-certificate failure becomes a hint about the smart card that
    // keeps libcurl's text; anything else is returned unchanged.
    static std::string friendlyError(const std::string& text);
};

}  // namespace velk::core::infra::portal
