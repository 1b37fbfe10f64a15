#include "platform/certstore/Pkcs8KeyCheck.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>

#include <openssl/asn1.h>
#include <openssl/objects.h>

namespace velk::platform {

namespace {

using Bytes = std::span<const unsigned char>;
using Result = Pkcs8KeyCheck::Result;
using Verdict = Pkcs8KeyCheck::Verdict;

constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kSequence = 0x30;

struct Element {
    unsigned char tag = 0;
    Bytes content;
};

// The DER element at the start of in, taken off it. Only what keys are
// written with: one-byte tags and definite lengths; nothing for any other
// start, which then is not read as a key at all.
std::optional<Element> take(Bytes& in) {
    if (in.size() < 2 || (in[0] & 0x1F) == 0x1F) {
        return std::nullopt;
    }
    std::size_t length = in[1];
    std::size_t header = 2;
    if ((length & 0x80) != 0) {
        const std::size_t octets = length & 0x7F;
        // 0: the indefinite length of BER.
        if (octets == 0 || octets > 4 || in.size() < header + octets) {
            return std::nullopt;
        }
        length = 0;
        for (std::size_t i = 0; i < octets; ++i) {
            length = (length << 8) | in[header + i];
        }
        header += octets;
    }
    if (length > in.size() - header) {
        return std::nullopt;
    }
    const Element element{in[0], in.subspan(header, length)};
    in = in.subspan(header + length);
    return element;
}

// An INTEGER's size in bits, its leading zero bytes and bits not counted.
std::int64_t bitsOf(Bytes integer) {
    std::size_t first = 0;
    while (first < integer.size() && integer[first] == 0) {
        ++first;
    }
    if (first == integer.size()) {
        return 0;
    }
    std::int64_t bits = static_cast<std::int64_t>(integer.size() - first) * 8;
    for (unsigned char top = integer[first]; (top & 0x80) == 0; top = static_cast<unsigned char>(top << 1)) {
        --bits;
    }
    return bits;
}

// The largest of the INTEGERs in content, which holds nothing else; nothing
// when it does.
std::optional<std::int64_t> largestInteger(Bytes content) {
    std::int64_t largest = 0;
    while (!content.empty()) {
        const std::optional<Element> element = take(content);
        if (!element || element->tag != kInteger) {
            return std::nullopt;
        }
        largest = std::max(largest, bitsOf(element->content));
    }
    return largest;
}

Result refuse(Pkcs12Excess::Kind kind, std::int64_t value) {
    return {Verdict::Refuse, Pkcs12Excess{kind, value}};
}

// RSAPrivateKey: a SEQUENCE of INTEGERs (version, modulus, exponents,
// primes), the last item of a multi-prime key a SEQUENCE of SEQUENCEs of
// INTEGERs. Every number within the bound, not the modulus alone: the
// signature computes with each prime.
Result rsa(Bytes der) {
    const std::optional<Element> key = take(der);
    if (!key || key->tag != kSequence) {
        return {};
    }
    std::int64_t largest = 0;
    Bytes items = key->content;
    while (!items.empty()) {
        const std::optional<Element> item = take(items);
        if (!item) {
            return {};
        }
        if (item->tag == kInteger) {
            largest = std::max(largest, bitsOf(item->content));
            continue;
        }
        if (item->tag != kSequence) {
            return {};
        }
        Bytes otherPrimes = item->content;
        while (!otherPrimes.empty()) {
            const std::optional<Element> prime = take(otherPrimes);
            const std::optional<std::int64_t> numbers =
                prime && prime->tag == kSequence ? largestInteger(prime->content) : std::nullopt;
            if (!numbers) {
                return {};
            }
            largest = std::max(largest, *numbers);
        }
    }
    if (largest > Pkcs8KeyCheck::kMaxRsaBits) {
        return refuse(Pkcs12Excess::Kind::RsaKeyBits, largest);
    }
    return {Verdict::Decode, std::nullopt};
}

// ECPrivateKey with the curve's parameters beside it: by the size of both.
// OpenSSL refuses fields past 661 bits itself, before it computes the public
// point; the bound keeps what it parses as small as real keys.
Result ec(Bytes der, const X509_ALGOR* algorithm) {
    auto bytes = static_cast<std::int64_t>(der.size());
    const ASN1_TYPE* parameters = algorithm == nullptr ? nullptr : algorithm->parameter;
    if (parameters != nullptr && parameters->type == V_ASN1_SEQUENCE &&
        parameters->value.sequence != nullptr) {
        bytes += ASN1_STRING_length(parameters->value.sequence);
    }
    if (bytes > Pkcs8KeyCheck::kMaxEcBytes) {
        return refuse(Pkcs12Excess::Kind::EcKeyBytes, bytes);
    }
    return {Verdict::Decode, std::nullopt};
}

}  // namespace

Pkcs8KeyCheck::Result Pkcs8KeyCheck::judge(const PKCS8_PRIV_KEY_INFO* key) {
    const ASN1_OBJECT* kind = nullptr;
    const unsigned char* der = nullptr;
    int length = 0;
    const X509_ALGOR* algorithm = nullptr;
    if (key == nullptr || PKCS8_pkey_get0(&kind, &der, &length, &algorithm, key) != 1 || kind == nullptr ||
        length < 0 || (der == nullptr && length > 0)) {
        return {};
    }
    const Bytes bytes(der, static_cast<std::size_t>(length));
    // Named by its algorithm, never by decoding it.
    switch (const int nid = OBJ_obj2nid(kind)) {
        case NID_rsaEncryption:
            return rsa(bytes);
        case NID_X9_62_id_ecPublicKey:
            return ec(bytes, algorithm);
        default:
            return {Verdict::LeaveOut, std::nullopt, nid};
    }
}

std::string Pkcs8KeyCheck::leftOut(const std::string& shownPath, const std::vector<int>& kinds) {
    const auto nameOf = [](int nid) -> const char* { return nid == NID_undef ? nullptr : OBJ_nid2sn(nid); };
    if (kinds.size() == 1) {
        const char* name = nameOf(kinds.front());
        if (name == nullptr) {
            return "CertStore: left out its private key of a kind this agent does not know: " + shownPath;
        }
        return "CertStore: left out its " + std::string(name) +
               " private key, a kind this agent does not use (it uses RSA and EC keys only): " + shownPath;
    }
    std::string names;
    for (const int nid : kinds) {
        const char* name = nameOf(nid);
        names += (names.empty() ? "" : ", ") + std::string(name != nullptr ? name : "unknown");
    }
    return "CertStore: left out " + std::to_string(kinds.size()) + " private keys (" + names +
           "), of kinds this agent does not use (it uses RSA and EC keys only): " + shownPath;
}

}  // namespace velk::platform
