#include "server/CertificateRoutes.h"

#include <cstddef>
#include <string>

#include "common/JsonUtils.h"
#include "infrastructure/signing/pins/CertificatePins.h"
#include "infrastructure/signing/pins/PinStore.h"
#include "platform/SecureWipe.h"
#include "server/ApiAnswers.h"

namespace velk::server {

namespace {

using core::json;

// The body's PIN into pin (empty when absent), its copy in the body wiped;
// false when the body holds something else than a text there.
bool takePin(json& body, std::string& pin) {
    if (!body.is_object()) {
        return false;
    }
    const auto member = body.find("pin");
    if (member == body.end()) {
        return true;
    }
    if (!member->is_string()) {
        return false;
    }
    std::string& text = member->get_ref<std::string&>();
    pin = text;
    platform::secureWipe(text);
    return true;
}

}  // namespace

void CertificateRoutes::handleListCertificates(const httplib::Request& /*req*/,
                                               httplib::Response& res) const {
    sendJson(res, 200, json::array());
}

void CertificateRoutes::handleSelectCertificate(const httplib::Request& /*req*/,
                                                httplib::Response& res) const {
    sendJson(res, 200, json{{"status", "selected"}});
}

void CertificateRoutes::handleStorePin(const httplib::Request& req, httplib::Response& res) const {
    const std::string certificateId = req.matches[1];
    // pins.dat holds one member per id: a caller must not grow it by more
    // than a certificate id's worth.
    if (certificateId.size() > signing::PinStore::kMaxIdBytes) {
        sendError(res, 400, "certificate id too long (at most 256 bytes)");
        return;
    }
    if (!signing::PinStore::isStorableId(certificateId)) {
        sendError(res, 400, "invalid certificate id");
        return;
    }
    json body = parseJsonBody(req);
    std::string pin;
    platform::ScopedWipe wipePin(pin);
    if (!takePin(body, pin) || pin.empty()) {
        sendError(res, 400, "pin required");
        return;
    }
    // Saved, it is the PIN the next use of the certificate's key presents.
    if (!signing::CertificatePins::keep(certificateId, pin, signing::CertificatePins::Keeper::Page)) {
        sendError(res, 500, "could not persist pin");
        return;
    }
    res.status = 204;
}

void CertificateRoutes::handleDeletePin(const httplib::Request& req, httplib::Response& res) const {
    // Nothing stored under the id is no error either. No use of the key
    // presents the PIN from now on, also one typed in this process.
    signing::CertificatePins::forget(req.matches[1]);
    res.status = 204;
}

}  // namespace velk::server
