#include "platform/certstore/Pkcs12Reader.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include "platform/QuitRequest.h"
#include "platform/certstore/Pkcs12Bags.h"
#include "platform/certstore/Pkcs8KeyCheck.h"

namespace velk::platform {

namespace {

using Outcome = Pkcs12Contents::Outcome;
using Pkcs8InfoPtr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenSslDeleter<PKCS8_PRIV_KEY_INFO_free>>;

std::string localKeyId(const PKCS12_SAFEBAG* bag) {
    const ASN1_TYPE* attr = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    if (attr == nullptr || attr->type != V_ASN1_OCTET_STRING) {
        return {};
    }
    const ASN1_OCTET_STRING* id = attr->value.octet_string;
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(id)),
                       static_cast<std::size_t>(ASN1_STRING_length(id)));
}

bool sameKey(X509* certificate, EVP_PKEY* key) {
    EVP_PKEY* publicKey = certificate == nullptr ? nullptr : X509_get0_pubkey(certificate);
    const bool same = publicKey != nullptr && key != nullptr && EVP_PKEY_eq(publicKey, key) == 1;
    ERR_clear_error();
    return same;
}

// One read in progress: which password was taken, what is open.
class Reading {
public:
    Reading(const PKCS12* p12, std::span<const char* const> passwords, Pkcs12Contents& out)
        : p12_(p12), passwords_(passwords), out_(out), check_(p12, passwords) {}

    Outcome run() {
        if (check_.excess()) {
            out_.excess = check_.excess();
            return Outcome::Refused;
        }
        const AuthSafesPtr parts(PKCS12_unpack_authsafes(p12_));
        if (!parts) {
            return Outcome::Malformed;
        }
        if (PKCS12_mac_present(p12_) == 1) {
            if (!verifyMac()) {
                return ended_;
            }
        }
        for (int i = 0; i < sk_PKCS7_num(parts.get()); ++i) {
            PKCS7* part = sk_PKCS7_value(parts.get(), i);
            if (PKCS7_type_is_data(part)) {
                const SafeBagsPtr bags(PKCS12_unpack_p7data(part));
                if (!readBags(bags.get())) {
                    return ended_;
                }
            } else if (PKCS7_type_is_encrypted(part)) {
                if (!readEncryptedPart(part, static_cast<std::size_t>(i))) {
                    return ended_;
                }
            }
        }
        return locked_ ? Outcome::Locked : Outcome::Opened;
    }

private:
    // The passwords to try on a derivation: the one taken, else (for the
    // first encrypted item of a file without a MAC) each in turn.
    std::vector<const char*> passwordsFor(const X509_ALGOR* encryption) {
        if (taken_) {
            return {password_};
        }
        return Pkcs12IterationCheck::passwordsFor(encryption, passwords_);
    }

    // The password-th of those tried opened the file: the rest is derived
    // with it, once the check has counted it. False when the read ends then.
    bool take(const std::vector<const char*>& tried, std::size_t password) {
        taken_ = true;
        password_ = tried[password];
        check_.opened(password + 1);
        return refusedIfExcess();
    }

    bool refusedIfExcess() {
        if (!check_.excess()) {
            return true;
        }
        out_.excess = check_.excess();
        return end(Outcome::Refused);
    }

    // False when the read ends: the process is ending, or what the password
    // opens is more work than the read may do.
    bool verifyMac() {
        const std::vector<const char*> passwords = Pkcs12IterationCheck::passwordsForMac(p12_, passwords_);
        for (std::size_t i = 0; i < passwords.size(); ++i) {
            if (QuitRequest::raised()) {
                return end(Outcome::GivenUp);
            }
            if (PKCS12_verify_mac(const_cast<PKCS12*>(p12_), passwords[i],
                                  passwords[i] == nullptr ? 0 : -1) == 1) {
                return take(passwords, i);
            }
        }
        locked_ = true;
        return true;
    }

    bool readEncryptedPart(PKCS7* part, std::size_t index) {
        if (locked_) {
            out_.lockedParts = true;
            return true;
        }
        SafeBagsPtr bags;
        const std::vector<const char*> passwords = passwordsFor(encryptionOfPart(part));
        for (std::size_t i = 0; i < passwords.size() && !bags; ++i) {
            if (QuitRequest::raised()) {
                return end(Outcome::GivenUp);
            }
            // The password's length is taken from it, as PKCS12_parse does.
            bags.reset(PKCS12_unpack_p7encdata(part, passwords[i], -1));
            if (bags && !taken_ && !take(passwords, i)) {
                return false;
            }
        }
        if (!bags) {
            // Without a MAC, the first encrypted item tells whether a
            // password opens the file.
            locked_ = locked_ || !taken_;
            out_.lockedParts = true;
            return true;
        }
        check_.addOpenedPart(index, bags.get());
        return refusedIfExcess() && readBags(bags.get());
    }

