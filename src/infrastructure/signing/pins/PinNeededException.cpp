#include "infrastructure/signing/pins/PinNeededException.h"

namespace velk::signing {

PinNeededException::PinNeededException()
    : std::runtime_error(
          "Нужен е PIN кодът на сертификата за КЕП, а агентът работи без работен плот и не може да го "
          "попита. Запазете PIN кода от уеб приложението или стартирайте агента на работния плот и го "
          "въведете там.") {}

}  // namespace velk::signing
