#include <QAbstractItemModel>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/ElidedLabel.h"
#include "ui/HeldSiteList.h"
#include "ui/HeldSitesPanel.h"

namespace velk::ui {
namespace {

QListView& listOf(HeldSitesPanel& panel) {
    return *panel.findChild<QListView*>(QStringLiteral("heldSiteList"));
}

// The rows the list shows now, in order.
std::vector<std::string> rows(HeldSitesPanel& panel) {
    const QAbstractItemModel& model = *listOf(panel).model();
    std::vector<std::string> lines;
    for (int row = 0; row < model.rowCount(); ++row) {
        lines.push_back(model.index(row, 0).data().toString().toStdString());
    }
    return lines;
}

// What the panel says of the selected row: the requester line, then the
// button's spoken name when it can be pressed, or the text that the site
// was let through.
std::string chosen(HeldSitesPanel& panel) {
    std::string line = panel.findChild<ElidedLabel*>(QStringLiteral("requester"))->fullText().toStdString();
    const auto* button = panel.findChild<QPushButton*>(QStringLiteral("letThrough"));
    if (!button->isHidden() && button->isEnabled()) {
        return line + " [" + button->accessibleName().toStdString() + "]";
    }
    for (const QLabel* label : panel.findChildren<QLabel*>()) {
        if (label->property("role") == "muted" && !label->isHidden() && !label->wordWrap()) {
            line += " (" + label->text().toStdString() + ")";
        }
    }
    return line;
}

void press(HeldSitesPanel& panel) {
    panel.findChild<QPushButton*>(QStringLiteral("letThrough"))->click();
}

void search(HeldSitesPanel& panel, const QString& text) {
    panel.findChild<QLineEdit*>(QStringLiteral("heldSiteSearch"))->setText(text);
}

std::string page(int i) {
    return "https://a" + std::to_string(i) + ".pages.dev";
}

// A panel that shows the list, whose owner marks the site let through, as
// the desktop program does.
class HeldSitesPanelTest : public ::testing::Test {
protected:
    HeldSitesPanelTest() {
        panel.onLetThrough = [this](const std::string& site) {
            letThrough.push_back(site);
            list.letThrough(site);
            panel.setEntries(list.entries());
        };
    }

