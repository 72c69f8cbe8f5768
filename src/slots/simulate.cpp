// The simulate slot engine before the simulators exist: one slot only when
// "SimVersion" and "SimEPROM" are both set, and no card is in it.
#include <cstring>

#include "PKCS11/pkcs.h"
#include "TOOL/trace.h"
#include "varnex/vxprop.h"

namespace {

int propInt(const char* name, int fallback) noexcept {
  int v = 0;
  return vxPropGetInt(name, &v) == 0 ? v : fallback;
}

CK_RV simGetSlotCount(uint32_t* count) noexcept {
  *count = (propInt("SimVersion", 0) != 0 && propInt("SimEPROM", 0) != 0) ? 1 : 0;
  return CKR_OK;
}

CK_RV noop() noexcept { return CKR_OK; }
CK_RV initSlot(PkcsSlot*) noexcept { return CKR_OK; }
CK_RV finalSlot(PkcsSlot*) noexcept { return CKR_OK; }
CK_RV noCard(PkcsSlot*) noexcept { return CKR_TOKEN_NOT_PRESENT; }
CK_RV unlockSlot(PkcsSlot*) noexcept { return CKR_OK; }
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
CK_RV getMarker(PkcsSlot*, unsigned char*) noexcept { return VX_E_NOT_FOUND; }
CK_RV setMarker(PkcsSlot*, const unsigned char*) noexcept { return CKR_OK; }
CK_RV readerType(uint32_t, uint32_t* type) noexcept {
  *type = 0;
  return CKR_OK;
}
CK_RV slotStates(int32_t* states, int32_t index, int) noexcept {
  if (states == nullptr) return VX_E_BAD_ARGUMENT;
  states[0] = -1;
  (void)index;
  return CKR_OK;
}

}  // namespace

SlotEngine simSlots = {
    nullptr, 0, 0, nullptr, "simulate",
    simGetSlotCount, noop, noop, initSlot, finalSlot, noCard, unlockSlot, description, atr, apdu, noCard, nullptr,
    getMarker, setMarker, nullptr, nullptr, nullptr, nullptr, readerType, slotStates, nullptr,
    nullptr, nullptr,
};
