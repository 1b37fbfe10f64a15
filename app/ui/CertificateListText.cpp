#include "ui/CertificateListText.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>

#include "ui/ShownText.h"

namespace velk::ui {

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("CertificatePickerDialog", text);
}

QString utf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// The parts of a certificate's details line, each empty when its source is.
QString expiryPart(const signing::CertificateInfo& certificate) {
    if (certificate.notAfter.empty()) {
        return {};
    }
    const QDateTime notAfter = parseCertificateTime(certificate.notAfter);
    return tr("до %1").arg(notAfter.isValid() ? notAfter.toString(QStringLiteral("dd.MM.yyyy"))
                                              : utf8(certificate.notAfter));
}

QString issuerPart(const signing::CertificateInfo& certificate) {
    return certificate.issuer.empty() ? QString() : tr("издаден от: %1").arg(shownLine(certificate.issuer));
}

// A key in the store is a file the user put there: named by it, not by the
// Windows provider the signing code takes it for.
QString keyPlacePart(const signing::CertificateInfo& certificate) {
    if (!certificate.storeFile.empty()) {
        return tr("файл в хранилището: %1").arg(shownLineAsTyped(certificate.storeFile));
    }
    return certificate.provider.empty() ? QString() : shownLine(certificate.provider);
}

using DetailPart = QString (*)(const signing::CertificateInfo&);
constexpr DetailPart kDetailParts[] = {expiryPart, issuerPart, keyPlacePart};

QString joinDetails(const QStringList& parts) {
    return parts.join(QStringLiteral("   ·   "));
}

}  // namespace

QDateTime parseCertificateTime(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    // Qt's ISO reading takes "Z" and numeric offsets; a bare time would be
    // local, but the signer's texts are UTC.
    QDateTime time = QDateTime::fromString(utf8(text), Qt::ISODate);
    if (!time.isValid()) {
        return {};
    }
    if (time.timeSpec() == Qt::LocalTime) {
        time.setTimeSpec(Qt::UTC);
    }
    return time.toUTC();
}

bool certificateExpired(const signing::CertificateInfo& certificate, const QDateTime& nowUtc) {
    const QDateTime notAfter = parseCertificateTime(certificate.notAfter);
    return notAfter.isValid() && notAfter < nowUtc;
}

bool canSignWith(const signing::CertificateInfo& certificate) {
    return certificate.keyTypeUnlessRsa.empty();
}

QString unsignableTag(const signing::CertificateInfo& certificate) {
    return canSignWith(certificate) ? QString() : tr("НЕПОДХОДЯЩ ЗА ПОДПИС");
}

QString unsignableReason(const signing::CertificateInfo& certificate) {
    if (canSignWith(certificate)) {
        return {};
    }
    return tr("ключ %1 — агентът подписва само с RSA ключове").arg(utf8(certificate.keyTypeUnlessRsa));
}

QString certificateItemText(const signing::CertificateInfo& certificate, bool expired) {
    QStringList tags;
    if (certificate.hardware) {
        tags << tr("хардуер");
    }
    if (expired) {
        tags << tr("ИЗТЕКЪЛ");
    }
    if (!canSignWith(certificate)) {
        tags << unsignableTag(certificate);
    }
    // The certificate's names, a token's label and a file's name are outside
    // text, shown as a page's words are.
    QString first = shownLine(certificate.subject);
    if (!tags.isEmpty()) {
        first += QStringLiteral("  ") + tags.join(QLatin1Char(' '));
    }

    // Why a key cannot sign has a line of its own: beside the details it
    // would push the file's name out of sight.
    if (!canSignWith(certificate)) {
        first += QLatin1Char('\n') + unsignableReason(certificate);
    }
    QStringList details;
    for (const DetailPart part : kDetailParts) {
        if (const QString text = part(certificate); !text.isEmpty()) {
            details << text;
        }
    }
    if (details.isEmpty() && !canSignWith(certificate)) {
        return first;
    }
    return first + QLatin1Char('\n') + joinDetails(details);
}

QString certificateDistinction(const signing::CertificateInfo& certificate,
                               const std::vector<signing::CertificateInfo>& listed) {
    // The same subject as a person reads it: one that differs only by a
    // character nobody sees is the same to them.
    const QString subject = shownLine(certificate.subject);
    std::vector<const signing::CertificateInfo*> namesakes;
    for (const signing::CertificateInfo& other : listed) {
        if (other.id != certificate.id && shownLine(other.subject) == subject) {
            namesakes.push_back(&other);
        }
    }
    if (namesakes.empty()) {
        return {};
    }
    QStringList differing;
    QStringList all;
    for (const DetailPart part : kDetailParts) {
        const QString text = part(certificate);
        const bool differs =
            std::any_of(namesakes.begin(), namesakes.end(),
                        [&](const signing::CertificateInfo* other) { return part(*other) != text; });
        if (!text.isEmpty()) {
            all << text;
            if (differs) {
                differing << text;
            }
        }
    }
    return joinDetails(differing.isEmpty() ? all : differing);
}

}  // namespace velk::ui
