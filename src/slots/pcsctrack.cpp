// Slot-event tracking of the PC/SC slot engine: reader-state changes of the
// PC/SC service become per-reader change counters, which serve the engine's
// GetSlotStates and the blocking part of C_WaitForSlotEvent.
//
// One thread at a time tracks: it waits in the PC/SC service (with the PKCS
// lock released) on a context of its own, which a cancel from another thread
// reaches; other waiting threads sleep on their semaphores in 500 ms slices
// until the tracker's wait ends and wakes them.
#include <cstring>

#include "PKCS11/pkcs.h"
#include "TOOL/memory.h"
#include "TOOL/strings.h"
#include "TOOL/sysfile.h"
#include "TOOL/threaddata.h"
#include "TOOL/trace.h"
#include "slots/pcsc.h"
#include "slots/pcscapi.h"
#include "slots/pcscint.h"

namespace vx::pcsc {

namespace {

constexpr long kTrackWaitMs = 2000;
constexpr long kNoEventPauseMs = 500;

// Whether a card that is in (present and responsive) is refused by every
// token engine.
bool isUnknownCard(SCARD_READERSTATE* rs) noexcept {
  if (!cardIn(uint32_t(rs->dwEventState))) return false;
  if (fixLeopardATR(0, rs) != CKR_OK) return false;
  const unsigned long n = rs->cbAtr < MAX_ATR_SIZE ? rs->cbAtr : MAX_ATR_SIZE;
  if (probeAtr != nullptr) return probeAtr(rs->rgbAtr, n) != 0;
  if (cardosToken.Probe != nullptr && cardosToken.Probe(rs->rgbAtr, n) == 0) return false;
  if (vxjToken.Probe != nullptr && vxjToken.Probe(rs->rgbAtr, n) == 0) return false;
  return true;
}

// Takes a returned reader state into its record (global lock held); true when
// the reader changed in a way the slot states show.
bool saveState(SCARD_READERSTATE* rs, PcscReader* r) noexcept {
  vx::Trace t(kComponent, "saveState");
  const uint32_t oldState = uint32_t(rs->dwCurrentState);
  const uint32_t newState = uint32_t(rs->dwEventState);
  t.text("rs->szReader", rs->szReader).hex("oldState", oldState).hex("newState", newState).out("State");
  r->state = newState & ~kEStateChanged;
  const bool same = (oldState >> 16) == (newState >> 16) && cardIn(oldState) == cardIn(newState) &&
                    (oldState & kEStateUnavailable) == (newState & kEStateUnavailable);
  if (same) return t.leave(oldState == 0 ? 1 : 0) != 0;
  r->unknown = isUnknownCard(rs) ? 1 : 0;
  if ((newState & kEStateUnavailable) != 0) {
    r->present = 0;
    r->state = 0;
  }
  if (r->unknown != 0) return t.leave(1) != 0;
  ++r->counter;
  t.hex("pcscReader->state", r->state).out("State incremented");
  return t.leave(1) != 0;
}

void clearAllReaders() noexcept {
  GlobalLockGuard g;
  for (uint32_t i = 0; readers != nullptr && i < readerCount; ++i) readers[i].present = readers[i].state = 0;
}

// One reader state per present record, each with its own copy of the name.
struct StateSet {
  SCARD_READERSTATE* states = nullptr;
  char (*names)[kNameSize] = nullptr;
  DWORD count = 0;
  ~StateSet() {
    vxFreeMemory(states);
    vxFreeMemory(names);
  }
};

CK_RV allocateStates(StateSet* set) noexcept {
  vx::Trace t(kComponent, "allocateStates");
  t.enter();
  GlobalLockGuard g;
  uint32_t n = 0;
  for (uint32_t i = 0; readers != nullptr && i < readerCount; ++i) n += readers[i].present != 0 ? 1 : 0;
  if (n == 0) return t.leave(CK_RV(CKR_OK));
  set->states = static_cast<SCARD_READERSTATE*>(vxAllocateMemory(long(n * sizeof(SCARD_READERSTATE))));
  set->names = static_cast<char(*)[kNameSize]>(vxAllocateMemory(long(n * kNameSize)));
  if (set->states == nullptr || set->names == nullptr) return t.leave(CK_RV(CKR_HOST_MEMORY));
  vxZeroMemory(set->states, long(n * sizeof(SCARD_READERSTATE)));
  for (uint32_t i = 0; i < readerCount; ++i) {
    if (readers[i].present == 0) continue;
    const DWORD k = set->count++;
    std_strcpyn(set->names[k], readers[i].name, kNameSize);
    set->states[k].szReader = set->names[k];
    set->states[k].dwCurrentState = readers[i].state;
    t.text("name", readers[i].name).hex("state", readers[i].state).out("Reader");
  }
  return t.leave(CK_RV(CKR_OK));
}

// Hands the returned states to their records; true when any reader changed.
bool saveStates(StateSet* set) noexcept {
  vx::Trace t(kComponent, "saveStates");
  t.num("count", set->count).enter();
  GlobalLockGuard g;
  int changes = 0;
  for (DWORD k = 0; k < set->count; ++k) {
    for (uint32_t i = 0; readers != nullptr && i < readerCount; ++i) {
      if (readers[i].name[0] != '\0' && std_stricmp(readers[i].name, set->names[k]) == 0) {
        if (saveState(&set->states[k], &readers[i])) ++changes;
        break;
      }
    }
  }
  t.leaving().num("changes", uint64_t(changes));
  return t.leave(changes) != 0;
}

// The tracking loop: waits up to timeoutMs (-1: 2000 ms, 0: one poll) for a
// reader change. With a nonzero timeout the caller holds the PKCS lock, which
// is released during the wait. The raw PC/SC result; a poll always gives 0.
LONG track(SCARDCONTEXT context, long timeoutMs) noexcept {
  vx::Trace t(kComponent, "track");
  t.hex("hContext", uint64_t(context)).num("timeout", uint64_t(timeoutMs)).enter();
  if (timeoutMs == -1) timeoutMs = kTrackWaitMs;
  LONG rv = SCARD_S_SUCCESS;
  if (context == 0) rv = pcscGetThreadContext(&context);
  while (rv == SCARD_S_SUCCESS) {
    (void)updateReaderList();
    StateSet set;
    if (allocateStates(&set) != CKR_OK) return t.leave(LONG(CKR_HOST_MEMORY));
    if (set.count == 0) {
      rv = SCARD_E_NO_READERS_AVAILABLE;
      break;
    }
    if (timeoutMs != 0) {
      pkcsUnlock();
      rv = scardGetStatusChange(context, DWORD(timeoutMs), set.states, set.count);
      pkcsLock();
    } else {
      rv = scardGetStatusChange(context, 0, set.states, set.count);
    }
    if (rv != SCARD_S_SUCCESS) break;
    if (saveStates(&set) || timeoutMs == 0) break;
  }
  const uint32_t c = code(rv);
  if (c != 0 && c != code(SCARD_E_TIMEOUT) && c != code(SCARD_E_CANCELLED)) clearAllReaders();
  if (timeoutMs == 0) rv = SCARD_S_SUCCESS;
  return t.leave(rv);
}

// The value of a slot in the counter form (slot list, events) or the
// persistent form.
int32_t slotValue(const PcscReader& r, bool persistent) noexcept {
  if (r.name[0] == '\0' || r.present == 0) return persistent ? 8 : -1;
  if (r.unknown != 0) return persistent ? 16 : 0;
  if (cardIn(r.state)) return persistent ? int32_t(r.state) : int32_t(r.counter);
  return persistent ? 16 : 0;
}

void pauseUnlocked(long ms) noexcept {
  if (getCurrentPkcsThread() != nullptr) {
    (void)threadWait(ms);
    return;
  }
  pkcsUnlock();
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
  pkcsLock();
}

}  // namespace

}  // namespace vx::pcsc

