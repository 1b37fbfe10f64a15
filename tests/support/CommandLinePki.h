#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "support/TestPki.h"

namespace velk::test {

// Certificates made by the openssl command line at test time, as a CA's own
// tools make them, each NAME.crt and NAME.key (PEM) in a folder of its own:
// roots, CAs under them and the certificates of people and servers. ASCII
// common names, so a TLS trace names them as they were given.
class CommandLinePki {
public:
    struct Options {
        int rsaBits = 2048;
        std::string digest = "sha256";  // the issuer's signature over it
        // Its validity, in days from now (negative: in the past). Other than
        // the default, it is issued by `openssl ca`, which sets both dates.
        int validFromDays = 0;
        int validToDays = 30;
        // The key identifiers it carries; a CA's tools may leave either out.
        bool subjectKeyId = true;
        bool authorityKeyId = true;
    };

    CommandLinePki();

    // A self-signed CA.
    void root(const std::string& name, const std::string& commonName, const Options& options);
    void root(const std::string& name, const std::string& commonName) { root(name, commonName, Options{}); }
    // A CA certified by issuer.
    void ca(const std::string& name, const std::string& commonName, const std::string& issuer,
            const Options& options);
    void ca(const std::string& name, const std::string& commonName, const std::string& issuer) {
        ca(name, commonName, issuer, Options{});
    }
    // The CA `of`, its subject and key, certified again: by another issuer (a
    // cross-certificate), or by its own again (a renewal that kept the key).
    void crossCertificate(const std::string& name, const std::string& of, const std::string& issuer,
                          const Options& options);
    void crossCertificate(const std::string& name, const std::string& of, const std::string& issuer) {
        crossCertificate(name, of, issuer, Options{});
    }
    // A person's signing certificate (CA:FALSE, digitalSignature), or a TLS
    // server's for its host names.
    void person(const std::string& name, const std::string& commonName, const std::string& issuer,
                const Options& options);
    void person(const std::string& name, const std::string& commonName, const std::string& issuer) {
        person(name, commonName, issuer, Options{});
    }
    // The same, issued by `openssl ca`, valid from two days ago until one
    // day ago: a certificate that has expired.
    void expiredPerson(const std::string& name, const std::string& commonName, const std::string& issuer);
    // The same with an elliptic-curve key (P-256).
    void ecPerson(const std::string& name, const std::string& commonName, const std::string& issuer);
    // The same with an Ed25519 key.
    void ed25519Person(const std::string& name, const std::string& commonName, const std::string& issuer);
    void server(const std::string& name, const std::vector<std::string>& hosts, const std::string& issuer);

    std::string certificatePath(const std::string& name) const { return dir_.sub(name + ".crt"); }
    std::string keyPath(const std::string& name) const { return dir_.sub(name + ".key"); }
    // The certificates of names, one PEM file; its path.
    std::string bundle(const std::string& file, const std::vector<std::string>& names) const;
    TestIdentity identity(const std::string& name) const;

private:
    void makeKey(const std::string& name, int rsaBits) const;
    void issue(const std::string& name, const std::string& commonName, const std::string& issuer,
               const std::string& extensions, const Options& options);
    void issueDated(const std::string& name, const std::string& request, const std::string& issuer,
                    const std::string& extensions, const Options& options);

    TempDir dir_;
    int serial_ = 1;
    std::map<std::string, std::string> commonNames_;  // of the CAs and roots, by name
};

}  // namespace velk::test
