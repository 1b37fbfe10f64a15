#include "infrastructure/portal/ClientKeyWords.h"

#include <string_view>

#include "common/TextUtils.h"
#include "infrastructure/http/Pkcs11KeyId.h"
#include "infrastructure/signing/pins/InvalidPinException.h"
#include "infrastructure/signing/pins/PinLockedException.h"
#include "infrastructure/signing/pins/PinNeededException.h"
#include "infrastructure/signing/pkcs11/ReaderNotAnsweringException.h"
#include "infrastructure/signing/signers/SigningCancelledException.h"
#include "platform/certstore/IssuerChain.h"

namespace velk::core::infra::portal {

namespace {

using http::ClientKeyProblem;

// libcurl's words for a client certificate it could not use.
bool speaksOfTheCertificate(const std::string& error) {
    return ClientKeyWords::friendlyError(error) != error;
}

std::string withOriginal(const std::string& words, const std::string& error) {
    return words + " (Оригинално: " + error + ")";
}

// The server's refusal names what the person holds; what to check is the
// same for both: the certificate itself, and for a file the issuers it
// carries.
// The card is not in its reader: a login is not tried without it.
constexpr const char* kCardOut = "Смарт картата не е в четеца. Поставете картата и опитайте отново.";

constexpr const char* kQualified = "валиден квалифициран сертификат за електронен подпис";

// The key cannot sign what the agent files; the server did not take it to
// log in either. The kind comes from the certificate itself.
std::string notRsa(const http::HttpResponse& response, const std::string& certificate) {
    const std::string kind =
        response.keyKind.empty() ? std::string("EC") : loggableText(response.keyKind, 32);
    return certificate + " не може да подписва: ключът му е " + kind +
           ", а агентът подписва само с RSA ключове. Сървърът на НАП не го прие за вход.";
}

// How the words name what the person holds, and what to check of it.
std::string heldCertificate(ClientKeyWords::Holder holder) {
    switch (holder) {
        case ClientKeyWords::Holder::File:
            return "сертификата за КЕП от файла";
        case ClientKeyWords::Holder::Card:
            return "сертификата за КЕП от смарт картата";
        case ClientKeyWords::Holder::Unknown:
            break;
    }
    return "сертификата за КЕП";
}

std::string checkQualified(ClientKeyWords::Holder holder) {
    return std::string(holder == ClientKeyWords::Holder::Card ? "Проверете дали сертификатът на картата е "
                                                              : "Проверете дали сертификатът е ") +
           kQualified;
}

// The server said that the certificate, or one of its issuers, has expired.
std::string expired(ClientKeyWords::Holder holder) {
    return "Сървърът на НАП не прие " + heldCertificate(holder) +
           ", защото срокът на валидност на сертификата или на някой от издателите му е изтекъл. Проверете "
           "срока на сертификата и при нужда го подновете.";
}

// For a file, the issuers it carries are the person's to check as well.
std::string issuersToo(ClientKeyWords::Holder holder) {
    return holder == ClientKeyWords::Holder::File ? " и дали файлът съдържа и сертификатите на издателите му"
                                                  : "";
}

// The server said that the certificate was revoked: no check of the person's
// makes it usable again.
std::string revoked(ClientKeyWords::Holder holder) {
    return "Сървърът на НАП не прие " + heldCertificate(holder) +
           ", защото сертификатът е оттеглен (прекратен) от издателя си. За вход е нужен друг " + kQualified +
           ".";
}

// The server knows no issuer of the certificate (unknown_ca).
std::string unknownIssuer(ClientKeyWords::Holder holder) {
    return "Сървърът на НАП не прие " + heldCertificate(holder) + ", защото не познава издателя му. " +
           checkQualified(holder) + issuersToo(holder) + ".";
}

// Any other alert refusing the certificate. libcurl's words say nothing
// more (and change with the moment the alert was read): they stay in the
// log, beside the alert's name.
std::string refused(ClientKeyWords::Holder holder) {
    return "Сървърът на НАП не прие " + heldCertificate(holder) + ". " + checkQualified(holder) +
           issuersToo(holder) + ".";
}

// A file's certificate refused where the file held more issuers than are
// weighed for its chain: the issuer the server expects may be among those
// left out, so the file is not blamed for lacking it.
std::string issuersUnweighed() {
    return std::string("Сървърът на НАП не прие сертификата за КЕП от файла. Файлът съдържа повече сертификати "
                       "на издатели, отколкото агентът преглежда (") +
           std::to_string(platform::IssuerChain::kMaxHeld) +
           "), и издателят, който сървърът очаква, може да е сред неизпратените. Проверете дали сертификатът "
           "е " +
           kQualified + " и при нужда изнесете файла отново само с издателите на сертификата.";
}

// What failed when the certificate did not: the connection. libcurl's own
// words stay in the log.
std::string transportFailure(http::TransportProblem problem, ClientKeyWords::Holder holder) {
    switch (problem) {
        case http::TransportProblem::Unreachable:
            return "Сървърът на НАП не може да бъде достигнат. Проверете връзката с интернет и опитайте "
                   "отново.";
        case http::TransportProblem::TimedOut:
            return "Сървърът на НАП не отговори навреме. Опитайте отново по-късно.";
        case http::TransportProblem::ConnectionEnded:
            return "Сървърът на НАП прекъсна връзката, без да отговори. Опитайте отново по-късно.";
        case http::TransportProblem::EndedAfterCertificate:
            // No alert says which: both are told.
            return "Сървърът на НАП прекъсна връзката след " + heldCertificate(holder) +
                   ", без да каже защо: или не е приел сертификата, или е прекъснал връзката по "
                   "друга причина. " +
                   checkQualified(holder) + " и опитайте отново.";
        case http::TransportProblem::ServerFailed:
            return "Защитената връзка със сървъра на НАП не можа да бъде установена поради грешка в сървъра. "
                   "Опитайте отново по-късно.";
        case http::TransportProblem::HelloRefused:
            return "Защитената връзка със сървъра на НАП не можа да започне: сървърът не приема нито една от "
                   "версиите на TLS или от шифрите, които агентът предлага.";
        case http::TransportProblem::ServerNotTrusted:
            return "Сертификатът на сървъра на НАП не премина проверката на агента, затова връзката беше "
                   "прекъсната, преди да бъде изпратено каквото и да е. Проверете датата и часа на компютъра "
                   "и дали прокси или антивирусна програма не подменя защитените връзки.";
        case http::TransportProblem::None:
            break;
    }
    return {};
}

std::string fileFailure(const http::HttpResponse& response) {
    switch (response.keyProblem) {
        case ClientKeyProblem::KeyNotRsa:
            return notRsa(response, "Сертификатът за КЕП от файла");
        case ClientKeyProblem::NoSchemeInCommon:
            return "Сертификатът за КЕП от файла не може да подпише така, както изисква сървърът на НАП: "
                   "сървърът не приема нито един от начините на подпис, които ключът му поддържа.";
        case ClientKeyProblem::ServerRefused:
            if (response.issuersUnweighed) {
                return issuersUnweighed();
            }
            return refused(ClientKeyWords::Holder::File);
        case ClientKeyProblem::CertificateRevoked:
            return revoked(ClientKeyWords::Holder::File);
        case ClientKeyProblem::IssuerUnknown:
            if (response.issuersUnweighed) {
                return issuersUnweighed();
            }
            return unknownIssuer(ClientKeyWords::Holder::File);
        case ClientKeyProblem::NotInStore:
            // The store's own log lines say why (a key of a kind it leaves
            // out, as Ed25519 in a file without a PIN); libcurl's words say
            // nothing more and stay in the log.
            return "Файлът със сертификата за КЕП не е намерен в хранилището на сертификати или "
                   "сертификатът в него не може да бъде прочетен.";
        case ClientKeyProblem::KeyUnreadable:
            return withOriginal("Ключът на сертификата за КЕП не може да бъде прочетен от файла му.",
                                response.error);
        case ClientKeyProblem::CertificateExpired:
            return expired(ClientKeyWords::Holder::File);
        case ClientKeyProblem::KeyCannotSign:
            // As the picker marks the certificate and a signing with it is
            // refused; libcurl's words ("Problem with the local SSL
            // certificate") say nothing more and stay in the log.
            return "Сертификатът за КЕП от файла е НЕПОДХОДЯЩ ЗА ПОДПИС: ключът му не е RSA, а агентът "
                   "подписва само с RSA ключове.";
        case ClientKeyProblem::CertificateRefused:
            return withOriginal(
                "Сертификатът за КЕП от файла не може да се използва за вход: TLS библиотеката го отказва "
                "(твърде слаб ключ или подпис).",
                response.error);
        default:
            break;
    }
    if (speaksOfTheCertificate(response.error)) {
        return withOriginal("Сертификатът за КЕП от файла не може да се използва за вход.", response.error);
    }
    return response.error;
}

std::string cardFailure(const http::HttpResponse& response) {
    if (response.keyProblem == ClientKeyProblem::CardNotInReader) {
        return kCardOut;
    }
    if (response.keyProblem == ClientKeyProblem::ReaderNotAnswering) {
        return signing::ReaderNotAnsweringException().what();
    }
    if (response.keyProblem == ClientKeyProblem::KeyNotRsa) {
        return notRsa(response, "Сертификатът за КЕП от смарт картата");
    }
    if (response.keyProblem == ClientKeyProblem::NoSchemeInCommon) {
        return "Смарт картата не може да подпише така, както изисква сървърът на НАП: сървърът не приема "
               "нито един от начините на подпис, които картата поддържа.";
    }
    if (response.keyProblem == ClientKeyProblem::CannotSignAsAsked) {
        return withOriginal(
            "Смарт картата не може да подпише така, както изисква сървърът: картата подписва само с RSA "
            "PKCS#1 v1.5, а сървърът приема само TLS 1.3, който изисква подпис RSA-PSS.",
            response.error);
    }
    if (response.keyProblem == ClientKeyProblem::CertificateExpired) {
        return expired(ClientKeyWords::Holder::Card);
    }
    if (response.keyProblem == ClientKeyProblem::ServerRefused) {
        return refused(ClientKeyWords::Holder::Card);
    }
    if (response.keyProblem == ClientKeyProblem::CertificateRevoked) {
        return revoked(ClientKeyWords::Holder::Card);
    }
    if (response.keyProblem == ClientKeyProblem::IssuerUnknown) {
        return unknownIssuer(ClientKeyWords::Holder::Card);
    }
    return ClientKeyWords::friendlyError(response.error);
}

}  // namespace

ClientKeyWords::Holder ClientKeyWords::holderOf(std::string_view certificateId) {
    if (certificateId.empty()) {
        return Holder::Unknown;
    }
    return http::isPkcs11CertificateId(certificateId) ? Holder::Card : Holder::File;
}

std::string ClientKeyWords::wrongPin(Holder holder, bool locked) {
    // The signers' own words come first, as every refused PIN is told.
    const std::string refused = signing::InvalidPinException().what();
    switch (holder) {
        case Holder::Card:
            return locked ? signing::PinLockedException().what() : refused + " Смарт картата не го прие.";
        case Holder::File:
            return refused + " Файлът със сертификата за КЕП не се отваря с него.";
        case Holder::Unknown:
            break;
    }
    return refused;
}

std::string ClientKeyWords::loginCancelled() {
    return "Входът в портала на НАП беше отказан.";
}

std::string ClientKeyWords::forFailure(const http::HttpResponse& response, Holder holder) {
    switch (response.keyPinRefusal) {
        case http::KeyPinRefusal::WrongPin:
            return wrongPin(holder, response.keyProblem == ClientKeyProblem::PinLocked);
        case http::KeyPinRefusal::Cancelled:
            return loginCancelled();
        case http::KeyPinRefusal::ReaderNotAnswering:
            return signing::ReaderNotAnsweringException().what();
        case http::KeyPinRefusal::PinNeeded:
            return signing::PinNeededException().what();
        case http::KeyPinRefusal::CardNotInReader:
            return kCardOut;
        case http::KeyPinRefusal::None:
            break;
    }
    if (response.keyProblem == ClientKeyProblem::None) {
        if (std::string words = transportFailure(response.transportProblem, holder); !words.empty()) {
            return words;
        }
    }
    switch (holder) {
        case Holder::File:
            return fileFailure(response);
        case Holder::Card:
            return cardFailure(response);
        case Holder::Unknown:
            break;
    }
    return friendlyError(response.error);
}

std::string ClientKeyWords::friendlyError(const std::string& text) {
    const std::string lower = asciiLower(text);
    for (std::string_view words : {"local ssl certificate", "ssl certificate", "certprob"}) {
        if (lower.find(words) != std::string::npos) {
            return "Сертификатът за КЕП не е достъпен. Проверете че смарт картата е поставена в четеца и "
                   "драйверите са активни. (Оригинално: " +
                   text + ")";
        }
    }
    return text;
}

}  // namespace velk::core::infra::portal
