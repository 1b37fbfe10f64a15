#pragma once

#include <string>

#include <openssl/x509.h>

#include "infrastructure/signing/Bytes.h"
#include "infrastructure/signing/CertificateInfo.h"
#include "platform/certstore/CertificateKeyType.h"

namespace velk::signing {

// Texts of a certificate as both signers list them.

// RFC 2253 order, ", " between components, non-ASCII characters as raw UTF-8
// (not escaped): "CN=Иван Петров, O=Фирма, C=BG".
std::string certificateNameText(const X509_NAME* name);

// "2025-03-01T08:05:00Z" in UTC; empty when missing or not convertible.
std::string certificateTimeText(const ASN1_TIME* time);

// The serial number's encoded bytes in upper-case hexadecimal, leading zero
// bytes kept (as the certificate store keeps them).
std::string serialEncodedHex(const X509* certificate);

// The serial number as a number in upper-case hexadecimal: no leading zeros,
// a minus sign for a negative one.
std::string serialNumberHex(const X509* certificate);

// Fills subject, issuer and the validity texts.
void fillNamesAndValidity(const X509* certificate, CertificateInfo& info);

// How a log line names a certificate: its subject's common name (the whole
// subject when it has none), escaped for the log, and its id in parentheses:
// "Иван Петров (3:A107)". The id alone when the DER does not parse.
std::string certificateLogName(const Bytes& der, const std::string& certificateId);

// The kind of the certificate's key when it is not RSA, as the store tells it.
using platform::keyTypeUnlessRsa;

}  // namespace velk::signing
