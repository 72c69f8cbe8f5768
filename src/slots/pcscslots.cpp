// The PC/SC slot engine: each reader of the PC/SC service is one slot. It
// connects to the card, guards it against other processes with a lock file
// per reader, transmits APDUs, passes control requests to the reader driver,
// resets the card and reports ATR, reader name and reader type. Slot states,
// the slot-event wait (pcsctrack.cpp) and card markers (pcscmarker.cpp) share
// its reader records.
//
// Lock takes the reader's lock file (which keeps the module's own processes
// apart) and then begins a PC/SC transaction, which Unlock ends: between them
// no other PC/SC program can send a command to the card, so nothing comes
// between a SELECT and the VERIFY or EXTERNAL AUTHENTICATE that relies on it.
// The front end unlocks a token once it has been idle for its delayed-release
// window, so other programs get the card back then, whether or not sessions
// stay open.
//
// A card reset by another program (SCARD_W_RESET_CARD) is taken up with
// SCardReconnect, and the slot's cardReset tells the front end that the
// card's login is gone. A service that went away (pcscd stopped) or a reader
// that vanished while a transmit was under way is the device removed: the
// transmit and the next Lock answer so, and the next Lock after that starts
// again from a fresh context.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "PKCS11/pkcs.h"
#include "TOOL/memory.h"
#include "TOOL/paths.h"
#include "TOOL/strings.h"
#include "TOOL/sysfile.h"
#include "TOOL/threaddata.h"
#include "TOOL/trace.h"
#include "slots/pcsc.h"
#include "slots/pcscapi.h"
#include "slots/pcscint.h"
#include "varnex/vxprop.h"

const char fakeReaderName[] = "TVS VR 00 00";

