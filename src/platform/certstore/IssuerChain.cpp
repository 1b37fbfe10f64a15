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
    void assign(std::vector<std::size_t> path) { path_ = std::move(path); }

    // Goes on with the first issuer at each step until none is left.
    void extend() {
        while (const std::optional<std::size_t> next = nextIssuer(0)) {
            push(*next);
        }
    }

private:
    X509* certificate_;
    std::span<X509* const> issuers_;
    std::vector<std::size_t> path_;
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
    for (std::size_t next = 0; next <= found.size() && found.size() < kMaxIssuers; ++next) {
        X509* subject = next == 0 ? certificate : found[next - 1].get();
        if (next > 0 && selfIssued(subject)) {
            continue;
        }
        for (X509* candidate : candidates) {
            if (found.size() == kMaxIssuers) {
                break;
            }
            if (candidate != nullptr && !taken(candidate) && issued(candidate, subject)) {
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

std::optional<std::vector<X509Ptr>> IssuerChain::towards(X509* certificate, std::span<X509* const> issuers,
                                                         std::span<X509_NAME* const> authorities) {
    if (certificate == nullptr || authorities.empty()) {
        return std::nullopt;
    }
    // Depth first over every path, each issuer once per path, remembering
    // the path up to the farthest certificate a named authority issued.
    Walk walk(certificate, issuers);
    std::optional<std::size_t> bestDepth;
    std::vector<std::size_t> best;
    std::vector<std::size_t> resumeAt = {0};  // per depth: where the next issuer is looked for
    for (std::size_t steps = 0; steps < kMaxPathSteps && !resumeAt.empty(); ++steps) {
        const std::size_t depth = walk.depth();
        if (resumeAt.size() == depth + 1 && resumeAt.back() == 0 && (!bestDepth || depth > *bestDepth) &&
            named(X509_get_issuer_name(walk.top()), authorities)) {
            bestDepth = depth;
            best = walk.path();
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
    if (!bestDepth) {
        return std::nullopt;
    }
    walk.assign(best);
    walk.extend();
    ERR_clear_error();
    std::vector<X509Ptr> path;
    for (std::size_t index : walk.path()) {
        if (X509Ptr held = reference(issuers[index])) {
            path.push_back(std::move(held));
        }
    }
    return path;
}

}  // namespace velk::platform