    // The search field's clear button fades in and out by an animation that
    // deletes itself once run out; with no event loop after the test it
    // would be left behind.
    ~HeldSitesPanelTest() override {
        const auto* field = panel.findChild<QLineEdit*>(QStringLiteral("heldSiteSearch"));
        const qreal shown = field->text().isEmpty() ? 0.0 : 1.0;
        for (const QToolButton* button : field->findChildren<QToolButton*>()) {
            if (button->property("opacity").isValid()) {
                QTest::qWaitFor([&] { return button->property("opacity").toReal() == shown; }, 60000);
            }
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    HeldSiteList list;
    HeldSitesPanel panel;
    // The sites let through.
    std::vector<std::string> letThrough;
};

// The main window names the sites told of lately, newest first, as the
// dialogs name them; the first is selected, and the button lets it
// through; the row then says so.
TEST_F(HeldSitesPanelTest, ListsTheSitesToldOfLatelyAndLetsTheSelectedOneThrough) {
    panel.setEntries(list.entries());
    EXPECT_TRUE(panel.isHidden());

    list.told("https://a1.pages.dev", "https://a1.pages.dev");
    list.told("https://example.test", "https://app.example.test");
    list.told("https://a2.pages.dev", "https://a2.pages.dev/x?y");
    list.told("https://a3.pages.dev", "https://a3.pages.dev\u202E\n");
    list.told("https://example.test", "https://app.example.test");
    panel.setEntries(list.entries());
    EXPECT_FALSE(panel.isHidden());
    EXPECT_EQ(rows(panel), (std::vector<std::string>{"https://app.example.test",
                                                     "https://a3.pages.dev\\u202E", "https://a2.pages.dev"}));
    EXPECT_EQ(chosen(panel), "Заявител: https://app.example.test [Пусни https://app.example.test]");
    EXPECT_EQ(panel.findChild<QPushButton*>(QStringLiteral("letThrough"))->text(), "Пусни");

    press(panel);
    EXPECT_EQ(letThrough, std::vector<std::string>{"https://example.test"});
    EXPECT_EQ(rows(panel), (std::vector<std::string>{
                               "https://app.example.test — Следващата ѝ заявка ще покаже диалога си.",
                               "https://a3.pages.dev\\u202E", "https://a2.pages.dev"}));
    EXPECT_EQ(chosen(panel),
              "Заявител: https://app.example.test (Следващата ѝ заявка ще покаже диалога си.)");
    // Pressed again, or double-clicked, a site let through is not sent again.
    press(panel);
    EXPECT_EQ(letThrough.size(), 1u);

    // Told of again, it may be let through again.
    list.told("https://example.test", "https://app.example.test");
    panel.setEntries(list.entries());
    EXPECT_EQ(chosen(panel), "Заявител: https://app.example.test [Пусни https://app.example.test]");
    EXPECT_FALSE(list.letThrough("https://a1.pages.dev"));
}

// The row selected for the person is the site told of last, which the
// window or the tray just named; a row the person chose stays theirs while
// it is listed, whatever is told of meanwhile.
TEST_F(HeldSitesPanelTest, TheSelectionFollowsTheSiteToldOfLastUntilThePersonChoosesOne) {
    list.told(page(1), page(1));
    panel.setEntries(list.entries());
    EXPECT_EQ(chosen(panel), "Заявител: " + page(1) + " [Пусни " + page(1) + "]");
    list.told(page(2), page(2));
    panel.setEntries(list.entries());
    EXPECT_EQ(chosen(panel), "Заявител: " + page(2) + " [Пусни " + page(2) + "]");

    QListView& view = listOf(panel);
    view.setCurrentIndex(view.model()->index(1, 0));
    for (int told = 3; told < 6; ++told) {
        list.told(page(told), page(told));
        list.asking({{page(1), page(1)}});
        panel.setEntries(list.entries());
        EXPECT_EQ(chosen(panel), "Заявител: " + page(1) + " [Пусни " + page(1) + "]") << told;
    }
    // Gone from the list, it gives way to the first row again.
    list.asking({});
    panel.setEntries(list.entries());
    EXPECT_EQ(chosen(panel), "Заявител: " + page(5) + " [Пусни " + page(5) + "]");
    list.told(page(6), page(6));
    panel.setEntries(list.entries());
    EXPECT_EQ(chosen(panel), "Заявител: " + page(6) + " [Пусни " + page(6) + "]");
}

// However many sites a page keeps asking, the list holds them all, past the
// ones told of, by name (the told ones not twice), within a few rows'
// height; the search narrows it, the selection follows, and the site found
// is let through by the button or a double-click on its row. A new look at
// the sites asking keeps the selection on its site.
TEST_F(HeldSitesPanelTest, ListsEverySiteAskingByNameAndFindsTheOneSearchedFor) {
    list.told(page(7), page(7));
    std::vector<HeldSiteList::Entry> asking;
    // Waiting longest first, as the server has them: the application last.
    for (int i = 0; i < 1200; ++i) {
        asking.push_back({page(i), page(i) + "/x"});
    }
    asking.push_back({"https://example.test", "https://App.example.test"});
    asking.push_back({"http://[2001:db8::1]", "http://[2001:db8::1]"});
    list.asking(asking);
    ASSERT_EQ(list.entries().size(), 1202u);

    panel.setEntries(std::vector<HeldSiteList::Entry>(list.entries().begin(), list.entries().begin() + 6));
    const int sixRows = panel.sizeHint().height();
    panel.setEntries(list.entries());
    EXPECT_EQ(panel.sizeHint().height(), sixRows);

    const std::vector<std::string> all = rows(panel);
    ASSERT_EQ(all.size(), 1202u);
    EXPECT_EQ(all[0], page(7));
    EXPECT_EQ(all[1], "http://[2001:db8::1]");
    EXPECT_EQ(all[2], page(0));
    EXPECT_EQ(all[3], page(1));
    EXPECT_EQ(all[4], page(10));
    EXPECT_EQ(all.back(), "https://App.example.test");
    EXPECT_EQ(std::count(all.begin(), all.end(), page(7)), 1);

    struct Case {
        QString text;
        std::vector<std::string> rows;
        std::string chosen;
    };
    const std::vector<Case> cases = {
        {"APP.ex",
         {"https://App.example.test"},
         "Заявител: https://App.example.test [Пусни https://App.example.test]"},
        {"a119",
         {page(119), page(1190), page(1191), page(1192), page(1193), page(1194), page(1195), page(1196),
          page(1197), page(1198), page(1199)},
         "Заявител: " + page(119) + " [Пусни " + page(119) + "]"},
        {"nothing.example", {}, ""},
        {"", all, "Заявител: " + page(7) + " [Пусни " + page(7) + "]"},
    };
    for (const Case& c : cases) {
        search(panel, c.text);
        EXPECT_EQ(rows(panel), c.rows) << c.text.toStdString();
        EXPECT_EQ(chosen(panel), c.chosen) << c.text.toStdString();
    }
    search(panel, "nothing");
    press(panel);
    EXPECT_TRUE(letThrough.empty());

    search(panel, "app.");
    // A new look, in another order and with a site gone, keeps it selected.
    asking.erase(asking.begin());
    std::reverse(asking.begin(), asking.end());
    list.asking(asking);
    panel.setEntries(list.entries());
    EXPECT_EQ(chosen(panel), "Заявител: https://App.example.test [Пусни https://App.example.test]");
    press(panel);
    EXPECT_EQ(letThrough, std::vector<std::string>{"https://example.test"});

    search(panel, "a1199");
    panel.resize(600, 500);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    QListView& view = listOf(panel);
    const QRect row = view.visualRect(view.model()->index(0, 0));
    ASSERT_TRUE(view.viewport()->rect().contains(row.center())) << row.y() << " " << row.height();
    // As a desktop delivers one: a click, then the double-click.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
    EXPECT_EQ(letThrough.size(), 1u);
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
    EXPECT_EQ(letThrough, (std::vector<std::string>{"https://example.test", page(1199)}));
    EXPECT_EQ(rows(panel),
              std::vector<std::string>{page(1199) + " — Следващата ѝ заявка ще покаже диалога си."});
}

// A double-click on a row does what "Пусни" does, with the same words, also
// on the row chosen for the person; the row stays, selected and saying what
// was done, once the server no longer holds the site, until it is held again.
TEST_F(HeldSitesPanelTest, ADoubleClickLetsTheRowThroughAsTheButtonDoesAndTheRowStays) {
    const std::string done = "Следващата ѝ заявка ще покаже диалога си.";
    for (const bool byButton : {true, false}) {
        SCOPED_TRACE(byButton ? "button" : "double-click");
        HeldSiteList held;
        std::vector<std::string> passed;
        HeldSitesPanel shown;
        shown.onLetThrough = [&](const std::string& site) {
            passed.push_back(site);
            held.letThrough(site);
            shown.setEntries(held.entries());
        };
        std::vector<HeldSiteList::Entry> asking = {{"https://b.example", "https://b.example"},
                                                   {"https://a.example", "https://a.example"}};
        held.asking(asking);
        shown.setEntries(held.entries());
        shown.resize(600, 500);
        shown.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&shown));
        // The first row, https://a.example, is chosen for the person.
        if (byButton) {
            press(shown);
        } else {
            QListView& view = listOf(shown);
            const QRect row = view.visualRect(view.model()->index(0, 0));
            QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
            QTest::mouseDClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
        }
        EXPECT_EQ(passed, std::vector<std::string>{"https://a.example"});
        const std::string said = "Заявител: https://a.example (" + done + ")";
        EXPECT_EQ(chosen(shown), said);

        // The server lets go of it; it stays, and so does the selection.
        held.asking({asking[0]});
        shown.setEntries(held.entries());
        EXPECT_EQ(rows(shown),
                  (std::vector<std::string>{"https://a.example — " + done, "https://b.example"}));
        EXPECT_EQ(chosen(shown), said);
        // Held again: listed as held.
        held.asking(asking);
        shown.setEntries(held.entries());
        EXPECT_EQ(rows(shown), (std::vector<std::string>{"https://a.example", "https://b.example"}));
    }
}

}  // namespace
}  // namespace velk::ui
