#pragma once

#include <string>

namespace velk::signing {

class ISigner;

// What a certificate's key says of a PIN. Unusable: the PIN may be right,
// but the key cannot sign here with any (UnusableKeyException), so the PIN
// is of no use to keep.
enum class PinVerdict { Taken, Refused, Unusable, Unknown };

// Tries the PIN on the certificate's key. A token logs in with it (a refused
// PIN costs one of the card's few tries); a store file's key is read with it
// and signs one byte, which costs only the reading. Unknown when the key
// could not be reached for another reason (logged). why, when given, takes
// the words of an Unusable verdict.
PinVerdict checkKeyPin(ISigner& signer, const std::string& certificateId, const std::string& pin,
                       bool onToken, std::string* why = nullptr);

}  // namespace velk::signing