namespace vx::pcsc {

PcscReader* readers = nullptr;
uint32_t readerCount = 0;

namespace {

SCARDCONTEXT g_context = 0;       // shared by the threads' reader-list and status queries
SCARDCONTEXT g_trackContext = 0;  // the slot-event wait's own context
int refreshListOnEmptyReaderName = 1;

// Closes the reader lock files and frees the reader table; the next listing
// reads the readers anew.
void dropReaders() noexcept {
  if (readers != nullptr) {
    for (uint32_t i = 0; i < readerCount; ++i) {
      if (readers[i].lockFile >= 0) (void)std_close(readers[i].lockFile);
    }
    vxFreeMemory(readers);
  }
  readers = nullptr;
  readerCount = 0;
  refreshListOnEmptyReaderName = 1;
}

// The PC/SC connection generation; nothing in this system changes it.
constexpr uint32_t pcscSession = 0;

constexpr uint32_t kT0 = SCARD_PROTOCOL_T0;

inline uintptr_t& word(PkcsSlot* slot, SlotWord w) noexcept { return slot->data[w]; }

void sleepMs(long ms) noexcept {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// ---- PC/SC wrappers ----------------------------------------------------------

LONG scardEstablishContext(SCARDCONTEXT* context) noexcept {
  vx::Trace t(kComponent, "SCardEstablishContext");
  t.enter();
  *context = 0;
  LONG rv = api.EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, context);
  if (rv != SCARD_S_SUCCESS) *context = 0;
  t.leaving().hex("hContext", uint64_t(*context));
  return t.leave(rv);
}

LONG scardReleaseContext(SCARDCONTEXT context) noexcept {
  if (context == 0) return SCARD_S_SUCCESS;
  vx::Trace t(kComponent, "SCardReleaseContext");
  t.hex("hContext", uint64_t(context)).enter();
  return t.leave(api.ReleaseContext(context));
}

LONG scardConnect(SCARDCONTEXT context, const char* reader, SCARDHANDLE* card, DWORD* protocol) noexcept {
  vx::Trace t(kComponent, "SCardConnect");
  t.hex("hContext", uint64_t(context)).text("reader", reader).enter();
  *card = 0;
  *protocol = 0;
  LONG rv =
      api.Connect(context, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, card, protocol);
  if (rv != SCARD_S_SUCCESS) *card = 0;
  t.leaving().hex("hCard", uint64_t(*card)).num("protocol", *protocol);
  return t.leave(rv);
}

// init: SCARD_RESET_CARD resets the card; SCARD_LEAVE_CARD only takes up a
// reset that someone else made.
LONG scardReconnect(SCARDHANDLE card, DWORD init, DWORD* protocol) noexcept {
  vx::Trace t(kComponent, "SCardReconnect");
  t.hex("hCard", uint64_t(card)).num("init", init).enter();
  LONG rv = api.Reconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, init, protocol);
  t.leaving().num("protocol", *protocol);
  return t.leave(rv);
}

LONG scardDisconnect(SCARDHANDLE card) noexcept {
  if (card == 0) return SCARD_S_SUCCESS;
  vx::Trace t(kComponent, "SCardDisconnect");
  t.hex("hCard", uint64_t(card)).enter();
  return t.leave(api.Disconnect(card, SCARD_LEAVE_CARD));
}

LONG scardBeginTransaction(SCARDHANDLE card) noexcept {
  vx::Trace t(kComponent, "SCardBeginTransaction");
  t.hex("hCard", uint64_t(card)).enter();
  return t.leave(api.BeginTransaction(card));
}

LONG scardEndTransaction(SCARDHANDLE card) noexcept {
  vx::Trace t(kComponent, "SCardEndTransaction");
  t.hex("hCard", uint64_t(card)).enter();
  return t.leave(api.EndTransaction(card, SCARD_LEAVE_CARD));
}

LONG scardTransmit(SCARDHANDLE card, DWORD protocol, const unsigned char* command, DWORD len,
                   unsigned char* response, DWORD* responseLen) noexcept {
  // Only lengths are traced: commands carry PINs and keys.
  vx::Trace t(kComponent, "SCardTransmit");
  t.hex("hCard", uint64_t(card))
      .num("protocol", protocol)
      .num("cbSendLength", len)
      .num("cbRecvLength", *responseLen)
      .enter();
  LONG rv = api.Transmit(card, protocol == kT0 ? SCARD_PCI_T0 : SCARD_PCI_T1, command, len, nullptr, response,
                         responseLen);
  t.leaving().num("cbRecvLength", *responseLen);
  return t.leave(rv);
}

LONG scardControl(SCARDHANDLE card, DWORD code, const void* send, DWORD sendLen, void* recv, DWORD recvLen,
                  DWORD* returned) noexcept {
  vx::Trace t(kComponent, "SCardControl");
  t.hex("hCard", uint64_t(card)).hex("code", code).num("sendLen", sendLen).num("recvLen", recvLen).enter();
  *returned = 0;
  LONG rv = api.Control(card, code, send, sendLen, recv, recvLen, returned);
  t.leaving().num("returned", *returned);
  return t.leave(rv);
}

// The reader names as one block of texts ending in an empty text; the caller
// frees *list with vxFreeMemory. A failed size query (no reader, no service)
// gives an empty list and 0. A reader that arrives between the size query
// and the list makes the list too long for its buffer: the pair is asked
// again, a few times at most.
LONG scardListReaders(SCARDCONTEXT context, char** list) noexcept {
  vx::Trace t(kComponent, "SCardListReaders");
  t.hex("hContext", uint64_t(context)).enter();
  *list = nullptr;
  for (int attempt = 0;; ++attempt) {
    DWORD len = 0;
    LONG rv = api.ListReaders(context, nullptr, nullptr, &len);
    if (rv != SCARD_S_SUCCESS || len > 0x100000) len = 0;
    // Two spare zero bytes end the block whatever the service wrote.
    auto* block = static_cast<char*>(vxAllocateMemory(long(len) + 2));
    if (block == nullptr) return t.leave(LONG(SCARD_E_NO_MEMORY));
    vxZeroMemory(block, long(len) + 2);
    rv = SCARD_S_SUCCESS;
    if (len > 0) {
      DWORD got = len;
      rv = api.ListReaders(context, nullptr, block, &got);
      if (rv != SCARD_S_SUCCESS) {
        vxFreeMemory(block);
        if (code(rv) == code(SCARD_E_INSUFFICIENT_BUFFER) && attempt < 4) {
          t.out("reader list grew, asked again");
          continue;
        }
        return t.leave(rv);
      }
      block[len] = '\0';
      block[len + 1] = '\0';
    }
    for (const char* p = block; *p != '\0'; p += std::strlen(p) + 1) t.text("name", p).out("Reader");
    *list = block;
    return t.leave(rv);
  }
}

// ---- Lock files ----------------------------------------------------------------

// Opens (creating if needed) the reader's lock file "/tmp/varnex_lock_<name>".
// The file is made readable and writable by everyone, so that every user's
// processes can lock it, without touching the process umask (other threads
// create files meanwhile): a new file gets its mode with fchmod. An existing
// file is never changed; it must be a regular file reached without a
// symbolic link. Slashes in the reader name become '_'. -1 when the file
// cannot be used; the engine then works without the guard between processes.
int openLockFile(const char* readerName) noexcept {
  vx::Trace t(kComponent, "openLockFile");
  t.text("readerName", readerName).enter();
  char name[kNameSize];
  std_strcpyn(name, readerName, sizeof name);
  for (char* p = name; *p != '\0'; ++p) {
    if (*p == '/') *p = '_';
  }
  char fixed[kNameSize + 1];
  std_sprintfn(fixed, sizeof fixed, "/tmp/varnex_lock_%s", name);
  char path[4096];
  if (!vx::fixedPath(path, sizeof path, fixed)) {
    t.out("lock file path too long");
    return t.leave(-1);
  }
  int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) {
    (void)::fchmod(fd, 0666);
    return t.leave(fd);
  }
  if (errno == EEXIST) {
    fd = ::open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      fd = -1;
      errno = EINVAL;
    }
  }
  if (fd < 0) t.hex("errno", uint64_t(errno)).text("path", path).out("lock file cannot be opened");
  return t.leave(fd);
}

