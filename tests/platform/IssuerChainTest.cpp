#include "platform/certstore/IssuerChain.h"

#include <gtest/gtest.h>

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

Made make(const std::string& commonName, const Made* issuer, bool ca,
          std::shared_ptr<EVP_PKEY> key = test::pooledRsa2048Key()) {
    Made out{X509Ptr(X509_new()), std::move(key)};
    X509* certificate = out.certificate.get();
    X509_set_version(certificate, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509* issuing = issuer != nullptr ? issuer->certificate.get() : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(issuing));
    X509_set_pubkey(certificate, out.key.get());
    addExtension(certificate, issuing, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(certificate, issuing, NID_key_usage,
                 ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    addExtension(certificate, issuing, NID_subject_key_identifier, "hash");
    if (issuer != nullptr) {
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
    const std::vector<X509Ptr> chain = IssuerChain::of(deep.certificate.get(), candidates);
    ASSERT_EQ(chain.size(), IssuerChain::kMaxIssuers);
    EXPECT_EQ(names(chain).front(), "CA 11");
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
            const auto path = IssuerChain::towards(leaf.certificate.get(), raw, authorities);
            ASSERT_EQ(path.has_value(), c.path.has_value()) << c.name;
            if (path) {
                EXPECT_EQ(edges(*path), *c.path) << c.name;
            }
        }
    }

    // A server that names the CA itself and one root takes the path that
    // reaches the root; one that names both roots, the first path held.
    std::vector<X509*> raw;
    const std::vector<X509Ptr> issuers = IssuerChain::of(leaf.certificate.get(), xFirst);
    for (const X509Ptr& issuer : issuers) {
        raw.push_back(issuer.get());
    }
    const std::vector<X509_NAME*> caAndY = {X509_get_subject_name(caX.certificate.get()),
                                            X509_get_subject_name(rootY.certificate.get())};
    EXPECT_EQ(edges(*IssuerChain::towards(leaf.certificate.get(), raw, caAndY)),
              (std::vector<std::string>{"Issuing CA < Root Y", "Root Y < Root Y"}));
    const std::vector<X509_NAME*> bothRoots = {X509_get_subject_name(rootY.certificate.get()),
                                               X509_get_subject_name(rootX.certificate.get())};
    EXPECT_EQ(edges(*IssuerChain::towards(leaf.certificate.get(), raw, bothRoots)),
              (std::vector<std::string>{"Issuing CA < Root X", "Root X < Root X"}));
}

}  // namespace
}  // namespace velk::platform
