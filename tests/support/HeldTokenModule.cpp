// A PKCS#11 module that stands in for a card reader's driver which stops
// answering, and otherwise is a real token: it passes every call to the
// module HELD_TOKEN_MODULE names (SoftHSM2 in the tests). While the file
// HELD_TOKEN_GATE names exists, each call named in HELD_TOKEN_CALLS (names
// separated by commas; every call when unset) appends its name and a line
// break to the file HELD_TOKEN_MARK names, then waits until the gate is taken
// away; while the gate holds the word "refuse", such a call fails at once with
// CKR_GENERAL_ERROR instead, as a driver that cannot reach its reader does;
// a call already waiting at the gate then fails too, as a driver that gives up
// on its reader does. Each call that was held appends its name and a line
// break to the file HELD_TOKEN_RETURNED names once it returns. Each C_Login
// appends the PIN it was given and a line break to the file
// HELD_TOKEN_LOGINS names, so a test counts the tries presented to the card.
// The file HELD_TOKEN_CARD names, when there, has a line "<slot> <pulls> out"
// for each slot whose card is pulled out of its reader ("<slot> <pulls> in"
// once it is put back; pulls: how often it was pulled): while out, the slot
// lists no token and answers CKR_TOKEN_NOT_PRESENT, and at each pull every session of the real module
// on the slot is closed (C_CloseAllSessions), so the token forgets its login
// as a real card does, and every session opened before it answers
// CKR_SESSION_HANDLE_INVALID for good, even where the real module hands its
// handle out again.
// While HELD_TOKEN_TRIES names a file, the stand-in keeps a card's try counter
// there, as a card keeps it across every program that uses it: a user login
// the token refuses counts one, one it takes sets the count back to none, and
// at three the PIN is blocked (the third refusal and every later login answer
// CKR_PIN_LOCKED without reaching the token). With HELD_TOKEN_TRY_FLAGS set to
// "1", C_GetTokenInfo tells the count as cards that report it do
// (CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED);
// without it the flags stay as the token gives them, as many cards' drivers
// leave them.
// While HELD_TOKEN_PIN names a file of two lines, the token's own PIN and
// the card's PIN now, the card's PIN has been changed by another program:
// a login with the card's PIN reaches the token with its own, any other PIN
// with one it refuses.
// Variables are read at each call. See HeldToken.h for the test side.
#include <fcntl.h>
#include <unistd.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <p11-kit/pkcs11.h>

