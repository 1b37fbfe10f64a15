#pragma once

#include <stdexcept>
#include <string>

namespace velk::signing {

// The certificate's key cannot sign here, whatever PIN is given: a key that
// is not RSA, or a store file that holds no key this agent can sign with for
// the certificate. what() tells the person why, in Bulgarian.
class UnusableKeyException : public std::runtime_error {
public:
    explicit UnusableKeyException(const std::string& why);
};

}  // namespace velk::signing
