// Store files as real tools write them, made at test time: openssl in its
// modes, Java's keytool, GnuTLS certtool and NSS pk12util. Each is listed
// with every key that has its certificate, each key opens with its PIN and
// not with a wrong one, a login presents the key the person chose, and a
// file that lacks a key or a certificate, or holds a key that is not RSA,
// says so in words.
//
// Key generation and exports of 600,000 iterations and more cost CPU: the
// files are made once for the whole program (it runs as one test entry) and
// copied into the store folder of each test that reads them. A tool missing
// from the machine fails the test: scripts/setup installs each.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>
#include <nlohmann/json.hpp>

#include "fakes/LoopbackHosts.h"
#include "infrastructure/http/HttpClient.h"
#include "infrastructure/signing/pins/CertificatePins.h"
#include "infrastructure/signing/pins/InvalidPinException.h"
#include "infrastructure/signing/signers/SignerWin.h"
#include "platform/certstore/CertStore.h"
#include "platform/certstore/LegacyPkcs12Algorithms.h"
#include "platform/certstore/StoreKey.h"
#include "support/CertStoreFolder.h"
#include "support/DetachedCms.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestPki.h"
#include "support/ToolRun.h"

namespace velk::platform {
namespace {

using test::Der;
using test::LogCapture;
using test::TestIdentity;

constexpr const char* kPin = "Pin-Sx4-vqT";  // keytool asks for six characters at least
constexpr const char* kWrongPin = "Pin-Wv3-yjR";
constexpr const char* kKeytool = "/usr/lib/jvm/default-java/bin/keytool";

// A tool's run: it must start and succeed.
void run(const std::vector<std::string>& argv, const std::string& home) {
    const test::ToolRun ran =
        test::runTool(argv, {"PATH=/usr/bin:/bin", "HOME=" + home, "LC_ALL=C"}, std::chrono::seconds(300));
    if (!ran.succeeded()) {
        throw std::runtime_error(argv.front() + " " + argv.at(1) + ": " + ran.describe() + ran.out);
    }
}

void writePem(const std::string& path, const std::function<int(BIO*)>& write, const char* mode = "wb") {
    const BioPtr bio(BIO_new_file(path.c_str(), mode));
    if (!bio || write(bio.get()) != 1) {
        throw std::runtime_error("cannot write " + path);
    }
}

void writeKey(const std::string& path, const TestIdentity& identity) {
    writePem(path, [&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, identity.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
}

void writeCertificates(const std::string& path, const std::vector<const TestIdentity*>& identities) {
    writePem(path, [&](BIO* bio) {
        for (const TestIdentity* identity : identities) {
            if (PEM_write_bio_X509(bio, identity->certificate.get()) != 1) {
                return 0;
            }
        }
        return 1;
    });
}

// A keystore of several entries, as keytool -importkeystore takes one in:
// each key and its certificate under a local key id and an alias.
Der severalKeys(const std::vector<TestIdentity>& identities, const char* password) {
    STACK_OF(PKCS12_SAFEBAG)* certificates = nullptr;
    STACK_OF(PKCS12_SAFEBAG)* keys = nullptr;
    for (std::size_t i = 0; i < identities.size(); ++i) {
        unsigned char id[] = {'k', static_cast<unsigned char>('0' + i)};
        const std::string alias = "entry" + std::to_string(i);
        PKCS12_SAFEBAG* certificate = PKCS12_add_cert(&certificates, identities[i].certificate.get());
        PKCS12_SAFEBAG* key =
            PKCS12_add_key(&keys, identities[i].key.get(), 0, 2048, NID_aes_256_cbc, password);
        for (PKCS12_SAFEBAG* bag : {certificate, key}) {
            if (bag == nullptr || PKCS12_add_localkeyid(bag, id, sizeof id) != 1 ||
                PKCS12_add_friendlyname(bag, alias.c_str(), -1) != 1) {
                throw std::runtime_error("keystore entry");
            }
        }
    }
    STACK_OF(PKCS7)* parts = nullptr;
    const bool added = PKCS12_add_safe(&parts, certificates, NID_aes_256_cbc, 2048, password) == 1 &&
                       PKCS12_add_safe(&parts, keys, -1, 0, nullptr) == 1;
    sk_PKCS12_SAFEBAG_pop_free(certificates, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(keys, PKCS12_SAFEBAG_free);
    Pkcs12Ptr p12(added ? PKCS12_add_safes(parts, 0) : nullptr);
    sk_PKCS7_pop_free(parts, PKCS7_free);
    if (!p12 || PKCS12_set_mac(p12.get(), password, -1, nullptr, 0, 2048, EVP_sha256()) != 1) {
        throw std::runtime_error("keystore");
    }
    Der der(static_cast<std::size_t>(i2d_PKCS12(p12.get(), nullptr)));
    unsigned char* out = der.data();
    i2d_PKCS12(p12.get(), &out);
    return der;
}

void writeBytes(const std::string& path, const Der& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

using SafeBagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), void (*)(STACK_OF(PKCS12_SAFEBAG)*)>;

SafeBagsPtr safeBags(STACK_OF(PKCS12_SAFEBAG) * bags) {
    return {bags,
            [](STACK_OF(PKCS12_SAFEBAG) * list) { sk_PKCS12_SAFEBAG_pop_free(list, PKCS12_SAFEBAG_free); }};
}

// A bag in clear as the file held it: a shrouded key decrypted with password,
// its local key id and name kept; any other bag as it is.
PKCS12_SAFEBAG* clearBag(const PKCS12_SAFEBAG* bag, const char* password) {
    if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) {
        return static_cast<PKCS12_SAFEBAG*>(ASN1_item_dup(ASN1_ITEM_rptr(PKCS12_SAFEBAG), bag));
    }
    PKCS8_PRIV_KEY_INFO* key = PKCS12_decrypt_skey(bag, password, -1);
    PKCS12_SAFEBAG* clear = key == nullptr ? nullptr : PKCS12_SAFEBAG_create0_p8inf(key);
    if (clear == nullptr) {
        PKCS8_PRIV_KEY_INFO_free(key);
        return nullptr;
    }
    const ASN1_TYPE* id = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    char* name = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag));
    const bool kept = id != nullptr && id->type == V_ASN1_OCTET_STRING &&
                      PKCS12_add_localkeyid(
                          clear, const_cast<unsigned char*>(ASN1_STRING_get0_data(id->value.octet_string)),
                          ASN1_STRING_length(id->value.octet_string)) == 1 &&
                      (name == nullptr || PKCS12_add_friendlyname_utf8(clear, name, -1) == 1);
    OPENSSL_free(name);
    if (!kept) {
        PKCS12_SAFEBAG_free(clear);
        return nullptr;
    }
    return clear;
}

// The keystore at path rewritten as a writer without a password writes one:
// every key and certificate in clear, in the order the file holds them, and
// no MAC.
Der inClear(const std::string& path, const char* password) {
    const BioPtr in(BIO_new_file(path.c_str(), "rb"));
    const Pkcs12Ptr p12(in ? d2i_PKCS12_bio(in.get(), nullptr) : nullptr);
    const std::unique_ptr<STACK_OF(PKCS7), void (*)(STACK_OF(PKCS7)*)> parts(
        p12 ? PKCS12_unpack_authsafes(p12.get()) : nullptr,
        [](STACK_OF(PKCS7) * list) { sk_PKCS7_pop_free(list, PKCS7_free); });
    if (!parts || PKCS12_verify_mac(p12.get(), password, -1) != 1) {
        throw std::runtime_error("cannot open " + path);
    }
    const SafeBagsPtr clear = safeBags(sk_PKCS12_SAFEBAG_new_null());
    for (int i = 0; i < sk_PKCS7_num(parts.get()); ++i) {
        PKCS7* part = sk_PKCS7_value(parts.get(), i);
        const SafeBagsPtr bags =
            safeBags(PKCS7_type_is_data(part) ? PKCS12_unpack_p7data(part)
                                              : PKCS12_unpack_p7encdata(part, password, -1));
        for (int j = 0; bags && j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
            PKCS12_SAFEBAG* bag = clearBag(sk_PKCS12_SAFEBAG_value(bags.get(), j), password);
            if (bag == nullptr || sk_PKCS12_SAFEBAG_push(clear.get(), bag) <= 0) {
                PKCS12_SAFEBAG_free(bag);
                throw std::runtime_error("cannot take the bags of " + path);
            }
        }
    }
    STACK_OF(PKCS7)* written = nullptr;
    const bool added = PKCS12_add_safe(&written, clear.get(), -1, 0, nullptr) == 1;
    const Pkcs12Ptr out(added ? PKCS12_add_safes(written, 0) : nullptr);
    sk_PKCS7_pop_free(written, PKCS7_free);
    if (!out) {
        throw std::runtime_error("cannot write " + path + " in clear");
    }
    Der der(static_cast<std::size_t>(i2d_PKCS12(out.get(), nullptr)));
    unsigned char* bytes = der.data();
    i2d_PKCS12(out.get(), &bytes);
    return der;
}

TestIdentity selfSigned(const std::string& work, const std::string& name) {
    const std::string key = work + "/self-signed.key";
    const std::string certificate = work + "/self-signed.pem";
    run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name,
         "-keyout", key, "-out", certificate},
        work);
    const BioPtr keyBio(BIO_new_file(key.c_str(), "rb"));
    const BioPtr certificateBio(BIO_new_file(certificate.c_str(), "rb"));
    TestIdentity identity;
    identity.key.reset(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr,
                       EVP_PKEY_free);
    identity.certificate.reset(
        certificateBio ? PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr) : nullptr,
        X509_free);
    if (!identity.key || !identity.certificate || X509_check_ca(identity.certificate.get()) == 0) {
        throw std::runtime_error("openssl req -x509 made no self-signed CA certificate");
    }
    return identity;
}

