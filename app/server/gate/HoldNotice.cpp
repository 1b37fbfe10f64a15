#include "server/gate/HoldNotice.h"

#include "server/gate/HeldSites.h"
#include "server/gate/RequesterSite.h"
#include "server/gate/WaitText.h"

namespace velk::server {

std::string HoldNotice::title() const {
    return "Заявка, отказана без диалог";
}

std::string HoldNotice::requesterLine() const {
    // Named as the dialogs and the log name it: nothing of the page's may
    // turn or break the agent's words around it, nor pass one site off as
    // another by a character nobody sees.
    const std::string shown = requesterShownText(requester, HeldSites::kMaxShownBytes);
    return "Заявител: " + (shown.empty() ? std::string("(без адрес)") : shown);
}

std::string HoldNotice::message() const {
    const std::string who = requesterLine() + "\n";
    const std::string wait = waitText(timeLeft);
    if (hold == DialogGate::Hold::Crowd) {
        return who +
               "Преди малко бяха отказани диалози на няколко страници, които не сте потвърждавали, затова "
               "заявките им се отказват без диалог още " +
               wait + ".";
    }
    return who +
           "Диалозите на тази страница бяха отказани преди малко, затова заявките ѝ се отказват без диалог "
           "още " +
           wait + ".";
}

std::string HoldNotice::trayMessage() const {
    return message() + "\nАко страницата е ваша, щракнете тук: следващата ѝ заявка ще покаже диалога си.";
}

std::string HoldNotice::letThroughTitle() const {
    return "Страницата е пусната";
}

std::string HoldNotice::letThroughMessage() const {
    return requesterLine() + "\nСледващата ѝ заявка ще покаже диалога си.";
}

}  // namespace velk::server
