#pragma once

#include <stdexcept>

namespace velk::signing {

// The card reader's driver (a PKCS#11 module) does not answer: a call into it
// has not returned within its bound, so no further call is made until it does.
// what() tells the person, in Bulgarian.
class ReaderNotAnsweringException : public std::runtime_error {
public:
    ReaderNotAnsweringException();
};

}  // namespace velk::signing