namespace {

// The real module's functions; set once, by the first C_GetFunctionList.
CK_FUNCTION_LIST_PTR real = nullptr;

bool exists(const char* path) {
    return ::access(path, F_OK) == 0;
}

bool named(const char* list, const char* name) {
    if (list == nullptr) {
        return true;
    }
    const std::string calls = std::string(",") + list + ",";
    return calls.find(std::string(",") + name + ",") != std::string::npos;
}

bool refusing(const char* gate) {
    std::string word;
    std::ifstream(gate) >> word;
    return word == "refuse";
}

// Appends the call's name as a line to the file the variable names.
void note(const char* variable, const char* name) {
    if (const char* file = std::getenv(variable); file != nullptr) {
        const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const std::string line = std::string(name) + "\n";
            [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
            ::close(fd);
        }
    }
}

// False when the call is to fail instead. held: whether it waited at the
// gate.
bool holdWhileGated(const char* name, bool& held) {
    const char* gate = std::getenv("HELD_TOKEN_GATE");
    if (gate == nullptr || !named(std::getenv("HELD_TOKEN_CALLS"), name) || !exists(gate)) {
        return true;
    }
    if (refusing(gate)) {
        return false;
    }
    held = true;
    note("HELD_TOKEN_MARK", name);
    while (exists(gate)) {
        if (refusing(gate)) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

template <typename Member, Member member, typename Named>
struct Passed;

template <typename... Args, CK_RV (*CK_FUNCTION_LIST::*member)(Args...), typename Named>
struct Passed<CK_RV (*CK_FUNCTION_LIST::*)(Args...), member, Named> {
    static CK_RV call(Args... args) {
        bool held = false;
        CK_RV rv = CKR_GENERAL_ERROR;
        if (holdWhileGated(Named::name(), held)) {
            CK_RV (*function)(Args...) = real->*member;
            rv = function != nullptr ? function(args...) : CKR_FUNCTION_NOT_SUPPORTED;
        }
        if (held) {
            note("HELD_TOKEN_RETURNED", Named::name());
        }
        return rv;
    }
};

#define HELD_TOKEN_PASS(function)                                                                     \
    do {                                                                                              \
        struct Named {                                                                                \
            static const char* name() { return #function; }                                           \
        };                                                                                            \
        list.function =                                                                               \
            &Passed<decltype(&CK_FUNCTION_LIST::function), &CK_FUNCTION_LIST::function, Named>::call; \
    } while (false)

CK_FUNCTION_LIST makeList() {
    CK_FUNCTION_LIST list{};
    list.version = {2, 40};
    HELD_TOKEN_PASS(C_Initialize);
    HELD_TOKEN_PASS(C_Finalize);
    HELD_TOKEN_PASS(C_GetInfo);
    HELD_TOKEN_PASS(C_GetSlotList);
    HELD_TOKEN_PASS(C_GetSlotInfo);
    HELD_TOKEN_PASS(C_GetTokenInfo);
    HELD_TOKEN_PASS(C_GetMechanismList);
    HELD_TOKEN_PASS(C_GetMechanismInfo);
    HELD_TOKEN_PASS(C_InitToken);
    HELD_TOKEN_PASS(C_InitPIN);
    HELD_TOKEN_PASS(C_SetPIN);
    HELD_TOKEN_PASS(C_OpenSession);
    HELD_TOKEN_PASS(C_CloseSession);
    HELD_TOKEN_PASS(C_CloseAllSessions);
    HELD_TOKEN_PASS(C_GetSessionInfo);
    HELD_TOKEN_PASS(C_GetOperationState);
    HELD_TOKEN_PASS(C_SetOperationState);
    HELD_TOKEN_PASS(C_Login);
    HELD_TOKEN_PASS(C_Logout);
    HELD_TOKEN_PASS(C_CreateObject);
    HELD_TOKEN_PASS(C_CopyObject);
    HELD_TOKEN_PASS(C_DestroyObject);
    HELD_TOKEN_PASS(C_GetObjectSize);
    HELD_TOKEN_PASS(C_GetAttributeValue);
    HELD_TOKEN_PASS(C_SetAttributeValue);
    HELD_TOKEN_PASS(C_FindObjectsInit);
    HELD_TOKEN_PASS(C_FindObjects);
    HELD_TOKEN_PASS(C_FindObjectsFinal);
    HELD_TOKEN_PASS(C_EncryptInit);
    HELD_TOKEN_PASS(C_Encrypt);
    HELD_TOKEN_PASS(C_EncryptUpdate);
    HELD_TOKEN_PASS(C_EncryptFinal);
    HELD_TOKEN_PASS(C_DecryptInit);
    HELD_TOKEN_PASS(C_Decrypt);
    HELD_TOKEN_PASS(C_DecryptUpdate);
    HELD_TOKEN_PASS(C_DecryptFinal);
    HELD_TOKEN_PASS(C_DigestInit);
    HELD_TOKEN_PASS(C_Digest);
    HELD_TOKEN_PASS(C_DigestUpdate);
    HELD_TOKEN_PASS(C_DigestKey);
    HELD_TOKEN_PASS(C_DigestFinal);
    HELD_TOKEN_PASS(C_SignInit);
    HELD_TOKEN_PASS(C_Sign);
    HELD_TOKEN_PASS(C_SignUpdate);
    HELD_TOKEN_PASS(C_SignFinal);
    HELD_TOKEN_PASS(C_SignRecoverInit);
    HELD_TOKEN_PASS(C_SignRecover);
    HELD_TOKEN_PASS(C_VerifyInit);
    HELD_TOKEN_PASS(C_Verify);
    HELD_TOKEN_PASS(C_VerifyUpdate);
    HELD_TOKEN_PASS(C_VerifyFinal);
    HELD_TOKEN_PASS(C_VerifyRecoverInit);
    HELD_TOKEN_PASS(C_VerifyRecover);
    HELD_TOKEN_PASS(C_DigestEncryptUpdate);
    HELD_TOKEN_PASS(C_DecryptDigestUpdate);
    HELD_TOKEN_PASS(C_SignEncryptUpdate);
    HELD_TOKEN_PASS(C_DecryptVerifyUpdate);
    HELD_TOKEN_PASS(C_GenerateKey);
    HELD_TOKEN_PASS(C_GenerateKeyPair);
    HELD_TOKEN_PASS(C_WrapKey);
    HELD_TOKEN_PASS(C_UnwrapKey);
    HELD_TOKEN_PASS(C_DeriveKey);
    HELD_TOKEN_PASS(C_SeedRandom);
    HELD_TOKEN_PASS(C_GenerateRandom);
    HELD_TOKEN_PASS(C_GetFunctionStatus);
    HELD_TOKEN_PASS(C_CancelFunction);
    HELD_TOKEN_PASS(C_WaitForSlotEvent);
    return list;
}

CK_FUNCTION_LIST passed = makeList();

constexpr int kTries = 3;

// The wrong logins in a row the card has counted; none without a counter.
int wrongInARow() {
    const char* file = std::getenv("HELD_TOKEN_TRIES");
    int count = 0;
    if (file != nullptr) {
        std::ifstream(file) >> count;
    }
    return count;
}

void countWrong(int count) {
    if (const char* file = std::getenv("HELD_TOKEN_TRIES"); file != nullptr) {
        const std::string next = std::string(file) + ".new";
        std::ofstream(next, std::ios::trunc) << count << "\n";
        std::rename(next.c_str(), file);
    }
}

// The user login as the card's PIN now decides it.
CK_RV loginWithCardsPin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    const char* file = std::getenv("HELD_TOKEN_PIN");
    std::ifstream lines(file != nullptr ? file : "");
    std::string own;
    std::string cards;
    if (user != CKU_USER || !std::getline(lines, own) || !std::getline(lines, cards)) {
        return passed.C_Login(session, user, pin, length);
    }
    const std::string given(reinterpret_cast<const char*>(pin), pin != nullptr ? length : 0);
    std::string presented = given == cards ? own : own + "-not-the-card's";
    return passed.C_Login(session, user, reinterpret_cast<CK_UTF8CHAR_PTR>(presented.data()),
                          presented.size());
}

CK_RV countedLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    const bool counted = std::getenv("HELD_TOKEN_TRIES") != nullptr && user == CKU_USER;
    if (counted && wrongInARow() >= kTries) {
        return CKR_PIN_LOCKED;
    }
    const CK_RV rv = loginWithCardsPin(session, user, pin, length);
    if (!counted) {
        return rv;
    }
    if (rv == CKR_PIN_INCORRECT) {
        const int count = wrongInARow() + 1;
        countWrong(count);
        return count >= kTries ? CKR_PIN_LOCKED : rv;
    }
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
        countWrong(0);
    }
    return rv;
}

CK_RV toldTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    const CK_RV rv = passed.C_GetTokenInfo(slot, info);
    const char* flags = std::getenv("HELD_TOKEN_TRY_FLAGS");
    if (rv != CKR_OK || info == nullptr || flags == nullptr || std::string(flags) != "1") {
        return rv;
    }
    const int count = wrongInARow();
    info->flags &= ~CK_FLAGS(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
    if (count >= kTries) {
        info->flags |= CKF_USER_PIN_LOCKED;
    } else if (count == kTries - 1) {
        info->flags |= CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY;
    } else if (count > 0) {
        info->flags |= CKF_USER_PIN_COUNT_LOW;
    }
    return rv;
}

// The login as passed above, noted first.
CK_RV notedLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    if (const char* logins = std::getenv("HELD_TOKEN_LOGINS"); logins != nullptr) {
        const int fd = ::open(logins, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            std::string line(reinterpret_cast<const char*>(pin), pin != nullptr ? length : 0);
            line += "\n";
            [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
            ::close(fd);
        }
    }
    return countedLogin(session, user, pin, length);
}

CK_FUNCTION_LIST withNotedLogin() {
    CK_FUNCTION_LIST list = passed;
    list.C_Login = notedLogin;
    list.C_GetTokenInfo = toldTokenInfo;
    return list;
}

// The card pulled out and put back (HELD_TOKEN_CARD): the calls below over
// the list they are given.
namespace card {

CK_FUNCTION_LIST inner{};

struct Opened {
    CK_SLOT_ID slot = 0;
    unsigned long pulls = 0;  // of its slot, when it was opened
};

struct State {
    std::mutex mutex;
    // By slot: the pulls seen so far.
    std::map<CK_SLOT_ID, unsigned long> pullsSeen;
    std::map<CK_SESSION_HANDLE, Opened> sessions;
};

// Never destroyed: a call the gate holds may still be under way on the
// caller's thread while the process ends and runs its destructors. The module
// stays mapped for the process (RTLD_NODELETE), so the state stays reachable.
State& state() {
    static State* s = [] {
        Dl_info self{};
        if (::dladdr(reinterpret_cast<void*>(&state), &self) != 0 && self.dli_fname != nullptr) {
            ::dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        }
        return new State;
    }();
    return *s;
}

struct Card {
    unsigned long pulls = 0;
    bool out = false;
};

// Each line: "<slot> <pulls> <out|in>".
std::map<CK_SLOT_ID, Card> read() {
    std::map<CK_SLOT_ID, Card> cards;
    const char* file = std::getenv("HELD_TOKEN_CARD");
    if (file == nullptr) {
        return cards;
    }
    std::ifstream in(file);
    CK_SLOT_ID slot = 0;
    Card card;
    std::string word;
    while (in >> slot >> card.pulls >> word) {
        card.out = word == "out";
        cards[slot] = card;
    }
    return cards;
}

// Under the state's lock: a pull not seen yet closes its slot's real
// sessions. The cards as they are now.
std::map<CK_SLOT_ID, Card> sync(State& s) {
    const std::map<CK_SLOT_ID, Card> cards = read();
    for (const auto& [slot, card] : cards) {
        unsigned long& seen = s.pullsSeen[slot];
        if (card.pulls > seen) {
            seen = card.pulls;
            inner.C_CloseAllSessions(slot);
        }
    }
    return cards;
}

bool outOf(CK_SLOT_ID slot) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    const std::map<CK_SLOT_ID, Card> cards = sync(s);
    const auto it = cards.find(slot);
    return it != cards.end() && it->second.out;
}

// A session opened before the last pull of its slot is gone.
bool stale(CK_SESSION_HANDLE session) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    sync(s);
    const auto it = s.sessions.find(session);
    return it != s.sessions.end() && it->second.pulls < s.pullsSeen[it->second.slot];
}

