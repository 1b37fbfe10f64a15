/*
 * Every instance carries one fixed message: the card reader does not answer; check the reader and
 * the card and try again.
 */
#include "infrastructure/signing/pkcs11/ReaderNotAnsweringException.h"

namespace velk::signing {

ReaderNotAnsweringException::ReaderNotAnsweringException()
    : std::runtime_error("Четецът на карти не отговаря. Проверете четеца и картата и опитайте отново.") {}

}  // namespace velk::signing
