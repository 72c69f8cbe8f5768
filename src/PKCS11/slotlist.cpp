// Slot list, slot information and slot events (see slotlist.h).
#include "PKCS11/slotlist.h"

#include <cstring>

#include "TOOL/conv.h"
#include "TOOL/trace.h"
#include "slots/pcsc.h"
#include "varnex/vxtool.h"

namespace {

// Answers slot queries by walking the ring of token records and asking each slot engine for its
// state words. refreshSlotStates fills a whole array, engine by engine, while getSlotState asks
// for a single slot. The exported calls store the answers in the calling thread's view, which is
// created on first need, and C_WaitForSlotEvent compares fresh states with that view. Virtual
// tokens share the ring but are hidden from callers throughout.
constexpr const char* kComponent = "PKCS11.track";

// Valid only while the list node is the first member of PkcsToken.
inline PkcsToken* tokenOf(ListNode* n) noexcept { return reinterpret_cast<PkcsToken*>(n); }

// Blank padded; the text ends on a whole character (an engine fills its
// buffer up to the field size and may cut a character there).
void padCopy(CK_UTF8CHAR* dst, size_t size, const char* text, size_t n) noexcept {
  std::memset(dst, ' ', size);
  // If byte 64 of a 64-byte text is the first half of a two-byte character, 63 bytes are copied
  // and the last stays blank.
  std::memcpy(dst, text, utf8_whole_length(text, n < size ? n : size));
}

// Text length without trailing blanks (for the trace).
size_t trimmed(const CK_UTF8CHAR* p, size_t n) noexcept {
  while (n > 0 && p[n - 1] == ' ') --n;
  return n;
}

}  // namespace

bool isSoftSlot(const PkcsToken* token) noexcept {
  const SlotEngine* e = token->context.slotEngine;
  // The address test settles the built-in engine; the name test also accepts another engine object
  // that calls itself "soft".
  return e != nullptr && (e == &softSlots || std::strcmp(e->name, "soft") == 0);
}

int32_t getSlotState(PkcsToken* token, int persist) noexcept {
  SlotEngine* e = token->context.slotEngine;
  if (e == nullptr || e->GetSlotStates == nullptr) return -1;
  int32_t state = -1;
  if (e->GetSlotStates(&state, int32_t(token->context.slot.index), persist) != CKR_OK) return -1;
  return state;
}

int32_t* threadSlotView(PkcsThread* thread) noexcept {
  if (thread->lastSlotStates == nullptr) {
    const uint32_t n = getPkcsTokensCount();
    // At least one word is requested, so an empty token list does not lead to a zero-byte
    // allocation. The 4 is the size of an int32_t.
    auto* v = static_cast<int32_t*>(vxAllocateMemory(long(n == 0 ? 1 : n) * 4));
    if (v == nullptr) return nullptr;
    for (uint32_t i = 0; i < n; ++i) v[i] = -1;
    thread->lastSlotStates = v;
  }
  return thread->lastSlotStates;
}

void refreshSlotStates(int32_t* states) noexcept {
  const uint32_t n = getPkcsTokensCount();
  const SlotEngine* last = nullptr;
  ListNode* head = pkcsTokens();
  for (ListNode* p = head->next; p != head; p = p->next) {
    SlotEngine* e = tokenOf(p)->context.slotEngine;
    // One call fills the states of all the engine's slots, so the neighbouring records of the same
    // engine are skipped. Records that were not adjacent would only cost a repeated query.
    if (e == nullptr || e == last) continue;
    last = e;
    // The sum is taken in 64 bits: offset 0xFFFFFFF0 plus count 0x20 would wrap to 0x10 in 32 bits
    // and pass the test. A skipped engine leaves its entries as they were.
    if (e->GetSlotStates == nullptr || e->count == 0 || uint64_t(e->offset) + e->count > n) continue;
    // A failed call may have written part of the range, so the whole range is reset to unknown.
    if (e->GetSlotStates(&states[e->offset], -1, 0) != CKR_OK) {
      for (uint32_t i = 0; i < e->count; ++i) states[e->offset + i] = -1;
    }
  }
}

