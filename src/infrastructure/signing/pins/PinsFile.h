#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/JsonUtils.h"

namespace velk::signing {

// pins.dat as this process last read or wrote it. The parsed document is kept
// while the file holds the very bytes it was read from or written as, so a
// full file of megabytes costs a read and a compare per use instead of a parse;
// any other writer's change (a new file, an edit in place) is read anew. The
// document's size as written (two-blank indent, UTF-8 unescaped) is kept
// exact through every change, so a change that would pass the file's bound is
// known before anything is serialised. Not thread-safe: the PIN store's lock
// guards it.
class PinsFile {
public:
    // The document of the file at path, read as the PIN store reads it: an
    // empty object when there is none, or when the file is corrupt (WARN
    // "Corrupt pins.dat — starting fresh"), too large or not a regular file
    // (a WARN each time). The reference stays valid until the next load.
    core::json& load(const std::string& path);

    // The document's size as write would write it.
    std::size_t size() const { return size_; }
    // The size once id holds text (a non-object document becomes an object).
    std::size_t sizeWith(const std::string& id, const std::string& text) const;
    void put(const std::string& id, const std::string& text);
    // False when the document held no such member.
    bool erase(const std::string& id);

    // Writes the document atomically in place of the file at path: 0, or an
    // errno value (EFBIG past the bound the reader keeps); the file is then
    // as it was, and the next load reads it anew.
    int write(const std::string& path);

    // Forgets the document and its changes: the next load reads the file anew.
    void reset();

    // What a member takes in the written document, the separator from its
    // neighbour included: the document's size is 2 plus its members'.
    static std::size_t memberBytes(const std::string& id, const core::json& value);

private:
    std::string path_;
    // The file's bytes the document came from; nothing when it must be read anew.
    std::optional<std::string> bytes_;
    core::json document_ = core::json::object();
    std::size_t size_ = 2;
    std::string scratch_;
};

}  // namespace velk::signing