// One file as a tool wrote it, and what it holds.
struct Exported {
    std::string file;                // the PKCS#12 file
    std::string companion;           // NAME.crt made as the README tells, or empty
    std::vector<TestIdentity> keys;  // each key with its certificate
    std::string pin;                 // empty: the file opens without one
    // Its name in the store folder (NAME.p12 when empty), and its
    // companion's extension there.
    std::string storedAs;
    std::string companionExtension = ".crt";
    // A sidecar beside it, named with storedAs's name and ".JSON", naming
    // this provider; none when empty.
    std::string sidecarProvider;
};

// The options of `openssl pkcs12` that write a companion.
using CompanionCommand = std::vector<std::string>;
const CompanionCommand kReadmeCommand = {"-clcerts", "-nokeys"};  // what the README gives
const CompanionCommand kNoCompanion = {};

// A certificate and key as `openssl req -x509` makes them by default: self-signed, with CA:TRUE.
TestIdentity selfSigned(const std::string& work, const std::string& name);

// Writes the files once, in a folder of their own.
class ExportedFiles {
public:
    static const ExportedFiles& get() {
        static const ExportedFiles files;
        return files;
    }

    const Exported& operator[](const std::string& name) const { return files_.at(name); }
    // Any file made, by name.
    std::string file(const std::string& name) const { return dir_.sub(name + ".p12"); }
    const test::TestPki& pki() const { return pki_; }