VX_API CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  vx::Trace t(kComponent, "C_GetSlotList");
  t.flag("tokenPresent", tokenPresent != 0).ptr("pSlotList", pSlotList).ptr("pulCount", pulCount).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  if (pulCount == nullptr) return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  const CK_ULONG capacity = *pulCount;
  int32_t* view = nullptr;
  if (tokenPresent) {
    PkcsThread* me = getCurrentPkcsThread();
    if (me == nullptr || (view = threadSlotView(me)) == nullptr) return t.leave(call.finish(CKR_HOST_MEMORY));
    refreshSlotStates(view);
  }
  CK_ULONG n = 0;
  const uint32_t total = getPkcsTokensCount();
  ListNode* head = pkcsTokens();
  for (ListNode* p = head->next; p != head; p = p->next) {
    PkcsToken* token = tokenOf(p);
    if (isVirtualToken(token)) continue;
    // Both 0 (no token) and negative (unknown) states are left out. The range test comes first
    // because the slot ID indexes the view.
    if (tokenPresent && (token->slotID >= total || view[token->slotID] <= 0)) continue;
    if (pSlotList != nullptr && n < capacity) pSlotList[n] = token->slotID;
    ++n;
  }
  *pulCount = n;
  // Counting goes on past the end of the array. With room for 2 and 3 matching slots, two IDs are
  // written, *pulCount becomes 3 and the result is CKR_BUFFER_TOO_SMALL.
  const CK_RV rv = pSlotList != nullptr && n > capacity ? CKR_BUFFER_TOO_SMALL : CKR_OK;
  t.leaving().num("*pulCount", n);
  if (rv == CKR_OK && pSlotList != nullptr) t.buf("pSlotList", pSlotList, n * sizeof(CK_SLOT_ID));
  return t.leave(call.finish(rv));
}

VX_API CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  vx::Trace t(kComponent, "C_GetSlotInfo");
  t.num("slotID", slotID).ptr("pInfo", pInfo).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  if (pInfo == nullptr) return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  PkcsToken* token = findTokenBySlotID(slotID);
  if (token == nullptr || isVirtualToken(token)) return t.leave(call.finish(CKR_SLOT_ID_INVALID));
  SlotEngine* e = token->context.slotEngine;
  const uint32_t index = token->context.slot.index;
  const bool soft = isSoftSlot(token);

  std::memset(pInfo, 0, sizeof *pInfo);
  padCopy(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Talvor Ltd.", 11);
  pInfo->flags = CKF_REMOVABLE_DEVICE;
  if (!soft) pInfo->flags |= CKF_HW_SLOT;

  PkcsThread* me = getCurrentPkcsThread();
  if (me == nullptr) return t.leave(call.finish(CKR_HOST_MEMORY));
  int32_t state;
  if (me->lastSlotStates != nullptr) {
    // An existing view is updated for this slot alone, so unseen changes in other slots can still
    // be reported by C_WaitForSlotEvent. Without a view, all slots are read to make a complete
    // baseline.
    state = getSlotState(token, 0);
    if (token->slotID < getPkcsTokensCount()) me->lastSlotStates[token->slotID] = state;
  } else {
    int32_t* view = threadSlotView(me);
    if (view == nullptr) return t.leave(call.finish(CKR_HOST_MEMORY));
    refreshSlotStates(view);
    state = token->slotID < getPkcsTokensCount() ? view[token->slotID] : -1;
  }
  if (state > 0) pInfo->flags |= CKF_TOKEN_PRESENT;

  // The engine's text over 64 blanks; the field is blank padded, never
  // zero terminated.
  char text[sizeof pInfo->slotDescription + 1] = {};
  const bool described =
      e->Description != nullptr && e->Description(index, text, sizeof pInfo->slotDescription) == CKR_OK;
  text[sizeof pInfo->slotDescription] = '\0';
  padCopy(pInfo->slotDescription, sizeof pInfo->slotDescription, text, described ? std::strlen(text) : 0);
  uint32_t type = 0;
  // A reader of type 1 reports major version 1 with a token and 0 without. The others report 2
  // once their state is known; an unknown state leaves the 0 from the memset.
  if (described && !soft && e->ReaderType != nullptr && e->ReaderType(index, &type) == CKR_OK && type == 1) {
    pInfo->hardwareVersion.major = state > 0 ? 1 : 0;
  } else if (state >= 0) {
    pInfo->hardwareVersion.major = 2;
  }
  t.leaving()
      .buf("s->slotDescription", pInfo->slotDescription, trimmed(pInfo->slotDescription, 64), VXLOG_TEXT)
      .buf("s->manufacturerID", pInfo->manufacturerID, trimmed(pInfo->manufacturerID, 32), VXLOG_TEXT)
      .hex("s->flags", pInfo->flags)
      .hex("hwVer", pInfo->hardwareVersion.major * 256u + pInfo->hardwareVersion.minor)
      .hex("fwVer", pInfo->firmwareVersion.major * 256u + pInfo->firmwareVersion.minor);
  return t.leave(call.finish(CKR_OK));
}