int readerLockFile(uint32_t index) noexcept {
  GlobalLockGuard g;
  return readers != nullptr && index < readerCount ? readers[index].lockFile : -1;
}

void lockReader(PkcsSlot* slot) noexcept {
  if (word(slot, kSlotLocked) != 0) return;
  const int fd = readerLockFile(slot->index);
  if (fd < 0) return;
  if (std_lock(fd) != 0) {
    vx::Trace t(kComponent, "lockReader");
    t.hex("errno", uint64_t(errno)).out("lock file not locked");
    return;
  }
  word(slot, kSlotLocked) = 1;
}

void unlockReader(PkcsSlot* slot) noexcept {
  if (word(slot, kSlotLocked) == 0) return;
  const int fd = readerLockFile(slot->index);
  if (fd >= 0) (void)std_unlock(fd);
  word(slot, kSlotLocked) = 0;
}

// ---- Contexts ------------------------------------------------------------------

LONG pcscGetSlotContext(PkcsSlot* slot, SCARDCONTEXT* context) noexcept {
  const uintptr_t shared = getCapiScardContext();
  if (shared != 0) {
    *context = SCARDCONTEXT(shared);
    return SCARD_S_SUCCESS;
  }
  if (word(slot, kSlotContext) == 0) {
    SCARDCONTEXT c = 0;
    LONG rv = scardEstablishContext(&c);
    if (rv != SCARD_S_SUCCESS) return rv;
    word(slot, kSlotContext) = uintptr_t(c);
    word(slot, kSlotStamp) = pcscSession;
  }
  *context = SCARDCONTEXT(word(slot, kSlotContext));
  return SCARD_S_SUCCESS;
}

// Results that say the service or the reader is gone as a whole: the
// connection and the contexts are of no further use.
bool serviceGone(LONG rv) noexcept {
  const uint32_t c = code(rv);
  return c == code(SCARD_E_NO_SERVICE) || c == code(SCARD_E_SERVICE_STOPPED) ||
         c == code(SCARD_E_READER_UNAVAILABLE) || c == code(SCARD_E_UNKNOWN_READER) ||
         c == code(SCARD_E_INVALID_HANDLE);
}

// The status code of a failed query: without the service (or the reader)
// there is no token to reach.
CK_RV absentWithoutService(LONG rv) noexcept {
  const CK_RV converted = convertErrorScard(rv);  // records the raw value too
  return serviceGone(rv) ? CK_RV(CKR_TOKEN_NOT_PRESENT) : converted;
}

// Ends the slot's transaction, if one is held.
void endTransaction(PkcsSlot* slot) noexcept {
  if (word(slot, kSlotInTransaction) == 0) return;
  word(slot, kSlotInTransaction) = 0;
  if (word(slot, kSlotCard) != 0 && word(slot, kSlotGone) == 0)
    (void)scardEndTransaction(SCARDHANDLE(word(slot, kSlotCard)));
}

// Takes up a reset made by someone else on the kept connection: the handle
// works again, and the front end learns that the card's login is gone.
LONG takeUpReset(PkcsSlot* slot) noexcept {
  DWORD protocol = DWORD(word(slot, kSlotProtocol));
  LONG rv = scardReconnect(SCARDHANDLE(word(slot, kSlotCard)), SCARD_LEAVE_CARD, &protocol);
  slot->cardReset = 1;
  if (rv == SCARD_S_SUCCESS) word(slot, kSlotProtocol) = protocol;
  return rv;
}

// The status code of a transmit or control request that failed on the
// connection. A reset by another program: the card lost its security state
// and selection under this request, which fails; the connection is taken up
// again and the front end drops the login. The service or the reader gone:
// the device is removed for this and every later request of the transaction.
CK_RV cardCallFailed(PkcsSlot* slot, LONG rv) noexcept {
  if (code(rv) == code(SCARD_W_RESET_CARD)) {
    (void)takeUpReset(slot);
    setErrorInfo(VX_ERRINFO_SYSTEM, code(rv));
    return VX_E_DEVICE_BUSY;
  }
  if (serviceGone(rv)) {
    word(slot, kSlotGone) = 1;
    setErrorInfo(VX_ERRINFO_SYSTEM, code(rv));
    return VX_E_DEVICE_REMOVED;
  }
  return convertErrorScard(rv);
}

