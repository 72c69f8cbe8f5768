// format5 RSA private keys: one DF per key below the object directory
// (6666/5000/0220/<handle>), holding the key object 0x31, on CardOS cards
// the security environment 0x33, the key's attribute record 0001 and, for a
// key that demands a second authentication, the salt file 000F and key 0x32.
// Import, on-card generation, the raw private-key operation of the signing
// and decryption road, fixed attributes, size, check and deletion.
//
// On FIPS-formatted CardOS cards the key commands go under secure messaging
// made from the saved login keys. Such protected commands carry at most one
// length byte per data object, so a 2048-bit block (256 bytes and more) can
// neither be deciphered nor returned by key generation there: keys longer
// than 1024 bits are refused on those cards before anything is made.
#include <p11-kit/pkcs11.h>

#include <cstring>
#include <initializer_list>

#include "FORMAT5/format5.h"
#include "PKCS11/PkcsTemplate.h"
#include "PKCS11/pkcs.h"
#include "TOOL/cardPath.h"
#include "TOOL/strings.h"
#include "TOOL/trace.h"
#include "card/fsengine.h"
#include "card/os4.h"
#include "cardfs/cardfs.h"
#include "engines/vxjtoken.h"
#include "varnex/vxck.h"
#include "varnex/vxdefs.h"
#include "varnex/vxprotect.h"
#include "varnex/vxtool.h"

