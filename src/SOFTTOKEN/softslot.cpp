// The soft slot engine as it stands before software tokens can be plugged:
// it offers the configured number of soft slots ("SoftwareSlots"), none of
// which holds a token file.
#include "PKCS11/pkcs.h"
#include "TOOL/trace.h"
#include "varnex/vxprop.h"

namespace {

CK_RV getSlotCount(uint32_t* count) noexcept {
  int n = 2;
  if (vxPropGetInt("SoftwareSlots", &n) != 0) n = 2;
  *count = n > 0 ? uint32_t(n) : 0;
  return CKR_OK;
}
CK_RV noop() noexcept { return CKR_OK; }
CK_RV slotOk(PkcsSlot*) noexcept { return CKR_OK; }
CK_RV noToken(PkcsSlot*) noexcept { return CKR_TOKEN_NOT_PRESENT; }
CK_RV description(uint32_t, char* text, CK_ULONG capacity) noexcept {
  if (text == nullptr || capacity == 0) return VX_E_BAD_LENGTH;
  text[0] = '\0';
  return CKR_OK;
}
CK_RV fileSize(PkcsSlot*, CK_ULONG*) noexcept { return CKR_TOKEN_NOT_PRESENT; }
CK_RV setFileSize(PkcsSlot*, CK_ULONG) noexcept { return CKR_TOKEN_NOT_PRESENT; }
CK_RV readFile(PkcsSlot*, CK_ULONG, void*, CK_ULONG) noexcept { return CKR_TOKEN_NOT_PRESENT; }
CK_RV writeFile(PkcsSlot*, CK_ULONG, const void*, CK_ULONG) noexcept { return CKR_TOKEN_NOT_PRESENT; }
CK_RV slotStates(int32_t* states, int32_t index, int) noexcept {
  if (states == nullptr) return VX_E_BAD_ARGUMENT;
  if (index >= 0) states[0] = 0;
  else
    for (uint32_t i = 0; i < softSlots.count; ++i) states[i] = 0;
  return CKR_OK;
}
CK_RV checkName(uint32_t, const char*) noexcept { return VX_E_NOT_FOUND; }
CK_RV getEmulate(uint32_t, uint32_t* value) noexcept {
  *value = 0;
  return CKR_OK;
}
CK_RV setEmulate(uint32_t, uint32_t) noexcept { return VX_E_NOT_SUPPORTED; }

}  // namespace

SlotEngine softSlots = {
    nullptr, 0, 0, nullptr, "soft",
    getSlotCount, noop, noop, slotOk, slotOk, noToken, slotOk, description, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, fileSize, setFileSize, readFile, writeFile, nullptr, slotStates, checkName, getEmulate,
    setEmulate,
};
