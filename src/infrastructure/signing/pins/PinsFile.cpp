#include "infrastructure/signing/pins/PinsFile.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "common/Logger.h"
#include "common/TextUtils.h"
#include "platform/AtomicFile.h"
#include "platform/RegularFile.h"

namespace velk::signing {

namespace {

using core::json;
using core::LogLevel;
using core::logLine;

// Written as it stands: no byte the writer escapes.
bool writtenAsIs(std::string_view text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\'; });
}

// Nothing can be written past this: a document of such a member is refused.
constexpr std::size_t kUnwritable = platform::kMaxSmallFileBytes + 1;

// The document as the JSON library writes it with an indent of two blanks,
// UTF-8 unescaped, when each member is an id and a text it writes as they
// stand (a file of megabytes takes a fraction of the library's time);
// nothing for any other document.
std::optional<std::string> writtenPlainly(const json& document, std::size_t size) {
    if (!document.is_object() || document.empty()) {
        return std::nullopt;
    }
    std::string text;
    text.reserve(size);
    text += "{\n";
    for (const auto& [id, value] : document.items()) {
        if (!value.is_string() || !writtenAsIs(id) || !writtenAsIs(value.get_ref<const std::string&>())) {
            return std::nullopt;
        }
        text += text.size() > 2 ? ",\n  \"" : "  \"";
        text += id;
        text += "\": \"";
        text += value.get_ref<const std::string&>();
        text += '"';
    }
    text += "\n}";
    return text;
}

// Whether the rest of the open file is exactly bytes: read in chunks and
// compared as they come, so an unchanged file of megabytes costs one pass
// and no copy of its own.
bool holdsExactly(platform::RegularFile& in, const std::string& bytes) {
    if (in.size() != bytes.size()) {
        return false;
    }
    char chunk[64 * 1024];
    for (std::size_t at = 0;;) {
        const std::optional<std::size_t> got = in.read(chunk, sizeof chunk);
        if (!got) {
            return false;
        }
        if (*got == 0) {
            return at == bytes.size();
        }
        if (*got > bytes.size() - at || bytes.compare(at, *got, chunk, *got) != 0) {
            return false;
        }
        at += *got;
    }
}

}  // namespace

std::size_t PinsFile::memberBytes(const std::string& id, const json& value) {
    if (value.is_string() && writtenAsIs(id) && writtenAsIs(value.get_ref<const std::string&>())) {
        // ",\n" + two blanks + "\"id\": \"text\""
        return id.size() + value.get_ref<const std::string&>().size() + 10;
    }
    try {
        json alone = json::object();
        alone[id] = value;
        // "{\n" + the member + "\n}", where the document has ",\n" beside it.
        return alone.dump(2, ' ', false).size() - 2;
    } catch (const json::exception&) {
        return kUnwritable;
    }
}

void PinsFile::reset() {
    bytes_.reset();
    document_ = json::object();
    size_ = 2;
}

json& PinsFile::load(const std::string& path) {
    if (path != path_) {
        reset();
        path_ = path;
    }
    if (bytes_ && !path.empty()) {
        platform::RegularFile in(path);
        if (in.isOpen() && holdsExactly(in, *bytes_)) {
            return document_;
        }
    }
    scratch_.clear();
    const int error = path.empty() ? ENOENT : platform::readWholeFile(path, scratch_);
    if (error == platform::kNotRegularFileError) {
        // Left as the user made it: the write will not replace it either.
        logLine(LogLevel::Warn, "PinStore: cannot read " + core::escapeControlBytes(path) + ": " +
                                    platform::fileErrorText(error) + "; no PIN is remembered");
    } else if (error == EFBIG) {
        logLine(LogLevel::Warn, "Corrupt pins.dat — starting fresh");
    }
    if (error != 0) {
        reset();
        return document_;
    }
    // Bounded in depth: a deep document would crash the write that serialises it.
    std::optional<json> document = core::tryParseExternalJson(scratch_);
    if (!document) {
        logLine(LogLevel::Warn, "Corrupt pins.dat — starting fresh");
        reset();
        return document_;
    }
    document_ = std::move(*document);
    size_ = 2;
    if (document_.is_object()) {
        for (const auto& [id, value] : document_.items()) {
            size_ += memberBytes(id, value);
        }
    }
    bytes_ = std::move(scratch_);
    scratch_ = std::string();
    return document_;
}

std::size_t PinsFile::sizeWith(const std::string& id, const std::string& text) const {
    const std::size_t added = memberBytes(id, text);
    if (!document_.is_object()) {
        return 2 + added;
    }
    const auto it = document_.find(id);
    return size_ + added - (it == document_.end() ? 0 : memberBytes(id, *it));
}

void PinsFile::put(const std::string& id, const std::string& text) {
    size_ = sizeWith(id, text);
    if (!document_.is_object()) {
        // Whatever else the file held is no PIN of ours.
        document_ = json::object();
    }
    document_[id] = text;
}

bool PinsFile::erase(const std::string& id) {
    if (!document_.is_object()) {
        return false;
    }
    const auto it = document_.find(id);
    if (it == document_.end()) {
        return false;
    }
    size_ -= memberBytes(id, *it);
    document_.erase(it);
    return true;
}

int PinsFile::write(const std::string& path) {
    std::string text;
    try {
        std::optional<std::string> plain = writtenPlainly(document_, size_);
        text = plain ? std::move(*plain) : document_.dump(2, ' ', false);
    } catch (const json::exception& e) {
        // An id that is not UTF-8 cannot be written as JSON.
        logLine(LogLevel::Error, std::string("PinStore: cannot serialise pins.dat: ") + e.what());
        reset();
        return EINVAL;
    }
    // Never past the bound load keeps: a file it refused would lose every PIN.
    const int error = platform::writeSmallFileAtomically(path, text);
    if (error != 0) {
        reset();
        return error;
    }
    path_ = path;
    size_ = text.size();
    bytes_ = std::move(text);
    return 0;
}

}  // namespace velk::signing
