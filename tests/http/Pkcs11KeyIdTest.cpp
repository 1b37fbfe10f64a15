/*
 * Checks the two key-id classifiers. A slot id is decimal digits, one colon, then a non-empty,
 * even run of hex digits in either case. A certificate id names a token key when it is such a slot
 * id or a URI that starts with a lowercase "pkcs11:".
 */
#include "infrastructure/http/Pkcs11KeyId.h"

#include <gtest/gtest.h>

namespace velk::core::infra::http {
namespace {

TEST(Pkcs11KeyId, SlotIdsAreDigitsColonAndPairsOfHexDigits) {
    // Each case fails alone: an odd digit count ("0:ABC"), an empty side, a non-hex digit, or a
    // second colon.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"0:A1B2", true}, {"1:ab", true},   {"123:0a1B", true}, {":A1B2", false},
        {"0:", false},    {"0:ABC", false}, {"x:AB", false},    {"1:zz", false},
        {"", false},      {"1a:AB", false}, {"1:AB:CD", false},
    };
    for (const auto& [id, expected] : cases) {
        EXPECT_EQ(isPkcs11SlotId(id), expected) << id;
    }
}

TEST(Pkcs11KeyId, UrisAndSlotIdsNameTokenKeysAndAnythingElseTheStore) {
    EXPECT_TRUE(isPkcs11CertificateId("pkcs11:token=t;id=%01"));
    EXPECT_TRUE(isPkcs11CertificateId("1:ab"));
    EXPECT_FALSE(isPkcs11CertificateId("PKCS11:token=t"));
    EXPECT_FALSE(isPkcs11CertificateId("1:abc"));
    EXPECT_FALSE(isPkcs11CertificateId("0123456789ABCDEF0123456789ABCDEF01234567"));
}

}  // namespace
}  // namespace velk::core::infra::http