CK_RV getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    if (tokenPresent == CK_FALSE || count == nullptr) {
        return inner.C_GetSlotList(tokenPresent, list, count);
    }
    CK_ULONG all = 0;
    if (const CK_RV rv = inner.C_GetSlotList(tokenPresent, nullptr, &all); rv != CKR_OK) {
        return rv;
    }
    std::vector<CK_SLOT_ID> slots(all);
    if (const CK_RV rv = inner.C_GetSlotList(tokenPresent, slots.data(), &all); rv != CKR_OK) {
        return rv;
    }
    slots.resize(std::min<std::size_t>(all, slots.size()));
    slots.erase(std::remove_if(slots.begin(), slots.end(), outOf), slots.end());
    if (list == nullptr) {
        *count = slots.size();
        return CKR_OK;
    }
    if (*count < slots.size()) {
        *count = slots.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(slots.begin(), slots.end(), list);
    *count = slots.size();
    return CKR_OK;
}

CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    return outOf(slot) ? CKR_TOKEN_NOT_PRESENT : inner.C_GetTokenInfo(slot, info);
}

CK_RV getMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    return outOf(slot) ? CKR_TOKEN_NOT_PRESENT : inner.C_GetMechanismList(slot, list, count);
}

CK_RV openSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR session) {
    if (outOf(slot)) {
        return CKR_TOKEN_NOT_PRESENT;
    }
    const CK_RV rv = inner.C_OpenSession(slot, flags, application, notify, session);
    if (rv == CKR_OK) {
        State& s = state();
        const std::lock_guard lock(s.mutex);
        s.sessions[*session] = Opened{slot, s.pullsSeen[slot]};
    }
    return rv;
}

