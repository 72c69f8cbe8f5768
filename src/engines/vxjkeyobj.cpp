// The applet side of the format5 key routines: a PIN's test and
// secure-messaging objects, the second-authentication key, retry counters,
// unblocking, the secure-messaging key set of FIPS cards from the saved login
// keys, and the RSA private-key object 0x31 (its DF, import, generation,
// public-key reads and the private-key operation).
//
// The caller selects the DF an object lives in before each command. Key
// copies, key blocks and key sets live on the stack and are wiped on every
// path.
#include <cstring>
#include <strings.h>

#include "FORMAT5/format5.h"
#include "PKCS11/PkcsTemplate.h"
#include "TOOL/threaddata.h"
#include "card/fsengine.h"
#include "card/vxj.h"
#include "cardfs/cardfs.h"
#include "engines/vxjtoken.h"
#include "varnex/vxcrypto.h"
#include "varnex/vxdefs.h"
#include "varnex/vxprotect.h"
#include "varnex/vxrsa.h"
#include "varnex/vxtool.h"

namespace {

constexpr uint8_t OBJ_USER = 0x11;
constexpr uint8_t OBJ_SO = 0x21;
constexpr uint8_t OBJ_LOGIN_STATE = 0x63;
constexpr uint8_t OBJ_PRV = 0x31;
constexpr uint8_t OBJ_2NDAUTH = 0x32;
constexpr int KEY = FORMAT5_KEY_SIZE;
constexpr unsigned long kVendorRetryMax = 0xFF00001EUL;

__attribute__((noinline)) void wipe(void* p, size_t n) noexcept { ::explicit_bzero(p, n); }

struct AcArray {
  uint8_t b[8];
  AcArray() noexcept { std::memset(b, 0xFF, sizeof b); }
};
struct SmArray {
  uint8_t b[16];
  SmArray() noexcept { std::memset(b, 0, sizeof b); }
};

// A key set that wipes itself.
struct SmKeys {
  AppletSmKeys k;
  SmKeys() noexcept { std::memset(&k, 0, sizeof k); }
  ~SmKeys() { wipe(&k, sizeof k); }
  SmKeys(const SmKeys&) = delete;
  SmKeys& operator=(const SmKeys&) = delete;
};

// The object information of the role's first test object.
CK_RV retryInfo(CardContext* ctx, int so, FsObjectInfo* info) noexcept {
  std::memset(info, 0, sizeof *info);
  return cardfs_getObjectInfo(ctx, so ? &format5AdminDir : &format5UserDir, so ? OBJ_SO : OBJ_USER, info);
}

// One key set's test object and (FIPS) its four secure-messaging objects.
// base: the set's test object; other: the other set's test object (FIPS);
// keys: key0 (test), key1, key2, key3, key4.
CK_RV createSet(CardContext* ctx, uint8_t base, uint8_t acByte2, uint8_t acByte5, bool fips, uint8_t otherBase,
                uint8_t retries, const uint8_t* k0, const uint8_t* k1, const uint8_t* k2, const uint8_t* k3,
                const uint8_t* k4) noexcept {
  AcArray ac;
  ac.b[0] = 0x00;
  ac.b[2] = acByte2;
  ac.b[5] = acByte5;
  SmArray sm;
  if (fips) {
    // The other set's MAC keys and its command encryption key.
    sm.b[4] = uint8_t(otherBase + 2);
    sm.b[5] = uint8_t(otherBase + 4);
    sm.b[6] = uint8_t(otherBase + 1);
  }
  CK_RV rv = vxj_CREATE_MAC3_TEST(ctx, nullptr, base, ac.b, fips ? sm.b : nullptr, retries, 0, k0);
  if (rv != 0 || !fips) return rv;
  ac.b[0] = base;
  struct Obj {
    uint8_t id;
    uint8_t alg;
    int in;
    const uint8_t* key;
  } const objs[4] = {{uint8_t(base + 1), VXJ_SM_ALG_ENC, 1, k1},
                     {uint8_t(base + 3), VXJ_SM_ALG_ENC, 0, k2},
                     {uint8_t(base + 2), VXJ_SM_ALG_MAC, 1, k3},
                     {uint8_t(base + 4), VXJ_SM_ALG_MAC, 0, k4}};
  for (const Obj& o : objs) {
    rv = vxj_CREATE_SM_OBJECT(ctx, nullptr, o.id, o.alg, o.in, ac.b, sm.b, o.key);
    if (rv != 0) return rv;
  }
  return 0;
}

}  // namespace