    // Keystores of several keys, as keytool writes them from the entries of
    // another: alias and local key id as it keeps them.
    static void keytool(const std::string& out, const std::vector<TestIdentity>& identities,
                        const std::vector<std::string>& options, const std::string& work) {
        const std::string source = work + "/" + std::filesystem::path(out).stem().string() + "-source.p12";
        writeBytes(source, severalKeys(identities, kPin));
        std::vector<std::string> argv = {kKeytool};
        argv.insert(argv.end(), options.begin(), options.end());
        const std::vector<std::string> rest = {"-importkeystore", "-noprompt", "-srckeystore",   source,
                                               "-srcstoretype",   "PKCS12",    "-srcstorepass",  kPin,
                                               "-destkeystore",   out,         "-deststoretype", "PKCS12",
                                               "-deststorepass",  kPin};
        argv.insert(argv.end(), rest.begin(), rest.end());
        run(argv, work);
    }

private:
    ExportedFiles() {
        loadLegacyPkcs12Algorithms();
        const std::string work = dir_.str();
        const auto identity = [this](const std::string& name, test::KeyKind kind = test::KeyKind::Rsa) {
            test::CertificateSpec spec;
            spec.commonName = name;
            spec.keyKind = kind;
            return pki_.issue(spec);
        };
        const auto openssl = [&](const std::string& name, const TestIdentity& user, const std::string& pin,
                                 std::vector<std::string> options) {
            writeKey(work + "/" + name + ".key", user);
            writeCertificates(work + "/" + name + ".pem", {&user});
            std::vector<std::string> argv = {"/usr/bin/openssl",
                                             "pkcs12",
                                             "-export",
                                             "-in",
                                             work + "/" + name + ".pem",
                                             "-inkey",
                                             work + "/" + name + ".key",
                                             "-out",
                                             file(name),
                                             "-passout",
                                             "pass:" + pin};
            argv.insert(argv.end(), options.begin(), options.end());
            run(argv, work);
        };

        const TestIdentity careful = identity("Openssl 1300000");
        openssl("iter1300000", careful, kPin, {"-iter", "1300000"});
        add("iter1300000", {careful}, kPin, kReadmeCommand);

        const TestIdentity heaviest = identity("Openssl 2000000");
        openssl("iter2000000", heaviest, kPin, {"-iter", "2000000"});
        add("iter2000000", {heaviest}, kPin, kReadmeCommand);

        // Each count at the bound, the MAC's with SHA-512: the listing tries
        // the MAC twice and derives nothing more, the read with the PIN tries
        // it once and then derives the certificates and the key.
        const TestIdentity sha512 = identity("Openssl 2000000 SHA-512");
        openssl("iter2000000sha512", sha512, kPin, {"-iter", "2000000", "-macalg", "sha512"});
        add("iter2000000sha512", {sha512}, kPin, kReadmeCommand);

        const TestIdentity nomac = identity("Openssl nomac");
        openssl("nomac", nomac, kPin, {"-nomac"});
        add("nomac", {nomac}, kPin, kNoCompanion);

        // The key in clear, the certificate encrypted with the PIN: the
        // companion names the key's certificate.
        const TestIdentity keyInClear = identity("Openssl keypbe NONE");
        openssl("keypbenone", keyInClear, kPin, {"-keypbe", "NONE"});
        add("keypbenone", {keyInClear}, kPin, kReadmeCommand);

        // Named as Windows names exports, beside a companion and a sidecar
        // named so too.
        const TestIdentity upper = identity("Openssl ME.PFX");
        openssl("upperpfx", upper, kPin, {});
        add("upperpfx", {upper}, kPin, kReadmeCommand, "ME.PFX", ".CRT");
        const TestIdentity capital = identity("Openssl Cert.P12");
        openssl("capitalp12", capital, "", {});
        add("capitalp12", {capital}, "", kNoCompanion, "Cert.P12");
        files_.at("capitalp12").sidecarProvider = "OpenSC PKCS#11";
        const TestIdentity mixed = identity("Openssl Me.Pfx");
        openssl("mixedpfx", mixed, kPin, {});
        add("mixedpfx", {mixed}, kPin, kReadmeCommand, "Me.Pfx", ".Pem");

        std::vector<TestIdentity> five;
        for (int i = 0; i < 5; ++i) {
            five.push_back(identity("Keytool " + std::to_string(i)));
        }
        keytool(file("keytool5"), five, {}, work);
        add("keytool5", five, kPin, kReadmeCommand);

        // An RSA entry beside a DSA key, which keytool generated by default
        // before Java 7: as keytool keeps it, behind its password, with the
        // README's companion; and as a writer without a password would keep
        // it, every bag in clear.
        const TestIdentity besideDsa = identity("Keytool beside DSA");
        keytool(file("keytooldsa"), {besideDsa}, {}, work);
        run({kKeytool,     "-genkeypair",
             "-keyalg",    "DSA",
             "-keysize",   "2048",
             "-alias",     "old-dsa",
             "-dname",     "CN=Keytool DSA",
             "-validity",  "3650",
             "-keystore",  file("keytooldsa"),
             "-storetype", "PKCS12",
             "-storepass", kPin,
             "-keypass",   kPin},
            work);
        add("keytooldsa", {besideDsa}, kPin, kReadmeCommand);
        writeBytes(file("keytooldsa-clear"), inClear(file("keytooldsa"), kPin));
        add("keytooldsa-clear", {besideDsa}, "", kNoCompanion);

        const std::vector<TestIdentity> two = {identity("Keytool nomac 0"), identity("Keytool nomac 1")};
        keytool(file("keytool2nomac"), two,
                {"-J-Dkeystore.pkcs12.macAlgorithm=NONE", "-J-Dkeystore.pkcs12.certProtectionAlgorithm=NONE"},
                work);
        add("keytool2nomac", two, kPin, kNoCompanion);

        // A keystore whose second entry is self-signed with CA:TRUE, as
        // `openssl req -x509` makes a certificate: with the README's
        // companion, and with one of every certificate and the CA that
        // issued the first entry's.
        const std::vector<TestIdentity> withSelfSigned = {identity("Keytool issued"),
                                                          selfSigned(work, "Keytool self-signed")};
        keytool(file("keytoolselfsigned"), withSelfSigned, {}, work);
        add("keytoolselfsigned", withSelfSigned, kPin, kReadmeCommand);
        std::filesystem::copy_file(file("keytoolselfsigned"), file("keytoolselfsignedchain"));
        add("keytoolselfsignedchain", withSelfSigned, kPin, {"-nokeys"});
        writePem(
            files_.at("keytoolselfsignedchain").companion,
            [&](BIO* bio) { return PEM_write_bio_X509(bio, pki_.ca().certificate.get()); }, "ab");

        // A certificate with three CA certificates, each in a part of its own.
        const TestIdentity chained = identity("GnuTLS chain");
        const test::TestPki second;
        const test::TestPki third;
        writeKey(work + "/gnutls.key", chained);
        writeCertificates(work + "/gnutls.pem", {&chained, &pki_.ca(), &second.ca(), &third.ca()});
        for (const auto& [name, password] : std::vector<std::pair<std::string, std::vector<std::string>>>{
                 {"gnutls", {"--password", kPin}}, {"gnutls-empty", {"--empty-password"}}}) {
            std::vector<std::string> argv = {
                "/usr/bin/certtool",  "--to-p12",           "--load-privkey", work + "/gnutls.key",
                "--load-certificate", work + "/gnutls.pem", "--p12-name",     "user",
                "--outder",           "--outfile",          file(name)};
            argv.insert(argv.end(), password.begin(), password.end());
            run(argv, work);
        }
        add("gnutls", {chained}, kPin, kReadmeCommand);
        add("gnutls-empty", {chained}, "", kNoCompanion);

        // Into an NSS database and out again, as Firefox and Thunderbird export.
        const TestIdentity nss = identity("NSS");
        openssl("nss-source", nss, kPin, {"-name", "user", "-certfile", work + "/gnutls.pem"});
        const std::string database = "sql:" + work + "/nssdb";
        std::filesystem::create_directories(work + "/nssdb");
        run({"/usr/bin/certutil", "-N", "-d", database, "--empty-password"}, work);
        run({"/usr/bin/pk12util", "-i", file("nss-source"), "-d", database, "-W", kPin}, work);
        run({"/usr/bin/pk12util", "-o", file("nss"), "-n", "user", "-d", database, "-W", kPin}, work);
        add("nss", {nss}, kPin, kReadmeCommand);

        // Files that lack something, and one whose key is not RSA.
        openssl("nocerts", identity("No certificate"), kPin, {"-nocerts"});
        openssl("nokeys", identity("No key"), kPin, {"-nokeys"});
        openssl("nokeys-open", identity("No key, no PIN"), "", {"-nokeys"});
        const TestIdentity ec = identity("EC", test::KeyKind::Ec);
        openssl("ec", ec, "", {});
        add("ec", {ec}, "", kNoCompanion);

        // A writer that names no local key id: its key shrouded, its
        // certificate encrypted, both with the PIN.
        const TestIdentity noIds = identity("No key ids");
        const std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> certificates(
            sk_X509_new_null(), [](STACK_OF(X509) * list) { sk_X509_free(list); });
        const Pkcs12Ptr withoutIds(
            certificates && sk_X509_push(certificates.get(), noIds.certificate.get()) > 0
                ? PKCS12_create(kPin, nullptr, noIds.key.get(), nullptr, certificates.get(), 0, 0, 0, 0, 0)
                : nullptr);
        if (!withoutIds) {
            throw std::runtime_error("a file without key ids");
        }
        Der der(static_cast<std::size_t>(i2d_PKCS12(withoutIds.get(), nullptr)));
        unsigned char* out = der.data();
        i2d_PKCS12(withoutIds.get(), &out);
        writeBytes(file("noids"), der);
        add("noids", {noIds}, kPin, kNoCompanion);
    }

