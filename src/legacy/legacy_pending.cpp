// Stand-ins for the object stores of the legacy layout that this build does
// not hold yet (certificates, CryptoAPI key containers, regular objects, RSA
// keys). Listing finds nothing, reading marks the attribute
// invalid, every other operation answers CKR_FUNCTION_NOT_SUPPORTED, so a
// legacy card shows its token object, PIN state and feature objects only.
// Every stand-in is a weak definition: the store's own routine, when its unit
// is in the build, takes its place at link time.
#include "PKCS11/PkcsTemplate.h"
#include "TOOL/trace.h"
#include "legacy/legacy.h"
#include "legacy/legacy_internal.h"

namespace {
constexpr const char* kComponent = "LegacyPKCS11";

CK_RV legacyStoreMissing(const char* operation) noexcept {
  vx::Trace t(kComponent, "legacyStoreMissing");
  t.text("operation", operation).enter();
  return t.leave(CK_RV(CKR_FUNCTION_NOT_SUPPORTED));
}
CK_RV markInvalid(TemplateAttr* attr) noexcept {
  aError(attr, CKR_ATTRIBUTE_TYPE_INVALID);
  return 0;
}
}  // namespace

#define LEGACY_STAND_IN __attribute__((weak))

// Certificates.
LEGACY_STAND_IN CK_RV legacyListCerts(CardContext*, ListNode*) noexcept { return 0; }
LEGACY_STAND_IN CK_RV legacyCreateCert(CardContext*, Template*, EngineHandle*) noexcept { return legacyStoreMissing("CreateCert"); }
LEGACY_STAND_IN CK_RV legacyDelCert(CardContext*, EngineHandle) noexcept { return legacyStoreMissing("DelCert"); }
LEGACY_STAND_IN CK_RV legacyReadCertAttr(CardContext*, EngineHandle, TemplateAttr* a) noexcept { return markInvalid(a); }
LEGACY_STAND_IN CK_RV legacyGetSize_Cert(CardContext*, EngineHandle, CK_ULONG*) noexcept { return legacyStoreMissing("GetSize_Cert"); }
LEGACY_STAND_IN CK_RV legacyWriteCert(CardContext*, EngineHandle, Template*) noexcept { return legacyStoreMissing("WriteCert"); }
// Key containers.
LEGACY_STAND_IN CK_RV legacyReadCapiAttr(CardContext*, TemplateAttr* a) noexcept { return markInvalid(a); }
LEGACY_STAND_IN CK_RV legacyWriteCapi(CardContext*, Template*) noexcept { return legacyStoreMissing("WriteCapi"); }
// Regular objects.
LEGACY_STAND_IN CK_RV legacyListRegularObj(CardContext*, int, ListNode*) noexcept { return 0; }
LEGACY_STAND_IN CK_RV legacyCreateRegularObj(CardContext*, Template*, int, EngineHandle*) noexcept {
  return legacyStoreMissing("CreateRegularObj");
}
LEGACY_STAND_IN CK_RV legacyDelRegularObj(CardContext*, EngineHandle) noexcept { return legacyStoreMissing("DelRegularObj"); }
LEGACY_STAND_IN CK_RV legacyReadRegularAttr(CardContext*, EngineHandle, TemplateAttr* a) noexcept { return markInvalid(a); }
LEGACY_STAND_IN CK_RV legacyGetSize_Regular(CardContext*, EngineHandle, CK_ULONG*) noexcept {
  return legacyStoreMissing("GetSize_Regular");
}
LEGACY_STAND_IN CK_RV legacyWriteRegularObj(CardContext*, EngineHandle, Template*) noexcept {
  return legacyStoreMissing("WriteRegularObj");
}
// RSA keys.
LEGACY_STAND_IN CK_RV legacyListPrvKeys(CardContext*, ListNode*) noexcept { return 0; }
LEGACY_STAND_IN CK_RV legacyCreatePubKey(CardContext*, Template*, EngineHandle*) noexcept { return legacyStoreMissing("CreatePubKey"); }
LEGACY_STAND_IN CK_RV legacyCreatePrvKey(CardContext*, Template*, EngineHandle*) noexcept { return legacyStoreMissing("CreatePrvKey"); }
LEGACY_STAND_IN CK_RV legacyDelPubKey(CardContext*, EngineHandle) noexcept { return legacyStoreMissing("DelPubKey"); }
LEGACY_STAND_IN CK_RV legacyDelPrvKey(CardContext*, EngineHandle) noexcept { return legacyStoreMissing("DelPrvKey"); }
LEGACY_STAND_IN CK_RV legacyReadPubKeyAttr(CardContext*, EngineHandle, TemplateAttr* a) noexcept { return markInvalid(a); }
LEGACY_STAND_IN CK_RV legacyReadPrvKeyAttr(CardContext*, EngineHandle, TemplateAttr* a) noexcept { return markInvalid(a); }
LEGACY_STAND_IN CK_RV legacyGetSize_PubKey(CardContext*, EngineHandle, CK_ULONG*) noexcept { return legacyStoreMissing("GetSize_PubKey"); }
LEGACY_STAND_IN CK_RV legacyGetSize_PrvKey(CardContext*, EngineHandle, CK_ULONG*) noexcept { return legacyStoreMissing("GetSize_PrvKey"); }
LEGACY_STAND_IN CK_RV legacyWritePubKey(CardContext*, EngineHandle, Template*) noexcept { return legacyStoreMissing("WritePubKey"); }
LEGACY_STAND_IN CK_RV legacyWritePrvKey(CardContext*, EngineHandle, Template*) noexcept { return legacyStoreMissing("WritePrvKey"); }
LEGACY_STAND_IN CK_RV legacyRead2ndAuthAttr(CardContext*, TemplateAttr* a) noexcept { return markInvalid(a); }
LEGACY_STAND_IN CK_RV legacyWrite2ndAuthObject(CardContext*, Template*) noexcept { return legacyStoreMissing("Write2ndAuthObject"); }
LEGACY_STAND_IN CK_RV legacyGenKeyPair(CardContext*, CK_ULONG, Template*, CK_ULONG, EngineHandle*) noexcept {
  return legacyStoreMissing("GenKeyPair");
}
LEGACY_STAND_IN CK_RV legacyRsaExecPrv(CardContext*, EngineHandle, const unsigned char*, CK_ULONG, unsigned char*) noexcept {
  return legacyStoreMissing("RsaExecPrv");
}
LEGACY_STAND_IN CK_RV legacyCheckBrokenPrvKey(CardContext*, EngineHandle) noexcept { return legacyStoreMissing("CheckBrokenPrvKey"); }