void closeCard(PkcsSlot* slot, bool keepContext) noexcept {
  endTransaction(slot);
  // A connection of a service that went away is not handed back to it.
  if (word(slot, kSlotGone) == 0) (void)scardDisconnect(SCARDHANDLE(word(slot, kSlotCard)));
  word(slot, kSlotCard) = 0;
  word(slot, kSlotGone) = 0;
  if (!keepContext) {
    (void)scardReleaseContext(SCARDCONTEXT(word(slot, kSlotContext)));
    word(slot, kSlotContext) = 0;
  }
}

// ---- Slot operations -------------------------------------------------------------

CK_RV pcscGetSlotCount(uint32_t* count) noexcept {
  vx::Trace t(kComponent, "pcscGetSlotCount");
  t.enter();
  int n = 8;
  const unsigned long rv = vxPropGetInt("PcscSlots", &n);
  *count = rv == 0 && n > 0 ? uint32_t(n) : 0;
  t.leaving().num("count", *count);
  return t.leave(CK_RV(rv));
}

CK_RV pcscInit() noexcept {
  vx::Trace t(kComponent, "pcscInit");
  t.num("count", pcscSlots.count).enter();
  GlobalLockGuard g;
  const uint32_t n = pcscSlots.count;
  auto* r = static_cast<PcscReader*>(vxAllocateMemory(long(n == 0 ? 1 : n) * long(sizeof(PcscReader))));
  if (r == nullptr) return t.leave(CK_RV(CKR_HOST_MEMORY));
  vxZeroMemory(r, long(n == 0 ? 1 : n) * long(sizeof(PcscReader)));
  for (uint32_t i = 0; i < n; ++i) r[i].lockFile = -1;
  readers = r;
  readerCount = n;
  return t.leave(CK_RV(CKR_OK));
}

CK_RV pcscFinal() noexcept {
  vx::Trace t(kComponent, "pcscFinal");
  t.enter();
  GlobalLockGuard g;
  dropReaders();
  releaseSharedContexts();
  return t.leave(CK_RV(CKR_OK));
}

CK_RV pcscInitSlot(PkcsSlot*) noexcept { return CKR_OK; }

CK_RV pcscFinalSlot(PkcsSlot* slot) noexcept {
  vx::Trace t(kComponent, "pcscFinalSlot");
  t.num("index", slot->index).enter();
  unlockReader(slot);
  if (word(slot, kSlotCard) != 0 || word(slot, kSlotContext) != 0) closeCard(slot, false);
  return t.leave(CK_RV(CKR_OK));
}

CK_RV pcscLockTry(PkcsSlot* slot, bool firstTry) noexcept {
  vx::Trace t(kComponent, firstTry ? "pcscLock" : "pcscLock_retry");
  t.num("index", slot->index).enter();
  const bool leopard = IsLeopard();
  if (word(slot, kSlotGone) != 0) {
    // The last transmit found the service or the reader gone: whatever the
    // card was doing is lost, and its sessions with it. The next Lock starts
    // from a fresh context.
    t.out("service or reader went away");
    unlockReader(slot);
    closeCard(slot, false);
    return t.leave(CK_RV(CKR_DEVICE_REMOVED));
  }
  bool retry = false;
  PcscReader r;
  CK_RV rv = getReaderInfo(slot->index, &r);
  if (rv == CKR_OK && r.name[0] == '\0') rv = CKR_TOKEN_NOT_PRESENT;
  SCARDCONTEXT context = 0;
  if (rv == CKR_OK) {
    LONG c = pcscGetSlotContext(slot, &context);
    if (c != SCARD_S_SUCCESS) rv = absentWithoutService(c);
  }
  if (rv == CKR_OK && word(slot, kSlotCard) == 0) {
    lockReader(slot);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    const LONG c = scardConnect(context, r.name, &card, &protocol);
    if (c != SCARD_S_SUCCESS) {
      unlockReader(slot);
      // A slot context of a service that was restarted is made again.
      if (serviceGone(c)) closeCard(slot, false);
      rv = CKR_TOKEN_NOT_PRESENT;
    } else {
      word(slot, kSlotCard) = uintptr_t(card);
      word(slot, kSlotProtocol) = protocol;
    }
  }
  if (rv == CKR_OK) {
    lockReader(slot);
    const SCARDHANDLE card = SCARDHANDLE(word(slot, kSlotCard));
    LONG check = scardBeginTransaction(card);
    if (code(check) == code(SCARD_W_RESET_CARD)) {
      t.out("card reset by another program");
      check = takeUpReset(slot);
      if (check == SCARD_S_SUCCESS) check = scardBeginTransaction(card);
    }
    if (check == SCARD_S_SUCCESS) {
      word(slot, kSlotInTransaction) = 1;
      return t.leave(CK_RV(CKR_OK));
    }
    if (code(check) != code(SCARD_W_REMOVED_CARD) && !serviceGone(check)) {
      DWORD state = 0;
      LONG again = scardStatus(card, &state);
      retry = (again == SCARD_S_SUCCESS && (state & SCARD_ABSENT) == 0) ||
              code(again) == code(SCARD_W_RESET_CARD);
    }
    setErrorInfo(VX_ERRINFO_SYSTEM, code(check));
    t.hex("rv", code(check)).flag("retry", retry).out("transaction not begun");
    if (serviceGone(check)) word(slot, kSlotGone) = 1;
    rv = CKR_DEVICE_REMOVED;
  }
  // A failed Lock leaves neither a connection nor the reader's lock behind.
  unlockReader(slot);
  closeCard(slot, leopard && word(slot, kSlotGone) == 0);
  if (retry && firstTry) rv = pcscLockTry(slot, false);
  return t.leave(rv);
}

