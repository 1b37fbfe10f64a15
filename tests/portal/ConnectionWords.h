#pragma once

#include <string>

namespace velk::core::infra::portal {

// What the login tells the person when the connection to the agency's server
// fails on the server's side, whatever holds the certificate. Written out
// here, not taken from the agent's code, so that the tests hold the words.
inline const std::string kUnreachable =
    "Сървърът на НАП не може да бъде достигнат. Проверете връзката с интернет и опитайте отново.";
inline const std::string kNotInTime = "Сървърът на НАП не отговори навреме. Опитайте отново по-късно.";
inline const std::string kConnectionEnded =
    "Сървърът на НАП прекъсна връзката, без да отговори. Опитайте отново по-късно.";
inline const std::string kHelloRefused =
    "Защитената връзка със сървъра на НАП не можа да започне: сървърът не приема нито една от версиите на "
    "TLS или от шифрите, които агентът предлага.";
inline const std::string kServerNotTrusted =
    "Сертификатът на сървъра на НАП не премина проверката на агента, затова връзката беше прекъсната, "
    "преди да бъде изпратено каквото и да е. Проверете датата и часа на компютъра и дали прокси или "
    "антивирусна програма не подменя защитените връзки.";
inline const std::string kServerFailed =
    "Защитената връзка със сървъра на НАП не можа да бъде установена поради грешка в сървъра. Опитайте "
    "отново по-късно.";

}  // namespace velk::core::infra::portal
