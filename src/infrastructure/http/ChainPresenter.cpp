/*
 * Chooses, at each certificate request, which held issuers go with the client certificate, and
 * tells the log why. attach takes references on the certificate and issuers and installs the
 * callback with this object as its argument, so the presenter must outlive the handshakes of that
 * context. present asks IssuerChain for a path to a CA the server named, else takes every held
 * issuer, notes the copies passed over with HeldIssuerFlaws' reasons, and replaces the SSL's chain
 * with the result. Repeated log lines are held back by object state: each distinct choice text
 * once, the unweighed warning once and each refused certificate once.
 */
#include "infrastructure/http/ChainPresenter.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>

#include <openssl/err.h>

#include "common/Logger.h"
#include "common/TextUtils.h"
#include "infrastructure/http/HeldIssuerFlaws.h"
#include "infrastructure/signing/CertificateText.h"
#include "platform/certstore/IssuerChain.h"

namespace velk::core::infra::http {

namespace {

// Raw digest bytes rather than hex, used only as a set key; a failed digest gives an empty string.
std::string fingerprint(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &size) != 1) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(digest), size);
}

// A chain certificate in log lines: a CA certified twice has one subject, so
// its issuer tells the two apart.
std::string issuerLogName(X509* certificate) {
    return certificateLogName(certificate) + " by " +
           loggableText(signing::certificateNameText(X509_get_issuer_name(certificate)), 512);
}

// " [serial 1A, valid ... to ...]" where another held issuer has the same
// subject and issuer (a CA renewed with a new key, both certificates kept),
// so a line tells which of them went; else nothing.
std::string copyMark(X509* certificate, const std::vector<X509*>& held) {
    // A twin is another certificate with different content (X509_cmp) but the same subject and
    // issuer names; the same pointer or an identical copy does not count.
    const bool twin = std::any_of(held.begin(), held.end(), [&](X509* other) {
        return other != certificate && X509_cmp(other, certificate) != 0 &&
               X509_NAME_cmp(X509_get_subject_name(other), X509_get_subject_name(certificate)) == 0 &&
               X509_NAME_cmp(X509_get_issuer_name(other), X509_get_issuer_name(certificate)) == 0;
    });
    if (!twin) {
        return {};
    }
    // Serial and validity are what differ between such twins, so the line can tell them apart.
    return " [serial " + loggableText(signing::serialNumberHex(certificate), 64) + ", valid " +
           signing::certificateTimeText(X509_get0_notBefore(certificate)) + " to " +
           signing::certificateTimeText(X509_get0_notAfter(certificate)) + "]";
}

// Each certificate as "subject by issuer", joined by "; " and with its copy mark; an empty chain
// is logged as "none".
std::string logNames(const std::vector<platform::X509Ptr>& chain, const std::vector<X509*>& held) {
    std::string out;
    for (const platform::X509Ptr& certificate : chain) {
        out +=
            (out.empty() ? "" : "; ") + issuerLogName(certificate.get()) + copyMark(certificate.get(), held);
    }
    return out.empty() ? "none" : out;
}

// The certificate authorities the server named in its certificate request.
std::vector<X509_NAME*> namedAuthorities(SSL* ssl) {
    // The names are borrowed from the SSL object's own list, not copied, so they are used only
    // within present.
    std::vector<X509_NAME*> out;
    const STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(ssl);
    // A null list is taken as no names, which later counts as the server naming no certificate
    // authority.
    const int count = names != nullptr ? sk_X509_NAME_num(names) : 0;
    for (int i = 0; i < count; ++i) {
        if (X509_NAME* name = sk_X509_NAME_value(names, i)) {
            out.push_back(name);
        }
    }
    return out;
}

// "; passed over: CN=CA by CN=Root Y (expired)", or nothing.
std::string passedOverNote(const std::vector<platform::IssuerChain::PassedOver>& passed,
                           const HeldIssuerFlaws& flaws) {
    // Each passed-over certificate with HeldIssuerFlaws' reason for its flaw and its copy mark.
    std::string out;
    for (const platform::IssuerChain::PassedOver& certificate : passed) {
        out += (out.empty() ? "; passed over: " : "; ") + issuerLogName(certificate.certificate) + " (" +
               flaws.why(certificate.certificate, certificate.flaw) + ")" +
               copyMark(certificate.certificate, flaws.held());
    }
    return out;
}

}  // namespace

std::string tlsRefusalReason() {
    // ERR_peek_last_error leaves the queue as it is; with nothing queued, or no text for the code,
    // "refused" is given. present clears the queue before each add, so the error read is that
    // add's.
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return reason != nullptr ? reason : "refused";
}

std::string certificateLogName(X509* certificate) {
    return certificate != nullptr
               ? loggableText(signing::certificateNameText(X509_get_subject_name(certificate)), 512)
               : std::string("(unreadable certificate)");
}