CK_RV pcscLock(PkcsSlot* slot) noexcept { return pcscLockTry(slot, true); }

CK_RV pcscUnlock(PkcsSlot* slot) noexcept {
  vx::Trace t(kComponent, "pcscUnlock");
  t.num("index", slot->index).enter();
  endTransaction(slot);
  unlockReader(slot);
  return t.leave(CK_RV(CKR_OK));
}

CK_RV pcscDescription(uint32_t index, char* text, CK_ULONG size) noexcept {
  vx::Trace t(kComponent, "pcscDescription");
  t.num("index", index).enter();
  if (text == nullptr || size == 0) return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  PcscReader r;
  CK_RV rv = getReaderInfo(index, &r);
  if (rv != CKR_OK) return t.leave(rv);
  if (r.name[0] == '\0') return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  std_strcpyn(text, r.name, size);
  t.leaving().text("text", text);
  return t.leave(CK_RV(CKR_OK));
}

CK_RV pcscATR(uint32_t index, unsigned char atr[36], CK_ULONG* len) noexcept {
  vx::Trace t(kComponent, "pcscATR");
  t.num("index", index).enter();
  if (atr == nullptr || len == nullptr) return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  PcscReader r;
  CK_RV rv = getReaderInfo(index, &r);
  if (rv != CKR_OK) return t.leave(rv);
  if (r.name[0] == '\0') return t.leave(CK_RV(CKR_TOKEN_NOT_PRESENT));
  SCARDCONTEXT context = 0;
  LONG c = pcscGetThreadContext(&context);
  if (c != SCARD_S_SUCCESS) return t.leave(absentWithoutService(c));
  SCARD_READERSTATE rs;
  std::memset(&rs, 0, sizeof rs);
  rs.szReader = r.name;
  rs.dwCurrentState = SCARD_STATE_UNAWARE;
  c = scardGetStatusChange(context, 0, &rs, 1);
  if (c != SCARD_S_SUCCESS) return t.leave(absentWithoutService(c));
  rv = fixLeopardATR(context, &rs);
  if (rv != CKR_OK) return t.leave(rv);
  const DWORD n = rs.cbAtr < MAX_ATR_SIZE ? rs.cbAtr : MAX_ATR_SIZE;
  if (!cardIn(uint32_t(rs.dwEventState)) || n == 0) return t.leave(CK_RV(CKR_TOKEN_NOT_PRESENT));
  std::memcpy(atr, rs.rgbAtr, n);
  *len = n;
  t.leaving().buf("atr", atr, n);
  return t.leave(CK_RV(CKR_OK));
}

CK_RV pcscAPDU(PkcsSlot* slot, const unsigned char* command, CK_ULONG len, unsigned char* response,
               CK_ULONG* responseLen) noexcept {
  vx::Trace t(kComponent, "pcscAPDU");
  t.num("index", slot->index).num("len", len).enter();
  DWORD received = responseLen != nullptr ? DWORD(*responseLen) : 0;
  if (word(slot, kSlotGone) != 0) return t.leave(CK_RV(VX_E_DEVICE_REMOVED));
  LONG rv = scardTransmit(SCARDHANDLE(word(slot, kSlotCard)), DWORD(word(slot, kSlotProtocol)), command,
                          DWORD(len), response, &received);
  if (rv != SCARD_S_SUCCESS) {
    t.hex("rv", code(rv)).out("SCardTransmit");
    return t.leave(cardCallFailed(slot, rv));
  }
  if (responseLen != nullptr) {
    // The service never reports more than it was given room for; a length
    // beyond the caller's capacity would be a fault of the service.
    if (received > *responseLen) return t.leave(CK_RV(VX_E_BAD_LENGTH));
    *responseLen = received;
  }
  t.leaving().num("responseLen", received);
  return t.leave(CK_RV(CKR_OK));
}

