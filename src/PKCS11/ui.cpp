// User-interface bridge (see ui.h): the common frame of every dialog, the
// PIN dialogs, the second-authentication dialogs and the dialog program's
// pipe protocol on both ends.
#include "PKCS11/ui.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "PKCS11/PkcsObject.h"
#include "PKCS11/login.h"
#include "PKCS11/mech.h"
#include "TOOL/paths.h"
#include "TOOL/trace.h"
#include "varnex/vxc.h"
#include "varnex/vxck.h"
#include "varnex/vxprop.h"
#include "varnex/vxprotect.h"

extern char** environ;

namespace {

constexpr const char* kComponent = "PKCS11.ui";

std::atomic<int> gPropsToolOverride{-1};
std::atomic<long> gAnswerTimeoutMs{300000};
std::atomic<const char*> gModuleFile{nullptr};

// A PIN buffer of the exchange, wiped when it goes out of scope.
struct PinBuffer {
  unsigned char data[kUiPinMax];
  CK_ULONG len = 0;
  PinBuffer() noexcept { std::memset(data, 0, sizeof data); }
  ~PinBuffer() { OPENSSL_cleanse(data, sizeof data); }
  PinBuffer(const PinBuffer&) = delete;
  PinBuffer& operator=(const PinBuffer&) = delete;
};

// Blocks SIGPIPE in this thread while it lives and swallows a SIGPIPE that a
// write raised meanwhile, so that a dialog program that went away gives EPIPE
// instead of ending the host application.
class SigpipeGuard {
 public:
  SigpipeGuard() noexcept {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    wasPending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pending;
      sigemptyset(&pending);
      if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        const struct timespec zero = {0, 0};
        (void)sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

int64_t monotonicMs() noexcept {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A file the module may load or start: a regular file owned by root or by the
// effective user, writable by nobody else.
bool trustedFile(const char* path) noexcept {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

CK_RV writeU32(int fd, uint32_t v) noexcept { return remoteOut(fd, &v, sizeof v); }

CK_RV readU32(int fd, uint32_t* v) noexcept {
  *v = 0;
  return remoteIn(fd, v, sizeof *v);
}

// Writes a length and that many bytes.
CK_RV writeItem(int fd, const void* data, CK_ULONG len) noexcept {
  if (len > 0xFFFFFFFFUL) return CKR_FUNCTION_FAILED;
  CK_RV rv = writeU32(fd, uint32_t(len));
  if (rv == CKR_OK && len != 0) rv = remoteOut(fd, data, len);
  return rv;
}

// Reads a length (at most max) and that many bytes into buffer.
CK_RV readItem(int fd, void* buffer, uint32_t max, CK_ULONG* len) noexcept {
  uint32_t n = 0;
  CK_RV rv = readU32(fd, &n);
  if (rv != CKR_OK) return rv;
  if (n > max) {
    vx::Trace t(kComponent, "readItem");
    t.num("size", n).num("max", max).out("Item too long");
    return CKR_FUNCTION_FAILED;
  }
  *len = n;
  return n == 0 ? CKR_OK : remoteIn(fd, buffer, n);
}

// The answer of the dialog program: u32 result; when 0, the PIN.
// *complete: the answer arrived whole (a failure it reports included).
CK_RV readPinAnswer(int fd, PinBuffer& pin, bool* complete) noexcept {
  uint32_t result = 0;
  CK_RV rv = readU32(fd, &result);
  if (rv != CKR_OK) return rv;
  if (result != 0) {
    *complete = true;
    return CK_RV(result);
  }
  rv = readItem(fd, pin.data, kUiPinMax, &pin.len);
  *complete = rv == CKR_OK;
  return rv;
}

// The answer to a request whose writing gave `written`. A dialog that fails or
// is cancelled may answer and close its request end before it has read the
// whole request: the failure it reports stands. A PIN is taken only from a
// dialog that had the whole request; otherwise the write's failure stands.
CK_RV answerAfterRequest(int fd, PinBuffer& pin, CK_RV written, bool* complete) noexcept {
  *complete = false;
  const CK_RV rv = readPinAnswer(fd, pin, complete);
  if (written == CKR_OK || (*complete && rv != CKR_OK)) return rv;
  *complete = false;
  return written;
}

// The absolute file of this module, for the dialog program to load.
const char* moduleFileName() noexcept {
  if (const char* forced = gModuleFile.load()) return forced;
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&vxSecLoginUI_linux), &info) != 0 && info.dli_fname != nullptr &&
      info.dli_fname[0] == '/')
    return info.dli_fname;
  return "libVarnex.so";
}

// ---- The frame ----------------------------------------------------------------------

// Steps 1 to 3 of every dialog: refuses inside a transaction or a nested
// entry, reads the parent window, leaves the token and releases the PKCS
// lock. On failure the token stays entered.
CK_RV frameBegin(vx::Trace& t, PkcsToken* token, CK_ULONG* parent) noexcept {
  if (token->lock >= 2) {
    t.num("token->lock", uint64_t(int64_t(token->lock))).out("UI call from transaction");
    return CKR_FUNCTION_FAILED;
  }
  int value = 0;
  if (vxPropGetInt("ParentWindow", &value) != 0) value = 0;
  *parent = CK_ULONG(long(value));
  pkcsTokenLeave(token);  // returns with the PKCS lock held
  pkcsUnlock();
  return CKR_OK;
}

// Step 5: the PKCS lock again; CKR_CRYPTOKI_NOT_INITIALIZED when the module
// is being finalised meanwhile.
CK_RV frameEnd() noexcept {
  pkcsLock();
  return pkcsFinalizing() ? CK_RV(CKR_CRYPTOKI_NOT_INITIALIZED) : CK_RV(CKR_OK);
}

// Step 6 of the second-authentication dialogs, with the PKCS lock held: the
// token is entered again so that the caller's leave stays balanced whatever
// happened meanwhile, then the caller's session (and key) must still be the
// records it holds. Returns with the lock released when the token was
// entered, which every path below ensures.
CK_RV reenter(PkcsToken* token, PkcsSession* session, CK_SESSION_HANDLE hSession, PkcsObject* key,
              CK_OBJECT_HANDLE hKey) noexcept {
  // Wait for another owner here, where the wait does not give up while the
  // module is being finalised: the caller leaves the token in any case.
  PkcsThread* me = getCurrentPkcsThread();
  for (;;) {
    PkcsThread* owner = getPkcsTokenThread(token);
    if (owner == nullptr || owner == me) break;
    if (me != nullptr) me->awaitedToken = token;
    (void)threadWait(-1);
    if (me != nullptr) me->awaitedToken = nullptr;
  }
  PkcsToken* entered = nullptr;
  CK_RV rv = pkcsTokenEnter(token->slotID, false, &entered, 0, nullptr, 0, nullptr);
  if (entered == nullptr) {
    // Not reachable while this call is in flight (the token record and the
    // thread record live until it ends); keep the lock balance of a failed
    // entry.
    pkcsUnlock();
    return rv != CKR_OK ? rv : CK_RV(CKR_FUNCTION_FAILED);
  }
  if (rv != CKR_OK) return rv;
  if (findSession(token, hSession) != session) return CKR_SESSION_HANDLE_INVALID;
  if (key != nullptr && findPkcsObject(token, hKey) != key) return CKR_KEY_HANDLE_INVALID;
  return CKR_OK;
}

// ---- Dialogs in this process --------------------------------------------------------

// A dialog of the user-interface library: missing library or function give
// CKR_FUNCTION_FAILED.
template <class F, class... Args>
CK_RV libDialog(const char* name, Args... args) noexcept {
  void* lib = nullptr;
  auto f = reinterpret_cast<F>(uiLoad(name, &lib));
  if (f == nullptr) return CKR_FUNCTION_FAILED;
  CK_RV rv = f(args...);
  dlclose(lib);
  return rv;
}

// ---- Dialogs in the dialog program -----------------------------------------------------

CK_RV readerName(CK_SESSION_HANDLE hSession, unsigned char (&name)[kUiNameMax], CK_ULONG* nameLen) noexcept {
  CK_SESSION_INFO info;
  std::memset(&info, 0, sizeof info);
  CK_RV rv = C_GetSessionInfo(hSession, &info);
  if (rv != CKR_OK) return rv;
  *nameLen = sizeof name;
  return VXC_DeviceIOCTL(info.slotID, VXC_DEVICE_IOCTL_READER_NAME, nullptr, 0, name, nameLen);
}

CK_RV rundllSecLogin(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey, const PinBuffer& userPin) noexcept {
  vx::Trace t(kComponent, "rundll_SecLogin_linux");
  t.hex("hSession", hSession).hex("hKey", hKey).enter();
  unsigned char name[kUiNameMax];
  CK_ULONG nameLen = 0;
  CK_RV rv = readerName(hSession, name, &nameLen);
  if (rv != CKR_OK) return t.leave(rv);
  unsigned char modulus[kUiModulusMax];
  CK_ATTRIBUTE a = {CKA_MODULUS, modulus, sizeof modulus};
  rv = C_GetAttributeValue(hSession, hKey, &a, 1);
  if (rv != CKR_OK) return t.leave(rv);
  int out = -1, in = -1;
  pid_t child = -1;
  bool exchanged = false;
  rv = remoteCall_linux(VX_SECLOGIN_EXPORT, &out, &in, &child);
  if (rv != CKR_OK) return t.leave(rv);
  rv = writeItem(out, name, nameLen);
  if (rv == CKR_OK) rv = writeItem(out, modulus, a.ulValueLen);
  if (rv == CKR_OK) rv = writeItem(out, userPin.data, userPin.len);
  PinBuffer secondPin;
  rv = answerAfterRequest(in, secondPin, rv, &exchanged);
  remoteEnd(out, in, child, !exchanged);
  if (rv == CKR_OK) rv = C_Login(hSession, CKU_CONTEXT_SPECIFIC, secondPin.data, secondPin.len);
  return t.leave(rv);
}

CK_RV rundllSecInitPin(CK_SESSION_HANDLE hSession, PinBuffer& pin) noexcept {
  vx::Trace t(kComponent, "rundll_SecInitPin_linux");
  t.hex("hSession", hSession).enter();
  unsigned char name[kUiNameMax];
  CK_ULONG nameLen = 0;
  CK_RV rv = readerName(hSession, name, &nameLen);
  if (rv != CKR_OK) return t.leave(rv);
  int out = -1, in = -1;
  pid_t child = -1;
  bool exchanged = false;
  rv = remoteCall_linux(VX_SECINITPIN_EXPORT, &out, &in, &child);
  if (rv != CKR_OK) return t.leave(rv);
  rv = writeItem(out, name, nameLen);
  rv = answerAfterRequest(in, pin, rv, &exchanged);
  remoteEnd(out, in, child, !exchanged);
  if (rv == CKR_OK) t.leaving().secret("pPin", pin.data, pin.len);
  return t.leave(rv);
}

// ---- The exports' shared steps ---------------------------------------------------------

// Reads the slot name of a request: u32 length (at most kUiNameMax) and the
// bytes, zero-terminated after them.
CK_RV readName(int fd, char (&name)[kUiNameMax + 1], CK_ULONG* len) noexcept {
  std::memset(name, 0, sizeof name);
  CK_RV rv = readItem(fd, name, kUiNameMax, len);
  if (rv == CKR_OK) name[*len] = '\0';
  return rv;
}

CK_RV openSessionByName(const char* name, CK_SESSION_HANDLE* h) noexcept {
  CK_SLOT_ID slot = 0;
  CK_RV rv = findSlotByName(name, &slot);
  if (rv != CKR_OK) return rv;
  return C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, h);
}

CK_RV findKeyByModulus(CK_SESSION_HANDLE h, unsigned char* modulus, CK_ULONG modLen,
                       CK_OBJECT_HANDLE* key) noexcept {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE tmpl[] = {
      {CKA_MODULUS, modulus, modLen}, {CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, sizeof yes}};
  CK_RV rv = C_FindObjectsInit(h, tmpl, 3);
  if (rv != CKR_OK) return rv;
  CK_ULONG n = 0;
  rv = C_FindObjects(h, key, 1, &n);
  CK_RV fin = C_FindObjectsFinal(h);
  if (rv == CKR_OK) rv = fin;
  if (rv == CKR_OK && n == 0) rv = CKR_KEY_HANDLE_INVALID;
  return rv;
}

// The second-authentication PIN that this process's login cached for the
// session's token.
CK_RV readSecondPin(CK_SESSION_HANDLE h, PinBuffer& pin) noexcept {
  PkcsCall call;
  if (!call.ok()) return call.result();
  PkcsSession* s = nullptr;
  CK_RV rv = call.enterSession(h, &s);
  if (rv == CKR_OK) {
    long n = long(sizeof pin.data);
    rv = call.token()->secondPin == nullptr ? CK_RV(CKR_USER_NOT_LOGGED_IN)
                                            : CK_RV(vxProtectMemGet(call.token()->secondPin, pin.data, &n));
    if (rv == CKR_OK) {
      if (n < 0 || n > long(sizeof pin.data))
        rv = CKR_FUNCTION_FAILED;
      else
        pin.len = CK_ULONG(n);
    }
  }
  return call.finish(rv);
}

}  // namespace