    // The companion, when asked, made by the command the log and the README give.
    void add(const std::string& name, std::vector<TestIdentity> keys, const std::string& pin,
             const CompanionCommand& companion, const std::string& storedAs = "",
             const std::string& companionExtension = ".crt") {
        Exported exported{file(name), "", std::move(keys), pin, storedAs, companionExtension, ""};
        if (!companion.empty()) {
            exported.companion = dir_.sub(name + ".crt");
            std::vector<std::string> argv = {"/usr/bin/openssl", "pkcs12", "-in", exported.file};
            argv.insert(argv.end(), companion.begin(), companion.end());
            const std::vector<std::string> rest = {"-out", exported.companion, "-passin", "pass:" + pin};
            argv.insert(argv.end(), rest.begin(), rest.end());
            run(argv, dir_.str());
        }
        files_.emplace(name, std::move(exported));
    }

    test::TempDir dir_;
    test::TestPki pki_;
    std::map<std::string, Exported> files_;
};

std::vector<std::uint8_t> sha1Of(const TestIdentity& identity) {
    const Der der = identity.der();
    std::vector<std::uint8_t> digest(SHA_DIGEST_LENGTH);
    SHA1(der.data(), der.size(), digest.data());
    return digest;
}

// The store folder of one test, with some of the files in it.
class StoreExportTest : public testing::Test {
protected:
    void SetUp() override { signing::CertificatePins::clear(); }
    void TearDown() override {
        signing::CertificatePins::clear();
        signing::CertificatePins::setPrompt({});
    }

