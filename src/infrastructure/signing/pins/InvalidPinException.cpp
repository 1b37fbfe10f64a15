/*
 * Builds the exception's message: a fixed default text, or the words a derived class passes.
 */
#include "infrastructure/signing/pins/InvalidPinException.h"

namespace velk::signing {

InvalidPinException::InvalidPinException() : std::runtime_error("Грешен PIN код.") {}

InvalidPinException::InvalidPinException(const std::string& words) : std::runtime_error(words) {}

}  // namespace velk::signing
