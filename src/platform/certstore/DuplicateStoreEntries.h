#pragma once

#include <vector>

#include "platform/certstore/StoreCertificate.h"

namespace velk::platform {

// Keeps one store entry for each certificate id: the picker and the signer
// find a certificate by its id, so a second entry would act on the first
// one's file. A file's own certificate is kept before one a companion gave
// (which is only a guess until the PIN opens the file), then the first in
// file order. Each entry dropped is told in one WARN line, once for as long
// as the duplicate lasts: a companion that holds another file's certificate,
// with the command that writes the file's own there. Thread-safe.
class DuplicateStoreEntries {
public:
    static void dropFrom(std::vector<StoreCertificate>& entries);
};

}  // namespace velk::platform
