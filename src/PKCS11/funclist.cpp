// The two function tables of the module: the standard CK_FUNCTION_LIST
// (Cryptoki version {2, 1}, the 68 C_* entry points in their standard order)
// and the vendor table of VXC_GetFunctionListEx (version {1, 2}, 23 slots).
//
// The tables name every entry point once; the entry points themselves live in
// the units that implement them.
#include <p11-kit/pkcs11.h>

#include "PKCS11/pkcs.h"
#include "TOOL/trace.h"
#include "varnex/vxc.h"

namespace {

// Holds two static tables of function pointers and the two calls that give out their addresses. An
// application calls one of these getters first and reaches the rest of the module through the
// table. The entries are matched by position alone: C_EncryptUpdate and C_DecryptUpdate have the
// same signature, so swapping them would still compile and send callers to the wrong function.
CK_FUNCTION_LIST funcList = {
    {2, 1},
    C_Initialize,
    C_Finalize,
    C_GetInfo,
    C_GetFunctionList,
    C_GetSlotList,
    C_GetSlotInfo,
    C_GetTokenInfo,
    C_GetMechanismList,
    C_GetMechanismInfo,
    C_InitToken,
    C_InitPIN,
    C_SetPIN,
    C_OpenSession,
    C_CloseSession,
    C_CloseAllSessions,
    C_GetSessionInfo,
    C_GetOperationState,
    C_SetOperationState,
    C_Login,
    C_Logout,
    C_CreateObject,
    C_CopyObject,
    C_DestroyObject,
    C_GetObjectSize,
    C_GetAttributeValue,
    C_SetAttributeValue,
    C_FindObjectsInit,
    C_FindObjects,
    C_FindObjectsFinal,
    C_EncryptInit,
    C_Encrypt,
    C_EncryptUpdate,
    C_EncryptFinal,
    C_DecryptInit,
    C_Decrypt,
    C_DecryptUpdate,
    C_DecryptFinal,
    C_DigestInit,
    C_Digest,
    C_DigestUpdate,
    C_DigestKey,
    C_DigestFinal,
    C_SignInit,
    C_Sign,
    C_SignUpdate,
    C_SignFinal,
    C_SignRecoverInit,
    C_SignRecover,
    C_VerifyInit,
    C_Verify,
    C_VerifyUpdate,
    C_VerifyFinal,
    C_VerifyRecoverInit,
    C_VerifyRecover,
    C_DigestEncryptUpdate,
    C_DecryptDigestUpdate,
    C_SignEncryptUpdate,
    C_DecryptVerifyUpdate,
    C_GenerateKey,
    C_GenerateKeyPair,
    C_WrapKey,
    C_UnwrapKey,
    C_DeriveKey,
    C_SeedRandom,
    C_GenerateRandom,
    C_GetFunctionStatus,
    C_CancelFunction,
    C_WaitForSlotEvent,
};
// With 8-byte pointers this is 2 version bytes, 6 bytes of padding and 68 * 8 = 544, together 552.
// It pins the size of the header's struct, and so its packing and number of members, but says
// nothing about the order of the entries above.
static_assert(sizeof(CK_FUNCTION_LIST) == sizeof(CK_VERSION) + (8 - sizeof(CK_VERSION) % 8) % 8 + 68 * sizeof(void*),
              "68 entry points");

// The two null slots keep VXC_GetErrorInfo at its fixed place at the end. A caller has to test a
// slot for null before calling through it.
VXC_FUNCTION_LIST funcListEx = {
    {1, 2},
    VXC_GetFunctionListEx,
    VXC_DeviceIOCTL,
    VXC_TokenIOCTL,
    VXC_CreateTracker,
    VXC_DestroyTracker,
    VXC_BeginTransaction,
    VXC_EndTransaction,
    VXC_GetProperty,
    VXC_SetProperty,
    VXC_CreateVirtualSession,
    VXC_PrepareSoftwarvIvizu,
    VXC_SingleLogonGetPin,
    VXC_InitTokenInit,
    VXC_InitTokenFinal,
    VXC_InitPIN,
    VXC_UnlockGetChallenge,
    VXC_UnlockComplete,
    VXC_SingleLogonClearPin,
    VXC_SetPIN,
    VXC_CheckFeature,
    nullptr,
    nullptr,
    VXC_GetErrorInfo,
};

}  // namespace

// Work before C_Initialize and take no lock.
VX_API CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  // The caller gets the address of the module's own table, so there is nothing to free and every
  // caller shares the same one.
  vx::Trace t("PKCS11.main", "C_GetFunctionList");
  t.ptr("ppFunctionList", ppFunctionList).enter();
  if (ppFunctionList == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  *ppFunctionList = &funcList;
  return t.leave(CK_RV(CKR_OK));
}

VX_API CK_RV VXC_GetFunctionListEx(VXC_FUNCTION_LIST_PTR_PTR ppFunctionListEx) noexcept {
  vx::Trace t("PKCS11.main", "VXC_GetFunctionListEx");
  t.ptr("ppFunctionListEx", ppFunctionListEx).enter();
  // The result pointer is checked before it is written, so a null argument changes nothing.
  if (ppFunctionListEx == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  *ppFunctionListEx = &funcListEx;
  return t.leave(CK_RV(CKR_OK));
}