    // NAME.p12 (and NAME.crt) in the store folder, or as the file is to be
    // named there; its path there.
    std::string put(const std::string& name) const {
        const Exported& exported = ExportedFiles::get()[name];
        const std::filesystem::path path =
            folder_.path() + "/" + (exported.storedAs.empty() ? name + ".p12" : exported.storedAs);
        std::filesystem::copy_file(exported.file, path);
        if (!exported.companion.empty()) {
            std::filesystem::copy_file(exported.companion, std::filesystem::path(path).replace_extension(
                                                               exported.companionExtension));
        }
        if (!exported.sidecarProvider.empty()) {
            std::ofstream(std::filesystem::path(path).replace_extension(".JSON"))
                << nlohmann::json{{"provider", exported.sidecarProvider}}.dump();
        }
        return path.string();
    }
    // Any file made, without its companion.
    std::string putFile(const std::string& name) const {
        const std::string path = folder_.path() + "/" + name + ".p12";
        std::filesystem::copy_file(ExportedFiles::get().file(name), path);
        return path;
    }

    static CertStore store() {
        int error = 0;
        std::optional<CertStore> store = CertStore::openMy(error);
        if (!store) {
            throw std::runtime_error("the store cannot be read");
        }
        return std::move(*store);
    }

    test::IsolatedHome home_;
    const test::CertStoreFolder folder_;
};

class ExportListedTest : public StoreExportTest, public testing::WithParamInterface<const char*> {};

TEST_P(ExportListedTest, EveryKeyIsListedAndOpensWithItsPinOnly) {
    const Exported& exported = ExportedFiles::get()[GetParam()];
    put(GetParam());

    LogCapture log;
    const CertStore listed = store();
    std::set<std::vector<std::uint8_t>> expected;
    for (const TestIdentity& identity : exported.keys) {
        expected.insert(sha1Of(identity));
    }
    std::set<std::vector<std::uint8_t>> seen;
    for (const StoreCertificate& entry : listed.certificates()) {
        seen.emplace(entry.sha1.begin(), entry.sha1.end());
    }
    EXPECT_EQ(seen, expected);
    for (const TestIdentity& identity : exported.keys) {
        SCOPED_TRACE(identity.subjectCommonName());
        const StoreCertificate* entry = listed.findBySha1(sha1Of(identity));
        ASSERT_NE(entry, nullptr);
        ASSERT_TRUE(entry->keyProvider);
        EXPECT_EQ(entry->keyProvider->pinProtected, !exported.pin.empty());
        EXPECT_EQ(entry->keyProvider->providerName, exported.sidecarProvider.empty()
                                                        ? std::string(KeyProviderInfo::kSoftwareProvider)
                                                        : exported.sidecarProvider);
        std::uint32_t status = 0;
        std::optional<StoreKey> key = StoreKey::acquire(*entry, status);
        ASSERT_TRUE(key);
        if (!exported.pin.empty()) {
            EXPECT_EQ(key->setPin(kWrongPin), kScardWWrongChv);
            EXPECT_EQ(key->setPin(exported.pin), kStatusOk);
        }
        EVP_PKEY* privateKey = nullptr;
        ASSERT_EQ(key->privateKey(privateKey), kStatusOk);
        EXPECT_EQ(EVP_PKEY_eq(privateKey, identity.key.get()), 1);
    }
    EXPECT_EQ(log.count("WARN"), 0);
}

