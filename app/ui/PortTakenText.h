#pragma once

#include <QString>

namespace velk::ui {

// What the person is told while another program holds the local API's port,
// by the tray's message and in the main window: what it means for their
// pages, that the agent takes the port by itself once it is free, and how to
// find the program.
QString portTakenTitle();
QString portTakenMessage(int port);
// The main window's status line meanwhile, in place of "Готов.".
QString portTakenStatus(int port);

}  // namespace velk::ui