// ---- Seams ----------------------------------------------------------------------------

namespace vx::seam {
void uiSetPropertiesTool(int value) noexcept { gPropsToolOverride.store(value); }
void uiSetAnswerTimeoutMs(long ms) noexcept { gAnswerTimeoutMs.store(ms); }
void uiSetModuleFile(const char* path) noexcept { gModuleFile.store(path); }
}  // namespace vx::seam

// ---- Library, process check, slot lookup ----------------------------------------------

void* uiLoad(const char* funcName, void** library) noexcept {
  vx::Trace t(kComponent, "uiLoad");
  t.text("funcName", funcName).enter();
  *library = nullptr;
  const std::string path = vx::fixedPath(VX_UI_LIBRARY_PATH);
  void* lib = trustedFile(path.c_str()) ? dlopen(path.c_str(), RTLD_NOW) : nullptr;
  if (lib == nullptr) {
    t.out("Can't load libVarnexUI.dylib");
    t.leave(0);
    return nullptr;
  }
  void* f = dlsym(lib, funcName);
  if (f == nullptr) {
    t.text("funcName", funcName).out("Can't find function");
    dlclose(lib);
    t.leave(0);
    return nullptr;
  }
  *library = lib;
  t.leave(1);
  return f;
}

int checkIfVXProps() noexcept {
  const int forced = gPropsToolOverride.load();
  if (forced >= 0) return forced != 0 ? 1 : 0;
  static const char kName[] = "Varnex Properties";
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(getpid()));
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return 0;
  char stat[512];
  const size_t n = std::fread(stat, 1, sizeof stat - 1, f);
  std::fclose(f);
  stat[n] = '\0';
  const char* open = std::strchr(stat, '(');
  const char* close = open != nullptr ? std::strchr(open, ')') : nullptr;
  if (close == nullptr) return 0;
  const size_t len = size_t(close - open - 1);
  const size_t nameLen = sizeof kName - 1;
  if (len == nameLen) return std::memcmp(open + 1, kName, nameLen) == 0 ? 1 : 0;
  // The kernel keeps 15 characters of a process name: the cut name also
  // needs the program file itself to carry the whole name.
  if (len != 15 || std::memcmp(open + 1, kName, 15) != 0) return 0;
  char exe[4096];
  const ssize_t m = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (m <= 0) return 0;
  exe[m] = '\0';
  const char* base = std::strrchr(exe, '/');
  base = base != nullptr ? base + 1 : exe;
  return std::strcmp(base, kName) == 0 ? 1 : 0;
}