// ---- PIN objects -----------------------------------------------------------------

CK_RV vxjCreateKey(PinContext* pc, CK_ULONG retryCount) noexcept {
  CardContext* ctx = pc->cardContext;
  const bool fips = pc->fips != 0;
  const uint8_t r = pc->isSO ? OBJ_SO : OBJ_USER;
  const uint8_t acByte5 = pc->isSO ? 0xFF : 0x21;
  const uint8_t retries = uint8_t(retryCount);
  // Object R: the first set; on FIPS cards its changes go under the second set.
  CK_RV rv = createSet(ctx, r, fips ? uint8_t(r + 9) : r, acByte5, fips, uint8_t(r + 9), retries, pc->keys[0],
                       pc->keys[1], pc->keys[2], pc->keys[3], pc->keys[4]);
  if (rv == 0 && fips) {
    // The second set: one random value in all five objects.
    uint8_t x[KEY];
    rv = vxCryptoRandomGenerate(nullptr, x, KEY);
    if (rv == 0) rv = createSet(ctx, uint8_t(r + 9), r, acByte5, true, r, retries, x, x, x, x, x);
    wipe(x, sizeof x);
  }
  if (rv == 0 && !pc->isSO) {
    AcArray ac;
    static const uint8_t data[3] = {0x11, 0x21, 0xFF};
    rv = vxj_CREATE_LOGICAL_TEST(ctx, nullptr, OBJ_LOGIN_STATE, ac.b, data, sizeof data);
  }
  return rv;
}

CK_RV vxjCreate2ndAuthKey(CardContext* ctx, const uint8_t key[24]) noexcept {
  AcArray ac;
  ac.b[0] = 0x11;
  ac.b[2] = 0x11;
  // The key scheme follows the card's FIPS byte: a card that does not give
  // it gets no key of either scheme.
  const int fips = format5FipsState(ctx);
  if (fips < 0) return CKR_DEVICE_ERROR;
  if (fips == 0) return vxj_CREATE_MAC3_TEST(ctx, nullptr, OBJ_2NDAUTH, ac.b, nullptr, 15, 1, key);
  SmArray sm;
  sm.b[4] = 0x15;
  sm.b[5] = 0x13;
  sm.b[6] = 0x12;
  SmKeys keys;
  CK_RV rv = vxjInitFipsSM(ctx, 0, 1, 0, &keys.k);
  if (rv != 0) return rv;
  return vxj_CREATE_MAC3_TEST(ctx, &keys.k, OBJ_2NDAUTH, ac.b, sm.b, 15, 1, key);
}

// ---- Retry counters and unblocking -------------------------------------------------------

CK_RV vxjGetRetry(CardContext* ctx, int so, uint8_t* value) noexcept {
  const int role = so ? 1 : 0;
  // Unanswered, the FIPS byte fails the question: a FIPS card's counter is
  // never asked the way of the other scheme.
  const int fips = format5FipsState(ctx);
  if (fips < 0) return CKR_DEVICE_ERROR;
  if (fips == 0 && ctx->appletRetryInfo[role] == 0)
    (void)cardfs_clearCachedObjectInfo(ctx, so ? &format5AdminDir : &format5UserDir, so ? OBJ_SO : OBJ_USER);
  FsObjectInfo info;
  const CK_RV rv = retryInfo(ctx, so, &info);
  if (rv != 0) return rv;
  ctx->appletRetryInfo[role] = 1;
  *value = info.retries;
  return 0;
}

CK_RV vxjGetMaxRetry(CardContext* ctx, int so, uint8_t* value) noexcept {
  FsObjectInfo info;
  const CK_RV rv = retryInfo(ctx, so, &info);
  if (rv != 0) return rv;
  *value = info.retryMax;
  return 0;
}

CK_RV vxjUnblock(PinContext* pc, CK_ULONG retryCount) noexcept {
  CardContext* ctx = pc->cardContext;
  VxjObjectInfo info;
  std::memset(&info, 0, sizeof info);
  CK_RV rv = vxj_GET_TEST_OBJECT_INFO(ctx, OBJ_USER, &info);
  if (rv != 0) return rv;
  // The applet cannot change a retry maximum by unblocking.
  if (CK_ULONG(info.retryMax) != retryCount) {
    setErrorInfo(VX_ERRINFO_EXTENDED, kVendorRetryMax);
    return CKR_DEVICE_ERROR;
  }
  // The test object goes last: until it is written the old PIN logs in, and
  // once it is, the new PIN with all its secure-messaging keys.
  if (pc->fips) {
    struct Step {
      uint8_t id;
      int key;
    } const steps[4] = {{0x12, 1}, {0x13, 3}, {0x14, 2}, {0x15, 4}};
    for (const Step& s : steps) {
      rv = vxj_UNBLOCK_OBJECT(ctx, nullptr, s.id, pc->keys[s.key]);
      if (rv != 0) return rv;
    }
  }
  return vxj_UNBLOCK_OBJECT(ctx, nullptr, OBJ_USER, pc->keys[0]);
}