namespace {

const char* const kComponent = "Format5RSA";

constexpr uint8_t OBJ_PRV = 0x31;
constexpr uint8_t OBJ_2NDAUTH = 0x32;
constexpr uint8_t SE_ID = 0x33;
constexpr uint16_t FID_OUTPUT = 0x0002;
constexpr uint8_t AC_USER = 0x11;
constexpr uint8_t AC_SO = 0x21;
constexpr uint32_t FIPS_MAX_BITS = 1024;

// ---- Helpers --------------------------------------------------------------------------

uint8_t freeMemTag(CardContext* ctx) noexcept { return ctx->fsEngine->fileType[FS_TYPE_FREE_MEM]; }

bool isCardos(CardContext* ctx) noexcept { return format5IsCardos(ctx) != 0; }
bool isFips(CardContext* ctx) noexcept { return format5IsFips(ctx) != 0; }

void keyDir(CardPath* path, EngineHandle key) noexcept { format5GetRegularDir(path, uint16_t(key)); }
void inKeyDir(CardPath* path, EngineHandle key, uint16_t fid) noexcept {
  format5GetRegularDir(path, uint16_t(key));
  sc_pushPath(path, fid);
}

// The key reference of a new key: the user's PIN for a private key on a card
// with a PIN, else none.
uint8_t keyReference(CardContext* ctx, Template* tmpl) noexcept {
  return tGet(tmpl, CKA_PRIVATE, 0) != 0 && format5_LOGIN_REQUIRED(ctx) ? AC_USER : 0x00;
}

// A key part of exactly `size` bytes: the template's big-endian value
// without its leading zeros, left-padded with zeros. Values that are too
// long, or missing, are refused.
struct Part {
  uint8_t* p = nullptr;
  uint32_t size = 0;
  ~Part() { vxFreeMemory(p); }
};

CK_RV takePart(Template* tmpl, CK_ATTRIBUTE_TYPE type, uint32_t size, Part* out) noexcept {
  TemplateAttr* a = tFind(tmpl, type);
  if (a == nullptr || a->data == nullptr || a->size <= 0) return CKR_TEMPLATE_INCOMPLETE;
  const unsigned char* v = nullptr;
  int32_t n = 0;
  aBigInt(a, &v, &n);
  if (n <= 0 || uint32_t(n) > size) return CKR_ATTRIBUTE_VALUE_INVALID;
  out->p = static_cast<uint8_t*>(vxAllocateMemory(long(size)));
  if (out->p == nullptr) return CKR_HOST_MEMORY;
  out->size = size;
  std::memset(out->p, 0, size - uint32_t(n));
  std::memcpy(out->p + (size - uint32_t(n)), v, size_t(n));
  return CKR_OK;
}

// Secure-messaging bytes of a CardOS key object or key DF for the role.
void keyObjectAcSm(bool fips, uint8_t keyRef, int so, uint8_t ac[FS_AC_SIZE], uint8_t sm[24]) noexcept {
  std::memset(ac, 0xFF, FS_AC_SIZE);
  std::memset(sm, 0xFF, 24);
  ac[0] = keyRef;
  ac[6] = so ? AC_SO : keyRef;
  if (fips) {
    sm[0] = sm[14] = 0x12;
    sm[1] = sm[15] = 0x13;
    sm[12] = so ? 0x22 : 0x12;
    sm[13] = so ? 0x23 : 0x13;
  }
}

// One part of the CardOS key object 0x31, into the selected key DF.
CK_RV cardos_storeKeyPart(CardContext* ctx, bool fips, int so, int gen, uint8_t part, uint8_t algo,
                          const uint8_t* value, uint32_t length, uint8_t keyRef) noexcept {
  vx::Trace t(kComponent, "cardos_storeKeyPart");
  t.num("part", part).hex("algo", algo).num("length", length).flag("gen", gen != 0).enter();
  uint8_t ac[FS_AC_SIZE], sm[24];
  keyObjectAcSm(fips, keyRef, so, ac, sm);
  // Parts of the two-part form carry a length byte (value + 1) and a zero.
  uint8_t buffer[2 + 256];
  const uint8_t* data = value;
  uint32_t dataLength = length;
  if (algo == 0x0C) {
    if (length > 254) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
    buffer[0] = uint8_t(length + 1);
    buffer[1] = 0x00;
    std::memcpy(buffer + 2, value, length);
    data = buffer;
    dataLength = length + 2;
  }
  SmDef def;
  CK_RV rv = fips ? cardos_InitFipsSM(ctx, so, 1, 0, &def) : CK_RV(CKR_OK);
  if (rv == CKR_OK)
    rv = os4_PUT_DATA_OCI(ctx, fips ? &def : nullptr, OBJ_PRV, part, 4, algo, 2, 0, 0, gen ? 0x240 : 0x40, 0, data,
                          dataLength, ac, sm);
  vxZeroMemory(buffer, sizeof buffer);
  return t.leave(rv);
}

// Makes the key DF with its access conditions (and on CardOS its security
// environment).
CK_RV createDir(CardContext* ctx, uint8_t keyRef, int so, uint32_t bits, uint16_t* handle) noexcept {
  vx::Trace t(kComponent, "createDir");
  t.hex("keyRef", keyRef).num("so", so).num("bits", bits).enter();
  uint16_t fid = 0;
  CK_RV rv = format5GetFreeFileId(ctx, FORMAT5_CLASS_PRIVATE, &fid);
  if (rv != CKR_OK) return t.leave(rv);
  const uint8_t owner = so ? AC_SO : keyRef;
  uint8_t ac[FS_AC_SIZE];
  cardfs_acInit(ac);
  cardfs_set_access(ctx, ac, FS_AC_CREATE, 0x00);
  cardfs_set_access(ctx, ac, FS_AC_OS4_DF_POS0, 0x00);
  cardfs_set_access(ctx, ac, FS_AC_DELETE, format5GetDelOwner(ctx, FORMAT5_CLASS_PRIVATE, keyRef));
  cardfs_set_access(ctx, ac, FS_AC_ADD_OBJECT, owner);
  cardfs_set_access(ctx, ac, FS_AC_GENERATE, owner);
  cardfs_set_access(ctx, ac, FS_AC_CHANGE_AC, owner);
  CardPath dir;
  keyDir(&dir, fid);
  if (isCardos(ctx)) {
    const bool fips = isFips(ctx);
    uint8_t sm[24];
    std::memset(sm, 0xFF, sizeof sm);
    SmDef def;
    if (fips) {
      sm[2] = sm[18] = so ? 0x22 : 0x12;
      sm[3] = sm[19] = so ? 0x23 : 0x13;
      rv = cardos_InitFipsSM(ctx, so, 1, 0, &def);
    }
    if (rv == CKR_OK)
      rv = cardfs_create(ctx, &dir, ctx->fsEngine->fileType[FS_TYPE_DF], bits <= 1024 ? 400 : 800, ac, sm, nullptr);
    if (rv == CKR_OK) {
      const uint8_t refs[6] = {0x00, 0x00, 0x00, OBJ_PRV, 0x00, 0x00};
      rv = os4_PUT_DATA_SECI(ctx, fips ? &def : nullptr, SE_ID, 0x00, refs);
      // The key DF exists; a failed environment takes it away again.
      if (rv != CKR_OK) cardfs_delete(ctx, &dir);
    }
  } else {
    rv = vxjCreatePrvKeyDir(ctx, so, &dir, ac);
  }
  if (rv == CKR_OK) *handle = fid;
  return t.leave(rv);
}

// The key parts: import (given values) or generation placeholders (0xFF).
struct KeyParts {
  const uint8_t* n = nullptr;
  const uint8_t* d = nullptr;
  const uint8_t* p = nullptr;
  const uint8_t* q = nullptr;
  const uint8_t* dp = nullptr;
  const uint8_t* dq = nullptr;
  const uint8_t* qinv = nullptr;
};

CK_RV createKey(CardContext* ctx, uint16_t handle, uint8_t keyRef, int so, int gen, uint32_t bits, uint32_t e,
                const KeyParts& k) noexcept {
  vx::Trace t(kComponent, "createKey");
  t.hex("handle", handle).num("bits", bits).flag("gen", gen != 0).enter();
  // Asked before the selection: reading the version file selects elsewhere.
  const bool fips = isFips(ctx);
  CardPath dir;
  keyDir(&dir, handle);
  CK_RV rv = cardfs_select(ctx, &dir);
  if (rv == CKR_OK) {
    if (isCardos(ctx)) {
      if (bits <= 1024) {
        rv = cardos_storeKeyPart(ctx, fips, so, gen, 0, 0x0C, k.n, bits / 8, keyRef);
        if (rv == CKR_OK) rv = cardos_storeKeyPart(ctx, fips, so, gen, 1, 0x0C, k.d, bits / 8, keyRef);
      } else {
        const uint8_t* parts[5] = {k.p, k.q, k.dp, k.dq, k.qinv};
        for (uint8_t i = 0; rv == CKR_OK && i < 5; ++i)
          rv = cardos_storeKeyPart(ctx, fips, so, gen, i, 0x0A, parts[i], bits / 16, keyRef);
      }
    } else {
      rv = vxjCreatePrvKey(ctx, keyRef, bits, e, k.n, k.d, k.p, k.q, k.dp, k.dq, k.qinv);
    }
  }
  cardfs_clearCachedData(ctx, freeMemTag(ctx));
  return t.leave(rv);
}

// After the key parts are in place nothing may be added or generated.
CK_RV lockDir(CardContext* ctx, uint16_t handle) noexcept {
  CardPath dir;
  keyDir(&dir, handle);
  FsFileInfo info{};
  CK_RV rv = cardfs_getFileInfo(ctx, &dir, &info);
  if (rv != CKR_OK) return rv;
  cardfs_set_access(ctx, info.ac, FS_AC_ADD_OBJECT, 0xFF);
  cardfs_set_access(ctx, info.ac, FS_AC_GENERATE, 0xFF);
  return cardfs_setAC(ctx, &dir, info.ac);
}

void dropKeyCaches(CardContext* ctx, uint16_t handle) noexcept {
  CardPath dir;
  keyDir(&dir, handle);
  cardfs_clearCachedPubKey(ctx, &dir, OBJ_PRV);
  cardfs_clearCachedObjectInfo(ctx, &dir, OBJ_PRV);
  cardfs_clearCachedObjectInfo(ctx, &dir, OBJ_2NDAUTH);
}

// Removes what a failed creation made for the handle.
void undoKey(CardContext* ctx, uint16_t handle, bool saltFile) noexcept {
  vx::Trace t(kComponent, "undoKey");
  t.hex("handle", handle).enter();
  CardPath path;
  if (saltFile) {
    inKeyDir(&path, handle, FORMAT5_FID_KEY_FILE);
    cardfs_delete(ctx, &path);
  }
  inKeyDir(&path, handle, FORMAT5_FID_RECORD);
  cardfs_delete(ctx, &path);
  // Whatever else the creation left in the DF goes with it.
  (void)format5RemoveObjectDir(ctx, handle);
  dropKeyCaches(ctx, handle);
}

bool alwaysAuthenticate(Template* tmpl) noexcept { return tGet(tmpl, CKA_ALWAYS_AUTHENTICATE, 0) != 0; }

// The second-authentication PIN of the template; CKR_TEMPLATE_INCOMPLETE
// when the key demands one and none is given.
CK_RV secondAuthPin(Template* tmpl, const unsigned char** pin, CK_ULONG* pinLen) noexcept {
  TemplateAttr* a = tFind(tmpl, VXCKA_2NDAUTH_PIN);
  if (a == nullptr || a->data == nullptr || a->size <= 0) return CKR_TEMPLATE_INCOMPLETE;
  *pin = static_cast<const unsigned char*>(a->data);
  *pinLen = CK_ULONG(a->size);
  return CKR_OK;
}

// The template's entry of the type, added when missing.
TemplateAttr* entry(Template* tmpl, CK_ATTRIBUTE_TYPE type) noexcept {
  TemplateAttr* a = tFind(tmpl, type);
  if (a == nullptr && tAdd(tmpl, type, &a) != CKR_OK) return nullptr;
  return a;
}

}  // namespace