CK_RV findSlotByName(const char* name, CK_SLOT_ID* slotID) noexcept {
  vx::Trace t(kComponent, "findSlotByName");
  t.text("name", name).enter();
  CK_ULONG count = 0;
  CK_RV rv = C_GetSlotList(CK_TRUE, nullptr, &count);
  if (rv != CKR_OK) return t.leave(rv);
  if (count == 0) return t.leave(CK_RV(CKR_TOKEN_NOT_PRESENT));
  auto* slots = static_cast<CK_SLOT_ID*>(vxAllocateMemory(long(count * sizeof(CK_SLOT_ID))));
  if (slots == nullptr) return t.leave(CK_RV(CKR_HOST_MEMORY));
  rv = C_GetSlotList(CK_TRUE, slots, &count);
  CK_RV result = rv == CKR_OK ? CK_RV(CKR_TOKEN_NOT_PRESENT) : rv;
  const CK_ULONG nameLen = CK_ULONG(std::strlen(name)) + 1;
  for (CK_ULONG i = 0; rv == CKR_OK && i < count; ++i) {
    CK_BYTE_PTR in = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(name));
    if (VXC_DeviceIOCTL(slots[i], VXC_DEVICE_IOCTL_CHECK_NAME, in, nameLen, nullptr, nullptr) == CKR_OK) {
      *slotID = slots[i];
      result = CKR_OK;
      break;
    }
  }
  vxFreeMemory(slots);
  return t.leave(result);
}

