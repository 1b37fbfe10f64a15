/*
 * Gives the blocked-PIN exception its fixed Bulgarian message, which points the person to the
 * card's PUK.
 */
#include "infrastructure/signing/pins/PinLockedException.h"

namespace velk::signing {

PinLockedException::PinLockedException()
    : InvalidPinException(
          "PIN кодът на смарт картата е блокиран. Отблокирайте го с PUK кода на картата, с програмата на "
          "картата или при издателя ѝ.") {}

}  // namespace velk::signing