// ---- FIPS secure messaging on CardOS -----------------------------------------------------

CK_RV cardos_InitFipsSM(CardContext* ctx, int so, int command, int response, SmDef* sm) noexcept {
  std::memset(static_cast<void*>(sm), 0, sizeof *sm);
  VX_PROTECT_HANDLE h = so ? ctx->soKey : ctx->userKey;
  if (h == nullptr) return VX_E_BAD_ARGUMENT;
  void* data = nullptr;
  long length = 0;
  CK_RV rv = vxProtectMemGet(h, nullptr, &length);
  if (rv != CKR_OK) return rv;
  if (length < long(FORMAT5_SAVED_CARDOS)) return VX_E_BAD_ARGUMENT;
  rv = vxProtectMemLock(h, &data);
  if (rv != CKR_OK) return rv;
  const uint8_t* keys = static_cast<const uint8_t*>(data);
  auto set = [&](SmKeyEntry& e, int offset, uint8_t algo) {
    std::memcpy(e.key, keys + offset, FORMAT5_KEY_SIZE);
    e.keyLen = FORMAT5_KEY_SIZE;
    e.algo = algo;
  };
  if (command) {
    set(sm->cmdEnc, FORMAT5_SAVED_KEY1, OS4_SM_3DES_CBC);
    set(sm->cmdMac, FORMAT5_SAVED_KEY0, OS4_SM_MAC_RETAIL_ZERO);
  }
  if (response) {
    set(sm->respEnc, FORMAT5_SAVED_KEY1, OS4_SM_3DES_CBC);
    set(sm->respMac, FORMAT5_SAVED_KEY0, OS4_SM_MAC_RETAIL_ZERO);
  }
  vxProtectMemUnlock(h);
  return CKR_OK;
}

