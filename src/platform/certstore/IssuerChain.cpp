#include "platform/certstore/IssuerChain.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>

#include <openssl/err.h>

namespace velk::platform {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

bool sameCertificate(X509* a, X509* b) {
    return a == b || X509_cmp(a, b) == 0;
}

bool issued(X509* issuer, X509* subject) {
    return X509_check_issued(issuer, subject) == X509_V_OK;
}

bool selfIssued(X509* certificate) {
    return issued(certificate, certificate);
}

// Without key identifiers the names alone match a CA's old and new keys;
// the signature tells which one made the certificate.
bool verifies(X509* issuer, X509* subject) {
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    return key != nullptr && X509_verify(subject, key) == 1;
}

// The issuers of subject among candidates by name and key identifiers, in
// their order, those whose key verifies it first; how many verify.
std::pair<std::vector<std::size_t>, std::size_t> issuersAmong(
    X509* subject, std::span<X509* const> candidates, const std::function<bool(std::size_t)>& excluded) {
    std::vector<std::size_t> matching;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (candidates[i] != nullptr && issued(candidates[i], subject) && !excluded(i)) {
            matching.push_back(i);
        }
    }
    const auto verifying = std::stable_partition(
        matching.begin(), matching.end(), [&](std::size_t i) { return verifies(candidates[i], subject); });
    const auto count = static_cast<std::size_t>(verifying - matching.begin());
    return {std::move(matching), count};
}

