#include "support/CommandLinePki.h"

#include <chrono>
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

// The extensions of each kind of certificate, as CAs give them.
constexpr const char* kConfig = R"([req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[person]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,nonRepudiation
extendedKeyUsage = clientAuth,emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

// `openssl ca`'s own settings, its database and copies in $dir: any
// subject.
constexpr const char* kCaConfig = R"([ca]
default_ca = issuing
[issuing]
database = $dir/index.txt
new_certs_dir = $dir
serial = $dir/serial
default_md = sha256
policy = anySubject
unique_subject = no
[anySubject]
commonName = supplied
)";

// A moment days from now as `openssl ca` takes it (generalized time, UTC).
std::string caTime(int days) {
    const std::time_t at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() +
                                                                std::chrono::hours(24 * days));
    std::tm utc{};
    gmtime_r(&at, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &utc);
    return text;
}

void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kOpenssl};
    argv.insert(argv.end(), args.begin(), args.end());
    const ToolRun run = runTool(argv, {"PATH=/usr/bin:/bin"});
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
    std::ofstream(dir_.sub("openssl.cnf")) << kConfig;
}

void CommandLinePki::makeKey(const std::string& name, int rsaBits) const {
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
    openssl({"req", "-x509", "-new", "-config", dir_.sub("openssl.cnf"), "-extensions", "ca", "-key",
             keyPath(name), "-subj", "/CN=" + commonName, "-days", "30", "-" + options.digest, "-set_serial",
             std::to_string(serial_++), "-out", certificatePath(name)});
}

void CommandLinePki::issue(const std::string& name, const std::string& commonName, const std::string& issuer,
                           const std::string& extensions, const Options& options) {
    const std::string request = dir_.sub(name + ".csr");
    openssl({"req", "-new", "-config", dir_.sub("openssl.cnf"), "-key", keyPath(name), "-subj",
             "/CN=" + commonName, "-out", request});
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
    if (extensions.starts_with("subjectAltName")) {
        const std::string file = dir_.sub(name + ".ext");
        std::ofstream(file) << extensions << "\n";
        args.insert(args.end(), {"-extfile", file});
    } else {
        args.insert(args.end(), {"-extfile", dir_.sub("openssl.cnf"), "-extensions", extensions});
    }
    // A serial of its own, so no two certificates of a test look alike.
    args.insert(args.end(), {"-set_serial", std::to_string(serial_++)});
    openssl(args);
}

void CommandLinePki::ca(const std::string& name, const std::string& commonName, const std::string& issuer,
                        const Options& options) {
    makeKey(name, options.rsaBits);
    issue(name, commonName, issuer, "ca", options);
    commonNames_[name] = commonName;
}

void CommandLinePki::crossCertificate(const std::string& name, const std::string& of,
                                      const std::string& issuer) {
    std::filesystem::copy_file(keyPath(of), keyPath(name), std::filesystem::copy_options::overwrite_existing);
    issue(name, commonNames_.at(of), issuer, "ca", Options{});
}

void CommandLinePki::person(const std::string& name, const std::string& commonName,
                            const std::string& issuer) {
    makeKey(name, 2048);
    issue(name, commonName, issuer, "person", Options{});
}

void CommandLinePki::expiredPerson(const std::string& name, const std::string& commonName,
                                   const std::string& issuer) {
    makeKey(name, 2048);
    const std::string request = dir_.sub(name + ".csr");
    openssl({"req", "-new", "-config", dir_.sub("openssl.cnf"), "-key", keyPath(name), "-subj",
             "/CN=" + commonName, "-out", request});
    // A database of its own for each certificate.
    const std::string caDir = dir_.sub(name + ".ca");
    std::filesystem::create_directory(caDir);
    std::ofstream(caDir + "/ca.cnf") << "dir = " << caDir << "\n" << kCaConfig;
    std::ofstream(caDir + "/index.txt");
    std::ofstream(caDir + "/serial") << "01\n";
    openssl({"ca",          "-batch",
             "-config",     caDir + "/ca.cnf",
             "-cert",       certificatePath(issuer),
             "-keyfile",    keyPath(issuer),
             "-in",         request,
             "-out",        certificatePath(name),
             "-notext",     "-rand_serial",
             "-startdate",  caTime(-2),
             "-enddate",    caTime(-1),
             "-extfile",    dir_.sub("openssl.cnf"),
             "-extensions", "person"});
}

void CommandLinePki::ecPerson(const std::string& name, const std::string& commonName,
                              const std::string& issuer) {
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
        names += (names.empty() ? "DNS:" : ",DNS:") + host;
    }
    issue(name, hosts.front(), issuer, "subjectAltName = " + names, Options{});
}

std::string CommandLinePki::bundle(const std::string& file, const std::vector<std::string>& names) const {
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
    if (!out.certificate || !out.key) {
        throw std::runtime_error("CommandLinePki: cannot read " + name);
    }
    return out;
}

}  // namespace velk::test
