/*
 * Builds small PKIs for tests by running the openssl command line inside the temporary directory
 * dir_. Keys and certificates are files named after each entity, and issuers are referred to by
 * those names. The constructor writes the configuration files that every later call relies on, and
 * root or ca must make an issuer before anything names it. Certificates are valid for 30 days
 * unless Options moves their dates, in which case they go through `openssl ca` instead of x509.
 * serial_ rises by one per certificate, and identity reads a finished pair back as OpenSSL
 * objects.
 */
#include "support/CommandLinePki.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/pem.h>

#include "support/RsaKeyPool.h"
#include "support/ToolRun.h"

namespace velk::test {

namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";

// The section of the configuration for a kind of certificate ("ca", "person") with the
// key identifiers options asks for.
std::string withIds(const std::string& kind, const CommandLinePki::Options& options) {
    // For example, kind "person" with a subject key identifier and no authority key identifier
    // gives "person_noaki"; with both present it stays plain "person".
    return kind + (options.subjectKeyId ? "" : "_noski") + (options.authorityKeyId ? "" : "_noaki");
}

// The extensions of each kind of certificate, as CAs give them: a section
// per kind and key identifiers carried (withIds).
std::string extensionsConfig() {
    const std::vector<std::pair<std::string, std::string>> kinds = {
        {"ca", "basicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"},
        {"person",
         "basicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature,nonRepudiation\n"
         "extendedKeyUsage = clientAuth,emailProtection\n"}};
    // openssl req needs a distinguished_name section in its configuration even when -subj supplies
    // the name.
    std::string out = "[req]\ndistinguished_name = dn\n[dn]\n";
    for (const auto& [kind, extensions] : kinds) {
        // Each kind gets four sections, one per pairing of the two identifiers, so the text holds
        // eight sections besides req and dn.
        for (const bool subject : {true, false}) {
            for (const bool authority : {true, false}) {
                CommandLinePki::Options ids;
                ids.subjectKeyId = subject;
                ids.authorityKeyId = authority;
                // openssl adds both by default: "none" leaves one out.
                out += "[" + withIds(kind, ids) + "]\n" + extensions +
                       "subjectKeyIdentifier = " + (subject ? "hash" : "none") +
                       "\nauthorityKeyIdentifier = " + (authority ? "keyid" : "none") + "\n";
            }
        }
    }
    return out;
}

// `openssl ca`, for the certificates whose dates x509 cannot set: any
// subject, no database checks that would refuse a second certificate of one.
constexpr const char* kDatedCaConfig = R"([dated]
database = DIR/index.txt
new_certs_dir = DIR/issued
serial = DIR/serial
policy = anything
unique_subject = no
email_in_dn = no
[anything]
commonName = supplied
)";

// GeneralizedTime, as `openssl ca -startdate` takes it.
std::string timeFromNow(int days) {
    // Days count as whole 86400-second spans from now, so negative days fall in the past; -1 gives
    // this time yesterday, in UTC.
    const std::time_t at = std::time(nullptr) + static_cast<std::time_t>(days) * 24 * 3600;
    std::tm utc{};
    gmtime_r(&at, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &utc);
    return text;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // The search resumes past the inserted text, so a replacement that itself contains from is not
    // rewritten again. For example, DIR in "DIR/serial" with the directory /tmp/p becomes
    // "/tmp/p/serial".
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kOpenssl};
    argv.insert(argv.end(), args.begin(), args.end());
    const ToolRun run = runTool(argv, {"PATH=/usr/bin:/bin"});
    // On a failed run, the exception carries the arguments joined with spaces and the run's own
    // account of what happened.
    if (!run.succeeded()) {
        std::string command;
        for (const std::string& arg : args) {
            command += " " + arg;
        }
        throw std::runtime_error("CommandLinePki: openssl" + command + ": " + run.describe());
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

CommandLinePki::CommandLinePki() {
    // Both configurations, the empty index.txt and the issued directory must exist before any
    // `openssl ca` run, because dated.cnf names them as its database and new_certs_dir.
    std::ofstream(dir_.sub("openssl.cnf")) << extensionsConfig();
    std::ofstream(dir_.sub("dated.cnf")) << replaced(kDatedCaConfig, "DIR", dir_.str());
    std::ofstream(dir_.sub("index.txt"));
    std::filesystem::create_directory(dir_.sub("issued"));
}

void CommandLinePki::makeKey(const std::string& name, int rsaBits) const {
    // Sizes other than 2048 are generated fresh with genpkey. 2048-bit keys come from the pool and
    // are written out as unencrypted PEM.
    if (rsaBits != 2048) {
        openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + std::to_string(rsaBits),
                 "-out", keyPath(name)});
        return;
    }
    // Generating is slow; the tests' pool has keys of this size at hand.
    const platform::BioPtr bio(BIO_new_file(keyPath(name).c_str(), "wb"));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), pooledRsa2048Key().get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1) {
        throw std::runtime_error("CommandLinePki: cannot write " + keyPath(name));
    }
}