using namespace vx::pcsc;

CK_RV pcscGetSlotStates(int32_t* states, int32_t index, int persist) noexcept {
  vx::Trace t(kComponent, "pcscGetSlotStates");
  t.num("index", uint64_t(int64_t(index))).num("persist", uint64_t(persist)).enter();
  if (states == nullptr) return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  if (index < 0) {
    (void)track(0, 0);
    GlobalLockGuard g;
    for (uint32_t i = 0; i < pcscSlots.count; ++i) {
      states[i] = readers != nullptr && i < readerCount ? slotValue(readers[i], false) : -1;
    }
    if (t.on()) t.leaving().buf("states", states, uint64_t(pcscSlots.count) * 4, VXLOG_ARRAY32);
    return t.leave(CK_RV(CKR_OK));
  }
  PcscReader r;
  CK_RV rv = getReaderInfo(uint32_t(index), &r);
  if (rv != CKR_OK) return t.leave(rv);
  if (r.name[0] == '\0') {
    states[0] = persist != 0 ? 8 : -1;
    return t.leave(CK_RV(CKR_OK));
  }
  SCARDCONTEXT context = 0;
  LONG c = pcscGetThreadContext(&context);
  if (c != SCARD_S_SUCCESS) return t.leave(CK_RV(convertErrorScard(c)));
  SCARD_READERSTATE rs;
  std::memset(&rs, 0, sizeof rs);
  rs.szReader = r.name;
  rs.dwCurrentState = r.state;
  c = scardGetStatusChange(context, 0, &rs, 1);
  if (code(c) == code(SCARD_E_TIMEOUT))
    c = SCARD_S_SUCCESS;  // nothing changed
  else if (c == SCARD_S_SUCCESS) {
    GlobalLockGuard g;
    if (readers != nullptr && uint32_t(index) < readerCount) (void)saveState(&rs, &readers[index]);
  }
  {
    GlobalLockGuard g;
    states[0] = readers != nullptr && uint32_t(index) < readerCount ? slotValue(readers[index], persist != 0)
                                                                    : (persist != 0 ? 8 : -1);
  }
  t.leaving().num("state", uint64_t(int64_t(states[0])));
  // A PC/SC failure is reported as a status code, never as its raw value.
  return t.leave(CK_RV(c == SCARD_S_SUCCESS ? CKR_OK : convertErrorScard(c)));
}

