#include "platform/certstore/IssuerChain.h"

#include <algorithm>

#include <openssl/err.h>

namespace velk::platform {

namespace {

// Paths looked at when choosing one: cross-certificates at every level of a
// file made to waste time multiply them; real files have two or four.
constexpr std::size_t kMaxPathSteps = 1024;

bool sameCertificate(X509* a, X509* b) {
    return a == b || X509_cmp(a, b) == 0;
}

bool issued(X509* issuer, X509* subject) {
    return X509_check_issued(issuer, subject) == X509_V_OK;
}

bool selfIssued(X509* certificate) {
    return issued(certificate, certificate);
}

// Two certificates of one CA: the same subject and the same key.
bool sameCa(X509* a, X509* b) {
    const ASN1_BIT_STRING* keyA = X509_get0_pubkey_bitstr(a);
    const ASN1_BIT_STRING* keyB = X509_get0_pubkey_bitstr(b);
    return keyA != nullptr && keyB != nullptr &&
           X509_NAME_cmp(X509_get_subject_name(a), X509_get_subject_name(b)) == 0 &&
           ASN1_STRING_cmp(keyA, keyB) == 0;
}

bool named(X509_NAME* name, std::span<X509_NAME* const> authorities) {
    return std::any_of(authorities.begin(), authorities.end(),
                       [&](X509_NAME* authority) { return X509_NAME_cmp(authority, name) == 0; });
}

X509Ptr reference(X509* certificate) {
    return X509_up_ref(certificate) == 1 ? X509Ptr(certificate) : X509Ptr();
}

// A walk up through issuers, as indices into them: each step the next
// issuer, after `from`, of the certificate the walk has reached, never one
// already on the walk and never the certificate itself.
class Walk {
public:
    Walk(X509* certificate, std::span<X509* const> issuers) : certificate_(certificate), issuers_(issuers) {}

    X509* top() const { return path_.empty() ? certificate_ : issuers_[path_.back()]; }
    std::size_t depth() const { return path_.size(); }
    const std::vector<std::size_t>& path() const { return path_; }

    // The index of the next issuer of the top at or after from, or none.
    std::optional<std::size_t> nextIssuer(std::size_t from) const {
        X509* subject = top();
        if (path_.size() >= IssuerChain::kMaxIssuers || (!path_.empty() && selfIssued(subject))) {
            return std::nullopt;
        }
        for (std::size_t i = from; i < issuers_.size(); ++i) {
            X509* candidate = issuers_[i];
            if (candidate == nullptr || sameCertificate(candidate, certificate_) ||
                std::any_of(path_.begin(), path_.end(),
                            [&](std::size_t on) { return sameCertificate(issuers_[on], candidate); })) {
                continue;
            }
            if (issued(candidate, subject)) {
                return i;
            }
        }
        return std::nullopt;
    }
    void push(std::size_t index) { path_.push_back(index); }
    void pop() { path_.pop_back(); }

private:
    X509* certificate_;
    std::span<X509* const> issuers_;
    std::vector<std::size_t> path_;
};

// What is weighed of what is held.
std::span<X509* const> bounded(std::span<X509* const> issuers) {
    return issuers.first(std::min(issuers.size(), IssuerChain::kMaxHeld));
}

std::vector<IssuerFlaw> flawsOf(std::span<X509* const> issuers, const IssuerChain::FlawOf& flawOf) {
    std::vector<IssuerFlaw> flaws;
    for (X509* issuer : issuers) {
        flaws.push_back(issuer != nullptr && flawOf ? flawOf(issuer) : IssuerFlaw::None);
    }
    return flaws;
}

// Whether a sound certificate of the CA of issuers[index] is among those
// that pass keep.
template <class Keep>
bool soundCopyHeld(std::span<X509* const> issuers, const std::vector<IssuerFlaw>& flaws, std::size_t index,
                   Keep keep) {
    for (std::size_t i = 0; i < issuers.size(); ++i) {
        if (i != index && issuers[i] != nullptr && flaws[i] == IssuerFlaw::None && keep(i) &&
            sameCa(issuers[i], issuers[index])) {
            return true;
        }
    }
    return false;
}

// A path that meets a named authority, and how it compares with another.
struct Candidate {
    std::vector<std::size_t> path;
    std::size_t flawed = 0;
    std::size_t reach = 0;  // how far up the named authority stands