void CommandLinePki::root(const std::string& name, const std::string& commonName, const Options& options) {
    makeKey(name, options.rsaBits);
    // Self-signed with the ca extensions and 30 days' validity. The common name is kept so that a
    // later crossCertificate can reuse it.
    openssl({"req", "-x509", "-new", "-config", dir_.sub("openssl.cnf"), "-extensions",
             withIds("ca", options), "-key", keyPath(name), "-subj", "/CN=" + commonName, "-days", "30",
             "-" + options.digest, "-set_serial", std::to_string(serial_++), "-out", certificatePath(name)});
    commonNames_[name] = commonName;
}

void CommandLinePki::issue(const std::string& name, const std::string& commonName, const std::string& issuer,
                           const std::string& extensions, const Options& options) {
    // The key at keyPath(name) must already exist; every caller makes or copies it first.
    const std::string request = dir_.sub(name + ".csr");
    openssl({"req", "-new", "-config", dir_.sub("openssl.cnf"), "-key", keyPath(name), "-subj",
             "/CN=" + commonName, "-out", request});
    // A change from a default Options in either validity day sends the request to issueDated;
    // otherwise x509 signs it for 30 days.
    if (options.validFromDays != Options{}.validFromDays || options.validToDays != Options{}.validToDays) {
        issueDated(name, request, issuer, extensions, options);
        return;
    }
    std::vector<std::string> args = {"x509",
                                     "-req",
                                     "-in",
                                     request,
                                     "-CA",
                                     certificatePath(issuer),
                                     "-CAkey",
                                     keyPath(issuer),
                                     "-days",
                                     "30",
                                     "-" + options.digest,
                                     "-out",
                                     certificatePath(name)};
    // Text starting with subjectAltName, as server passes it, is a literal extension written to
    // its own file. Anything else names a kind, and withIds picks that kind's section from
    // openssl.cnf.
    if (extensions.starts_with("subjectAltName")) {
        const std::string file = dir_.sub(name + ".ext");
        std::ofstream(file) << extensions << "\n";
        args.insert(args.end(), {"-extfile", file});
    } else {
        args.insert(args.end(),
                    {"-extfile", dir_.sub("openssl.cnf"), "-extensions", withIds(extensions, options)});
    }
    // A serial of its own, so no two certificates of a test look alike.
    args.insert(args.end(), {"-set_serial", std::to_string(serial_++)});
    openssl(args);
}

void CommandLinePki::issueDated(const std::string& name, const std::string& request,
                                const std::string& issuer, const std::string& extensions,
                                const Options& options) {
    char serial[32];
    // openssl ca reads the next serial from this file as hex; for example, serial_ 10 is written
    // as "000A". The shared counter still rises, so no serial repeats across both paths.
    std::snprintf(serial, sizeof serial, "%04X\n", serial_++);
    std::ofstream(dir_.sub("serial")) << serial;
    // -batch signs without prompting, and -notext keeps the output file to the PEM certificate
    // alone.
    openssl({"ca",
             "-batch",
             "-notext",
             "-config",
             dir_.sub("dated.cnf"),
             "-name",
             "dated",
             "-in",
             request,
             "-cert",
             certificatePath(issuer),
             "-keyfile",
             keyPath(issuer),
             "-md",
             options.digest,
             "-startdate",
             timeFromNow(options.validFromDays),
             "-enddate",
             timeFromNow(options.validToDays),
             "-extfile",
             dir_.sub("openssl.cnf"),
             "-extensions",
             withIds(extensions, options),
             "-out",
             certificatePath(name)});
}