// ---- Private-key operation ------------------------------------------------------------------

CK_RV format5RsaExecPrv(CardContext* ctx, EngineHandle key, const unsigned char* in, CK_ULONG len,
                        unsigned char* out) noexcept {
  vx::Trace t(kComponent, "format5RsaExecPrv");
  t.hex("key", key).num("len", len).enter();
  CK_RV rv = CKR_OK;
  uint32_t keyLen = 0;
  // Asked before the key DF is selected: reading the version file selects
  // elsewhere. A card that does not tell is not taken for one without FIPS.
  const bool cardos = isCardos(ctx);
  rv = format5AskFips(ctx);
  if (rv != CKR_OK) return t.leave(rv);
  const bool fips = isFips(ctx);
  {
    TemplateAttr modulus;
    aInit(&modulus, CKA_MODULUS);
    rv = format5ReadPrvKeyAttr(ctx, key, &modulus);
    if (rv == CKR_OK && modulus.error != 0) rv = modulus.error;
    if (rv == CKR_OK && modulus.size <= 0) rv = CKR_KEY_HANDLE_INVALID;
    keyLen = modulus.size > 0 ? uint32_t(modulus.size) : 0;
    aFree(&modulus);
  }
  // The block is the caller's padded input of exactly the modulus length.
  if (rv == CKR_OK && (in == nullptr || out == nullptr || len != keyLen)) rv = CKR_DATA_LEN_RANGE;
  if (rv == CKR_OK) {
    // A card whose user key file cannot be looked up counts as one with a PIN.
    FsFileInfo info{};
    const CK_RV found = cardfs_getFileInfo(ctx, &format5UserFile, &info);
    if (found != VX_E_NOT_FOUND) {
      rv = format5EnsureLoginUser(ctx);
      if (rv == CKR_OK) {
        TemplateAttr always;
        aInit(&always, CKA_ALWAYS_AUTHENTICATE);
        rv = format5ReadRegularAttr(ctx, key, &always);
        if (rv == CKR_OK && always.error != 0) rv = always.error;
        if (rv == CKR_OK && aGet(&always) != 0) rv = format5EnsureLogin2ndAuth(ctx, key);
        aFree(&always);
      }
    }
  }
  CardPath dir;
  keyDir(&dir, key);
  if (rv == CKR_OK) rv = cardfs_select(ctx, &dir);
  if (rv == CKR_OK) {
    if (cardos) {
      SmDef def;
      if (fips && keyLen > FIPS_MAX_BITS / 8) rv = CKR_KEY_SIZE_RANGE;
      if (rv == CKR_OK) rv = os4_MSE_RESTORE(ctx, SE_ID);
      if (rv == CKR_OK && fips) rv = cardos_InitFipsSM(ctx, 0, 1, 1, &def);
      uint32_t outLen = keyLen;
      if (rv == CKR_OK) rv = os4_PSO_DECRYPT(ctx, fips ? &def : nullptr, in, keyLen, out, &outLen);
      // The card answers exactly one modulus-long block.
      if (rv == CKR_OK && outLen != keyLen) {
        vxZeroMemory(out, long(keyLen));
        rv = VX_E_GENERIC;
      }
    } else {
      rv = vxjRsaExecPrv(ctx, keyLen, in, out);
    }
  }
  // A second authentication covers one operation.
  if (ctx->secondAuthKey != nullptr) vxProtectMemFree(ctx->secondAuthKey);
  ctx->secondAuthKey = nullptr;
  return t.leave(rv);
}