INSTANTIATE_TEST_SUITE_P(RealTools, ExportListedTest,
                         testing::Values(
                             // openssl with a password, each count (the MAC's, the
                             // certificates' and the key's) past 1,000,000, up to the most a
                             // count may be, the MAC's also with SHA-512.
                             "iter1300000", "iter2000000", "iter2000000sha512",
                             // Without a MAC: the PIN opens the key itself.
                             "nomac",
                             // The key in clear, the certificate encrypted.
                             "keypbenone",
                             // Named in upper and mixed case, as exports from Windows are.
                             "upperpfx", "capitalp12", "mixedpfx",
                             // Java keystores: five entries; two without MAC or certificate
                             // encryption; a self-signed CA certificate beside another key,
                             // its companion with and without the CA of the other.
                             "keytool5", "keytool2nomac", "keytoolselfsigned", "keytoolselfsignedchain",
                             // GnuTLS: the certificate and three CA certificates, each in a part of its own.
                             "gnutls", "gnutls-empty",
                             // NSS, as Firefox exports.
                             "nss"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::erase(name, '-');
                             return name;
                         });

// The key of the second entry signs as the second entry, with the PIN the
// person gave; a wrong one is refused as a wrong PIN.
TEST_F(StoreExportTest, TheSecondKeyOfAKeystoreWithoutMacSignsWithItsPin) {
    const Exported& exported = ExportedFiles::get()["keytool2nomac"];
    put("keytool2nomac");
    const TestIdentity& second = exported.keys.at(1);
    signing::SignerWin signer;
    EXPECT_THROW(signer.signData({'*'}, second.thumbprint(), kWrongPin), signing::InvalidPinException);

    const signing::Bytes data = {'d', 'a', 't', 'a'};
    for (const bool forPortal : {false, true}) {
        const signing::Bytes signature = forPortal ? signer.signDataForPortal(data, second.thumbprint(), kPin)
                                                   : signer.signData(data, second.thumbprint(), kPin);
        const std::optional<test::DetachedCms> cms = test::DetachedCms::parse(signature);
        ASSERT_TRUE(cms) << forPortal;
        EXPECT_TRUE(cms->verify(data, ExportedFiles::get().pki().trustStore().get())) << forPortal;
        EXPECT_EQ(cms->firstCertificateDer(), second.der()) << forPortal;
    }
}

// A keystore that also holds an old DSA entry: its RSA entry is listed and
// signs, with its PIN or without one, and the DSA entry is told of once. Its
// key is never decoded: behind the PIN the listing sees only its
// certificate, which it lists and marks as not RSA (signing with it fails in
// words before any PIN is asked); in clear, the key is left out, and so is
// its certificate.
class KeystoreWithDsaTest : public StoreExportTest, public testing::WithParamInterface<const char*> {};

TEST_P(KeystoreWithDsaTest, ListsAndSignsWithItsRsaEntry) {
    const Exported& exported = ExportedFiles::get()[GetParam()];
    const std::string path = put(GetParam());
    const TestIdentity& rsa = exported.keys.front();

    LogCapture log;
    signing::SignerWin signer;
    std::vector<std::string> rsaIds;
    std::vector<std::string> dsaIds;
    for (const signing::CertificateInfo& info : signer.listCertificates()) {
        (info.keyTypeUnlessRsa.empty() ? rsaIds : dsaIds).push_back(info.id);
        EXPECT_TRUE(info.keyTypeUnlessRsa.empty() || info.keyTypeUnlessRsa == "DSA") << info.keyTypeUnlessRsa;
    }
    EXPECT_EQ(rsaIds, std::vector<std::string>{rsa.thumbprint()});
    if (exported.pin.empty()) {
        EXPECT_TRUE(dsaIds.empty());
        EXPECT_EQ(log.count("WARN",
                            "CertStore: left out its DSA private key, a kind this agent does not use "
                            "(it uses RSA and EC keys only): " +
                                path),
                  1);
    } else {
        ASSERT_EQ(dsaIds.size(), 1u);
        EXPECT_EQ(log.count("WARN", "CertStore: the key of certificate " + dsaIds.front() + " in " + path +
                                        " is DSA, not RSA: this agent signs with RSA keys only, so it "
                                        "cannot sign with it"),
                  1);
        EXPECT_THROW(signer.signData({'*'}, dsaIds.front(), exported.pin), std::runtime_error);
    }

    const signing::Bytes data = {'d', 'a', 't', 'a'};
    for (const bool forPortal : {false, true}) {
        const signing::Bytes signature = forPortal
                                             ? signer.signDataForPortal(data, rsa.thumbprint(), exported.pin)
                                             : signer.signData(data, rsa.thumbprint(), exported.pin);
        const std::optional<test::DetachedCms> cms = test::DetachedCms::parse(signature);
        ASSERT_TRUE(cms) << forPortal;
        EXPECT_TRUE(cms->verify(data, ExportedFiles::get().pki().trustStore().get())) << forPortal;
        EXPECT_EQ(cms->firstCertificateDer(), rsa.der()) << forPortal;
    }
    // Told once, when the file was listed; reading its key adds nothing.
    EXPECT_EQ(log.count("WARN"), 1);
}

