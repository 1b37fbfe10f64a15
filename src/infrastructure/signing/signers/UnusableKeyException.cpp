/*
 * Passes the caller's explanation through unchanged as the what() text.
 */
#include "infrastructure/signing/signers/UnusableKeyException.h"

namespace velk::signing {

UnusableKeyException::UnusableKeyException(const std::string& why) : std::runtime_error(why) {}

}  // namespace velk::signing
