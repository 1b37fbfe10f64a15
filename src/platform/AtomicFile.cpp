/*
 * Writes, moves and keeps per-user files so that a crash leaves either the whole old contents or
 * the whole new ones. writeFileAtomically writes a mkostemp temporary file beside the target,
 * fsyncs and closes it, renames it over the target and then syncs the folder.
 * writeSmallFileAtomically adds a size cap so that readWholeFile can read the file back.
 * keepUnderFreeName tries stem, stem.1 and onward through moveWithoutReplacing or
 * copyWithoutReplacing, which fail with EEXIST instead of overwriting. removeStaleTemporaryFiles
 * matches exactly the temporary names writeFileAtomically makes, so both rely on the same suffix
 * and random length.
 */
#include "platform/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/SecureWipe.h"
#include "platform/UniqueFd.h"

namespace velk::platform {

namespace {

// write may accept fewer bytes than asked, so this loops. EINTR retries; any other failure returns
// its errno, and 0 means every byte was written.
int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// "a/b.json" gives "a", "/b.json" gives "/" and "b.json" gives ".", so open and opendir always get
// a folder name.
std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A path ending in "/" gives an empty name, which removeStaleTemporaryFiles treats as nothing to
// clean.
std::string nameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What writeFileAtomically names its temporary file: the target's name, the
// suffix and the six letters or digits mkostemp puts in place of XXXXXX.
constexpr std::string_view kTemporarySuffix = ".tmp-";
constexpr std::size_t kTemporaryRandomLength = 6;

bool isTemporaryNameOf(std::string_view candidate, std::string_view name) {
    // The length is checked first. For the name "s.json" a match is exactly 6+5+6 = 17 bytes, so
    // longer or shorter names never pass.
    if (candidate.size() != name.size() + kTemporarySuffix.size() + kTemporaryRandomLength ||
        !candidate.starts_with(name) ||
        candidate.substr(name.size(), kTemporarySuffix.size()) != kTemporarySuffix) {
        return false;
    }
    for (const char c : candidate.substr(name.size() + kTemporarySuffix.size())) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) {
            return false;
        }
    }
    return true;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Bounds the search in keepUnderFreeName to stem through stem.999.
constexpr int kMaxKeptNames = 1000;

// Index 0 is the stem itself, and index 2 gives "stem.2".
std::string keptName(const std::string& stem, int index) {
    return index == 0 ? stem : stem + "." + std::to_string(index);
}

// A FIFO, a socket or a device at the path, or a link to one: such a file is
// the user's own arrangement, never replaced or moved by the agent.
bool isSpecialFile(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a FIFO counts as special. A missing path returns false, so
    // the write may create it.
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

int copyWithoutReplacing(std::string_view contents, const std::string& to) {
    // O_EXCL fails with EEXIST when the name is taken, O_NOFOLLOW refuses a link there, and 0600
    // keeps the copy private.
    UniqueFd fd(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        return errno;
    }
    int rc = writeAll(fd.get(), contents);
    if (rc == 0 && ::fsync(fd.get()) != 0) {
        rc = errno;
    }
    if (fd.close() != 0 && rc == 0) {
        rc = errno;
    }
    // A partial copy is removed so the name is free again.
    if (rc != 0) {
        ::unlink(to.c_str());
    }
    return rc;
}

}  // namespace

int moveWithoutReplacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    // Only these errors mean the flag is unsupported. Any other error, EEXIST included, is the
    // answer.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return errno;
    }
    // A file system without the flag: a hard link is just as exclusive...
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    if (errno == EEXIST) {
        return EEXIST;
    }
    // ...and where there is none (a folder, a file system without links),
    // look first; nothing narrower exists there.
    struct stat st {};
    // lstat counts a dangling link at to as taken too.
    if (::lstat(to.c_str(), &st) == 0) {
        return EEXIST;
    }
    if (errno != ENOENT) {
        return errno;
    }
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void syncFolder(const std::string& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) {
        ::fsync(fd.get());
    }
}

int writeFileAtomically(const std::string& path, std::string_view contents) {
    if (isSpecialFile(path)) {
        return kNotRegularFileError;
    }
    // mkostemp rewrites the XXXXXX in place, so tmp then holds the real name used by rename and
    // unlink.
    std::string tmp = path + ".tmp-XXXXXX";
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd.valid()) {
        return errno;
    }
    int rc = writeAll(fd.get(), contents);
    // The bytes reach disk before the name points at them; otherwise a crash could leave the
    // target empty.
    if (rc == 0 && ::fsync(fd.get()) != 0) {
        rc = errno;
    }
    // A failing close can report a deferred write error, so it counts when nothing failed earlier.
    if (fd.close() != 0 && rc == 0) {
        rc = errno;
    }
    if (rc == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) {
        rc = errno;
    }
    if (rc != 0) {
        ::unlink(tmp.c_str());
        return rc;
    }
    // Only after success: this makes the rename itself durable.
    syncFolder(folderOf(path));
    return 0;
}

int writeSmallFileAtomically(const std::string& path, std::string_view contents) {
    // Refused before any temporary file exists, so nothing needs cleaning.
    if (contents.size() > kMaxSmallFileBytes) {
        return EFBIG;
    }
    return writeFileAtomically(path, contents);
}

int removeStaleTemporaryFiles(const std::string& path) {
    const std::string name = nameOf(path);
    if (name.empty()) {
        return 0;
    }
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(folderOf(path).c_str()));
    if (!dir) {
        return 0;
    }
    const int dirFd = ::dirfd(dir.get());
    int removed = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (!isTemporaryNameOf(entry->d_name, name)) {
            continue;
        }
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW with S_ISREG leaves a link or folder with a matching name alone.
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            ::unlinkat(dirFd, entry->d_name, 0) == 0) {
            ++removed;
        }
    }
    return removed;
}

int keepUnderFreeName(const std::string& path, const std::string& stem, KeepMode mode, std::string& keptAs) {
    std::string contents;
    ScopedWipe wipeContents(contents);  // settings may hold values typed in clear
    // Copy reads the whole file first, so it fails for anything readWholeFile refuses, including
    // folders and files over kMaxSmallFileBytes. Move only refuses special files, so it can move a
    // folder.
    if (mode == KeepMode::Copy) {
        if (const int rc = readWholeFile(path, contents); rc != 0) {
            return rc;
        }
    } else if (isSpecialFile(path)) {
        return kNotRegularFileError;
    }
    for (int index = 0; index < kMaxKeptNames; ++index) {
        const std::string candidate = keptName(stem, index);
        const int rc = mode == KeepMode::Move ? moveWithoutReplacing(path, candidate)
                                              : copyWithoutReplacing(contents, candidate);
        // Only EEXIST advances to the next name. Any other error, such as EACCES at stem, ends the
        // search at once.
        if (rc == EEXIST) {
            continue;
        }
        if (rc == 0) {
            // The new directory entry is in the candidate's folder, so that folder is the one
            // synced.
            syncFolder(folderOf(candidate));
            keptAs = candidate;
        }
        return rc;
    }
    // All kMaxKeptNames candidates were taken.
    return EEXIST;
}

int readWholeFile(const std::string& path, std::string& contents, std::uint64_t maxBytes) {
    // Cleared first so no earlier contents of the caller's string survive.
    contents.clear();
    return readWholeRegularFileOrError(path, contents, maxBytes);
}

}  // namespace velk::platform