// ---- Pipes and the dialog program ---------------------------------------------------------

CK_RV remoteOut(int fd, const void* buffer, size_t len) noexcept {
  SigpipeGuard guard;
  const auto* p = static_cast<const unsigned char*>(buffer);
  size_t done = 0;
  while (done < len) {
    const ssize_t n = write(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      vx::Trace t(kComponent, "remoteOut");
      t.num("size", len).num("u", done).out(done == 0 ? "WriteFile failed" : "WriteFile size mismatch");
      return CKR_FUNCTION_FAILED;
    }
    done += size_t(n);
  }
  return CKR_OK;
}

CK_RV remoteIn(int fd, void* buffer, size_t len) noexcept {
  auto* p = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  const int64_t deadline = monotonicMs() + gAnswerTimeoutMs.load();
  while (done < len) {
    const int64_t left = deadline - monotonicMs();
    struct pollfd pfd = {fd, POLLIN, 0};
    const int r = left > 0 ? poll(&pfd, 1, int(left > 0x7FFFFFFF ? 0x7FFFFFFF : left)) : 0;
    if (r < 0 && errno == EINTR) continue;
    ssize_t n = -1;
    if (r > 0) {
      n = read(fd, p + done, len - done);
      if (n < 0 && errno == EINTR) continue;
    }
    if (n <= 0) {
      vx::Trace t(kComponent, "remoteIn");
      t.num("size", len).num("u", done);
      if (r == 0) t.out("ReadFile timed out");
      t.out(done == 0 ? "ReadFile failed" : "ReadFile size mismatch");
      return CKR_FUNCTION_FAILED;
    }
    done += size_t(n);
  }
  return CKR_OK;
}