// ---- Import -------------------------------------------------------------------------------------

CK_RV format5CreatePrvKey(CardContext* ctx, Template* tmpl, EngineHandle* object) noexcept {
  vx::Trace t(kComponent, "format5CreatePrvKey");
  t.enter();
  // The key's protection follows the card's answers (FIPS, a user PIN that
  // protects it): no answer, no key.
  if (format5AskFips(ctx) != CKR_OK || format5LoginRequiredState(ctx) < 0)
    return t.leave(CK_RV(CKR_DEVICE_ERROR));
  const uint8_t keyRef = keyReference(ctx, tmpl);
  const bool priv = tGet(tmpl, CKA_PRIVATE, 0) != 0;
  const bool always = alwaysAuthenticate(tmpl);
  TemplateAttr* mod = tFind(tmpl, CKA_MODULUS);
  if (mod == nullptr || mod->data == nullptr || mod->size <= 0) return t.leave(CK_RV(CKR_TEMPLATE_INCOMPLETE));
  const unsigned char* mv = nullptr;
  int32_t ml = 0;
  aBigInt(mod, &mv, &ml);
  const uint32_t bits = uint32_t(ml) * 8;
  TemplateAttr* pe = tFind(tmpl, CKA_PUBLIC_EXPONENT);
  const uint32_t e = pe != nullptr && pe->data != nullptr && pe->size > 0
                         ? ee_Read(static_cast<const unsigned char*>(pe->data), size_t(pe->size))
                         : 0;
  const unsigned char* pin = nullptr;
  CK_ULONG pinLen = 0;
  if (!isCardos(ctx) && bits != 1024 && bits != 2048) {
    t.num("bits", bits).out("Unsupported key length");
    return t.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
  }
  if (bits == 0 || bits % 16 != 0 || bits > 2048) return t.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
  if (isCardos(ctx) && isFips(ctx) && bits > FIPS_MAX_BITS) {
    t.num("bits", bits).out("Key length not usable under secure messaging");
    return t.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
  }
  if (!priv && isFips(ctx)) return t.leave(CK_RV(CKR_TEMPLATE_INCONSISTENT));
  if (always) {
    CK_RV rv = secondAuthPin(tmpl, &pin, &pinLen);
    if (rv != CKR_OK) return t.leave(rv);
  }

  // Every part is laid out at its full length before anything is made.
  Part n, d, p, q, dp, dq, qinv;
  CK_RV rv = takePart(tmpl, CKA_MODULUS, bits / 8, &n);
  const bool crt = !isCardos(ctx) || bits > 1024;
  if (rv == CKR_OK && (!isCardos(ctx) || bits <= 1024)) rv = takePart(tmpl, CKA_PRIVATE_EXPONENT, bits / 8, &d);
  if (rv == CKR_OK && crt) rv = takePart(tmpl, CKA_PRIME_1, bits / 16, &p);
  if (rv == CKR_OK && crt) rv = takePart(tmpl, CKA_PRIME_2, bits / 16, &q);
  if (rv == CKR_OK && crt) rv = takePart(tmpl, CKA_EXPONENT_1, bits / 16, &dp);
  if (rv == CKR_OK && crt) rv = takePart(tmpl, CKA_EXPONENT_2, bits / 16, &dq);
  if (rv == CKR_OK && crt) rv = takePart(tmpl, CKA_COEFFICIENT, bits / 16, &qinv);
  if (rv != CKR_OK) return t.leave(rv);

  uint16_t handle = 0;
  rv = createDir(ctx, keyRef, 0, bits, &handle);
  if (rv != CKR_OK) return t.leave(rv);
  KeyParts k{n.p, d.p, p.p, q.p, dp.p, dq.p, qinv.p};
  rv = createKey(ctx, handle, keyRef, 0, 0, bits, e, k);
  // The record goes last: it makes the object, so an interrupted creation
  // leaves a DF without a record, which is no object and is removed.
  if (rv == CKR_OK && always) rv = format5Create2ndAuthKey(ctx, handle, pin, pinLen);
  if (rv == CKR_OK) rv = lockDir(ctx, handle);
  if (rv == CKR_OK) rv = format5CreateRegularFile(ctx, handle, tmpl);
  if (rv != CKR_OK) {
    undoKey(ctx, handle, always);
    return t.leave(rv);
  }
  format5SynchMinidriver(ctx);
  *object = handle;
  t.hex("handle", handle);
  return t.leave(CK_RV(CKR_OK));
}