CK_RV pcscBlockedTrack(CK_ULONG hTracker) noexcept {
  vx::Trace t(kComponent, "pcscBlockedTrack");
  t.hex("hTracker", hTracker).enter();
  PkcsThread* me = getCurrentPkcsThread();
  CK_RV result = CKR_OK;
  if (me == nullptr || pcscSlots.count == 0) {
    result = CKR_NO_EVENT;
  } else {
    bool waited = false;
    bool signalled = false;
    for (;;) {
      if (pkcsRefCount < 1) return t.leave(CK_RV(CKR_CRYPTOKI_NOT_INITIALIZED));
      if (me->hTracker != hTracker) return t.leave(CK_RV(CKR_FUNCTION_FAILED));
      if (signalled) break;
      PkcsThread* tracker = getPkcsThreadForScardWait();
      if (tracker == nullptr || tracker == me) break;
      me->waitingForTracker = 1;
      signalled = threadWait(500) == 1;
      me->waitingForTracker = 0;
      waited = true;
    }
    if (!waited) {
      SCARDCONTEXT context = 0;
      if (pcscGetTrackContext(&context) != SCARD_S_SUCCESS) {
        result = CKR_NO_EVENT;
      } else {
        // The context is named before the flag is set, so that a cancel that
        // sees the flag reaches this wait.
        me->scardContext = uintptr_t(context);
        me->inScardWait = 1;
        const LONG rv = track(context, -1);
        const uint32_t c = code(rv);
        // A wait that failed otherwise than by time-out or cancel lost the
        // service: the next wait starts on a new context.
        const bool lost = c != 0 && c != code(SCARD_E_TIMEOUT) && c != code(SCARD_E_NO_READERS_AVAILABLE) &&
                          c != code(SCARD_E_CANCELLED);
        if (c == code(SCARD_E_TIMEOUT) || c == code(SCARD_E_NO_READERS_AVAILABLE)) {
          result = CKR_NO_EVENT;
        } else {
          result = convertErrorScard(rv);
        }
        ++me->scardWaitCount;
        me->inScardWait = 0;
        me->scardContext = 0;
        if (lost) pcscDropTrackContext();
        if (pkcsFinalizing()) {
          result = CKR_CRYPTOKI_NOT_INITIALIZED;
        } else if (me->hTracker != hTracker) {
          result = CKR_FUNCTION_FAILED;
        }
      }
    }
    signalTrackers(0);
  }
  // Nothing to wait for: the pause keeps the caller's loop from spinning.
  // The finalisation and a destroyed tracker end it early, and say so.
  if (result == CKR_NO_EVENT) {
    pauseUnlocked(kNoEventPauseMs);
    if (pkcsFinalizing()) {
      result = CKR_CRYPTOKI_NOT_INITIALIZED;
    } else if (me != nullptr && me->hTracker != hTracker) {
      result = CKR_FUNCTION_FAILED;
    }
  }
  return t.leave(result);
}
