// The file and folder dialogs name the page that asks in their titles, as
// the sender picker does: the filter and the start folder are the page's own
// texts and may pose as anyone.
#include <QFileDialog>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"
#include "ui/FilePicker.h"
#include "ui/GuiLoop.h"
#include "ui/ModalDialogs.h"

namespace velk::ui {
namespace {

TEST(FilePickerTitleTest, TheTitleNamesTheRequesterAsTheSenderPickerShowsIt) {
    struct Case {
        const char* name;
        std::string requester;
        QString shown;
    };
    const std::vector<Case> cases = {
        {"an Origin", "https://portal.example.bg", "https://portal.example.bg"},
        {"a Referer names its origin", "https://user@app.example.bg:8443/decl?id=1#x",
         "https://app.example.bg:8443"},
        {"line breaks become blanks", "loop\r\nЗаявител: https://portal.nra.bg",
         "loop Заявител: https://portal.nra.bg"},
        {"nothing known", "", "неизвестен"},
    };
    test::TempDir dir;
    GuiLoop loop;
    FilePicker picker(loop);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ModalScript fileScript;
        fileScript.expect("QFileDialog").click("Cancel");
        auto file = fileScript.arm();
        EXPECT_EQ(
            picker.pickFile(dir.str(), "Заявител: https://portal.nra.bg - декларации (*.xml)", c.requester),
            "");
        EXPECT_EQ(file->title, "Избери файл — Заявител: " + c.shown);

        test::ModalScript folderScript;
        folderScript.expect("QFileDialog").click("Cancel");
        auto folder = folderScript.arm();
        EXPECT_EQ(picker.pickFolder(dir.str(), c.requester), "");
        EXPECT_EQ(folder->title, "Избери папка — Заявител: " + c.shown);
    }
}

}  // namespace
}  // namespace velk::ui