// ---- Generation ---------------------------------------------------------------------------------

CK_RV format5GenKeyPair(CardContext* ctx, CK_ULONG modulusBits, Template* prvTemplate, CK_ULONG publicExponent,
                        EngineHandle* prvKey) noexcept {
  vx::Trace t(kComponent, "format5GenKeyPair");
  t.num("modulusBits", modulusBits).hex("publicExponent", publicExponent).enter();
  const uint32_t bits = uint32_t(modulusBits);
  const bool cardos = isCardos(ctx);
  if (!cardos && bits != 1024 && bits != 2048) {
    t.num("bits", bits).out("Unsupported key length");
    return t.leave(CK_RV(CKR_KEY_SIZE_RANGE));
  }
  if (modulusBits == 0 || modulusBits % 16 != 0 || modulusBits > 2048) return t.leave(CK_RV(CKR_KEY_SIZE_RANGE));
  // The key's protection follows the card's answers (FIPS, a user PIN that
  // protects it): no answer, no key.
  if (format5AskFips(ctx) != CKR_OK || format5LoginRequiredState(ctx) < 0)
    return t.leave(CK_RV(CKR_DEVICE_ERROR));
  const bool fips = isFips(ctx);
  if (cardos && fips && bits > FIPS_MAX_BITS) {
    t.num("bits", bits).out("Key length not usable under secure messaging");
    return t.leave(CK_RV(CKR_KEY_SIZE_RANGE));
  }
  const uint8_t keyRef = keyReference(ctx, prvTemplate);
  const bool priv = tGet(prvTemplate, CKA_PRIVATE, 0) != 0;
  const bool always = alwaysAuthenticate(prvTemplate);
  if (!priv && fips) return t.leave(CK_RV(CKR_TEMPLATE_INCONSISTENT));
  const unsigned char* pin = nullptr;
  CK_ULONG pinLen = 0;
  CK_RV rv = always ? secondAuthPin(prvTemplate, &pin, &pinLen) : CK_RV(CKR_OK);
  if (rv != CKR_OK) return t.leave(rv);
  TemplateAttr* modAttr = entry(prvTemplate, CKA_MODULUS);
  TemplateAttr* expAttr = entry(prvTemplate, CKA_PUBLIC_EXPONENT);
  if (modAttr == nullptr || expAttr == nullptr) return t.leave(CK_RV(CKR_HOST_MEMORY));

  int so = 0;
  if (priv) {
    rv = format5EnsureLoginUser(ctx);
    if (rv != CKR_OK && fips && format5EnsureLoginSO(ctx) == CKR_OK) {
      so = 1;
      rv = CKR_OK;
    }
    if (rv != CKR_OK) return t.leave(rv);
  }

  uint16_t handle = 0;
  rv = createDir(ctx, keyRef, so, bits, &handle);
  if (rv != CKR_OK) return t.leave(rv);

  rv = aAlloc(modAttr, int32_t(bits / 8));
  uint32_t exponent = 0;
  bool outputMade = false;
  CardPath dir, output;
  keyDir(&dir, handle);
  inKeyDir(&output, handle, FID_OUTPUT);
  if (rv == CKR_OK && cardos) {
    // Placeholder parts of 0xFF that the generation replaces.
    uint8_t filler[256];
    std::memset(filler, 0xFF, sizeof filler);
    KeyParts k{filler, filler, filler, filler, filler, filler, filler};
    rv = createKey(ctx, handle, keyRef, so, 1, bits, uint32_t(publicExponent), k);
    if (rv == CKR_OK) {
      uint8_t ac[FS_AC_SIZE];
      cardfs_acInit(ac);
      for (int kind : {FS_AC_READ, FS_AC_UPDATE, FS_AC_DELETE, FS_AC_ADD_OBJECT}) cardfs_set_access(ctx, ac, kind, 0x00);
      const bool big = bits > 1024;
      rv = cardfs_create(ctx, &output, big ? 1 : 5, uint16_t(big ? bits / 4 + 13 : bits / 4 + 12), ac, nullptr,
                         nullptr);
      outputMade = rv == CKR_OK;
    }
    if (rv == CKR_OK) rv = cardfs_select(ctx, &dir);
    if (rv == CKR_OK) {
      SmDef def;
      if (fips) rv = cardos_InitFipsSM(ctx, so, 1, 1, &def);
      if (rv == CKR_OK)
        rv = os4_GENERATE_KEY_PAIR_OUTPUT(ctx, fips ? &def : nullptr, OBJ_PRV, FID_OUTPUT, uint32_t(publicExponent),
                                          bits, static_cast<uint8_t*>(modAttr->data), &exponent);
      // The card left another file selected.
      cardfs_select(ctx, nullptr);
    }
  } else if (rv == CKR_OK) {
    rv = vxjGenKeyPair(ctx, keyRef, so, bits, uint32_t(publicExponent));
    if (rv == CKR_OK && so) {
      uint32_t b = 0, ex = 0;
      cardfs_getPubKey(ctx, &dir, OBJ_PRV, 0, &b, &ex, nullptr);
    }
  }
  if (rv == CKR_OK) format5SynchMinidriver(ctx);
  if (rv == CKR_OK) {
    modAttr->done = 0;
    if (cardos) {
      const int n = ee_Size(exponent);
      rv = aAlloc(expAttr, n);
      if (rv == CKR_OK) ee_Save(static_cast<unsigned char*>(expAttr->data), size_t(n), exponent);
    } else {
      // Applet keys answer modulus and exponent from the card.
      std::memset(modAttr->data, 0, bits / 8);
      rv = aAlloc(expAttr, 0);
    }
  }
  // The record goes last (see format5CreatePrvKey).
  if (rv == CKR_OK && always) rv = format5Create2ndAuthKey(ctx, handle, pin, pinLen);
  if (rv == CKR_OK) rv = lockDir(ctx, handle);
  if (outputMade) cardfs_delete(ctx, &output);
  if (rv == CKR_OK) rv = format5CreateRegularFile(ctx, handle, prvTemplate);
  if (rv != CKR_OK) {
    undoKey(ctx, handle, always);
    return t.leave(rv);
  }
  *prvKey = handle;
  t.hex("handle", handle);
  return t.leave(CK_RV(CKR_OK));
}

