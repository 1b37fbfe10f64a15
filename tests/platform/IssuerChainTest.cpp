#include "platform/certstore/IssuerChain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <openssl/x509v3.h>

#include "support/RsaKeyPool.h"

namespace velk::platform {
namespace {

// A certificate with the names and key identifiers a CA gives; signed by
// the issuer's key, or self-signed.
struct Made {
    X509Ptr certificate;
    std::shared_ptr<EVP_PKEY> key;
};

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(extension, nullptr);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Validity in seconds from now.
struct Validity {
    long from = -3600;
    long to = 3600;
};

// The key identifiers it carries: a CA's own tools may leave either out.
struct KeyIds {
    bool subject = true;
    bool authority = true;
};

Made make(const std::string& commonName, const Made* issuer, bool ca,
          std::shared_ptr<EVP_PKEY> key = test::pooledRsa2048Key(), Validity validity = {}, KeyIds ids = {}) {
    Made out{X509Ptr(X509_new()), std::move(key)};
    X509* certificate = out.certificate.get();
    X509_set_version(certificate, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
    X509_gmtime_adj(X509_getm_notBefore(certificate), validity.from);
    X509_gmtime_adj(X509_getm_notAfter(certificate), validity.to);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509* issuing = issuer != nullptr ? issuer->certificate.get() : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(issuing));
    X509_set_pubkey(certificate, out.key.get());
    addExtension(certificate, issuing, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(certificate, issuing, NID_key_usage,
                 ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    if (ids.subject) {
        addExtension(certificate, issuing, NID_subject_key_identifier, "hash");
    }
    if (issuer != nullptr && ids.authority) {
        addExtension(certificate, issuing, NID_authority_key_identifier, "keyid:always");
    }
    X509_sign(certificate, (issuer != nullptr ? issuer->key : out.key).get(), EVP_sha256());
    return out;
}

std::string commonName(X509_NAME* name) {
    char text[256] = {};
    X509_NAME_get_text_by_NID(name, NID_commonName, text, sizeof text);
    return text;
}

std::vector<std::string> names(const std::vector<X509Ptr>& chain) {
    std::vector<std::string> out;
    for (const X509Ptr& certificate : chain) {
        out.push_back(commonName(X509_get_subject_name(certificate.get())));
    }
    return out;
}

// Each certificate as "subject < issuer": a CA certified twice has one
// subject and two issuers.
std::vector<std::string> edges(const std::vector<X509Ptr>& chain) {
    std::vector<std::string> out;
    for (const X509Ptr& certificate : chain) {
        out.push_back(commonName(X509_get_subject_name(certificate.get())) + " < " +
                      commonName(X509_get_issuer_name(certificate.get())));
    }
    return out;
}

std::vector<X509*> raw(const std::vector<X509Ptr>& held) {
    std::vector<X509*> out;
    for (const X509Ptr& certificate : held) {
        out.push_back(certificate.get());
    }
    return out;
}

std::vector<X509_NAME*> subjects(const std::vector<const Made*>& made) {
    std::vector<X509_NAME*> out;
    for (const Made* certificate : made) {
        out.push_back(X509_get_subject_name(certificate->certificate.get()));
    }
    return out;
}

// Nothing held is flawed.
const IssuerChain::FlawOf kSound = [](X509*) { return IssuerFlaw::None; };

TEST(IssuerChainTest, TakesTheCertificatesOwnIssuersFromTheLeafUp) {
    const Made root = make("Root", nullptr, true);
    const Made ca = make("CA", &root, true);
    const Made leaf = make("Leaf", &ca, false);
    const Made otherRoot = make("Other Root", nullptr, true);
    const Made otherPerson = make("Other Person", &otherRoot, false);
    // A CA of the same name under another key: the key identifiers tell.
    const Made sameNameCa = make("CA", &otherRoot, true);
    // A person's certificate can never issue one.
    const Made person = make("Person", &ca, false);

    const std::vector<X509*> candidates = {otherPerson.certificate.get(), root.certificate.get(),
                                           sameNameCa.certificate.get(),  person.certificate.get(),
                                           leaf.certificate.get(),        ca.certificate.get(),
                                           ca.certificate.get(),          otherRoot.certificate.get()};
    EXPECT_EQ(names(IssuerChain::of(leaf.certificate.get(), candidates)),
              (std::vector<std::string>{"CA", "Root"}));
    // Without the root, the chain ends where its issuers end.
    EXPECT_EQ(names(IssuerChain::of(leaf.certificate.get(), std::vector<X509*>{ca.certificate.get()})),
              std::vector<std::string>{"CA"});
    // A self-signed certificate has no issuers to send.
    EXPECT_TRUE(IssuerChain::of(root.certificate.get(), candidates).empty());
    EXPECT_TRUE(IssuerChain::of(nullptr, candidates).empty());
}

// Files are written by anyone: CAs that certify each other end the walk, and
// so does a chain longer than any real one.
TEST(IssuerChainTest, LoopsAndOverlongChainsEnd) {
    const Made a = make("A", nullptr, true);
    const Made b = make("B", &a, true);
    // A again, under B: the same name and key as the first A.
    const Made aUnderB = make("A", &b, true, a.key);
    const Made leaf = make("Leaf", &b, false);
    EXPECT_EQ(names(IssuerChain::of(leaf.certificate.get(),
                                    std::vector<X509*>{b.certificate.get(), aUnderB.certificate.get()})),
              (std::vector<std::string>{"B", "A"}));

    // One key for them all: the names tell them apart, and keys cost time.
    const std::shared_ptr<EVP_PKEY> key = test::pooledRsa2048Key();
    std::vector<Made> cas;
    cas.push_back(make("CA 0", nullptr, true, key));
    for (int i = 1; i < 12; ++i) {
        cas.push_back(make("CA " + std::to_string(i), &cas.back(), true, key));
    }
    const Made deep = make("Deep", &cas.back(), false, key);
    std::vector<X509*> candidates;
    for (const Made& ca : cas) {
        candidates.push_back(ca.certificate.get());
    }
    // Every issuer is weighed; at most kMaxIssuers are sent.
    const std::vector<X509Ptr> chain = IssuerChain::of(deep.certificate.get(), candidates);
    ASSERT_EQ(chain.size(), cas.size());
    EXPECT_EQ(names(chain).front(), "CA 11");
    const std::vector<X509Ptr> sent = IssuerChain::everyHeld(raw(chain), kSound);
    ASSERT_EQ(sent.size(), IssuerChain::kMaxIssuers);
    EXPECT_EQ(names(sent).front(), "CA 11");
    // The root stands past what may be sent: no path reaches it.
    EXPECT_FALSE(IssuerChain::towards(deep.certificate.get(), raw(chain), subjects({&cas.front()}), kSound));
    const auto nearer = IssuerChain::towards(deep.certificate.get(), raw(chain), subjects({&cas[5]}), kSound);
    ASSERT_TRUE(nearer);
    EXPECT_EQ(names(*nearer),
              (std::vector<std::string>{"CA 11", "CA 10", "CA 9", "CA 8", "CA 7", "CA 6", "CA 5"}));

    // What is collected is bounded too.
    while (cas.size() < IssuerChain::kMaxHeld + 6) {
        cas.push_back(make("CA " + std::to_string(cas.size()), &cas.back(), true, key));
    }
    const Made deeper = make("Deeper", &cas.back(), false, key);
    candidates.clear();
    for (const Made& ca : cas) {
        candidates.push_back(ca.certificate.get());
    }
    const IssuerChain::Gathered past = IssuerChain::gather(deeper.certificate.get(), candidates);
    EXPECT_EQ(past.issuers.size(), IssuerChain::kMaxHeld);
    EXPECT_TRUE(past.beyondBound);
    // Exactly as many as are weighed: nothing was left.
    const Made atBound = make("At Bound", &cas[IssuerChain::kMaxHeld - 1], false, key);
    const IssuerChain::Gathered all = IssuerChain::gather(atBound.certificate.get(), candidates);
    EXPECT_EQ(all.issuers.size(), IssuerChain::kMaxHeld);
    EXPECT_FALSE(all.beyondBound);
}

// A CA certified by two roots (same subject and key): a server that trusts
// one root takes only the path through its certificate, and which one that
// is follows from the authorities the server names, whatever the order the
// file or the token keeps them in.
TEST(IssuerChainTest, ACrossCertifiedCaIsSentOnThePathToTheAuthorityTheServerNames) {
    const Made rootX = make("Root X", nullptr, true);
    const Made rootY = make("Root Y", nullptr, true);
    const Made caX = make("Issuing CA", &rootX, true);
    const Made caY = make("Issuing CA", &rootY, true, caX.key);
    const Made leaf = make("Leaf", &caX, false);
    const Made other = make("Other Root", nullptr, true);

    const std::vector<X509*> yFirst = {rootY.certificate.get(), caY.certificate.get(),
                                       other.certificate.get(), caX.certificate.get(),
                                       rootX.certificate.get()};
    const std::vector<X509*> xFirst = {caX.certificate.get(), rootX.certificate.get(), caY.certificate.get(),
                                       rootY.certificate.get()};
    // Without names every issuer goes, nearest first, each once.
    EXPECT_EQ(edges(IssuerChain::of(leaf.certificate.get(), yFirst)),
              (std::vector<std::string>{"Issuing CA < Root Y", "Issuing CA < Root X", "Root Y < Root Y",
                                        "Root X < Root X"}));

    struct Case {
        const char* name;
        std::vector<const Made*> named;
        std::optional<std::vector<std::string>> path;  // for either order, but where noted
    };
    const std::vector<Case> cases = {
        {"root X", {&rootX}, std::vector<std::string>{"Issuing CA < Root X", "Root X < Root X"}},
        {"root Y", {&rootY}, std::vector<std::string>{"Issuing CA < Root Y", "Root Y < Root Y"}},
        {"another and root Y",
         {&other, &rootY},
         std::vector<std::string>{"Issuing CA < Root Y", "Root Y < Root Y"}},
        {"none of them", {&other}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        std::vector<X509_NAME*> authorities;
        for (const Made* made : c.named) {
            authorities.push_back(X509_get_subject_name(made->certificate.get()));
        }
        for (const auto& held : {yFirst, xFirst}) {
            const std::vector<X509Ptr> issuers = IssuerChain::of(leaf.certificate.get(), held);
            std::vector<X509*> raw;
            for (const X509Ptr& issuer : issuers) {
                raw.push_back(issuer.get());
            }
            const auto path = IssuerChain::towards(leaf.certificate.get(), raw, authorities, kSound);
            ASSERT_EQ(path.has_value(), c.path.has_value()) << c.name;
            if (path) {
                EXPECT_EQ(edges(*path), *c.path) << c.name;
            }
        }
    }

    // A server that names the CA itself knows it: the CA alone goes, the
    // shortest path, whatever root it names besides; one that names both
    // roots gets the first path held.
    std::vector<X509*> raw;
    const std::vector<X509Ptr> issuers = IssuerChain::of(leaf.certificate.get(), xFirst);
    for (const X509Ptr& issuer : issuers) {
        raw.push_back(issuer.get());
    }
    const std::vector<X509_NAME*> caAndY = {X509_get_subject_name(caX.certificate.get()),
                                            X509_get_subject_name(rootY.certificate.get())};
    EXPECT_EQ(edges(*IssuerChain::towards(leaf.certificate.get(), raw, caAndY, kSound)),
              std::vector<std::string>{"Issuing CA < Root X"});
    const std::vector<X509_NAME*> bothRoots = {X509_get_subject_name(rootY.certificate.get()),
                                               X509_get_subject_name(rootX.certificate.get())};
    EXPECT_EQ(edges(*IssuerChain::towards(leaf.certificate.get(), raw, bothRoots, kSound)),
              (std::vector<std::string>{"Issuing CA < Root X", "Root X < Root X"}));
}

// "Issuing CA" held twice: sound under Root X, and as a copy no server takes
// (expired, not valid yet, refused by the TLS library), kept before or after
// the sound one. The sound copy goes, whatever the order and whatever the
// server names, and the flawed one is told as passed over.
TEST(IssuerChainTest, AFlawedCopyOfACaNeverHidesASoundOne) {
    // One key for them all: the names tell them apart, and keys cost time.
    const std::shared_ptr<EVP_PKEY> key = test::pooledRsa2048Key();
    const Made rootX = make("Root X", nullptr, true, key);
    const Made rootY = make("Root Y", nullptr, true, key);
    const Made caX = make("Issuing CA", &rootX, true, key);
    const Made leaf = make("Leaf", &caX, false, key);
    const long day = 24 * 3600;
    const Made expiredCross = make("Issuing CA", &rootY, true, caX.key, {-60 * day, -day});
    const Made expiredOld = make("Issuing CA", &rootX, true, caX.key, {-400 * day, -30 * day});
    const Made refusedCross = make("Issuing CA", &rootY, true, caX.key);
    const Made nextRenewal = make("Issuing CA", &rootX, true, caX.key, {10 * day, 400 * day});
    // The TLS library's verdict is the caller's; the dates are the chain's own.
    const IssuerChain::FlawOf flawOf = [&](X509* certificate) {
        return X509_cmp(certificate, refusedCross.certificate.get()) == 0
                   ? IssuerFlaw::Refused
                   : IssuerChain::datesAt(certificate, std::time(nullptr));
    };
    struct Shape {
        const char* name;
        const Made* copy;
        const Made* copyRoot;
        IssuerFlaw flaw;
    };
    const std::vector<Shape> shapes = {
        {"expired cross-certificate", &expiredCross, &rootY, IssuerFlaw::Expired},
        {"renewal, the old one expired", &expiredOld, &rootX, IssuerFlaw::Expired},
        {"cross-certificate the TLS library refuses", &refusedCross, &rootY, IssuerFlaw::Refused},
        {"renewal not valid yet", &nextRenewal, &rootX, IssuerFlaw::NotYetValid},
    };
    struct Names {
        const char* name;
        std::vector<const Made*> named;
        std::vector<std::string> sent;
    };
    const std::vector<Names> servers = {
        {"both roots", {&rootY, &rootX}, {"Issuing CA < Root X", "Root X < Root X"}},
        {"the copy's root", {}, {}},  // filled per shape below
        {"the CA that issued the leaf", {&caX}, {"Issuing CA < Root X"}},
        {"none", {}, {}},
    };
    for (const Shape& shape : shapes) {
        for (const bool flawedFirst : {true, false}) {
            std::vector<X509*> held = {shape.copy->certificate.get(), shape.copyRoot->certificate.get(),
                                       caX.certificate.get(), rootX.certificate.get()};
            if (!flawedFirst) {
                std::rotate(held.begin(), held.begin() + 2, held.end());
            }
            const std::vector<X509Ptr> issuers = IssuerChain::of(leaf.certificate.get(), held);
            const std::string where =
                std::string(shape.name) + (flawedFirst ? ", flawed first" : ", sound first");
            for (const Names& server : servers) {
                const std::string name = std::string(server.name);
                std::vector<X509Ptr> sent;
                if (name == "none") {
                    sent = IssuerChain::everyHeld(raw(issuers), flawOf);
                    // Every other issuer held goes, each once.
                    EXPECT_EQ(edges(sent).size(), shape.copyRoot == &rootY ? 3u : 2u) << where;
                } else {
                    const std::vector<const Made*> named =
                        name == "the copy's root" ? std::vector<const Made*>{shape.copyRoot} : server.named;
                    auto path =
                        IssuerChain::towards(leaf.certificate.get(), raw(issuers), subjects(named), flawOf);
                    ASSERT_TRUE(path) << where << ", naming " << name;
                    sent = std::move(*path);
                    // Root Y certified only the flawed copy: its path is all
                    // there is towards it.
                    const std::vector<std::string> expected =
                        name != "the copy's root" ? server.sent
                        : shape.copyRoot == &rootY
                            ? std::vector<std::string>{"Issuing CA < Root Y", "Root Y < Root Y"}
                            : std::vector<std::string>{"Issuing CA < Root X", "Root X < Root X"};
                    EXPECT_EQ(edges(sent), expected) << where << ", naming " << name;
                }
                const bool soundSent = std::any_of(sent.begin(), sent.end(), [&](const X509Ptr& certificate) {
                    return X509_cmp(certificate.get(), caX.certificate.get()) == 0;
                });
                const std::vector<IssuerChain::PassedOver> passed =
                    IssuerChain::passedOver(sent, raw(issuers), flawOf);
                if (soundSent) {
                    ASSERT_EQ(passed.size(), 1u) << where << ", naming " << name;
                    EXPECT_EQ(X509_cmp(passed[0].certificate, shape.copy->certificate.get()), 0) << where;
                    EXPECT_EQ(passed[0].flaw, shape.flaw) << where;
                } else {
                    EXPECT_TRUE(passed.empty()) << where << ", naming " << name;
                }
            }
        }
    }
}

// Where every copy of a CA is flawed, the chain still goes (the server
// decides); where two sound paths meet the authorities alike, the shorter.
TEST(IssuerChainTest, FlawedCopiesWithoutASoundOneStayAndTheShorterPathWinsATie) {
    // One key for them all: the names tell them apart, and keys cost time.
    const std::shared_ptr<EVP_PKEY> key = test::pooledRsa2048Key();
    const Made root = make("Root", nullptr, true, key);
    const Made expired = make("Issuing CA", &root, true, key, {-7200, -3600});
    const Made leaf = make("Leaf", &expired, false, key);
    const IssuerChain::FlawOf dates = [](X509* certificate) {
        return IssuerChain::datesAt(certificate, std::time(nullptr));
    };
    const std::vector<X509*> held = {expired.certificate.get(), root.certificate.get()};
    EXPECT_EQ(names(IssuerChain::everyHeld(held, dates)), (std::vector<std::string>{"Issuing CA", "Root"}));
    EXPECT_EQ(names(*IssuerChain::towards(leaf.certificate.get(), held, subjects({&root}), dates)),
              (std::vector<std::string>{"Issuing CA", "Root"}));
    EXPECT_TRUE(IssuerChain::passedOver(IssuerChain::everyHeld(held, dates), held, dates).empty());

    // Root Y's own certificate is not held: the path to it ends at the CA.
    const Made rootX = make("Root X", nullptr, true, key);
    const Made rootY = make("Root Y", nullptr, true, key);
    const Made caX = make("Issuing CA", &rootX, true, key);
    const Made caY = make("Issuing CA", &rootY, true, key);
    const Made person = make("Person", &caX, false, key);
    const std::vector<X509*> both = {caX.certificate.get(), rootX.certificate.get(), caY.certificate.get()};
    EXPECT_EQ(
        edges(*IssuerChain::towards(person.certificate.get(), both, subjects({&rootX, &rootY}), kSound)),
        std::vector<std::string>{"Issuing CA < Root Y"});
}

// A CA certified by ten roots, each copy held with its root: a server that
// names only the tenth root gets the path to it.
TEST(IssuerChainTest, ACaCertifiedByTenRootsReachesTheTenth) {
    std::vector<Made> roots;
    std::vector<Made> copies;
    const std::shared_ptr<EVP_PKEY> key = test::pooledRsa2048Key();
    for (int i = 1; i <= 10; ++i) {
        roots.push_back(make("Root " + std::to_string(i), nullptr, true, key));
    }
    for (const Made& root : roots) {
        copies.push_back(make("Issuing CA", &root, true, key));
    }
    const Made leaf = make("Leaf", &copies.front(), false, key);
    std::vector<X509*> held;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        held.insert(held.end(), {copies[i].certificate.get(), roots[i].certificate.get()});
    }
    const std::vector<X509Ptr> issuers = IssuerChain::of(leaf.certificate.get(), held);
    EXPECT_EQ(issuers.size(), 20u);
    const auto path =
        IssuerChain::towards(leaf.certificate.get(), raw(issuers), subjects({&roots.back()}), kSound);
    ASSERT_TRUE(path);
    EXPECT_EQ(edges(*path), (std::vector<std::string>{"Issuing CA < Root 10", "Root 10 < Root 10"}));
    EXPECT_EQ(IssuerChain::everyHeld(raw(issuers), kSound).size(), IssuerChain::kMaxIssuers);
}

// Roots that certify each other, and CAs renewed with a new key whose
// certificates the key identifiers do not tell apart. A server that names a
// root gets the shortest sound path to it, each CA on it once, through the
// issuers whose keys made the certificates below them; the old copy of a
// renewed CA goes nowhere, whatever order the file keeps.
TEST(IssuerChainTest, TheShortestPathGoesEachCaOnceThroughTheKeysThatSigned) {
    struct Shape {
        std::string name;
        std::vector<Made> made;             // kept alive
        std::vector<std::size_t> held;      // indices into made, in the file's order
        std::size_t leaf;                   // its index
        std::size_t named;                  // the root the server names
        std::vector<std::size_t> expected;  // the path sent
    };
    std::vector<Shape> shapes;
    {
        // Two roots, each certified by the other too.
        Shape loop{"loop of two roots"};
        std::vector<Made>& m = loop.made;
        m.push_back(make("Root A", nullptr, true));
        m.push_back(make("Root B", nullptr, true));
        m.push_back(make("Root A", &m[1], true, m[0].key));  // 2: A < B
        m.push_back(make("Root B", &m[0], true, m[1].key));  // 3: B < A
        m.push_back(make("Issuing CA", &m[0], true));
        m.push_back(make("Leaf", &m[4], false));
        loop.held = {4, 2, 3, 0, 1};
        loop.leaf = 5;
        loop.named = 0;
        loop.expected = {4, 2};  // A < B is a certificate of A, held first
        shapes.push_back(std::move(loop));
    }
    {
        // Six roots, each certified by every other: paths of any length up to
        // what may be sent, through copies of the same root.
        Shape mesh{"mesh of six roots"};
        std::vector<Made>& m = mesh.made;
        m.reserve(64);
        constexpr std::size_t kRoots = 6;
        for (std::size_t i = 0; i < kRoots; ++i) {
            m.push_back(make("Root " + std::to_string(i + 1), nullptr, true));
        }
        for (std::size_t i = 0; i < kRoots; ++i) {
            for (std::size_t j = 0; j < kRoots; ++j) {
                if (i != j) {
                    m.push_back(make("Root " + std::to_string(i + 1), &m[j], true, m[i].key));
                    mesh.held.push_back(m.size() - 1);
                }
            }
        }
        m.push_back(make("Issuing CA", &m[0], true));
        const std::size_t ca = m.size() - 1;
        m.push_back(make("Leaf", &m[ca], false));
        mesh.leaf = m.size() - 1;
        // The CA and the roots' own certificates first, as an export keeps
        // them, then the cross-certificates.
        for (std::size_t i = kRoots; i-- > 0;) {
            mesh.held.insert(mesh.held.begin(), i);
        }
        mesh.held.insert(mesh.held.begin(), ca);
        mesh.named = kRoots - 1;
        // Root 1 certified by Root 6 is the 5th cross-certificate held.
        mesh.expected = {ca, kRoots + 4, kRoots - 1};
        shapes.push_back(std::move(mesh));
    }
    for (const bool leafWithoutAuthorityId : {true, false}) {
        // The CA's key renewed under its root: the old certificate held
        // first, both valid.
        Shape renewed{leafWithoutAuthorityId ? "CA renewed, the leaf without an authority key id"
                                             : "CA renewed, the old one without a subject key id"};
        std::vector<Made>& m = renewed.made;
        m.push_back(make("Root", nullptr, true));
        m.push_back(make("Issuing CA", &m[0], true, test::pooledRsa2048Key(), {},
                         {.subject = leafWithoutAuthorityId}));
        m.push_back(make("Issuing CA", &m[0], true));
        m.push_back(
            make("Leaf", &m[2], false, test::pooledRsa2048Key(), {}, {.authority = !leafWithoutAuthorityId}));
        renewed.held = {1, 2, 0};
        renewed.leaf = 3;
        renewed.named = 0;
        renewed.expected = {2, 0};
        shapes.push_back(std::move(renewed));
    }
    {
        // The root's key renewed, the old root kept before the new one; the
        // CA under the new one names its issuer by name alone.
        Shape renewed{"root renewed, the CA without an authority key id"};
        std::vector<Made>& m = renewed.made;
        m.push_back(make("Root", nullptr, true));
        m.push_back(make("Root", nullptr, true));
        m.push_back(make("Issuing CA", &m[1], true, test::pooledRsa2048Key(), {}, {.authority = false}));
        m.push_back(make("Leaf", &m[2], false));
        renewed.held = {2, 0, 1};
        renewed.leaf = 3;
        renewed.named = 1;
        renewed.expected = {2, 1};
        shapes.push_back(std::move(renewed));
    }
    for (const Shape& shape : shapes) {
        std::vector<X509*> held;
        for (std::size_t i : shape.held) {
            held.push_back(shape.made[i].certificate.get());
        }
        X509* leaf = shape.made[shape.leaf].certificate.get();
        const IssuerChain::Gathered gathered = IssuerChain::gather(leaf, held);
        ASSERT_FALSE(gathered.beyondBound) << shape.name;
        const auto path =
            IssuerChain::towards(leaf, raw(gathered.issuers), subjects({&shape.made[shape.named]}), kSound);
        ASSERT_TRUE(path) << shape.name;
        ASSERT_EQ(path->size(), shape.expected.size())
            << shape.name << ": " << testing::PrintToString(edges(*path));
        for (std::size_t i = 0; i < path->size(); ++i) {
            EXPECT_EQ(X509_cmp((*path)[i].get(), shape.made[shape.expected[i]].certificate.get()), 0)
                << shape.name << ", certificate " << i << " of " << testing::PrintToString(edges(*path));
        }
        // The same path whatever the order held.
        std::vector<X509*> reversed = raw(gathered.issuers);
        std::reverse(reversed.begin(), reversed.end());
        const auto again = IssuerChain::towards(leaf, reversed, subjects({&shape.made[shape.named]}), kSound);
        ASSERT_TRUE(again) << shape.name;
        EXPECT_EQ(names(*again), names(*path)) << shape.name;
        // Without names, the issuer that signed the leaf goes before its
        // namesake, so a server that builds its own path takes it.
        X509* first = IssuerChain::everyHeld(raw(gathered.issuers), kSound).front().get();
        EXPECT_EQ(X509_cmp(first, shape.made[shape.expected.front()].certificate.get()), 0) << shape.name;
    }
}

}  // namespace
}  // namespace velk::platform