CK_RV remoteCall_linux(const char* exportName, int* requestFd, int* answerFd, pid_t* child) noexcept {
  vx::Trace t(kComponent, "remoteCall_linux");
  t.text("exportName", exportName).enter();
  *requestFd = *answerFd = -1;
  *child = -1;
  int req[2], ans[2];
  if (pipe2(req, O_CLOEXEC) != 0) {
    t.out("Create input pipe failed");
    return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  }
  if (pipe2(ans, O_CLOEXEC) != 0) {
    t.out("Create output pipe failed");
    close(req[0]);
    close(req[1]);
    return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  }
  const std::string program = vx::fixedPath(VX_DIALOG_PROGRAM_PATH);
  // The child's ends move to descriptors 3 and 4; copies above them first, so
  // that neither move overwrites the other end.
  const int childIn = fcntl(req[0], F_DUPFD_CLOEXEC, kDialogAnswerFd + 1);
  const int childOut = fcntl(ans[1], F_DUPFD_CLOEXEC, kDialogAnswerFd + 1);
  CK_RV rv = CKR_FUNCTION_FAILED;
  if (!trustedFile(program.c_str())) {
    t.text("program", program.c_str()).out("Dialog program missing or not trusted");
  } else if (childIn >= 0 && childOut >= 0) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, childIn, kDialogRequestFd);
    posix_spawn_file_actions_adddup2(&fa, childOut, kDialogAnswerFd);
    posix_spawn_file_actions_addclosefrom_np(&fa, kDialogAnswerFd + 1);
    char inText[16], outText[16];
    std::snprintf(inText, sizeof inText, "%d", kDialogRequestFd);
    std::snprintf(outText, sizeof outText, "%d", kDialogAnswerFd);
    char* argv[] = {const_cast<char*>(program.c_str()),
                    const_cast<char*>(moduleFileName()),
                    const_cast<char*>(exportName),
                    inText,
                    outText,
                    nullptr};
    pid_t pid = -1;
    const int err = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (err == 0) {
      *child = pid;
      rv = CKR_OK;
    } else {
      t.num("errno", uint64_t(err)).out("Start of the dialog program failed");
    }
  }
  if (childIn >= 0) close(childIn);
  if (childOut >= 0) close(childOut);
  close(req[0]);
  close(ans[1]);
  if (rv != CKR_OK) {
    close(req[1]);
    close(ans[0]);
    return t.leave(rv);
  }
  *requestFd = req[1];
  *answerFd = ans[0];
  return t.leave(rv);
}

