// The engine interface is deprecated in OpenSSL 3, but libp11's pkcs11 engine
// (the one libcurl can load keys through) is reached only by it.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "infrastructure/http/Pkcs11Engine.h"

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "common/Logger.h"

namespace velk::core::infra::http {

namespace {

namespace fs = std::filesystem;

// Lets a unique_ptr release the reference that ENGINE_by_id hands out, so every early return below
// drops the engines it looked up.
struct EngineDeleter {
    void operator()(ENGINE* engine) const { ENGINE_free(engine); }
};
using EnginePtr = std::unique_ptr<ENGINE, EngineDeleter>;

// One state for the whole process, shared by every load call; the mutex serialises loading and the
// single setenv.
struct EngineState {
    std::mutex mutex;
    bool loaded = false;
    std::string module;  // what PKCS11_MODULE_PATH was set to
};

// A function-local static, built on first use.
EngineState& state() {
    static EngineState s;
    return s;
}

// In each folder the .dylib is looked for before the .so.
constexpr std::array<const char*, 2> kLibraryNames = {"pkcs11.dylib", "pkcs11.so"};

// The error_code overload makes an unreadable or missing path count as absent instead of throwing.
bool entryExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Loads the library through OpenSSL's "dynamic" engine. LIST_ADD "1" adds it to OpenSSL's engine
// list, so that ENGINE_by_id(kEngineId) can find it after LOAD. The || chain stops at the first
// control that fails.
bool loadThroughDynamicEngine(const std::string& path) {
    OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_DYNAMIC, nullptr);
    EnginePtr dynamic(ENGINE_by_id("dynamic"));
    if (!dynamic) {
        logLine(LogLevel::Error, "HttpClient: ENGINE_by_id(\"dynamic\") returned NULL");
        return false;
    }
    if (!ENGINE_ctrl_cmd_string(dynamic.get(), "SO_PATH", path.c_str(), 0) ||
        !ENGINE_ctrl_cmd_string(dynamic.get(), "ID", Pkcs11Engine::kEngineId, 0) ||
        !ENGINE_ctrl_cmd_string(dynamic.get(), "LIST_ADD", "1", 0) ||
        !ENGINE_ctrl_cmd_string(dynamic.get(), "LOAD", nullptr, 0)) {
        logLine(LogLevel::Error, "HttpClient: failed to load pkcs11 engine from " + path);
        return false;
    }
    return true;
}

}  // namespace

void Pkcs11Engine::load(const std::string& modulePath) {
    EngineState& s = state();
    std::lock_guard lock(s.mutex);
    // An empty path leaves the environment alone. With load("a.so") followed by load("b.so"), the
    // second call logs a warning and PKCS11_MODULE_PATH stays "a.so".
    if (!modulePath.empty()) {
        if (s.module.empty()) {
            setenv("PKCS11_MODULE_PATH", modulePath.c_str(), 1);
            s.module = modulePath;
        } else if (s.module != modulePath) {
            logLine(LogLevel::Warn, "HttpClient: PKCS#11 module " + modulePath +
                                        " not used: the pkcs11 engine keeps its module " + s.module);
        }
    }
    // This check comes after the module check, so a differing module is still reported once the
    // engine is loaded.
    if (s.loaded) {
        return;
    }
    const std::string path = findLibraryPath();
    if (path.empty()) {
        logLine(LogLevel::Warn,
                "HttpClient: pkcs11 engine .dylib not found — install libp11 (brew install libp11) or set "
                "OPENSSL_ENGINES to the directory containing it");
        return;
    }
    const bool loaded = loadThroughDynamicEngine(path);
    if (!loaded) {
        // Empties this thread's OpenSSL error queue, so entries from this failure are not read by
        // later OpenSSL or libcurl calls on the same thread.
        ERR_clear_error();
        return;
    }
    EnginePtr engine(ENGINE_by_id(kEngineId));
    if (!engine) {
        logLine(LogLevel::Error, "HttpClient: ENGINE_by_id(\"pkcs11\") NULL after LOAD");
        ERR_clear_error();
        return;
    }
    // The functional reference ENGINE_init takes is kept for the life of the
    // process; only the lookup's structural reference is released.
    if (ENGINE_init(engine.get()) != 1) {
        logLine(LogLevel::Error, "HttpClient: ENGINE_init(pkcs11) failed");
        ERR_clear_error();
        return;
    }
    // Set only here, after ENGINE_init succeeds; every earlier return leaves it false, so the next
    // call tries the whole load again.
    s.loaded = true;
    logLine(LogLevel::Info, "HttpClient: pkcs11 engine loaded from " + path);
}

std::string Pkcs11Engine::findLibraryPath() {
    std::vector<fs::path> folders;
    // An unset or empty OPENSSL_ENGINES adds no folder.
    if (const char* own = std::getenv("OPENSSL_ENGINES"); own != nullptr && *own != '\0') {
        folders.emplace_back(own);
    }
    for (const char* folder :
         {"/opt/homebrew/lib/engines-3", "/usr/local/lib/engines-3", "/usr/lib/x86_64-linux-gnu/engines-3",
          "/usr/lib64/engines-3", "/usr/lib/engines-3"}) {
        folders.emplace_back(folder);
    }
    // Each entry under a Cellar folder adds its own lib/engines-3. A missing Cellar, or an error
    // part way through, just ends that listing. The order of the entries is whatever the directory
    // iterator gives.
    for (const char* cellar : {"/opt/homebrew/Cellar/libp11", "/usr/local/Cellar/libp11"}) {
        std::error_code ec;
        for (fs::directory_iterator it(cellar, ec), end; !ec && it != end; it.increment(ec)) {
            folders.push_back(it->path() / "lib" / "engines-3");
        }
    }
    // The first folder in list order that holds either name wins.
    for (const fs::path& folder : folders) {
        for (const char* name : kLibraryNames) {
            if (entryExists(folder / name)) {
                return (folder / name).string();
            }
        }
    }
    // The empty string tells load that no library was found.
    return {};
}

}  // namespace velk::core::infra::http