// ---- FIPS secure messaging -------------------------------------------------------------------

CK_RV vxjInitFipsSM(CardContext* ctx, int so, int command, int response, AppletSmKeys* keys) noexcept {
  std::memset(keys, 0, sizeof *keys);
  VX_PROTECT_HANDLE h = so ? ctx->soKey : ctx->userKey;
  if (h == nullptr) return VX_E_BAD_ARGUMENT;
  uint8_t saved[FORMAT5_SAVED_APPLET_FIPS];
  long len = sizeof saved;
  CK_RV rv = vxProtectMemGet(h, saved, &len);
  if (rv == 0 && len != long(sizeof saved)) rv = VX_E_BAD_LENGTH;
  if (rv == 0) {
    if (command) {
      std::memcpy(keys->cmdEncKey, saved + FORMAT5_SAVED_KEY1, KEY);
      keys->encryptCommand = 1;
    }
    std::memcpy(keys->cmdMacKey, saved + FORMAT5_SAVED_KEY3, KEY);
    keys->macCommand = 1;
    if (response) {
      std::memcpy(keys->respEncKey, saved + FORMAT5_SAVED_KEY2, KEY);
      keys->decryptResponse = 1;
    }
    std::memcpy(keys->respMacKey, saved + FORMAT5_SAVED_KEY4, KEY);
    keys->macResponse = 1;
  }
  wipe(saved, sizeof saved);
  return rv;
}

// ---- RSA private keys ---------------------------------------------------------------------------

CK_RV vxjCreatePrvKeyDir(CardContext* ctx, int so, const CardPath* path, const uint8_t* ac) noexcept {
  const uint8_t dfType = ctx->fsEngine->fileType[FS_TYPE_DF];
  if (format5IsFips(ctx) == 0) return cardfs_create(ctx, path, dfType, 0, ac, nullptr, nullptr);
  uint8_t sm[24] = {};
  sm[7] = 0x13;
  sm[8] = 0x15;
  sm[9] = 0x12;
  sm[10] = so ? 0x23 : 0x13;
  sm[11] = so ? 0x25 : 0x15;
  return cardfs_create(ctx, path, dfType, 0, ac, sm, nullptr);
}

CK_RV vxjCreatePrvKey(CardContext* ctx, uint8_t keyRef, uint32_t bits, uint32_t publicExponent,
                      const uint8_t* modulus, const uint8_t* privateExponent, const uint8_t* p, const uint8_t* q,
                      const uint8_t* dp, const uint8_t* dq, const uint8_t* qinv) noexcept {
  const bool fips = format5IsFips(ctx) != 0;
  if (bits == 0 || bits % 16 != 0 || bits > 4096 || modulus == nullptr) return VX_E_BAD_ARGUMENT;
  SmKeys keys;
  const AppletSmKeys* sm = nullptr;
  if (fips) {
    const CK_RV rv = vxjInitFipsSM(ctx, 0, 1, 0, &keys.k);
    if (rv != 0) return rv;
    sm = &keys.k;
  }
  const int half = int(bits / 16);
  // The canonical CRT parts: p the larger prime, missing values computed.
  RsaKeyBlock* block = static_cast<RsaKeyBlock*>(vxAllocateMemory(sizeof(RsaKeyBlock)));
  if (block == nullptr) return VX_E_NO_MEMORY;
  uint8_t* parts = static_cast<uint8_t*>(vxAllocateMemory(size_t(5 * half)));
  if (parts == nullptr) {
    vxFreeMemory(block);
    return VX_E_NO_MEMORY;
  }
  CK_RV rv = vxRsaInit(block);
  if (rv == 0)
    rv = vxRsaImport(block, int(bits), modulus, publicExponent, privateExponent, p, q, dp, dq, qinv);
  if (rv == 0)
    rv = vxRsaExport(block, nullptr, nullptr, nullptr, parts, parts + half, parts + 2 * half, parts + 3 * half,
                     parts + 4 * half);
  vxRsaFree(block);
  wipe(block, sizeof *block);
  vxFreeMemory(block);
  if (rv == 0) {
    AcArray ac;
    ac.b[0] = keyRef;
    ac.b[1] = 0x63;
    ac.b[2] = keyRef;
    ac.b[4] = keyRef;
    SmArray smAc;
    if (fips) {
      static const uint8_t v[7] = {0x13, 0x15, 0x12, 0x13, 0x15, 0x12, 0x14};
      std::memcpy(smAc.b + 4, v, sizeof v);
    }
    rv = vxj_CREATE_RSA_KEY(ctx, sm, OBJ_PRV, ac.b, fips ? smAc.b : nullptr, int(bits), publicExponent);
  }
  if (rv == 0) rv = vxj_SET_OBJECT_DATA(ctx, sm, OBJ_PRV, 0x29, modulus, int(bits / 8));
  // Parts in the block's order p, q, dP, dQ, qInv go as tags 2C, 2D, 2A, 2B, 2E.
  static const uint8_t tags[5] = {0x2C, 0x2D, 0x2A, 0x2B, 0x2E};
  for (int i = 0; i < 5 && rv == 0; ++i) rv = vxj_SET_OBJECT_DATA(ctx, sm, OBJ_PRV, tags[i], parts + i * half, half);
  if (rv == 0) {
    // The lock goes plain: the key's secure-messaging array names no keys
    // for ADMIN OBJECT (positions 0 and 1), so the card takes it only
    // without protection.
    AcArray lock;
    lock.b[0] = keyRef;
    lock.b[1] = 0x63;
    rv = vxj_ADMIN_OBJECT(ctx, nullptr, OBJ_PRV, lock.b);
  }
  wipe(parts, size_t(5 * half));
  vxFreeMemory(parts);
  return rv;
}

