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
    for (QWidget* row : panel.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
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

// The main window names the sites told of lately, newest first, as the
// dialogs name them, each with a button that lets it through; the site of
// the button pressed goes to the owner, and the row then says so.
TEST(HeldSitesPanelTest, ListsTheSitesToldOfLatelyAndLetsThePressedOneThrough) {
    HeldSiteList list;
    HeldSitesPanel panel;
    std::vector<std::string> letThrough;
    panel.onLetThrough = [&](const std::string& site) {
        letThrough.push_back(site);
        list.letThrough(site);
        panel.setEntries(list.entries());
    };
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

}  // namespace
}  // namespace velk::ui