CK_RV pcscReset(PkcsSlot* slot) noexcept {
  vx::Trace t(kComponent, "pcscReset");
  t.num("index", slot->index).enter();
  const SCARDHANDLE card = SCARDHANDLE(word(slot, kSlotCard));
  const bool leopard = IsLeopard();
  if (leopard) (void)scardEndTransaction(card);
  DWORD protocol = DWORD(word(slot, kSlotProtocol));
  LONG rv = scardReconnect(card, SCARD_RESET_CARD, &protocol);
  // Later transmits use the protocol that the reset card chose.
  if (rv == SCARD_S_SUCCESS) word(slot, kSlotProtocol) = protocol;
  if (leopard) (void)scardBeginTransaction(card);
  return t.leave(CK_RV(convertErrorScard(rv)));
}

CK_RV pcscIoctl(PkcsSlot* slot, CK_ULONG controlCode, const unsigned char* in, CK_ULONG inLen,
                unsigned char* out, CK_ULONG* outLen) noexcept {
  vx::Trace t(kComponent, "pcscIoctl");
  t.num("index", slot->index).hex("code", controlCode).num("inLen", inLen).enter();
  if ((in == nullptr && inLen != 0) || inLen > 0xFFFFu) return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  if (word(slot, kSlotGone) != 0) return t.leave(CK_RV(VX_E_DEVICE_REMOVED));
  const CK_ULONG oldSize = outLen != nullptr ? *outLen : 0;
  const uint32_t capacity = oldSize > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(oldSize);
  // The driver reads the control code and the output capacity (host byte
  // order) ahead of the input.
  const CK_ULONG blockLen = inLen + 8;
  auto* block = static_cast<unsigned char*>(vxAllocateMemory(long(blockLen)));
  if (block == nullptr) return t.leave(CK_RV(VX_E_GENERAL));
  const uint32_t code32 = uint32_t(controlCode);
  std::memcpy(block, &code32, 4);
  std::memcpy(block + 4, &capacity, 4);
  if (inLen != 0) std::memcpy(block + 8, in, inLen);

  unsigned char local[4] = {};
  const bool useLocal = capacity < 4;
  unsigned char* recv = useLocal ? local : out;
  const DWORD recvCap = useLocal ? 4 : capacity;
  if (useLocal) t.out("APPLE PCSC[out] Workaround");
  t.num("oldSize", oldSize)
      .num("oSize", recvCap)
      .num("inSize", blockLen)
      .num("inBufLength", inLen)
      .out("New sizes");

  DWORD returned = 0;
  LONG rv = scardControl(SCARDHANDLE(word(slot, kSlotCard)), DWORD(code32), block, DWORD(blockLen), recv,
                         recvCap, &returned);
  vxFreeMemory(block);
  if (rv == SCARD_S_SUCCESS && returned > recvCap) rv = SCARD_E_INSUFFICIENT_BUFFER;
  if (useLocal) {
    if (returned > capacity) returned = capacity;
    if (out != nullptr && capacity > 0) {
      std::memcpy(out, local, capacity);
      t.buf("oldOut", out, capacity);
    }
  }
  vxZeroMemory(local, sizeof local);
  if (rv != SCARD_S_SUCCESS) {
    t.hex("rv", code(rv)).out("SCardControl");
    return t.leave(cardCallFailed(slot, rv));
  }
  if (outLen != nullptr) *outLen = returned;
  t.leaving().num("outLen", returned);
  return t.leave(CK_RV(CKR_OK));
}

CK_RV pcscReaderType(uint32_t index, uint32_t* type) noexcept {
  vx::Trace t(kComponent, "pcscReaderType");
  t.num("index", index).enter();
  if (type == nullptr) return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  PcscReader r;
  CK_RV rv = getReaderInfo(index, &r);
  if (rv != CKR_OK) return t.leave(rv);
  const size_t n = std::strlen(r.name);
  *type = n == 0 || (n > 9 && std_memicmp(r.name, "TVS ifdh ", 9) == 0) ? 1 : 0;
  t.leaving().num("type", *type);
  return t.leave(CK_RV(CKR_OK));
}

CK_RV pcscCheckName(uint32_t index, const char* name) noexcept {
  vx::Trace t(kComponent, "pcscCheckName");
  t.num("index", index).text("name", name).enter();
  PcscReader r;
  CK_RV rv = getReaderInfo(index, &r);
  if (rv != CKR_OK) return t.leave(rv);
  if (name == nullptr || std_stricmp(name, r.name) != 0) return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  return t.leave(CK_RV(CKR_OK));
}