void CommandLinePki::ca(const std::string& name, const std::string& commonName, const std::string& issuer,
                        const Options& options) {
    makeKey(name, options.rsaBits);
    // An intermediate CA: its own key, signed by issuer with the ca extensions, with its name kept
    // for cross-certifying.
    issue(name, commonName, issuer, "ca", options);
    commonNames_[name] = commonName;
}

void CommandLinePki::crossCertificate(const std::string& name, const std::string& of,
                                      const std::string& issuer, const Options& options) {
    // The cross-certificate takes the key and common name of `of`, so it certifies the same CA
    // under another issuer. commonNames_.at throws if `of` was not made by root or ca.
    std::filesystem::copy_file(keyPath(of), keyPath(name), std::filesystem::copy_options::overwrite_existing);
    issue(name, commonNames_.at(of), issuer, "ca", options);
}

void CommandLinePki::person(const std::string& name, const std::string& commonName, const std::string& issuer,
                            const Options& options) {
    // Person keys are always 2048 bits, whatever options.rsaBits says.
    makeKey(name, 2048);
    issue(name, commonName, issuer, "person", options);
}

void CommandLinePki::expiredPerson(const std::string& name, const std::string& commonName,
                                   const std::string& issuer) {
    makeKey(name, 2048);
    // The window runs from two days ago to one day ago, so the certificate is already expired when
    // issued.
    Options expired;
    expired.validFromDays = -2;
    expired.validToDays = -1;
    issue(name, commonName, issuer, "person", expired);
}

void CommandLinePki::ecPerson(const std::string& name, const std::string& commonName,
                              const std::string& issuer) {
    // The P-256 key is made here, so options' rsaBits plays no part.
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", keyPath(name)});
    issue(name, commonName, issuer, "person", Options{});
}

void CommandLinePki::ed25519Person(const std::string& name, const std::string& commonName,
                                   const std::string& issuer) {
    openssl({"genpkey", "-algorithm", "ED25519", "-out", keyPath(name)});
    issue(name, commonName, issuer, "person", Options{});
}

void CommandLinePki::server(const std::string& name, const std::vector<std::string>& hosts,
                            const std::string& issuer) {
    makeKey(name, 2048);
    std::string names;
    for (const std::string& host : hosts) {
        // Hosts are joined as "DNS:a,DNS:b". hosts needs at least one entry, and the first also
        // becomes the common name.
        names += (names.empty() ? "DNS:" : ",DNS:") + host;
    }
    issue(name, hosts.front(), issuer, "subjectAltName = " + names, Options{});
}

std::string CommandLinePki::bundle(const std::string& file, const std::vector<std::string>& names) const {
    // Concatenates the certificates, in the order of names, into one file in dir_ and returns its
    // path.
    const std::string path = dir_.sub(file);
    std::ofstream out(path, std::ios::binary);
    for (const std::string& name : names) {
        out << readFile(certificatePath(name));
    }
    return path;
}

TestIdentity CommandLinePki::identity(const std::string& name) const {
    const platform::BioPtr certificate(BIO_new_file(certificatePath(name).c_str(), "rb"));
    const platform::BioPtr key(BIO_new_file(keyPath(name).c_str(), "rb"));
    TestIdentity out;
    if (certificate) {
        out.certificate.reset(PEM_read_bio_X509(certificate.get(), nullptr, nullptr, nullptr), X509_free);
    }
    if (key) {
        out.key.reset(PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    }
    // A missing or unparseable certificate or key throws rather than returning a half-filled
    // identity.
    if (!out.certificate || !out.key) {
        throw std::runtime_error("CommandLinePki: cannot read " + name);
    }
    return out;
}

}  // namespace velk::test
