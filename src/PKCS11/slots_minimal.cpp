// Slot list, slot information and token information in their least form:
// enough for an application to list the slots and see which hold a token.
#include <cstring>

#include "PKCS11/pkcs.h"
#include "TOOL/trace.h"

namespace {

// Answers slot and token queries by asking the engines afresh on every call, with no stored view
// of earlier states. C_GetSlotList and C_GetSlotInfo go through slotState, which reduces an engine
// failure to "unknown". C_GetTokenInfo instead enters the slot through the PkcsCall and reads the
// token through its token engine.
constexpr const char* kComponent = "PKCS11.slot";

void padCopy(CK_UTF8CHAR* dst, size_t size, const char* text, size_t n) noexcept {
  std::memset(dst, ' ', size);
  // Longer text is cut at the field size by bytes, and no terminator is written.
  std::memcpy(dst, text, n < size ? n : size);
}

// The state of one slot: <0 unknown or no reader, 0 no token, >0 token present.
int32_t slotState(PkcsToken* token) noexcept {
  SlotEngine* e = token->context.slotEngine;
  if (e == nullptr) return -1;
  int32_t state = -1;
  // persist is passed as 0 here. An engine error counts as unknown, so the slot is treated as
  // holding no token.
  if (e->GetSlotStates(&state, int32_t(token->context.slot.index), 0) != 0) return -1;
  return state;
}

}  // namespace

VX_API CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  vx::Trace t(kComponent, "C_GetSlotList");
  t.flag("tokenPresent", tokenPresent != 0).ptr("pSlotList", pSlotList).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  if (pulCount == nullptr) return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  const CK_ULONG capacity = *pulCount;
  CK_ULONG n = 0;
  ListNode* head = pkcsTokens();
  for (ListNode* p = head->next; p != head; p = p->next) {
    auto* token = reinterpret_cast<PkcsToken*>(p);
    if (isVirtualToken(token)) continue;
    if (tokenPresent && slotState(token) <= 0) continue;
    // IDs beyond the caller's room are counted but not written, so *pulCount gives the size needed
    // for a retry.
    if (pSlotList != nullptr && n < capacity) pSlotList[n] = token->slotID;
    ++n;
  }
  *pulCount = n;
  t.leaving().num("*pulCount", n);
  return t.leave(call.finish(pSlotList != nullptr && n > capacity ? CKR_BUFFER_TOO_SMALL : CKR_OK));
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
  char text[65] = {};
  // A failed query may leave partial text, so it is emptied and the field becomes all blanks. The
  // forced terminator below keeps strlen within the 65 bytes.
  if (e->Description(token->context.slot.index, text, sizeof text) != 0) text[0] = '\0';
  text[sizeof text - 1] = '\0';
  padCopy(pInfo->slotDescription, sizeof pInfo->slotDescription, text, std::strlen(text));
  padCopy(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Talvor Ltd.", 11);
  pInfo->flags = CKF_REMOVABLE_DEVICE;
  if (std::strcmp(e->name, "soft") != 0) pInfo->flags |= CKF_HW_SLOT;
  const int32_t state = slotState(token);
  if (state > 0) pInfo->flags |= CKF_TOKEN_PRESENT;
  pInfo->hardwareVersion = {0, 0};
  pInfo->firmwareVersion = {0, 0};
  return t.leave(call.finish(CKR_OK));
}

VX_API CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  vx::Trace t(kComponent, "C_GetTokenInfo");
  t.num("slotID", slotID).ptr("pInfo", pInfo).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  if (pInfo == nullptr) return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  // Unlike C_GetSlotInfo, this enters the slot, because the engine calls below work on the token's
  // context.
  CK_RV rv = call.enterSlot(slotID);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  PkcsToken* token = call.token();
  if (isVirtualToken(token)) return t.leave(call.finish(CKR_SLOT_ID_INVALID));
  TokenContext* ctx = &token->context;
  const TokenEngine* e = token->tokenEngine;
  // Checked before pInfo is cleared, so a token that fails here leaves the caller's structure
  // untouched.
  rv = e->CheckValidFormat(ctx);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  std::memset(pInfo, 0, sizeof *pInfo);
  padCopy(pInfo->label, sizeof pInfo->label, "", 0);
  padCopy(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Talvor Ltd.", 11);
  padCopy(pInfo->model, sizeof pInfo->model, "", 0);
  // The serial is copied by its array size, so it needs no terminator.
  padCopy(pInfo->serialNumber, sizeof pInfo->serialNumber, ctx->serial, sizeof ctx->serial);
  static const CK_FLAGS kFlags[] = {CKF_RNG, CKF_WRITE_PROTECTED, CKF_LOGIN_REQUIRED, CKF_USER_PIN_INITIALIZED,
                                    CKF_TOKEN_INITIALIZED};
  for (CK_FLAGS f : kFlags) {
    CK_ULONG v = 0;
    // A flag the engine cannot answer is left clear and does not fail the call.
    if (e->GetTokenFlag(ctx, f, &v) == CKR_OK && v != 0) pInfo->flags |= f;
  }
  // In PKCS #11 CK_EFFECTIVELY_INFINITE means no practical limit, while CK_UNAVAILABLE_INFORMATION
  // means the number is not given.
  pInfo->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
  pInfo->ulSessionCount = CK_UNAVAILABLE_INFORMATION;
  pInfo->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
  pInfo->ulRwSessionCount = CK_UNAVAILABLE_INFORMATION;
  pInfo->ulMaxPinLen = 255;
  pInfo->ulMinPinLen = 1;
  CK_ULONG mem = 0;
  // Each query stands alone: if one fails, its field says unavailable and the call still succeeds.
  pInfo->ulTotalPublicMemory = e->GetTokenTotalMem(ctx, &mem) == CKR_OK ? mem : CK_UNAVAILABLE_INFORMATION;
  pInfo->ulFreePublicMemory = e->GetTokenFreeMem(ctx, &mem) == CKR_OK ? mem : CK_UNAVAILABLE_INFORMATION;
  pInfo->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  pInfo->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  (void)e->GetTokenHW(ctx, &pInfo->hardwareVersion);
  (void)e->GetTokenFW(ctx, &pInfo->firmwareVersion);
  // CKF_CLOCK_ON_TOKEN is not among the flags asked for above, so the time stays blank.
  padCopy(pInfo->utcTime, sizeof pInfo->utcTime, "", 0);
  return t.leave(call.finish(CKR_OK));
}
