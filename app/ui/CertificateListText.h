#pragma once

#include <QDateTime>
#include <QString>

#include <string>
#include <vector>

#include "infrastructure/signing/CertificateInfo.h"

namespace velk::ui {

// A certificate validity text ("2025-03-01T08:05:00Z") as a UTC time; a text
// without an offset is read as UTC too. Invalid when empty or unreadable.
QDateTime parseCertificateTime(const std::string& text);

// Whether the certificate's notAfter lies before now. A missing or unreadable
// date never counts as expired.
bool certificateExpired(const signing::CertificateInfo& certificate, const QDateTime& nowUtc);

// Whether the agent can sign with the certificate's key: RSA, or a kind the
// listing does not know.
bool canSignWith(const signing::CertificateInfo& certificate);

// The mark of a certificate the agent cannot sign with, "НЕПОДХОДЯЩ ЗА
// ПОДПИС"; and why, naming its key's kind. Both empty when it can.
QString unsignableTag(const signing::CertificateInfo& certificate);
QString unsignableReason(const signing::CertificateInfo& certificate);

// The lines a certificate shows in the picker: the subject with its tags;
// for a key the agent cannot sign with, why; then the expiry, the issuer and
// where the key is: the store's file that holds it, else the provider (a
// token's label).
QString certificateItemText(const signing::CertificateInfo& certificate, bool expired);

// What tells a certificate apart from the others listed under the subject it
// shows, in the picker's words: its expiry, its issuer and where its key is,
// each where it differs from one of theirs (all of them when none does).
// Empty when no other certificate in listed shows that subject.
QString certificateDistinction(const signing::CertificateInfo& certificate,
                               const std::vector<signing::CertificateInfo>& listed);

}  // namespace velk::ui