void ChainPresenter::attach(SSL_CTX* context, X509* certificate,
                            const std::vector<platform::X509Ptr>& issuers, bool issuersUnweighed,
                            const std::string& owner) {
    // A reference is taken so the certificate outlives the caller's copy; a null certificate or a
    // failed up-ref leaves it empty, and present then uses the certificate already set on the SSL.
    certificate_.reset(certificate != nullptr && X509_up_ref(certificate) == 1 ? certificate : nullptr);
    issuers_.clear();
    // An issuer whose up-ref fails is dropped, so issuers_ can be shorter than issuers.
    for (const platform::X509Ptr& issuer : issuers) {
        if (X509_up_ref(issuer.get()) == 1) {
            issuers_.emplace_back(issuer.get());
        }
    }
    issuersUnweighed_ = issuersUnweighed;
    owner_ = owner;
    // this is the callback's argument, which is why the class cannot be copied.
    SSL_CTX_set_cert_cb(context, onCertificateRequest, this);
}

int ChainPresenter::onCertificateRequest(SSL* ssl, void* self) {
    static_cast<ChainPresenter*>(self)->present(ssl);
    // The certificate goes in any case; what the server makes of it is its
    // own to say.
    return 1;
}

void ChainPresenter::present(SSL* ssl) {
    X509* certificate = certificate_ ? certificate_.get() : SSL_get_certificate(ssl);
    const std::vector<X509_NAME*> authorities = namedAuthorities(ssl);
    // Flaws are judged for this SSL at the current time, at each request.
    const HeldIssuerFlaws flaws(ssl, issuers_, std::time(nullptr));
    const platform::IssuerChain::FlawOf flawOf = flaws.flawOf();
    std::optional<std::vector<platform::X509Ptr>> path =
        platform::IssuerChain::towards(certificate, flaws.held(), authorities, flawOf);
    // Recorded before path is moved from, since the choice text depends on whether a named CA was
    // reached.
    const bool towardsNamed = path.has_value();
    const std::vector<platform::X509Ptr> chain =
        path ? std::move(*path) : platform::IssuerChain::everyHeld(flaws.held(), flawOf);
    const std::string passed =
        passedOverNote(platform::IssuerChain::passedOver(chain, flaws.held(), flawOf), flaws);
    const std::string names = logNames(chain, flaws.held());
    std::string choice;
    // Example: 4 issuers held, a path of 2 to a named CA, nothing passed over: 2 < 4, so the
    // choice is logged. A path of all 4 with nothing passed over writes no line; so does a server
    // naming no CA when nothing is passed over.
    if (towardsNamed && (chain.size() < issuers_.size() || !passed.empty())) {
        choice = owner_ +
                 " goes with the issuers on its path to a certificate authority the server names: " + names +
                 passed;
    } else if (!towardsNamed && !authorities.empty() && !issuers_.empty()) {
        choice = "none of the " + std::to_string(authorities.size()) +
                 " certificate authorities the server names is on a path of " + owner_ +
                 "; every issuer held goes with it: " + names + passed;
    } else if (!towardsNamed && !passed.empty()) {
        choice = "the server names no certificate authority; every issuer held goes with " + owner_ + ": " +
                 names + passed;
    }
    // std::exchange sets the flag and returns its old value, so this warning goes out on the first
    // request only.
    if (issuersUnweighed_ && !std::exchange(unweighedTold_, true)) {
        // A server that needs one of them refuses the login; the file may
        // well hold every issuer it needs.
        logLine(LogLevel::Warn, "HttpClient: " + owner_ + " holds more issuers than the " +
                                    std::to_string(platform::IssuerChain::kMaxHeld) +
                                    " weighed for its chain: those beyond the bound were left unweighed, and "
                                    "none of them goes with it");
    }
    // insert's second is false for a text already logged, so an identical choice is logged once
    // per object.
    if (!choice.empty() && choicesTold_.insert(choice).second) {
        logLine(LogLevel::Info, "HttpClient: " + choice);
    }
    // Chain certificates from an earlier request on this SSL are dropped first;
    // SSL_add1_chain_cert takes its own reference, so chain may go when present returns.
    SSL_clear_chain_certs(ssl);
    for (const platform::X509Ptr& issuer : chain) {
        ERR_clear_error();
        if (SSL_add1_chain_cert(ssl, issuer.get()) == 1) {
            continue;
        }
        // Keyed by fingerprint, so the same certificate refused at later handshakes is not warned
        // about again; the handshake goes on without it.
        if (refused_.insert(fingerprint(issuer.get())).second) {
            logLine(LogLevel::Warn, "HttpClient: chain certificate " + certificateLogName(issuer.get()) +
                                        " of " + owner_ + " left out: the TLS library refuses it (" +
                                        tlsRefusalReason() + ")");
        }
    }
    // The refusals are already logged, and the callback reports success, so none is left on the
    // queue for the handshake that follows.
    ERR_clear_error();
}

}  // namespace velk::core::infra::http