CK_RV pcscGetEmulate(uint32_t, uint32_t* on) noexcept {
  if (on == nullptr) return VX_E_BAD_ARGUMENT;
  *on = 0;
  return CKR_OK;
}

CK_RV pcscSetEmulate(uint32_t, uint32_t on) noexcept { return on == 0 ? CKR_OK : CKR_SLOT_ID_INVALID; }

}  // namespace

// ---- Shared with tracking and the marker client --------------------------------

bool IsLeopard() noexcept { return isLeopard != nullptr && isLeopard(); }

LONG scardGetStatusChange(SCARDCONTEXT context, DWORD timeoutMs, SCARD_READERSTATE* states,
                          DWORD count) noexcept {
  vx::Trace t(kComponent, "SCardGetStatusChange");
  t.hex("hContext", uint64_t(context)).num("timeout", timeoutMs).num("count", count).enter();
  if (t.on()) {
    for (DWORD i = 0; i < count; ++i) {
      t.text("szReader", states[i].szReader).hex("dwCurrentState", states[i].dwCurrentState).out("Before");
    }
  }
  LONG rv = api.GetStatusChange(context, timeoutMs, states, count);
  if (t.on() && rv == SCARD_S_SUCCESS) {
    for (DWORD i = 0; i < count; ++i) {
      t.text("szReader", states[i].szReader)
          .hex("dwCurrentState", states[i].dwCurrentState)
          .hex("dwEventState", states[i].dwEventState)
          .buf("rgbAtr", states[i].rgbAtr, states[i].cbAtr < MAX_ATR_SIZE ? states[i].cbAtr : MAX_ATR_SIZE)
          .out("After");
    }
  }
  return t.leave(rv);
}

LONG scardStatus(SCARDHANDLE card, DWORD* state) noexcept {
  vx::Trace t(kComponent, "SCardStatus");
  t.hex("hCard", uint64_t(card)).enter();
  char name[kNameSize];
  DWORD nameLen = sizeof name;
  unsigned char atr[64];
  DWORD atrLen = sizeof atr;
  DWORD protocol = 0;
  *state = 0;
  LONG rv = api.Status(card, name, &nameLen, state, &protocol, atr, &atrLen);
  t.leaving().hex("state", *state);
  return t.leave(rv);
}

CK_RV getReaderInfo(uint32_t index, PcscReader* out) noexcept {
  GlobalLockGuard g;
  if (pkcsRefCount < 1) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (readers == nullptr || index >= readerCount) return VX_E_BAD_ARGUMENT;
  if (readers[index].name[0] == '\0') {
    if (refreshListOnEmptyReaderName != 0) (void)updateReaderList();
  } else {
    refreshListOnEmptyReaderName = 1;
  }
  *out = readers[index];
  return CKR_OK;
}

LONG updateReaderList() noexcept {
  vx::Trace t(kComponent, "updateReaderList");
  t.enter();
  SCARDCONTEXT context = 0;
  char* list = nullptr;
  LONG rv = pcscGetThreadContext(&context);
  if (rv == SCARD_S_SUCCESS) rv = scardListReaders(context, &list);
  GlobalLockGuard g;
  if (readers == nullptr) {
    vxFreeMemory(list);
    return t.leave(rv == SCARD_S_SUCCESS ? LONG(SCARD_E_NO_READERS_AVAILABLE) : rv);
  }
  if (rv != SCARD_S_SUCCESS) {
    for (uint32_t i = 0; i < readerCount; ++i) readers[i].present = readers[i].state = 0;
    return t.leave(rv);
  }
  refreshListOnEmptyReaderName = 0;
  // Names are held cut to the record's size; the list's names are compared
  // in that form.
  char cut[kNameSize];
  for (uint32_t i = 0; i < readerCount; ++i) {
    PcscReader& r = readers[i];
    bool listed = false;
    for (const char* p = list; r.name[0] != '\0' && *p != '\0' && !listed; p += std::strlen(p) + 1) {
      std_strcpyn(cut, p, sizeof cut);
      listed = std_stricmp(cut, r.name) == 0;
    }
    r.present = listed ? 1 : 0;
    if (!listed) r.state = 0;
  }
  for (const char* p = list; *p != '\0'; p += std::strlen(p) + 1) {
    if (std_stricmp(p, fakeReaderName) == 0) continue;
    std_strcpyn(cut, p, sizeof cut);
    PcscReader* free = nullptr;
    bool known = false;
    for (uint32_t i = 0; i < readerCount && !known; ++i) {
      if (readers[i].name[0] == '\0') {
        if (free == nullptr) free = &readers[i];
      } else {
        known = std_stricmp(cut, readers[i].name) == 0;
      }
    }
    if (known) continue;
    if (free == nullptr) {
      t.text("name", p).out("no free slot for the reader");
      continue;
    }
    std_strcpyn(free->name, cut, sizeof free->name);
    if (free->lockFile < 0) free->lockFile = openLockFile(free->name);
    free->present = 1;
  }
  vxFreeMemory(list);
  return t.leave(LONG(SCARD_S_SUCCESS));
}

