/*
 * Builds PinNeededException's two messages: the public constructor's for a PIN nobody can be asked
 * for, and typedPinNeeded's for a card that already refused a PIN nobody typed.
 */
#include "infrastructure/signing/pins/PinNeededException.h"

namespace velk::signing {

PinNeededException::PinNeededException()
    : std::runtime_error(
          "Нужен е PIN кодът на сертификата за КЕП, а агентът работи без работен плот и не може да го "
          "попита. Запазете PIN кода от уеб приложението или стартирайте агента на работния плот и го "
          "въведете там.") {}

// Private, so only the class itself, through typedPinNeeded, can choose another message.
PinNeededException::PinNeededException(const char* words) : std::runtime_error(words) {}

PinNeededException PinNeededException::typedPinNeeded() {
    return PinNeededException(
        "Смарт картата вече отказа PIN код, който не е въведен от потребителя, и до въвеждането на PIN кода "
        "в агента не получава друг такъв, за да не се блокира. Стартирайте агента на работния плот и "
        "въведете PIN кода там.");
}

}  // namespace velk::signing