INSTANTIATE_TEST_SUITE_P(RealTools, KeystoreWithDsaTest,
                         // As keytool keeps it, behind its password; and in clear.
                         testing::Values("keytooldsa", "keytooldsa-clear"), [](const auto& info) {
                             std::string name = info.param;
                             std::erase(name, '-');
                             return name;
                         });

// What the file lacks, or why its key cannot sign, in one WARN line for the
// file, never told again while it stays as it is; no advice to make a
// companion certificate that would come out empty.
struct WordsCase {
    const char* name;
    std::string before;  // the WARN line around the file's path
    std::string after;
    std::size_t signable;  // certificates listed for signing
    bool companionAdvice = false;
};

void PrintTo(const WordsCase& c, std::ostream* os) {
    *os << c.name;
}

class StoreFileWordsTest : public StoreExportTest, public testing::WithParamInterface<WordsCase> {};

TEST_P(StoreFileWordsTest, TellsWhatTheFileLacksOnce) {
    const std::string path = putFile(GetParam().name);
    std::string before = GetParam().before;
    if (std::string(GetParam().name) == "ec") {
        before += ExportedFiles::get()["ec"].keys.front().thumbprint() + " in ";
    }
    LogCapture log;
    signing::SignerWin signer;
    for (int reading = 0; reading < 2; ++reading) {
        EXPECT_EQ(signer.listCertificates().size(), GetParam().signable);
    }
    EXPECT_EQ(log.count("WARN", before + path + GetParam().after), 1);
    EXPECT_EQ(log.count("WARN"), 1);
    EXPECT_EQ(log.count("WARN", "openssl pkcs12 -in " + path + " -clcerts -nokeys -out " + folder_.path() +
                                    "/" + GetParam().name + ".crt"),
              GetParam().companionAdvice ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, StoreFileWordsTest,
    testing::Values(
        WordsCase{"nocerts", "CertStore: a private key but no certificate in ", "", 0},
        // Its key in clear, its certificate behind the PIN: a companion makes it work.
        WordsCase{"keypbenone", "CertStore: the certificates in ",
                  " are encrypted with its PIN and cannot be listed without it", 0, true},
        WordsCase{"nokeys", "CertStore: no private key in ", " outside its parts encrypted with its PIN", 0},
        WordsCase{"nokeys-open", "CertStore: a certificate but no private key in ", "", 0},
        // Listed, so the person finds the certificate they know.
        WordsCase{"ec", "CertStore: the key of certificate ",
                  " is EC, not RSA: this agent signs with RSA keys only, so it cannot sign with it", 1}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::erase(name, '-');
        return name;
    });

// The one WARN line of a reading of the store, which gives an openssl
// command; the command run as the person would run it, with their PIN.
std::string warnedCommandRun(LogCapture& log, const std::string& pin, const std::string& home) {
    const std::vector<std::string> lines = log.stop();
    EXPECT_EQ(lines.size(), 1u);
    const std::size_t at = lines.empty() ? std::string::npos : lines.front().find("openssl pkcs12 ");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no command in " << testing::PrintToString(lines);
        return {};
    }
    std::istringstream words(lines.front().substr(at));
    std::vector<std::string> argv = {"/usr/bin/openssl"};
    for (std::string word; words >> word;) {
        if (word != "openssl") {
            argv.push_back(word);
        }
    }
    argv.insert(argv.end(), {"-passin", "pass:" + pin});
    run(argv, home);
    return lines.front();
}

