// The PC/SC slot engine as a machine without readers sees it: it offers its
// configured number of reader slots ("PcscSlots"), none of which has a
// reader. The slot-event wait has no reader to watch and sleeps on the
// caller's semaphore.
#include <cstring>

#include "PKCS11/pkcs.h"
#include "TOOL/trace.h"
#include "slots/pcsc.h"
#include "varnex/vxprop.h"

const char fakeReaderName[] = "TVS VR 00 00";

namespace {

constexpr const char* kComponent = "PCSC";

int propInt(const char* name, int fallback) noexcept {
  int v = 0;
  return vxPropGetInt(name, &v) == 0 ? v : fallback;
}

CK_RV pcscGetSlotCount(uint32_t* count) noexcept {
  int n = propInt("PcscSlots", 8);
  *count = n > 0 ? uint32_t(n) : 0;
  return CKR_OK;
}

CK_RV noop() noexcept { return CKR_OK; }

CK_RV initSlot(PkcsSlot* slot) noexcept {
  vx::Trace t(kComponent, "InitSlot");
  t.num("index", slot->index).enter();
  return t.leave(CK_RV(CKR_OK));
}
CK_RV finalSlot(PkcsSlot*) noexcept { return CKR_OK; }
CK_RV noCard(PkcsSlot*) noexcept { return CKR_TOKEN_NOT_PRESENT; }
CK_RV unlockSlot(PkcsSlot*) noexcept { return CKR_OK; }

// No reader: the reader name is empty.
CK_RV description(uint32_t, char* text, CK_ULONG capacity) noexcept {
  if (text == nullptr || capacity == 0) return VX_E_BAD_LENGTH;
  text[0] = '\0';
  return CKR_OK;
}
CK_RV atr(uint32_t, unsigned char*, CK_ULONG* len) noexcept {
  if (len != nullptr) *len = 0;
  return CKR_TOKEN_NOT_PRESENT;
}
CK_RV apdu(PkcsSlot*, const unsigned char*, CK_ULONG, unsigned char*, CK_ULONG* responseLen) noexcept {
  if (responseLen != nullptr) *responseLen = 0;
  return CKR_TOKEN_NOT_PRESENT;
}
CK_RV ioctl(PkcsSlot*, CK_ULONG, const unsigned char*, CK_ULONG, unsigned char*, CK_ULONG* outLen) noexcept {
  if (outLen != nullptr) *outLen = 0;
  return CKR_TOKEN_NOT_PRESENT;
}
CK_RV getMarker(PkcsSlot*, unsigned char*) noexcept { return VX_E_NOT_FOUND; }
CK_RV setMarker(PkcsSlot*, const unsigned char*) noexcept { return CKR_OK; }
// The reader type follows the reader name: an empty name counts as the
// maker's own reader.
CK_RV readerType(uint32_t, uint32_t* type) noexcept {
  *type = 1;
  return CKR_OK;
}
template <SlotEngine* E>
CK_RV slotStates(int32_t* states, int32_t index, int) noexcept {
  if (states == nullptr) return VX_E_BAD_ARGUMENT;
  if (index >= 0) {
    states[0] = -1;
  } else {
    for (uint32_t i = 0; i < E->count; ++i) states[i] = -1;
  }
  return CKR_OK;
}
CK_RV checkName(uint32_t, const char* name) noexcept {
  return name != nullptr && name[0] == '\0' ? CKR_OK : VX_E_NOT_FOUND;
}
CK_RV getEmulate(uint32_t, uint32_t* value) noexcept {
  *value = 0;
  return CKR_OK;
}
CK_RV setEmulate(uint32_t, uint32_t) noexcept { return CKR_OK; }

}  // namespace

SlotEngine pcscSlots = {
    nullptr, 0, 0, nullptr, "pcsc",
    pcscGetSlotCount, noop, noop, initSlot, finalSlot, noCard, unlockSlot, description, atr, apdu, noCard, ioctl,
    getMarker, setMarker, nullptr, nullptr, nullptr, nullptr, readerType, slotStates<&pcscSlots>, checkName,
    getEmulate, setEmulate,
};

long scardCancel(uintptr_t context) noexcept {
  if (context == 0) return 0;
  return 0;
}

CK_RV pcscBlockedTrack(CK_ULONG hTracker) noexcept {
  vx::Trace t(kComponent, "pcscBlockedTrack");
  t.hex("hTracker", hTracker).enter();
  PkcsThread* me = getCurrentPkcsThread();
  if (me == nullptr) return t.leave(CK_RV(CKR_HOST_MEMORY));
  if (me->hTracker != hTracker) return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  // No reader to wait for: sleep with the PKCS lock released; a tracker's
  // destruction or the finalisation wakes the wait early.
  me->waitingForTracker = 1;
  (void)threadWait(500);
  me->waitingForTracker = 0;
  if (pkcsFinalizing()) return t.leave(CK_RV(CKR_CRYPTOKI_NOT_INITIALIZED));
  if (me->hTracker != hTracker) return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  signalTrackers(0);
  return t.leave(CK_RV(CKR_NO_EVENT));
}
