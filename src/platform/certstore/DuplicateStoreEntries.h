#pragma once

#include <vector>

#include "platform/certstore/StoreCertificate.h"

namespace velk::platform {

// Keeps one store entry for each certificate id: the picker and the signer
// find a certificate by its id. The files that hold one certificate's key (a
// person's exports of it, each with its own PIN) make one entry that knows
// them all (StoreCertificate::sameKeyFiles): first those that open without
// a PIN, then those that hold the certificate themselves, then those whose
// companion gave it, each group in file order. That is told in one INFO
// line, once for as long as it lasts: nothing is wrong. A companion that
// holds another file's certificate, as its file's key ids show
// (StoreKeyFile::companionNamedOtherwise), gives its file no part in the
// entry: one WARN line, told likewise once, says so with the command that
// writes the file's own certificates there. A file that holds the
// certificate without its key adds nothing. Thread-safe.
class DuplicateStoreEntries {
public:
    static void merge(std::vector<StoreCertificate>& entries);
};

}  // namespace velk::platform
