#include "infrastructure/http/HandshakeWatch.h"

#include <array>
#include <cstdio>
#include <string_view>
#include <utility>

namespace velk::core::infra::http {

namespace {

constexpr int kNoAlert = -1;
// TLS 1.3's alert for a missing client certificate; OpenSSL 3.0 has no
// words for it.
constexpr int kCertificateRequired = 116;
// More than any server names; a request naming more says nothing more.
constexpr std::size_t kMaxSchemesKept = 64;

// The states in which the client writes a handshake message.
bool clientWrites(OSSL_HANDSHAKE_STATE state) {
    switch (state) {
        case TLS_ST_CW_CLNT_HELLO:
        case TLS_ST_CW_CERT:
        case TLS_ST_CW_KEY_EXCH:
        case TLS_ST_CW_CERT_VRFY:
        case TLS_ST_CW_CHANGE:
        case TLS_ST_CW_NEXT_PROTO:
        case TLS_ST_CW_FINISHED:
        case TLS_ST_CW_KEY_UPDATE:
        case TLS_ST_CW_END_OF_EARLY_DATA:
            return true;
        default:
            return false;
    }
}

int watchIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// The client's alerts that refuse a message of the server as malformed or
// out of place, never the client's own failure (internal_error).
bool refusesServerMessage(int alert) {
    switch (alert) {
        case SSL_AD_UNEXPECTED_MESSAGE:
        case SSL_AD_BAD_RECORD_MAC:
        case SSL_AD_RECORD_OVERFLOW:
        case SSL_AD_ILLEGAL_PARAMETER:
        case SSL_AD_DECODE_ERROR:
        case SSL_AD_DECRYPT_ERROR:
            return true;
        default:
            return false;
    }
}

// The failures of a TLS exchange broken off by the server.
bool brokenOff(CURLcode result) {
    switch (result) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return true;
        default:
            return false;
    }
}

// The TLS names of the signature schemes servers ask for (RFC 8446 and the
// TLS 1.2 pairs OpenSSL speaks).
std::string schemeName(std::uint16_t code) {
    static constexpr std::array<std::pair<std::uint16_t, std::string_view>, 18> kNames = {{
        {0x0201, "rsa_pkcs1_sha1"},
        {0x0203, "ecdsa_sha1"},
        {0x0301, "rsa_pkcs1_sha224"},
        {0x0303, "ecdsa_sha224"},
        {0x0401, "rsa_pkcs1_sha256"},
        {0x0403, "ecdsa_secp256r1_sha256"},
        {0x0501, "rsa_pkcs1_sha384"},
        {0x0503, "ecdsa_secp384r1_sha384"},
        {0x0601, "rsa_pkcs1_sha512"},
        {0x0603, "ecdsa_secp521r1_sha512"},
        {0x0804, "rsa_pss_rsae_sha256"},
        {0x0805, "rsa_pss_rsae_sha384"},
        {0x0806, "rsa_pss_rsae_sha512"},
        {0x0807, "ed25519"},
        {0x0808, "ed448"},
        {0x0809, "rsa_pss_pss_sha256"},
        {0x080a, "rsa_pss_pss_sha384"},
        {0x080b, "rsa_pss_pss_sha512"},
    }};
    for (const auto& [known, name] : kNames) {
        if (known == code) {
            return std::string(name);
        }
    }
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", code);
    return text;
}

}  // namespace

void HandshakeWatch::attach(SSL_CTX* context) {
    if (watchIndex() < 0 || SSL_CTX_set_ex_data(context, watchIndex(), this) != 1) {
        return;
    }
    SSL_CTX_set_info_callback(context, onInfo);
}

void HandshakeWatch::reset() {
    helloSent_ = false;
    startHandshake();
}

bool HandshakeWatch::alertMayWait(CURLcode result) const {
    return brokenOff(result) && helloSent_ && certificateSigned_ && !certificateTaken_ && alert_ == kNoAlert;
}

void HandshakeWatch::startHandshake() {
    serverAnswered_ = false;
    clientReplied_ = false;
    certificateAsked_ = false;
    certificateSigned_ = false;
    certificateTaken_ = false;
    alert_ = kNoAlert;
    alertBeforeAnswer_ = alertBeforeReply_ = alertAfterSignature_ = alertAfterTaken_ = false;
    refusal_ = kNoAlert;
    serverSchemes_.clear();
}

