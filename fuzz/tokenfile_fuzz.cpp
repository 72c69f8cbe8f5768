// Fuzz target of the token file loader and the engine operations on a loaded
// file: any bytes as a token file, served by an in-memory slot. Nothing may
// crash or read outside the image; a file that loads is listed, read, asked
// for its flags and written back, and what is written back must load again.
//
// Input: one mode byte (bit 0: repair the checksum so the parser is reached;
// bit 1: log in with the PIN "1234"), then the file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "PKCS11/PkcsTemplate.h"
#include "PKCS11/pkcs.h"
#include "SOFTTOKEN/softtoken.h"
#include "TOOL/memory.h"
#include "varnex/vxck.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::vector<uint8_t> gFile;

CK_RV memSize(PkcsSlot*, CK_ULONG* size) noexcept {
  *size = gFile.size();
  return CKR_OK;
}
CK_RV memSetSize(PkcsSlot*, CK_ULONG size) noexcept {
  gFile.resize(size);
  return CKR_OK;
}
CK_RV memRead(PkcsSlot*, CK_ULONG offset, void* buffer, CK_ULONG len) noexcept {
  if (offset > gFile.size() || len > gFile.size() - offset) return CKR_DEVICE_ERROR;
  if (len > 0) std::memcpy(buffer, gFile.data() + offset, len);
  return CKR_OK;
}
CK_RV memWrite(PkcsSlot*, CK_ULONG offset, const void* buffer, CK_ULONG len) noexcept {
  if (gFile.size() < offset + len) gFile.resize(offset + len);
  if (len > 0) std::memcpy(gFile.data() + offset, buffer, len);
  return CKR_OK;
}

SlotEngine memSlots() {
  SlotEngine e;
  std::memset(&e, 0, sizeof e);
  e.name = "memory";
  e.GetFileSize = memSize;
  e.SetFileSize = memSetSize;
  e.ReadFile = memRead;
  e.WriteFile = memWrite;
  return e;
}

const CK_ATTRIBUTE_TYPE kTypes[] = {CKA_CLASS,           CKA_LABEL,           CKA_PRIVATE,
                                    CKA_VALUE,           CKA_MODULUS,         CKA_PRIVATE_EXPONENT,
                                    CKA_KEY_TYPE,        CKA_SIGN,            VXCKA_RETRY_USER,
                                    VXCKA_RETRY_SO,      VXCKA_USER_PIN_AGE,  VXCKA_INIT_PKI_VERSION,
                                    VXCKA_PRODUCT_NAME,  VXCKA_CRYPTO_LOCK_STATE, CKA_HW_FEATURE_TYPE};

void exercise(TokenContext* ctx, bool login) {
  const CK_FLAGS flags[] = {CKF_LOGIN_REQUIRED, CKF_USER_PIN_INITIALIZED, CKF_TOKEN_INITIALIZED,
                            CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_TO_BE_CHANGED};
  for (CK_FLAGS f : flags) {
    CK_ULONG v = 0;
    (void)vxSoftGetTokenFlag(ctx, f, &v);
  }
  (void)vxSoftCheckValidFormat(ctx);
  (void)vxSoftGetKeyTypeSupported(ctx, CKK_RSA);
  if (login) {
    (void)vxSoftLoginUser(ctx, reinterpret_cast<const unsigned char*>("1234"), 4);
    (void)getUserData(ctx->softToken.pBuf);
    (void)vxSoftCheckPinHistory(ctx, reinterpret_cast<const unsigned char*>("5678"), 4, 3);
  }
  ListNode found;
  listInit(&found);
  (void)vxSoftFindObjects(ctx, nullptr, &found);
  int seen = 0;
  for (ListNode* n = found.next; n != &found && seen < 16; n = n->next, ++seen) {
    EngineHandle id = reinterpret_cast<PtrListNode*>(n)->value;
    Template t;
    tInit(&t);
    for (CK_ATTRIBUTE_TYPE type : kTypes) {
      TemplateAttr* a = nullptr;
      if (tAddAllocAttr(&t, type, 64, &a) != CKR_OK) break;
    }
    (void)vxSoftReadObject(ctx, id, &t);
    tFree(&t);
    CK_ULONG size = 0;
    (void)vxSoftGetObjectSize(ctx, id, &size);
  }
  listFreeAllByOffset(&found, 0);
  unsigned char label[33];
  (void)tlvGetTokenLabel(ctx->softToken.pBuf, label);
  // A change that has to be written back (sealed when logged in).
  Template t;
  tInit(&t);
  uint32_t cls = CKO_DATA;
  unsigned char yes = login ? 1 : 0;
  (void)tAddAttr(&t, CKA_CLASS, &cls, 4, nullptr);
  (void)tAddAttr(&t, CKA_PRIVATE, &yes, 1, nullptr);
  (void)tAddAttr(&t, CKA_VALUE, "fuzz", 4, nullptr);
  EngineHandle h = 0;
  (void)vxSoftCreateObject(ctx, &t, &h);
  tFree(&t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t mode = data[0];
  gFile.assign(data + 1, data + size);
  if ((mode & 1) && gFile.size() >= 6) {
    uint16_t c = STFCalcChksum(gFile.data() + 6, uint32_t(gFile.size() - 6));
    gFile[4] = uint8_t(c);
    gFile[5] = uint8_t(c >> 8);
  }
  static SlotEngine engine = memSlots();
  TokenContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.slotEngine = &engine;
  if (vxSoftLock(&ctx) == CKR_OK) {
    exercise(&ctx, (mode & 2) != 0);
    TlvBuffer* b = ctx.softToken.pBuf;
    const bool wrote = b != nullptr && b->bDirty != 0 && vxSoftFlush(&ctx) == CKR_OK;
    (void)vxSoftUnlock(&ctx);
    // What was written back loads again.
    if (wrote) check(vxSoftLock(&ctx) == CKR_OK);
  }
  (void)vxSoftFinal(&ctx);
  return 0;
}
