// Preloaded into the built agent (LD_PRELOAD), stands in for whatever may
// hold its GUI thread for good (a call no bound foresaw): once the file
// STUCK_GUI_GATE names exists, the main thread's next turn of the event loop
// writes the file STUCK_GUI_MARK names and never returns. It holds no lock
// then: it is stopped between two turns of glib's main loop, which Qt's event
// dispatcher calls across the library boundary, so the preload takes that
// call. No sanitizer intercepts it, as they intercept poll. Nothing of the
// process changes while the gate is away, but for a thread that watches for
// it and then wakes the main loop once, so an idle loop turns again.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using Iteration = int (*)(void* context, int mayBlock);
using Wakeup = void (*)(void* context);
using DefaultContext = void* (*)();

bool onMainThread() {
    return ::syscall(SYS_gettid) == ::getpid();
}

bool gateIsUp() {
    const char* gate = std::getenv("STUCK_GUI_GATE");
    return gate != nullptr && ::access(gate, F_OK) == 0;
}

[[noreturn]] void holdForGood() {
    if (const char* mark = std::getenv("STUCK_GUI_MARK"); mark != nullptr) {
        const int fd = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // A signal handled on this thread (SIGTERM's among them) returns here.
    for (;;) {
        ::pause();
    }
}

// Wakes an idle main loop once the gate is up, so that it turns again.
void watchForGate() {
    while (!gateIsUp()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto defaultContext = reinterpret_cast<DefaultContext>(::dlsym(RTLD_DEFAULT, "g_main_context_default"));
    auto wakeup = reinterpret_cast<Wakeup>(::dlsym(RTLD_DEFAULT, "g_main_context_wakeup"));
    if (defaultContext != nullptr && wakeup != nullptr) {
        wakeup(defaultContext());
    }
}

__attribute__((constructor)) void startWatching() {
    // Only in the program the test means: a child that inherits the
    // preload (none is expected) has no glib main loop to wake.
    if (std::getenv("STUCK_GUI_GATE") != nullptr &&
        ::dlsym(RTLD_DEFAULT, "g_main_context_wakeup") != nullptr) {
        std::thread(watchForGate).detach();
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int g_main_context_iteration(void* context, int mayBlock) {
    static const auto real = reinterpret_cast<Iteration>(::dlsym(RTLD_NEXT, "g_main_context_iteration"));
    if (onMainThread() && gateIsUp()) {
        holdForGood();
    }
    return real(context, mayBlock);
}