    bool betterThan(const Candidate& other) const {
        if (flawed != other.flawed) {
            return flawed < other.flawed;
        }
        if (reach != other.reach) {
            return reach > other.reach;
        }
        return path.size() < other.path.size();
    }
};

}  // namespace

std::vector<X509Ptr> IssuerChain::of(X509* certificate, std::span<X509* const> candidates) {
    std::vector<X509Ptr> found;
    if (certificate == nullptr || selfIssued(certificate)) {
        ERR_clear_error();
        return found;
    }
    const auto taken = [&](X509* candidate) {
        return sameCertificate(candidate, certificate) ||
               std::any_of(found.begin(), found.end(),
                           [&](const X509Ptr& held) { return sameCertificate(held.get(), candidate); });
    };
    // Level by level: the certificate's issuers, then theirs. A certificate
    // already found is not taken again, so loops end like missing issuers.
    for (std::size_t next = 0; next <= found.size() && found.size() < kMaxHeld; ++next) {
        X509* subject = next == 0 ? certificate : found[next - 1].get();
        if (next > 0 && selfIssued(subject)) {
            continue;
        }
        for (X509* candidate : candidates) {
            if (found.size() == kMaxHeld) {
                break;
            }
            // The name check rejects most candidates at once; a file of many
            // certificates costs one check each per level.
            if (candidate != nullptr && issued(candidate, subject) && !taken(candidate)) {
                if (X509Ptr held = reference(candidate)) {
                    found.push_back(std::move(held));
                }
            }
        }
    }
    // The checks leave errors for the candidates that did not issue it.
    ERR_clear_error();
    return found;
}

IssuerFlaw IssuerChain::datesAt(X509* certificate, std::time_t now) {
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
    const ASN1_TIME* notBefore = X509_get0_notBefore(certificate);
    if (notAfter != nullptr && X509_cmp_time(notAfter, &now) < 0) {
        return IssuerFlaw::Expired;
    }
    if (notBefore != nullptr && X509_cmp_time(notBefore, &now) > 0) {
        return IssuerFlaw::NotYetValid;
    }
    return IssuerFlaw::None;
}

std::optional<std::vector<X509Ptr>> IssuerChain::towards(X509* certificate, std::span<X509* const> held,
                                                         std::span<X509_NAME* const> authorities,
                                                         const FlawOf& flawOf) {
    if (certificate == nullptr || authorities.empty()) {
        return std::nullopt;
    }
    const std::span<X509* const> issuers = bounded(held);
    const std::vector<IssuerFlaw> flaws = flawsOf(issuers, flawOf);
    Walk walk(certificate, issuers);
    std::optional<Candidate> best;
    const auto consider = [&](std::size_t reach) {
        Candidate candidate{walk.path(), 0, reach};
        for (std::size_t index : candidate.path) {
            candidate.flawed += flaws[index] != IssuerFlaw::None ? 1 : 0;
        }
        if (!best || candidate.betterThan(*best)) {
            best = std::move(candidate);
        }
    };
    // Depth first over every path, each issuer once per path, within a
    // bound. A path meets a named authority where it reaches that
    // authority's own certificate, or where its top was issued by one whose
    // certificate is not held.
    std::vector<std::size_t> resumeAt = {0};  // per depth: where the next issuer is looked for
    for (std::size_t steps = 0; steps < kMaxPathSteps && !resumeAt.empty(); ++steps) {
        const std::size_t depth = walk.depth();
        if (resumeAt.size() == depth + 1 && resumeAt.back() == 0) {
            X509* top = walk.top();
            if (depth > 0 && named(X509_get_subject_name(top), authorities)) {
                consider(depth);
            }
            if ((depth == 0 || !selfIssued(top)) && named(X509_get_issuer_name(top), authorities) &&
                !walk.nextIssuer(0)) {
                consider(depth + 1);
            }
        }
        if (const std::optional<std::size_t> next = walk.nextIssuer(resumeAt.back())) {
            resumeAt.back() = *next + 1;
            walk.push(*next);
            resumeAt.push_back(0);
            continue;
        }
        resumeAt.pop_back();
        if (walk.depth() > 0 && !resumeAt.empty()) {
            walk.pop();
        }
    }
    ERR_clear_error();
    if (!best) {
        return std::nullopt;
    }
    std::vector<X509Ptr> path;
    for (std::size_t index : best->path) {
        if (X509Ptr held = reference(issuers[index])) {
            path.push_back(std::move(held));
        }
    }
    return path;
}

std::vector<X509Ptr> IssuerChain::everyHeld(std::span<X509* const> held, const FlawOf& flawOf) {
    const std::span<X509* const> issuers = bounded(held);
    const std::vector<IssuerFlaw> flaws = flawsOf(issuers, flawOf);
    std::vector<X509Ptr> out;
    for (std::size_t i = 0; i < issuers.size() && out.size() < kMaxIssuers; ++i) {
        if (issuers[i] == nullptr || (flaws[i] != IssuerFlaw::None &&
                                      soundCopyHeld(issuers, flaws, i, [](std::size_t) { return true; }))) {
            continue;
        }
        if (X509Ptr taken = reference(issuers[i])) {
            out.push_back(std::move(taken));
        }
    }
    return out;
}

std::vector<IssuerChain::PassedOver> IssuerChain::passedOver(std::span<const X509Ptr> chain,
                                                             std::span<X509* const> held,
                                                             const FlawOf& flawOf) {
    const std::span<X509* const> issuers = bounded(held);
    const std::vector<IssuerFlaw> flaws = flawsOf(issuers, flawOf);
    const auto sent = [&](std::size_t i) {
        return std::any_of(chain.begin(), chain.end(), [&](const X509Ptr& certificate) {
            return sameCertificate(certificate.get(), issuers[i]);
        });
    };
    std::vector<PassedOver> out;
    for (std::size_t i = 0; i < issuers.size(); ++i) {
        if (issuers[i] != nullptr && flaws[i] != IssuerFlaw::None && !sent(i) &&
            soundCopyHeld(issuers, flaws, i, sent)) {
            out.push_back({issuers[i], flaws[i]});
        }
    }
    return out;
}

}  // namespace velk::platform