LONG pcscGetThreadContext(SCARDCONTEXT* context) noexcept {
  *context = 0;
  const uintptr_t shared = getCapiScardContext();
  if (shared != 0) {
    *context = SCARDCONTEXT(shared);
    return SCARD_S_SUCCESS;
  }
  PkcsThread* me = getCurrentPkcsThread();
  if (me == nullptr) return SCARD_E_NO_MEMORY;
  GlobalLockGuard g;
  LONG rv = SCARD_S_SUCCESS;
  const int64_t now = pkcsNowMs();
  if (g_context != 0 && now - me->scardContextTime > 200) {
    DWORD len = 0;
    LONG probe = api.ListReaders(g_context, nullptr, nullptr, &len);
    if (probe != SCARD_S_SUCCESS && code(probe) != code(SCARD_E_NO_READERS_AVAILABLE)) {
      (void)scardReleaseContext(g_context);
      g_context = 0;
    }
  }
  if (g_context == 0) {
    rv = scardEstablishContext(&g_context);
    me->scardContextSession = pcscSession;
  }
  if (g_context != 0) me->scardContextTime = now;
  // While the thread waits for slot events its copy names the wait's own
  // context, which a cancel must reach.
  if (me->inScardWait == 0) me->scardContext = uintptr_t(g_context);
  *context = g_context;
  return rv;
}

LONG pcscGetTrackContext(SCARDCONTEXT* context) noexcept {
  GlobalLockGuard g;
  LONG rv = SCARD_S_SUCCESS;
  if (g_trackContext == 0) rv = scardEstablishContext(&g_trackContext);
  *context = g_trackContext;
  return rv;
}

void pcscDropTrackContext() noexcept {
  GlobalLockGuard g;
  (void)scardReleaseContext(g_trackContext);
  g_trackContext = 0;
}

void releaseSharedContexts() noexcept {
  GlobalLockGuard g;
  (void)scardReleaseContext(g_trackContext);
  g_trackContext = 0;
  (void)scardReleaseContext(g_context);
  g_context = 0;
}

CK_RV fixLeopardATR(SCARDCONTEXT context, SCARD_READERSTATE* state) noexcept {
  if (!IsLeopard()) return CKR_OK;
  vx::Trace t(kComponent, "fixLeopardATR");
  t.enter();
  for (int attempt = 0; attempt < 40; ++attempt) {
    while (state->cbAtr > 0 && state->cbAtr <= MAX_ATR_SIZE && state->rgbAtr[state->cbAtr - 1] == 0)
      --state->cbAtr;
    if (!cardIn(uint32_t(state->dwEventState)) || state->cbAtr != 0) return t.leave(CK_RV(CKR_OK));
    sleepMs(50);
    if (context == 0) {
      LONG c = pcscGetThreadContext(&context);
      if (c != SCARD_S_SUCCESS) return t.leave(CK_RV(convertErrorScard(c)));
    }
    state->dwCurrentState = SCARD_STATE_UNAWARE;
    LONG rv = scardGetStatusChange(context, 0, state, 1);
    if (rv != SCARD_S_SUCCESS) return t.leave(CK_RV(convertErrorScard(rv)));
  }
  return t.leave(CK_RV(CKR_OK));
}

}  // namespace vx::pcsc

using namespace vx::pcsc;

SlotEngine pcscSlots = {
    nullptr,
    0,
    0,
    nullptr,
    "pcsc",
    pcscGetSlotCount,
    pcscInit,
    pcscFinal,
    pcscInitSlot,
    pcscFinalSlot,
    pcscLock,
    pcscUnlock,
    pcscDescription,
    pcscATR,
    pcscAPDU,
    pcscReset,
    pcscIoctl,
    pcscGetMarker,
    pcscSetMarker,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    pcscReaderType,
    pcscGetSlotStates,
    pcscCheckName,
    pcscGetEmulate,
    pcscSetEmulate,
};

long scardCancel(uintptr_t context) noexcept {
  if (context == 0) return 0;
  vx::Trace t(kComponent, "SCardCancel");
  t.hex("hContext", uint64_t(context)).enter();
  return t.leave(long(api.Cancel(SCARDCONTEXT(context))));
}

// In the child of a fork: the shared PC/SC contexts belong to the parent's
// connections to the PC/SC service and are forgotten without a call (a
// release from here would end the parent's). The reader lock files hold no
// lock of this process (record locks are not inherited) and are closed.
void pcscForgetAfterFork() noexcept {
  dropReaders();
  g_context = 0;
  g_trackContext = 0;
}
