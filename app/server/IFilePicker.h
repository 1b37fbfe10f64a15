#pragma once

#include <string>

#include "server/GuiThreadObject.h"

namespace velk::server {

// The system's file and folder dialogs. Both run on the GUI thread and return
// the empty text when the user cancels. requester is who asks (a request's
// Origin, else its Referer), which the dialog names.
class IFilePicker : public GuiThreadObject {
public:
    // An empty filter means every file.
    virtual std::string pickFile(const std::string& startDir, const std::string& filter,
                                 const std::string& requester) = 0;
    virtual std::string pickFolder(const std::string& startDir, const std::string& requester) = 0;
};

}  // namespace velk::server