VX_API CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  vx::Trace t(kComponent, "C_WaitForSlotEvent");
  t.hex("flags", flags).ptr("pSlot", pSlot).hex("pReserved", uintptr_t(pReserved)).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  if (pSlot == nullptr) return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  PkcsThread* me = getCurrentPkcsThread();
  if (me == nullptr) return t.leave(call.finish(CKR_HOST_MEMORY));

  const CK_ULONG hTracker = CK_ULONG(uintptr_t(pReserved));
  // pReserved carries a tracker handle. A tracker belongs to one thread at a time, and a thread
  // stays with the first one it was given; null keeps whatever the thread already has.
  if (hTracker != 0) {
    PkcsThread* other = findPkcsTrackerThread(hTracker);
    if (other != nullptr && other != me) {
      t.hex("hTracker", hTracker).out("Another thread is working with the traker");
      return t.leave(call.finish(CKR_FUNCTION_FAILED));
    }
    if (me->hTracker != 0) {
      if (findPkcsHandle(HANDLE_TRACKER, me->hTracker) == nullptr) {
        t.hex("pkcsThread->hTracker", me->hTracker).out("The thread's tracker is invalid");
        return t.leave(call.finish(CKR_FUNCTION_FAILED));
      }
      if (me->hTracker != hTracker) {
        t.hex("hTracker", hTracker).out("The thread is working with another traker");
        return t.leave(call.finish(CKR_FUNCTION_FAILED));
      }
    } else {
      me->hTracker = hTracker;
    }
  }
  const CK_ULONG remembered = me->hTracker;
  const uint32_t n = getPkcsTokensCount();
  auto* current = static_cast<int32_t*>(vxAllocateMemory(long(n == 0 ? 1 : n) * 4));
  if (current == nullptr) return t.leave(call.finish(CKR_HOST_MEMORY));
  if (me->lastSlotStates == nullptr) {
    int32_t* view = threadSlotView(me);
    if (view == nullptr) {
      vxFreeMemory(current);
      return t.leave(call.finish(CKR_HOST_MEMORY));
    }
    refreshSlotStates(view);  // the first call only sets the baseline
  }
  CK_RV rv = CKR_OK;
  for (;;) {
    // Starting from the old view matters because refreshSlotStates skips some engines. Their
    // entries then compare equal instead of looking like events.
    for (uint32_t i = 0; i < n; ++i) current[i] = me->lastSlotStates[i];
    refreshSlotStates(current);
    bool found = false;
    ListNode* head = pkcsTokens();
    for (ListNode* p = head->next; p != head && !found; p = p->next) {
      PkcsToken* token = tokenOf(p);
      if (isVirtualToken(token) || token->slotID >= n) continue;
      if (current[token->slotID] != me->lastSlotStates[token->slotID]) {
        // Only the reported slot is brought up to date. If slots 1 and 3 both changed, this call
        // returns the one that comes first in the list and the next call still finds the other.
        me->lastSlotStates[token->slotID] = current[token->slotID];
        *pSlot = token->slotID;
        found = true;
      }
    }
    if (found) {
      rv = CKR_OK;
      t.leaving().num("*pSlot", *pSlot);
      break;
    }
    if ((flags & CKF_DONT_BLOCK) != 0) {
      rv = CKR_NO_EVENT;
      break;
    }
    (void)pcscBlockedTrack(remembered);
    // Things may have changed during the wait, so finalization is checked before the states are
    // read again.
    if (pkcsFinalizing()) {
      rv = CKR_CRYPTOKI_NOT_INITIALIZED;
      break;
    }
    // The wait was made for the remembered tracker; if the thread's tracker has changed since, the
    // call fails rather than going on with another.
    if (me->hTracker != remembered) {
      rv = CKR_FUNCTION_FAILED;
      break;
    }
  }
  vxFreeMemory(current);
  return t.leave(call.finish(rv));
}