    bool readBags(const STACK_OF(PKCS12_SAFEBAG) * bags) {
        return forEachBagInOrder(bags, [this](const PKCS12_SAFEBAG* bag) { return readBag(bag); });
    }

    bool readBag(const PKCS12_SAFEBAG* bag) {
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_certBag:
                if (PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate) {
                    if (X509Ptr certificate{PKCS12_SAFEBAG_get1_cert(bag)}) {
                        out_.certificates.push_back({std::move(certificate), localKeyId(bag)});
                    }
                }
                return true;
            case NID_keyBag:
                return readKey(PKCS12_SAFEBAG_get0_p8inf(bag), bag);
            case NID_pkcs8ShroudedKeyBag:
                return readShroudedKey(bag);
            default:
                return true;
        }
    }

    bool readShroudedKey(const PKCS12_SAFEBAG* bag) {
        if (locked_) {
            out_.lockedKeyIds.push_back(localKeyId(bag));
            return true;
        }
        Pkcs8InfoPtr info;
        const std::vector<const char*> passwords = passwordsFor(encryptionOfKey(bag));
        for (std::size_t i = 0; i < passwords.size() && !info; ++i) {
            if (QuitRequest::raised()) {
                return end(Outcome::GivenUp);
            }
            info.reset(PKCS12_decrypt_skey(bag, passwords[i], -1));
            if (info && !taken_ && !take(passwords, i)) {
                return false;
            }
        }
        if (!info) {
            locked_ = locked_ || !taken_;
            out_.lockedKeyIds.push_back(localKeyId(bag));
            return true;
        }
        return readKey(info.get(), bag);
    }

    // A key in clear, or as its password decrypted it: decoded only when the
    // check of its kind and size lets it; one that does not decode is passed
    // over, one of a kind not used is named only. False when the file is
    // refused for it.
    bool readKey(const PKCS8_PRIV_KEY_INFO* info, const PKCS12_SAFEBAG* bag) {
        const Pkcs8KeyCheck::Result check = Pkcs8KeyCheck::judge(info);
        switch (check.verdict) {
            case Pkcs8KeyCheck::Verdict::Refuse:
                out_.excess = check.excess;
                return end(Outcome::Refused);
            case Pkcs8KeyCheck::Verdict::LeaveOut:
                out_.leftOutKinds.push_back(check.kind);
                return true;
            case Pkcs8KeyCheck::Verdict::Skip:
                return true;
            case Pkcs8KeyCheck::Verdict::Decode:
                break;
        }
        if (EvpPkeyPtr key{EVP_PKCS82PKEY(info)}) {
            out_.keys.push_back({std::move(key), localKeyId(bag)});
        }
        return true;
    }

    bool end(Outcome outcome) {
        ended_ = outcome;
        return false;
    }

    const PKCS12* p12_;
    std::span<const char* const> passwords_;
    Pkcs12Contents& out_;
    Pkcs12IterationCheck check_;
    bool taken_ = false;
    const char* password_ = nullptr;
    bool locked_ = false;
    Outcome ended_ = Outcome::Malformed;
};

}  // namespace

EVP_PKEY* Pkcs12Contents::keyOf(X509* certificate) const {
    for (const Key& key : keys) {
        if (sameKey(certificate, key.key.get())) {
            return key.key.get();
        }
    }
    return nullptr;
}

X509* Pkcs12Contents::certificateOf(EVP_PKEY* key) const {
    for (const Certificate& certificate : certificates) {
        if (sameKey(certificate.certificate.get(), key)) {
            return certificate.certificate.get();
        }
    }
    return nullptr;
}

Pkcs12Contents Pkcs12Reader::read(const PKCS12* p12, std::span<const char* const> passwords) {
    Pkcs12Contents contents;
    if (p12 != nullptr) {
        Reading reading(p12, passwords, contents);
        contents.outcome = reading.run();
    }
    // Whatever the file made OpenSSL complain of stays with it.
    ERR_clear_error();
    return contents;
}

}  // namespace velk::platform