// The issuers a path may step to from subject: those whose key verifies it,
// when any does, else every one whose names match.
std::vector<std::size_t> signersAmong(X509* subject, std::span<X509* const> candidates,
                                      const std::function<bool(std::size_t)>& excluded) {
    auto [matching, verifying] = issuersAmong(subject, candidates, excluded);
    if (verifying > 0) {
        matching.resize(verifying);
    }
    return matching;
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

X509Ptr referenceTo(X509* certificate) {
    return X509_up_ref(certificate) == 1 ? X509Ptr(certificate) : X509Ptr();
}

// The certificate and its issuers as nodes (0: the certificate, i + 1:
// issuers[i]), each with the issuers it may step to and the CA it is a copy
// of. Built once per choice: the search below asks each many times.
class IssuerGraph {
public:
    IssuerGraph(X509* certificate, std::span<X509* const> issuers) : nodes_(issuers.size() + 1) {
        std::vector<X509*> all = {certificate};
        all.insert(all.end(), issuers.begin(), issuers.end());
        for (std::size_t node = 0; node < all.size(); ++node) {
            ca_.push_back(node);
            for (std::size_t earlier = 0; earlier < node && all[node] != nullptr; ++earlier) {
                if (all[earlier] != nullptr &&
                    (sameCertificate(all[earlier], all[node]) || sameCa(all[earlier], all[node]))) {
                    ca_[node] = ca_[earlier];
                    break;
                }
            }
        }
        for (std::size_t node = 0; node < all.size(); ++node) {
            // A root ends every path; so does a certificate that is none.
            if (all[node] == nullptr || (node > 0 && selfIssued(all[node]))) {
                continue;
            }
            for (std::size_t i : signersAmong(all[node], issuers, [&](std::size_t i) {
                     return i + 1 == node || ca_[i + 1] == ca_[0];
                 })) {
                nodes_[node].push_back(i + 1);
            }
        }
    }

    std::size_t size() const { return nodes_.size(); }
    const std::vector<std::size_t>& issuersOf(std::size_t node) const { return nodes_[node]; }
    std::size_t caOf(std::size_t node) const { return ca_[node]; }

private:
    std::vector<std::vector<std::size_t>> nodes_;
    std::vector<std::size_t> ca_;  // the first node of its CA
};

// A path up from the certificate: its top, the step below, and how many of
// its certificates are flawed.
struct Step {
    std::size_t node;
    std::size_t below;  // index of the step below; kNone at the certificate
    std::size_t length;
    std::size_t flawed;
};

// The shortest paths with the fewest flawed certificates, to every node at
// every length up to kMaxIssuers: one step kept per node and length (the
// fewest flawed, then the first in the order held), so the work is bounded
// by the number of issuers, never by the number of paths a mesh of
// cross-certified roots makes.
class PathSearch {
public:
    PathSearch(const IssuerGraph& graph, const std::vector<IssuerFlaw>& flaws) : graph_(graph) {
        steps_.push_back({0, kNone, 0, 0});
        std::vector<std::size_t> layer = {0};
        for (std::size_t length = 1; length <= IssuerChain::kMaxIssuers && !layer.empty(); ++length) {
            std::vector<std::size_t> best(graph.size(), kNone);
            for (std::size_t below : layer) {
                for (std::size_t node : nextOf(below)) {
                    const std::size_t flawed =
                        steps_[below].flawed + (flaws[node - 1] != IssuerFlaw::None ? 1 : 0);
                    Step step{node, below, length, flawed};
                    if (best[node] == kNone || betterThan(step, steps_[best[node]])) {
                        if (best[node] == kNone) {
                            best[node] = steps_.size();
                            steps_.push_back(step);
                        } else {
                            steps_[best[node]] = step;
                        }
                    }
                }
            }
            layer.clear();
            std::copy_if(best.begin(), best.end(), std::back_inserter(layer),
                         [](std::size_t at) { return at != kNone; });
        }
    }

    const std::vector<Step>& steps() const { return steps_; }

    // The nodes the path ending at step may go on to: its top's issuers but
    // copies of a CA already on it.
    std::vector<std::size_t> nextOf(std::size_t step) const {
        std::vector<std::size_t> out;
        for (std::size_t node : graph_.issuersOf(steps_[step].node)) {
            if (!onPath(step, graph_.caOf(node))) {
                out.push_back(node);
            }
        }
        return out;
    }

    // The issuers on the path, from the certificate's up (indices into them).
    std::vector<std::size_t> path(std::size_t step) const {
        std::vector<std::size_t> out;
        for (std::size_t at = step; at != kNone && steps_[at].node != 0; at = steps_[at].below) {
            out.push_back(steps_[at].node - 1);
        }
        std::reverse(out.begin(), out.end());
        return out;
    }

    // Fewer flawed, then shorter, then the first in the order held.
    bool betterThan(const Step& a, const Step& b) const {
        if (a.flawed != b.flawed) {
            return a.flawed < b.flawed;
        }
        if (a.length != b.length) {
            return a.length < b.length;
        }
        return pathThrough(a) < pathThrough(b);
    }

private:
    bool onPath(std::size_t step, std::size_t ca) const {
        for (std::size_t at = step; at != kNone; at = steps_[at].below) {
            if (graph_.caOf(steps_[at].node) == ca) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::size_t> pathThrough(const Step& step) const {
        std::vector<std::size_t> out = path(step.below);
        if (step.node != 0) {
            out.push_back(step.node - 1);
        }
        return out;
    }

    const IssuerGraph& graph_;
    std::vector<Step> steps_;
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

}  // namespace

IssuerChain::Gathered IssuerChain::gather(X509* certificate, std::span<X509* const> candidates) {
    Gathered out;
    std::vector<X509Ptr>& found = out.issuers;
    if (certificate == nullptr || selfIssued(certificate)) {
        ERR_clear_error();
        return out;
    }
    const auto taken = [&](X509* candidate) {
        return sameCertificate(candidate, certificate) ||
               std::any_of(found.begin(), found.end(),
                           [&](const X509Ptr& held) { return sameCertificate(held.get(), candidate); });
    };
    // Level by level: the certificate's issuers, then theirs. A certificate
    // already found is not taken again, so loops end like missing issuers.
    // Past the bound the walk goes on only to learn whether anything was
    // left.
    for (std::size_t next = 0; next <= found.size() && !out.beyondBound; ++next) {
        X509* subject = next == 0 ? certificate : found[next - 1].get();
        if (next > 0 && selfIssued(subject)) {
            continue;
        }
        // The name check rejects most candidates at once; a file of many
        // certificates costs one check each per level.
        const auto alreadyFound = [&](std::size_t i) {
            return taken(candidates[i]) ||
                   std::any_of(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(i),
                               [&](X509* earlier) {
                                   return earlier != nullptr && sameCertificate(earlier, candidates[i]);
                               });
        };
        const std::vector<std::size_t> issuing = issuersAmong(subject, candidates, alreadyFound).first;
        for (std::size_t i : issuing) {
            if (found.size() == kMaxHeld) {
                out.beyondBound = true;
                break;
            }
            if (X509Ptr reference = referenceTo(candidates[i])) {
                found.push_back(std::move(reference));
            }
        }
    }
    // The checks leave errors for the candidates that did not issue it.
    ERR_clear_error();
    return out;
}

std::vector<X509Ptr> IssuerChain::of(X509* certificate, std::span<X509* const> candidates) {
    return gather(certificate, candidates).issuers;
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
    const IssuerGraph graph(certificate, issuers);
    const PathSearch search(graph, flawsOf(issuers, flawOf));
    const auto nodeCertificate = [&](std::size_t node) {
        return node == 0 ? certificate : issuers[node - 1];
    };
    std::optional<std::size_t> best;
    const std::vector<Step>& steps = search.steps();
    for (std::size_t at = 0; at < steps.size(); ++at) {
        X509* top = nodeCertificate(steps[at].node);
        const bool meets = (steps[at].length > 0 && named(X509_get_subject_name(top), authorities)) ||
                           ((steps[at].length == 0 || !selfIssued(top)) &&
                            named(X509_get_issuer_name(top), authorities) && search.nextOf(at).empty());
        if (meets && (!best || search.betterThan(steps[at], steps[*best]))) {
            best = at;
        }
    }
    ERR_clear_error();
    if (!best) {
        return std::nullopt;
    }
    std::vector<X509Ptr> path;
    for (std::size_t index : search.path(*best)) {
        if (X509Ptr taken = referenceTo(issuers[index])) {
            path.push_back(std::move(taken));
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
        if (X509Ptr taken = referenceTo(issuers[i])) {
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