CK_RV closeSession(CK_SESSION_HANDLE session) {
    if (stale(session)) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    const CK_RV rv = inner.C_CloseSession(session);
    State& s = state();
    const std::lock_guard lock(s.mutex);
    s.sessions.erase(session);
    return rv;
}

// A call on a session: refused when the session died with a pull.
template <typename Member, Member member>
struct OnSession;

template <typename... Args, CK_RV (*CK_FUNCTION_LIST::*member)(CK_SESSION_HANDLE, Args...)>
struct OnSession<CK_RV (*CK_FUNCTION_LIST::*)(CK_SESSION_HANDLE, Args...), member> {
    static CK_RV call(CK_SESSION_HANDLE session, Args... args) {
        return stale(session) ? CKR_SESSION_HANDLE_INVALID : (inner.*member)(session, args...);
    }
};

#define HELD_TOKEN_ON_SESSION(function) \
    list.function = &OnSession<decltype(&CK_FUNCTION_LIST::function), &CK_FUNCTION_LIST::function>::call

CK_FUNCTION_LIST over(const CK_FUNCTION_LIST& given) {
    inner = given;
    CK_FUNCTION_LIST list = given;
    list.C_GetSlotList = getSlotList;
    list.C_GetTokenInfo = getTokenInfo;
    list.C_GetMechanismList = getMechanismList;
    list.C_OpenSession = openSession;
    list.C_CloseSession = closeSession;
    HELD_TOKEN_ON_SESSION(C_GetSessionInfo);
    HELD_TOKEN_ON_SESSION(C_Login);
    HELD_TOKEN_ON_SESSION(C_Logout);
    HELD_TOKEN_ON_SESSION(C_FindObjectsInit);
    HELD_TOKEN_ON_SESSION(C_FindObjects);
    HELD_TOKEN_ON_SESSION(C_FindObjectsFinal);
    HELD_TOKEN_ON_SESSION(C_GetAttributeValue);
    HELD_TOKEN_ON_SESSION(C_SignInit);
    HELD_TOKEN_ON_SESSION(C_Sign);
    return list;
}

#undef HELD_TOKEN_ON_SESSION

}  // namespace card

CK_FUNCTION_LIST module = card::over(withNotedLogin());

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (list == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    static const bool loaded = [] {
        const char* path = std::getenv("HELD_TOKEN_MODULE");
        void* handle = path != nullptr ? ::dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
        auto getList = handle != nullptr
                           ? reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"))
                           : nullptr;
        return getList != nullptr && getList(&real) == CKR_OK && real != nullptr;
    }();
    if (!loaded) {
        return CKR_GENERAL_ERROR;
    }
    *list = &module;
    return CKR_OK;
}