CK_RV vxjGenKeyPair(CardContext* ctx, uint8_t keyRef, int so, uint32_t bits, uint32_t publicExponent) noexcept {
  const bool fips = format5IsFips(ctx) != 0;
  SmKeys keys;
  const AppletSmKeys* sm = nullptr;
  AcArray ac;
  ac.b[0] = keyRef;
  ac.b[1] = 0x63;
  SmArray smAc;
  if (fips) {
    const CK_RV rv = vxjInitFipsSM(ctx, so, 0, 0, &keys.k);
    if (rv != 0) return rv;
    sm = &keys.k;
    smAc.b[7] = 0x13;
    smAc.b[8] = 0x15;
    smAc.b[9] = 0x12;
    smAc.b[10] = 0x14;
    if (so) {
      smAc.b[11] = 0x23;
      smAc.b[12] = 0x25;
    }
  }
  return vxj_GEN_KEY_PAIR(ctx, sm, OBJ_PRV, ac.b, fips ? smAc.b : nullptr, int(bits), publicExponent);
}

CK_RV vxjReadPrvKeyAttr(CardContext* ctx, EngineHandle key, TemplateAttr* attr) noexcept {
  if (attr->type != CKA_MODULUS && attr->type != CKA_PUBLIC_EXPONENT) {
    aError(attr, CKR_ATTRIBUTE_TYPE_INVALID);
    return 0;
  }
  CardPath dir;
  format5GetRegularDir(&dir, uint16_t(key));
  uint32_t bits = 0, exponent = 0;
  uint8_t* modulus = nullptr;
  const CK_RV rv = cardfs_getPubKey(ctx, &dir, OBJ_PRV, 0, &bits, &exponent, &modulus);
  if (rv != 0) {
    vxFreeMemory(modulus);
    return rv;
  }
  if (attr->type == CKA_MODULUS) {
    const int32_t len = int32_t(bits / 8);
    if (attr->data != nullptr && attr->size < len)
      aError(attr, CKR_BUFFER_TOO_SMALL);
    else
      aStore(attr, modulus, len);
  } else {
    aStore_pubExp(attr, exponent);
  }
  vxFreeMemory(modulus);
  return 0;
}

CK_RV vxjRsaExecPrv(CardContext* ctx, uint32_t length, const uint8_t* in, uint8_t* out) noexcept {
  SmKeys keys;
  const AppletSmKeys* sm = nullptr;
  if (format5IsFips(ctx) != 0) {
    const CK_RV rv = vxjInitFipsSM(ctx, 0, 1, 1, &keys.k);
    if (rv != 0) return rv;
    sm = &keys.k;
  }
  return vxj_RSA_DECRYPT(ctx, sm, OBJ_PRV, in, out, int(length));
}
