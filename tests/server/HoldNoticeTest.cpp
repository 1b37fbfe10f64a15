#include "server/gate/HoldNotice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "server/gate/WaitText.h"

namespace velk::server {
namespace {

using namespace std::chrono_literals;

TEST(WaitText, SaysAWaitInWholeMinutesAndSecondsInBulgarian) {
    const std::vector<std::pair<std::chrono::seconds, std::string>> cases = {
        {0s, "1 секунда"},  // whoever waits that long may ask again
        {1s, "1 секунда"},
        {2s, "2 секунди"},
        {59s, "59 секунди"},
        {60s, "1 минута"},
        {61s, "1 минута и 1 секунда"},
        {62s, "1 минута и 2 секунди"},
        {120s, "2 минути"},
        {239s, "3 минути и 59 секунди"},
        {300s, "5 минути"},
    };
    for (const auto& [length, text] : cases) {
        EXPECT_EQ(waitText(length), text) << length.count();
    }
}

// The tray message names the requester as the dialogs do, says why it is
// held and how long it still is.
TEST(HoldNotice, NamesTheRequesterWhyItIsHeldAndForHowLong) {
    struct Case {
        HoldNotice notice;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"https://app.example.test", DialogGate::Hold::Site, 7s, "https://site.test"},
         "Заявител: https://app.example.test\n"
         "Диалозите на тази страница бяха отказани преди малко, затова заявките ѝ се отказват без диалог още "
         "7 секунди."},
        {{"https://a7.pages.dev", DialogGate::Hold::Crowd, 80s, "https://site.test"},
         "Заявител: https://a7.pages.dev\n"
         "Преди малко бяха отказани диалози на няколко страници, които не сте потвърждавали, затова заявките "
         "им "
         "се отказват без диалог още 1 минута и 20 секунди."},
        // A local program names any origin it likes: nothing of it may turn
        // or break the agent's words around it, nor pass for another site
        // unseen. Escaped as the log escapes it.
        {{"https://\u202Egro.arn.latrop\u2066", DialogGate::Hold::Site, 2s, "https://site.test"},
         "Заявител: https://\\u202Egro.arn.latrop\\u2066\n"
         "Диалозите на тази страница бяха отказани преди малко, затова заявките ѝ се отказват без диалог още "
         "2 секунди."},
        {{"https://a.test\r\nЗаявка, потвърдена\u2028\x1B[2J", DialogGate::Hold::Site, 2s,
          "https://site.test"},
         "Заявител: https://a.test\\x0D\\x0AЗаявка, потвърдена\\u2028\\x1B[2J\n"
         "Диалозите на тази страница бяха отказани преди малко, затова заявките ѝ се отказват без диалог още "
         "2 секунди."},
        {{"\u200B\u202D", DialogGate::Hold::Site, 1s, "https://site.test"},
         "Заявител: \\u200B\\u202D\n"
         "Диалозите на тази страница бяха отказани преди малко, затова заявките ѝ се отказват без диалог още "
         "1 секунда."},
        {{"", DialogGate::Hold::Site, 1s, "https://site.test"},
         "Заявител: (без адрес)\n"
         "Диалозите на тази страница бяха отказани преди малко, затова заявките ѝ се отказват без диалог още "
         "1 секунда."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.notice.title(), "Заявка, отказана без диалог");
        EXPECT_EQ(c.notice.message(), c.message);
        // By the tray, a click on it lets the site through; and the message
        // that says it was names it the same way.
        EXPECT_EQ(
            c.notice.trayMessage(),
            c.message + "\nАко страницата е ваша, щракнете тук: следващата ѝ заявка ще покаже диалога си.");
        EXPECT_EQ(c.notice.letThroughTitle(), "Страницата е пусната");
        EXPECT_EQ(c.notice.letThroughMessage(),
                  c.message.substr(0, c.message.find('\n')) + "\nСледващата ѝ заявка ще покаже диалога си.");
    }
}

}  // namespace
}  // namespace velk::server
