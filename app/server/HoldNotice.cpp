/*
 * Builds the hold notice's title and text: who is held back and for how long, worded for a crowd
 * hold or for one site.
 */
#include "server/HoldNotice.h"

#include "server/WaitText.h"

namespace velk::server {

std::string HoldNotice::title() const {
    return "Заявка, отказана без диалог";
}

std::string HoldNotice::message() const {
    // An empty requester gets a fixed placeholder.
    const std::string who =
        "Заявител: " + (requester.empty() ? std::string("(без адрес)") : requester) + "\n";
    const std::string wait = waitText(timeLeft);
    // Any hold other than Crowd gets the single-site wording below.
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

}  // namespace velk::server
