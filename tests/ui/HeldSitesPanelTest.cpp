#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/ElidedLabel.h"
#include "ui/HeldSiteList.h"
#include "ui/HeldSitesPanel.h"

namespace velk::ui {
namespace {

// What the panel shows, row by row: the requester line, then the button's
// spoken name or the text that the site was let through.
std::vector<std::string> shown(HeldSitesPanel& panel) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::vector<std::string> lines;
    for (QWidget* row : panel.findChildren<QWidget*>(QStringLiteral("heldSite"))) {
        const auto* requester = row->findChild<ElidedLabel*>(QStringLiteral("requester"));
        if (requester == nullptr) {
            continue;
        }
        std::string line = requester->fullText().toStdString();
        if (const auto* button = row->findChild<QPushButton*>()) {
            line += " [" + button->accessibleName().toStdString() + "]";
        } else {
            for (const QLabel* label : row->findChildren<QLabel*>()) {
                if (label != requester) {
                    line += " (" + label->text().toStdString() + ")";
                }
            }
        }
        lines.push_back(line);
    }
    return lines;
}

QPushButton* buttonOf(HeldSitesPanel& panel, const QString& spokenName) {
    for (QPushButton* button : panel.findChildren<QPushButton*>()) {
        if (button->accessibleName() == spokenName) {
            return button;
        }
    }
    return nullptr;
}

// A panel that shows the list, whose owner marks the site of a button
// pressed let through, as the desktop program does.
class HeldSitesPanelTest : public ::testing::Test {
protected:
    HeldSitesPanelTest() {
        panel.onLetThrough = [this](const std::string& site) {
            letThrough.push_back(site);
            list.letThrough(site);
            panel.setEntries(list.entries());
        };
    }

    HeldSiteList list;
    HeldSitesPanel panel;
    // The sites of the buttons pressed.
    std::vector<std::string> letThrough;
};

// The main window names the sites told of lately, newest first, as the
// dialogs name them, each with a button that lets it through; the site of
// the button pressed goes to the owner, and the row then says so.
TEST_F(HeldSitesPanelTest, ListsTheSitesToldOfLatelyAndLetsThePressedOneThrough) {
    panel.setEntries(list.entries());
    EXPECT_TRUE(panel.isHidden());

    list.told("https://a1.pages.dev", "https://a1.pages.dev");
    list.told("https://example.test", "https://app.example.test");
    list.told("https://a2.pages.dev", "https://a2.pages.dev/x?y");
    list.told("https://a3.pages.dev", "https://a3.pages.dev\u202E\n");
    list.told("https://example.test", "https://app.example.test");
    panel.setEntries(list.entries());
    EXPECT_FALSE(panel.isHidden());
    EXPECT_EQ(shown(panel), (std::vector<std::string>{
                                "Заявител: https://app.example.test [Пусни https://app.example.test]",
                                "Заявител: https://a3.pages.dev [Пусни https://a3.pages.dev]",
                                "Заявител: https://a2.pages.dev [Пусни https://a2.pages.dev]",
                            }));

    QPushButton* app = buttonOf(panel, QStringLiteral("Пусни https://app.example.test"));
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->text(), "Пусни");
    app->click();
    EXPECT_EQ(letThrough, std::vector<std::string>{"https://example.test"});
    EXPECT_EQ(shown(panel),
              (std::vector<std::string>{
                  "Заявител: https://app.example.test (Следващата ѝ заявка ще покаже диалога си.)",
                  "Заявител: https://a3.pages.dev [Пусни https://a3.pages.dev]",
                  "Заявител: https://a2.pages.dev [Пусни https://a2.pages.dev]",
              }));

    // Told of again, it may be let through again.
    list.told("https://example.test", "https://app.example.test");
    panel.setEntries(list.entries());
    EXPECT_NE(buttonOf(panel, QStringLiteral("Пусни https://app.example.test")), nullptr);
    EXPECT_FALSE(list.letThrough("https://a1.pages.dev"));
}

// Beside the sites told of, the panel lists the other sites that keep
// asking, those waiting longest first, so the person can let through one
// the tray has not come to yet; a page's many sites scroll within a few
// rows' height rather than grow the window.
TEST_F(HeldSitesPanelTest, ListsTheOtherSitesAskingAfterThoseToldOfWithinAFewRowsHeight) {
    const auto page = [](int i) { return "https://a" + std::to_string(i) + ".pages.dev"; };
    list.told(page(1), page(1));
    std::vector<HeldSiteList::Entry> asking;
    for (int i = 0; i < 60; ++i) {
        asking.push_back({page(i), page(i) + "/x", false});
    }
    list.asking(asking);
    // The told one first and not twice; then the asking ones, the first
    // kMaxAsking of them.
    ASSERT_EQ(list.entries().size(), HeldSiteList::kMaxAsking);
    EXPECT_EQ(list.entries()[0].site, page(1));
    EXPECT_EQ(list.entries()[1].site, page(0));
    EXPECT_EQ(list.entries()[2].site, page(2));
    EXPECT_EQ(list.entries().back().site, page(HeldSiteList::kMaxAsking - 1));

    panel.setEntries(std::vector<HeldSiteList::Entry>(list.entries().begin(), list.entries().begin() + 6));
    const int sixRows = panel.sizeHint().height();
    panel.setEntries(list.entries());
    EXPECT_EQ(panel.sizeHint().height(), sixRows);
    EXPECT_EQ(shown(panel).size(), HeldSiteList::kMaxAsking);

    const std::string last = page(HeldSiteList::kMaxAsking - 1);
    QPushButton* button = buttonOf(panel, QString::fromStdString("Пусни " + last));
    ASSERT_NE(button, nullptr);
    button->click();
    EXPECT_EQ(letThrough, std::vector<std::string>{last});
    EXPECT_EQ(shown(panel).back(), "Заявител: " + last + " (Следващата ѝ заявка ще покаже диалога си.)");

    // A new look at the sites asking replaces the last one's.
    list.asking({{page(99), page(99), false}});
    EXPECT_EQ(list.entries().size(), 2u);
    EXPECT_EQ(list.entries()[1].site, page(99));
}

}  // namespace
}  // namespace velk::ui