void remoteEnd(int requestFd, int answerFd, pid_t child, bool failed) noexcept {
  if (requestFd >= 0) close(requestFd);
  if (answerFd >= 0) close(answerFd);
  if (child <= 0) return;
  // The program ends once it has answered; one that hangs is stopped.
  for (int i = 0; !failed && i < 200; ++i) {
    const pid_t r = waitpid(child, nullptr, WNOHANG);
    if (r == child || (r < 0 && errno != EINTR)) return;
    usleep(10000);
  }
  kill(child, SIGKILL);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// ---- The four dialogs ---------------------------------------------------------------------

CK_RV uiCheckLogin(PkcsToken** token, PkcsSession** session) noexcept {
  vx::Trace t(kComponent, "uiCheckLogin");
  t.enter();
  const CK_SESSION_HANDLE h = (*session)->handle;
  CK_ULONG parent = 0;
  CK_RV rv = frameBegin(t, *token, &parent);
  if (rv != CKR_OK) return t.leave(rv);
  *token = nullptr;
  *session = nullptr;
  rv = libDialog<vxui_Login_t>("vxui_Login", parent, h, CK_ULONG(1), CK_ULONG(0));
  const CK_RV end = frameEnd();
  return t.leave(end != CKR_OK ? end : rv);
}

CK_RV uiCheckSetPin(PkcsToken** token, PkcsSession** session) noexcept {
  vx::Trace t(kComponent, "uiCheckSetPin");
  t.enter();
  int silent = 0;
  if (vxPropGetInt("Silent", &silent) != 0) silent = 0;
  if (silent != 0) {
    t.out("Silent mode");
    return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  }
  const CK_SESSION_HANDLE h = (*session)->handle;
  CK_ULONG parent = 0;
  CK_RV rv = frameBegin(t, *token, &parent);
  if (rv != CKR_OK) return t.leave(rv);
  *token = nullptr;
  *session = nullptr;
  rv = libDialog<vxui_SetPin_t>("vxui_SetPin", parent, h, CK_ULONG(1), CK_ULONG(0));
  const CK_RV end = frameEnd();
  return t.leave(end != CKR_OK ? end : rv);
}

CK_RV uiCheck2ndAuthLogin(PkcsToken* token, PkcsSession* session, PkcsObject* key) noexcept {
  vx::Trace t(kComponent, "uiCheck2ndAuthLogin");
  t.hex("hKey", key->handle).enter();
  if (token->secondAuth != 0 || obRead(key, CKA_ALWAYS_AUTHENTICATE) == 0) return t.leave(CK_RV(CKR_OK));
  PinBuffer userPin;
  {
    long n = long(sizeof userPin.data);
    CK_RV rv = token->userPin == nullptr ? CK_RV(CKR_USER_NOT_LOGGED_IN)
                                         : CK_RV(vxProtectMemGet(token->userPin, userPin.data, &n));
    if (rv == CKR_OK && (n < 0 || n > long(sizeof userPin.data))) rv = CKR_FUNCTION_FAILED;
    if (rv != CKR_OK) return t.leave(rv);
    userPin.len = CK_ULONG(n);
  }
  const CK_SESSION_HANDLE h = session->handle;
  const CK_OBJECT_HANDLE hKey = key->handle;
  CK_ULONG parent = 0;
  CK_RV rv = frameBegin(t, token, &parent);
  if (rv != CKR_OK) return t.leave(rv);
  if (checkIfVXProps() != 0)
    rv = libDialog<vxui_SecLogin_t>("vxui_SecLogin", parent, h, hKey, CK_ULONG(0));
  else
    rv = rundllSecLogin(h, hKey, userPin);
  const CK_RV end = frameEnd();
  const CK_RV entered = reenter(token, session, h, key, hKey);
  if (end != CKR_OK) rv = end;
  if (rv == CKR_OK) rv = entered;
  return t.leave(rv);
}

CK_RV uiCheck2ndAuthCreate(PkcsToken* token, PkcsSession* session, Template* tmpl) noexcept {
  vx::Trace t(kComponent, "uiCheck2ndAuthCreate");
  t.enter();
  if (tGet(tmpl, CKA_CLASS, CK_ULONG(-1)) != CKO_PRIVATE_KEY || tGet(tmpl, CKA_TOKEN, 0) == 0)
    return t.leave(CK_RV(CKR_OK));
  PkcsObject* feature = findPkcsFeatureObject(token, vxckh_2ndAuth);
  const CK_ULONG mode = feature != nullptr ? obRead(feature, VXCKA_2NDAUTH_CREATE) : 0;
  t.num("mode", mode);
  TemplateAttr* pinAttr = tFind(tmpl, VXCKA_2NDAUTH_PIN);
  if (pinAttr == nullptr && tAdd(tmpl, VXCKA_2NDAUTH_PIN, &pinAttr) != CKR_OK) return t.leave(CK_RV(CKR_OK));
  TemplateAttr* always = tFind(tmpl, CKA_ALWAYS_AUTHENTICATE);
  if (always == nullptr && tAddValue(tmpl, CKA_ALWAYS_AUTHENTICATE, 0, &always) != CKR_OK)
    return t.leave(CK_RV(CKR_OK));
  const bool requested = aGet(always) != 0;
  const bool pinGiven = pinAttr->adjusted == 0;
  if (requested && pinGiven) return t.leave(CK_RV(CKR_OK));
  if (requested && mode == 0) {
    aSet(always, 0);
    always->adjusted = 1;
    return t.leave(CK_RV(CKR_OK));
  }
  if (!requested && mode != 2 && mode != 3) return t.leave(CK_RV(CKR_OK));

  const CK_SESSION_HANDLE h = session->handle;
  CK_ULONG parent = 0;
  CK_RV rv = frameBegin(t, token, &parent);
  if (rv != CKR_OK) return t.leave(rv);
  PinBuffer pin;
  if (checkIfVXProps() != 0) {
    pin.len = sizeof pin.data;
    rv = libDialog<vxui_SecInitPin_t>("vxui_SecInitPin", parent, h, pin.data, &pin.len, CK_ULONG(0));
    if (rv == CKR_OK && pin.len > sizeof pin.data) rv = CKR_FUNCTION_FAILED;
  } else {
    rv = rundllSecInitPin(h, pin);
  }
  const CK_RV end = frameEnd();
  const CK_RV entered = reenter(token, session, h, nullptr, 0);
  if (end != CKR_OK) return t.leave(end);
  if (entered != CKR_OK) return t.leave(entered);
  if (rv != CKR_OK) {
    t.rv("dialog", rv);
    aSet(always, 0);
    return t.leave(requested || mode == 3 ? CK_RV(CKR_FUNCTION_CANCELED) : CK_RV(CKR_OK));
  }
  rv = aAlloc(pinAttr, int32_t(pin.len));
  if (rv != CKR_OK) return t.leave(rv);
  if (pin.len != 0) std::memcpy(pinAttr->data, pin.data, pin.len);
  pinAttr->done = 1;
  pinAttr->adjusted = 0;
  aSet(always, 1);
  always->adjusted = 0;
  return t.leave(CK_RV(CKR_OK));
}

// ---- Exports of the dialog program -----------------------------------------------------------

VX_API CK_RV vxSecLoginUI_linux(int requestFd, int answerFd) noexcept {
  vx::Trace t(kComponent, "vxSecLoginUI_linux");
  t.num("requestFd", uint64_t(requestFd)).num("answerFd", uint64_t(answerFd)).enter();
  CK_RV rv = C_Initialize(nullptr);
  const bool initialized = rv == CKR_OK;
  char name[kUiNameMax + 1];
  unsigned char modulus[kUiModulusMax];
  CK_ULONG nameLen = 0, modLen = 0;
  PinBuffer userPin, secondPin;
  CK_SESSION_HANDLE h = 0;
  bool loggedIn = false;
  if (rv == CKR_OK) rv = readName(requestFd, name, &nameLen);
  if (rv == CKR_OK) rv = readItem(requestFd, modulus, kUiModulusMax, &modLen);
  if (rv == CKR_OK) rv = readItem(requestFd, userPin.data, kUiPinMax, &userPin.len);
  if (rv == CKR_OK) rv = openSessionByName(name, &h);
  if (rv == CKR_OK) {
    rv = C_Login(h, CKU_USER, userPin.data, userPin.len);
    loggedIn = rv == CKR_OK;
  }
  CK_OBJECT_HANDLE key = 0;
  if (rv == CKR_OK) rv = findKeyByModulus(h, modulus, modLen, &key);
  if (rv == CKR_OK) {
    CK_BBOOL sign = CK_FALSE, decrypt = CK_FALSE;
    CK_ATTRIBUTE a[] = {{CKA_SIGN, &sign, sizeof sign}, {CKA_DECRYPT, &decrypt, sizeof decrypt}};
    rv = C_GetAttributeValue(h, key, a, 2);
    CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
    if (rv == CKR_OK) rv = sign ? C_SignInit(h, &m, key) : C_DecryptInit(h, &m, key);
  }
  if (rv == CKR_OK) rv = libDialog<vxui_SecLogin_t>("vxui_SecLogin", CK_ULONG(0), h, key, CK_ULONG(0));
  // The PIN is read before the answer starts, so that the answer is either
  // the whole PIN or the failure alone.
  if (rv == CKR_OK) rv = readSecondPin(h, secondPin);
  if (rv == CKR_OK) {
    if (writeU32(answerFd, 0) == CKR_OK) (void)writeItem(answerFd, secondPin.data, secondPin.len);
  } else {
    (void)writeU32(answerFd, uint32_t(rv));
  }
  close(requestFd);
  close(answerFd);
  if (loggedIn) (void)C_Logout(h);
  if (h != 0) (void)C_CloseSession(h);
  if (initialized) (void)C_Finalize(nullptr);
  OPENSSL_cleanse(modulus, sizeof modulus);
  return t.leave(rv);
}

VX_API CK_RV vxSecInitPinUI_linux(int requestFd, int answerFd) noexcept {
  vx::Trace t(kComponent, "vxSecInitPinUI_linux");
  t.num("requestFd", uint64_t(requestFd)).num("answerFd", uint64_t(answerFd)).enter();
  CK_RV rv = C_Initialize(nullptr);
  const bool initialized = rv == CKR_OK;
  char name[kUiNameMax + 1];
  CK_ULONG nameLen = 0;
  PinBuffer pin;
  CK_SESSION_HANDLE h = 0;
  if (rv == CKR_OK) {
    rv = readName(requestFd, name, &nameLen);
    t.num("slotNameLen", nameLen).out("slotNameLen:");
    if (rv == CKR_OK) t.text("slotName", name).out("slotName: ");
  }
  if (rv == CKR_OK) rv = openSessionByName(name, &h);
  if (rv == CKR_OK) {
    pin.len = sizeof pin.data;
    rv = libDialog<vxui_SecInitPin_t>("vxui_SecInitPin", CK_ULONG(0), h, pin.data, &pin.len, CK_ULONG(0));
    if (rv == CKR_OK && pin.len > sizeof pin.data) rv = CKR_FUNCTION_FAILED;
  }
  if (rv == CKR_OK) {
    if (writeU32(answerFd, 0) == CKR_OK) (void)writeItem(answerFd, pin.data, pin.len);
  } else {
    (void)writeU32(answerFd, uint32_t(rv));
  }
  close(requestFd);
  close(answerFd);
  if (h != 0) (void)C_CloseSession(h);
  if (initialized) (void)C_Finalize(nullptr);
  return t.leave(rv);
}