// ---- Deletion, attributes, size ---------------------------------------------------------------------

CK_RV format5DelPrvKey(CardContext* ctx, EngineHandle object) noexcept {
  vx::Trace t(kComponent, "format5DelPrvKey");
  t.hex("object", object).enter();
  CK_RV rv = format5DelObjectDir(ctx, object);
  if (rv == CKR_OK) {
    dropKeyCaches(ctx, uint16_t(object));
    cardfs_clearCachedData(ctx, freeMemTag(ctx));
    format5SynchMinidriver(ctx);
  }
  return t.leave(rv);
}

CK_RV format5ReadPrvKeyAttr(CardContext* ctx, EngineHandle object, TemplateAttr* attr) noexcept {
  switch (attr->type) {
    case CKA_CLASS: aStore_value(attr, CKO_PRIVATE_KEY); return CKR_OK;
    case CKA_KEY_TYPE: aStore_value(attr, CKK_RSA); return CKR_OK;
    case CKA_PRIVATE:
    case CKA_SENSITIVE:
    case CKA_ALWAYS_SENSITIVE: aStore_value(attr, 1); return CKR_OK;
    case CKA_EXTRACTABLE: aStore_value(attr, 0); return CKR_OK;
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT: aError(attr, CKR_ATTRIBUTE_SENSITIVE); return CKR_OK;
    case CKA_MODULUS:
    case CKA_PUBLIC_EXPONENT:
      if (!isCardos(ctx)) return vxjReadPrvKeyAttr(ctx, object, attr);
      break;
    default: break;
  }
  return format5ReadRegularAttr(ctx, object, attr);
}

CK_RV format5GetSize_PrvKey(CardContext* ctx, EngineHandle object, CK_ULONG* size) noexcept {
  CardPath dir;
  keyDir(&dir, object);
  FsFileInfo info{};
  CK_RV rv = cardfs_getFileInfo(ctx, &dir, &info);
  if (rv != CKR_OK) return rv;
  CK_ULONG record = 0;
  rv = format5GetSize_Regular(ctx, object, &record);
  if (rv == CKR_OK) *size = record + fsInfoSize(&info);
  return rv;
}

CK_RV format5CheckBrokenPrvKey(CardContext* ctx, EngineHandle key) noexcept {
  CardPath record;
  inKeyDir(&record, key, FORMAT5_FID_RECORD);
  (void)cardfs_recover(ctx, &record);
  FsFileInfo info{};
  return cardfs_getFileInfo(ctx, &record, &info);
}

void format5SynchMinidriver(CardContext* ctx) noexcept {
  if (!isCardos(ctx)) cardfs_delete(ctx, &cmPkiFile);
}
