#pragma once

#include <stdexcept>

namespace velk::core {

// The settings store refused to save a sender; what() says why, in the words
// the main window shows.
class SenderRefusedException : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

}  // namespace velk::core