void HandshakeWatch::onInfo(const SSL* ssl, int where, int value) {
    auto* watch = static_cast<HandshakeWatch*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), watchIndex()));
    if (watch == nullptr) {
        return;
    }
    if ((where & SSL_CB_CONNECT_LOOP) == SSL_CB_CONNECT_LOOP) {
        const OSSL_HANDSHAKE_STATE state = SSL_get_state(ssl);
        if (clientWrites(state) && state != TLS_ST_CW_CLNT_HELLO && watch->serverAnswered_) {
            watch->clientReplied_ = true;
        }
        switch (state) {
            case TLS_ST_CW_CLNT_HELLO:
                watch->startHandshake();
                watch->helloSent_ = true;
                break;
            case TLS_ST_CR_SRVR_HELLO:
                watch->serverAnswered_ = true;
                break;
            case TLS_ST_CW_CERT: {
                // Written only when the server asked for it, once its request
                // (and the schemes it takes) is read.
                watch->certificateAsked_ = true;
                watch->serverSchemes_.clear();
                SSL* self = const_cast<SSL*>(ssl);
                const int count = SSL_get_sigalgs(self, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
                for (int i = 0; i < count && watch->serverSchemes_.size() < kMaxSchemesKept; ++i) {
                    unsigned char signature = 0;
                    unsigned char hash = 0;
                    SSL_get_sigalgs(self, i, nullptr, nullptr, nullptr, &signature, &hash);
                    watch->serverSchemes_.push_back(static_cast<std::uint16_t>((hash << 8) | signature));
                }
                break;
            }
            case TLS_ST_CW_CERT_VRFY:
                // Only after a certificate that is not empty.
                watch->certificateSigned_ = true;
                break;
            case TLS_ST_CR_FINISHED:
            case TLS_ST_CR_SESSION_TICKET:
                // At TLS 1.2 the server's Finished follows the client's
                // certificate; at TLS 1.3 only its tickets do.
                if (watch->certificateSigned_) {
                    watch->certificateTaken_ = true;
                }
                break;
            default:
                break;
        }
    } else if ((where & SSL_CB_READ_ALERT) == SSL_CB_READ_ALERT && (value >> 8) == SSL3_AL_FATAL &&
               watch->alert_ == kNoAlert) {
        watch->alert_ = value & 0xff;
        watch->alertBeforeAnswer_ = !watch->serverAnswered_;
        watch->alertBeforeReply_ = watch->serverAnswered_ && !watch->clientReplied_;
        watch->alertAfterSignature_ = watch->certificateSigned_;
        watch->alertAfterTaken_ = watch->certificateTaken_;
    } else if ((where & SSL_CB_WRITE_ALERT) == SSL_CB_WRITE_ALERT && (value >> 8) == SSL3_AL_FATAL &&
               watch->serverAnswered_ && !watch->clientReplied_ && watch->refusal_ == kNoAlert &&
               refusesServerMessage(value & 0xff)) {
        watch->refusal_ = value & 0xff;
    }
}

HandshakeWatch::End HandshakeWatch::endOf(CURLcode result, bool responded) const {
    if (result == CURLE_PEER_FAILED_VERIFICATION) {
        // libcurl tells the server's certificate_expired alert as a server
        // certificate that failed verification; a failure of the server's
        // own certificate came with no alert from the server.
        const bool refused =
            helloSent_ && !responded && alert_ != kNoAlert && alertAfterSignature_ && !alertAfterTaken_;
        return refused ? End::CertificateRefused : End::ServerNotTrusted;
    }
    if (result == CURLE_OK || !brokenOff(result)) {
        return End::None;
    }
    if (!helloSent_) {
        // No handshake in this transfer: a connection kept from an earlier
        // one, which the server ended.
        return result == CURLE_SSL_CONNECT_ERROR ? End::None : End::ConnectionEnded;
    }
    if (responded) {
        return End::ConnectionEnded;
    }
    if (alert_ != kNoAlert && !alertAfterTaken_) {
        if (alert_ == SSL_AD_INTERNAL_ERROR) {
            return End::ServerFailed;
        }
        if (alertBeforeAnswer_) {
            return End::HelloRefused;
        }
        if (alertBeforeReply_) {
            return End::ServerFailed;
        }
        if (certificateAsked_ && !certificateSigned_) {
            return End::NoSchemeInCommon;
        }
        return alertAfterSignature_ ? End::CertificateRefused : End::None;
    }
    if (!serverAnswered_) {
        return End::NotTls;
    }
    if (refusal_ != kNoAlert) {
        return End::ServerFailed;
    }
    if (certificateAsked_ && !certificateSigned_) {
        return End::NoSchemeInCommon;
    }
    return certificateSigned_ && !certificateTaken_ ? End::EndedAfterSignature : End::ConnectionEnded;
}

HandshakeWatch::Refusal HandshakeWatch::refusal() const {
    switch (alert_) {
        case SSL_AD_CERTIFICATE_EXPIRED:
            return Refusal::Expired;
        case SSL_AD_CERTIFICATE_REVOKED:
            return Refusal::Revoked;
        case SSL_AD_UNKNOWN_CA:
            return Refusal::UnknownIssuer;
        default:
            return Refusal::Other;
    }
}

std::string HandshakeWatch::alertText() const {
    if (alert_ == kNoAlert) {
        return {};
    }
    if (alert_ == kCertificateRequired) {
        return "certificate required";
    }
    const std::string_view words = SSL_alert_desc_string_long(alert_);
    return words == "unknown" ? "alert " + std::to_string(alert_) : std::string(words);
}

std::string HandshakeWatch::serverSchemes() const {
    std::string out;
    for (std::uint16_t code : serverSchemes_) {
        out += (out.empty() ? "" : ", ") + schemeName(code);
    }
    return out.empty() ? "none" : out;
}

}  // namespace velk::core::infra::http
