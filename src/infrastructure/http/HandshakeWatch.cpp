#include "infrastructure/http/HandshakeWatch.h"

#include <string_view>

namespace velk::core::infra::http {

namespace {

constexpr int kNoAlert = -1;
// TLS 1.3's alert for a missing client certificate; OpenSSL 3.0 has no
// words for it.
constexpr int kCertificateRequired = 116;

int watchIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

std::string alertText(int description) {
    if (description == kCertificateRequired) {
        return "certificate required";
    }
    const std::string_view words = SSL_alert_desc_string_long(description);
    return words == "unknown" ? "alert " + std::to_string(description) : std::string(words);
}

// The failures of a TLS exchange broken off by the server.
bool brokenOff(CURLcode result) {
    switch (result) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
            return true;
        default:
            return false;
    }
}

}  // namespace

void HandshakeWatch::attach(SSL_CTX* context) {
    if (watchIndex() < 0 || SSL_CTX_set_ex_data(context, watchIndex(), this) != 1) {
        return;
    }
    SSL_CTX_set_info_callback(context, onInfo);
}

void HandshakeWatch::reset() {
    certificateSent_ = false;
    alert_ = kNoAlert;
}

void HandshakeWatch::onInfo(const SSL* ssl, int where, int value) {
    auto* watch = static_cast<HandshakeWatch*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), watchIndex()));
    if (watch == nullptr) {
        return;
    }
    if ((where & SSL_CB_CONNECT_LOOP) == SSL_CB_CONNECT_LOOP) {
        // A ClientHello starts a handshake; the client writes its
        // Certificate message only when the server asked for one.
        switch (SSL_get_state(ssl)) {
            case TLS_ST_CW_CLNT_HELLO:
                watch->reset();
                break;
            case TLS_ST_CW_CERT:
                watch->certificateSent_ = true;
                break;
            default:
                break;
        }
    } else if ((where & SSL_CB_READ_ALERT) == SSL_CB_READ_ALERT && (value >> 8) == SSL3_AL_FATAL &&
               watch->certificateSent_ && watch->alert_ == kNoAlert) {
        watch->alert_ = value & 0xff;
    }
}

std::string HandshakeWatch::refusalCause(CURLcode result, bool responded) const {
    if (result == CURLE_OK || !certificateSent_) {
        return {};
    }
    if (alert_ != kNoAlert) {
        return "TLS alert " + alertText(alert_);
    }
    if (brokenOff(result) && !responded) {
        return "the connection ended after the certificate was sent, with no TLS alert";
    }
    return {};
}

}  // namespace velk::core::infra::http