// A file whose bags name no local key id: `-clcerts` would take no
// certificate of it. The log gives the command without it, and when the
// README's command has left an empty companion, says that it holds no
// certificate and gives that command again; run, it makes the file work.
TEST_F(StoreExportTest, AFileWhoseBagsNameNoKeyIdIsGivenTheCommandThatWorks) {
    const Exported& exported = ExportedFiles::get()["noids"];
    const std::string path = put("noids");
    const std::string companion = folder_.path() + "/noids.crt";
    const std::string command = "openssl pkcs12 -in " + path + " -nokeys -out " + companion;
    {
        LogCapture log;
        EXPECT_TRUE(store().certificates().empty());
        EXPECT_EQ(log.count("WARN", "CertStore: the certificates in " + path + " are encrypted with its PIN"),
                  1);
        EXPECT_EQ(log.count("WARN", command), 1);
    }
    // The README's command, as a person who read it first would run it.
    run({"/usr/bin/openssl", "pkcs12", "-in", path, "-clcerts", "-nokeys", "-out", companion, "-passin",
         std::string("pass:") + kPin},
        home_.dir().str());
    ASSERT_EQ(std::filesystem::file_size(companion), 0u);
    LogCapture log;
    EXPECT_TRUE(store().certificates().empty());
    EXPECT_EQ(
        log.count("WARN", "CertStore: " + companion + " holds no certificate for the private key in " + path +
                              ", and a key without its certificate is not listed; write all its "
                              "certificates there: " +
                              command),
        1);
    std::filesystem::remove(companion);
    const std::string warned = warnedCommandRun(log, kPin, home_.dir().str());
    EXPECT_NE(warned.find(command), std::string::npos) << warned;

    LogCapture after;
    const CertStore listed = store();
    ASSERT_EQ(listed.certificates().size(), 1u);
    const StoreCertificate& entry = listed.certificates().front();
    EXPECT_EQ(entry.der, exported.keys.front().der());
    std::uint32_t status = 0;
    std::optional<StoreKey> key = StoreKey::acquire(entry, status);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->setPin(kPin), kStatusOk);
    EVP_PKEY* privateKey = nullptr;
    ASSERT_EQ(key->privateKey(privateKey), kStatusOk);
    EXPECT_EQ(EVP_PKEY_eq(privateKey, exported.keys.front().key.get()), 1);
    EXPECT_EQ(after.count("WARN"), 0);
}

// A companion that holds the certificate of one key of two: the other key is
// not listed, and the log says so, with the command that writes them all.
TEST_F(StoreExportTest, ACompanionShortOfAKeysCertificateSaysSo) {
    const Exported& exported = ExportedFiles::get()["keytoolselfsigned"];
    const std::string path = putFile("keytoolselfsigned");
    const std::string companion = folder_.path() + "/keytoolselfsigned.crt";
    writeCertificates(companion, {&exported.keys.front()});

    LogCapture log;
    const CertStore listed = store();
    ASSERT_EQ(listed.certificates().size(), 1u);
    EXPECT_EQ(listed.certificates().front().der, exported.keys.front().der());
    EXPECT_EQ(log.count("WARN", "CertStore: " + companion +
                                    " holds no certificate for 1 of the 2 private keys in " + path +
                                    ", and a key without its certificate is not listed; write all its "
                                    "certificates there: openssl pkcs12 -in " +
                                    path + " -nokeys -out " + companion),
              1);
    EXPECT_EQ(log.count("WARN"), 1);
}

// Signing with a key that is not RSA fails in words, before any PIN is asked:
// the run's error carries them, and so does the log.
TEST_F(StoreExportTest, AKeyThatIsNotRsaFailsToSignInWords) {
    put("ec");
    const std::string id = ExportedFiles::get()["ec"].keys.front().thumbprint();
    signing::CertificatePins::setPrompt([](const PinRequest&) {
        ADD_FAILURE() << "a PIN was asked";
        return PinAnswer{};
    });
    LogCapture log;
    signing::SignerWin signer;
    for (const bool forPortal : {false, true}) {
        try {
            (void)(forPortal ? signer.signDataForPortal({'*'}, id, "") : signer.signData({'*'}, id, ""));
            ADD_FAILURE() << "signed with an EC key, portal " << forPortal;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("EC, а не RSA"), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(signer.warmUp(id, ""));
    EXPECT_EQ(log.count("ERROR", "SignerWin: the key of certificate " + id +
                                     " is EC, not RSA: this agent signs with RSA keys only"),
              3);
}

// A login presents the certificate the person chose, with the key the store
// opened with the PIN: the second entry of a keystore without a MAC.
TEST(StoreExportLoginTest, TheSecondKeyOfAKeystoreWithoutMacLogsInWithItsPin) {
    const test::IsolatedHome home;
    const test::CertStoreFolder folder;
    test::LoopbackHosts hosts;
    test::TestServer& login = hosts.add("login.nra.bg", true);
    login.on("GET", "/auth/login/qes", test::Reply::text(200, "welcome"));
    std::vector<TestIdentity> entries;
    for (const char* name : {"Първи Ключ", "Втори Ключ"}) {
        test::CertificateSpec spec;
        spec.commonName = name;
        entries.push_back(hosts.pki().issue(spec));
    }
    ExportedFiles::keytool(
        folder.path() + "/keystore.p12", entries,
        {"-J-Dkeystore.pkcs12.macAlgorithm=NONE", "-J-Dkeystore.pkcs12.certProtectionAlgorithm=NONE"},
        home.dir().str());
    signing::CertificatePins::clear();
    signing::CertificatePins::give(entries[1].thumbprint(), kPin);

    const auto response = core::infra::http::HttpClient::forPortal(entries[1].thumbprint(), "")
                              ->get("https://login.nra.bg/auth/login/qes", {});
    EXPECT_EQ(response.error, "");
    EXPECT_EQ(response.status, 200);
    const auto seen = login.requestsTo("/auth/login/qes");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].clientCertSubject.find("CN=Втори Ключ"), std::string::npos)
        << seen[0].clientCertSubject;
    signing::CertificatePins::clear();
}

}  // namespace
}  // namespace velk::platform
