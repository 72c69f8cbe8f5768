// Legacy layout: the card paths, the access-condition arrays each kind of
// file and key object receives, the check of format parameters and the
// format routine that lays the layout onto a freshly formatted CardOS card.
//
// The format talks to the CardOS command layer directly (the cached card
// file system is not used while a card is being formatted); the card's
// current DF decides where CREATE FILE places a file.
#include <cstring>
#include <ctime>

#include "PKCS11/PkcsTemplate.h"
#include "PKCS11/format.h"
#include "PKCS11/pkcs.h"
#include "PROPERTY/property.h"
#include "TOOL/conv.h"
#include "TOOL/memory.h"
#include "TOOL/trace.h"
#include "card/firmware.h"
#include "card/os4.h"
#include "engines/cardos.h"
#include "legacy/legacy.h"
#include "legacy/legacy_internal.h"
#include "varnex/vxck.h"
#include "varnex/vxdefs.h"
#include "varnex/vxtool.h"

// ---- Path constants ------------------------------------------------------------------

CardPath legacyDir;
CardPath legacyMarker;
CardPath legacyConfigDir;
CardPath legacyConfigFile;
CardPath legacyLabelFile;
CardPath legacyPinInitForceFile;
CardPath legacyRetryFile;
CardPath legacyLabelUtf8File;
CardPath legacyNewConfigFile;
CardPath legacyPinAge;
CardPath legacyPinHistory;
CardPath legacyPinPolicies;
CardPath legacyRsaDir;
CardPath legacyRsaIndexFile;
CardPath legacyRsaVersionFile;
CardPath legacyCertDir;
CardPath legacyCertIndexFile;
CardPath legacyPolicyDir;
CardPath legacyPrvCacheFile;
CardPath legacy2ndPolicyFile;
CardPath legacyPkcs11Dir;
CardPath legacyCapi;
CardPath legacyCapiKcList;
CardPath legacyCapiEnroll;
CardPath legacyCapiDefault;
CardPath legacyCapiAux;
CardPath legacyCardModuleKeys;

// Fills the path globals that other code passes by address to the cardfs calls, so it must run
// before any of them is used. The ids are repeated as plain numbers in legacyFormatFS:
// legacyRetryFile (6666/1000/0004), for example, is the file that the format creates as 0x0004
// while DF 1000 is current. An id changed here must change there too.
void legacy_Init() noexcept {
  sc_initPath(&legacyDir, 0x6666);
  sc_initPath(&legacyMarker, 0x6666, 0x0001);
  sc_initPath(&legacyConfigDir, 0x6666, 0x1000);
  sc_initPath(&legacyConfigFile, 0x6666, 0x1000, 0x0001);
  sc_initPath(&legacyLabelFile, 0x6666, 0x1000, 0x0002);
  sc_initPath(&legacyPinInitForceFile, 0x6666, 0x1000, 0x0003);
  sc_initPath(&legacyRetryFile, 0x6666, 0x1000, 0x0004);
  sc_initPath(&legacyLabelUtf8File, 0x6666, 0x1000, 0x0005);
  sc_initPath(&legacyNewConfigFile, 0x6666, 0x1000, 0x0006);
  sc_initPath(&legacyPinAge, 0x6666, 0x1000, 0xAAA0);
  // The format does not create this file, nor the four files below DF 6000 or DF 7777/8888, so
  // code that opens them on a new token must cope with their absence.
  sc_initPath(&legacyPinHistory, 0x6666, 0x1000, 0xAAA1);
  sc_initPath(&legacyPinPolicies, 0x6666, 0x1000, 0xAAA2);
  sc_initPath(&legacyRsaDir, 0x6666, 0x1001);
  sc_initPath(&legacyRsaIndexFile, 0x6666, 0x1001, 0x1001);
  sc_initPath(&legacyRsaVersionFile, 0x6666, 0x1001, 0x1002);
  sc_initPath(&legacyCertDir, 0x6666, 0x1002);
  sc_initPath(&legacyCertIndexFile, 0x6666, 0x1002, 0x1002);
  sc_initPath(&legacyPolicyDir, 0x6666, 0x1004);
  sc_initPath(&legacyPrvCacheFile, 0x6666, 0x1004, 0x0004);
  sc_initPath(&legacy2ndPolicyFile, 0x6666, 0x1004, 0x0005);
  sc_initPath(&legacyPkcs11Dir, 0x6666, 0x5000, 0x0201);
  sc_initPath(&legacyCapi, 0x6666, 0x6000);
  sc_initPath(&legacyCapiKcList, 0x6666, 0x6000, 0xECEC);
  sc_initPath(&legacyCapiEnroll, 0x6666, 0x6000, 0xEDED);
  sc_initPath(&legacyCapiDefault, 0x6666, 0x6000, 0xEEEE);
  sc_initPath(&legacyCapiAux, 0x6666, 0x6000, 0xEFEF);
  sc_initPath(&legacyCardModuleKeys, 0x6666, 0x7777, 0x8888);
}

namespace {

constexpr const char* kComponent = "LegacyToken";

// Positions of the CardOS array.
enum : int { kRead = 0, kUpdate = 1, kAppend = 2, kDelete = 5, kAdmin = 6, kCreate = 7 };

// Zero-initialised condition arrays rely on kAlways being 0: the `open` array of the format and
// the one in putSelfTestKey grant every position this way.
constexpr uint8_t kAlways = 0x00, kNever = 0xFF;
// These are also the ids of the PIN key objects that the createPin path puts into DF 6666 (1 for
// the user, 5 for the SO), so a condition byte names the key that must be proven.
constexpr uint8_t kUser = 0x01, kSo = 0x05;

uint8_t dfType() noexcept { return os4_FileSystemEngine.fileType[FS_TYPE_DF]; }
uint8_t efType() noexcept { return os4_FileSystemEngine.fileType[FS_TYPE_EF]; }

// The property is read at each call and is not stored on the card by this code. Conditions
// computed later by legacyGetTokenAC therefore follow the property's value at that moment, not its
// value when the token was formatted.
bool compatSysDir(uint32_t roles) noexcept {
  return (roles & LEGACY_ROLE_USER) != 0 && (roles & LEGACY_ROLE_VERSION1) == 0 && prop("CompatSysDir") != 0;
}

// The tail of the public and private file kinds.
void fileTail(uint32_t roles, uint8_t ac[FS_AC_SIZE]) noexcept {
  // Overwrites positions 2, 6, 7 and 8 with the user key, whether or not LEGACY_ROLE_USER is set.
  // A public file of a two-factor version 0 token thus ends with 00 at position 0, 01 at 1, 2, 5,
  // 6, 7 and 8, and FF elsewhere.
  if ((roles & (LEGACY_ROLE_VERSION1 | LEGACY_ROLE_ONE_FACTOR)) == 0) ac[8] = ac[7] = ac[6] = ac[2] = kUser;
}

// ---- Format helpers ----------------------------------------------------------------

// Selects 6666 or a DF below it with plain commands.
CK_RV selectApp(CardContext* ctx, uint16_t dfId = 0) noexcept {
  // With dfId 0 the path count is 1, so the zero in the second slot is not used as an id. The
  // context's recorded path is dropped first because these plain commands move the card without
  // the cached file system.
  uint16_t path[2] = {0x6666, dfId};
  ctx->currentPath.length = -1;
  return os4_SELECT_FILE(ctx, path, dfId != 0 ? 2u : 1u, nullptr);
}

// The new DF lands in the card's current DF, so the caller selects the parent first. The format
// then relies on the new DF being current: the calls after it create files or a further DF without
// another select.
CK_RV createDf(CardContext* ctx, uint16_t id, uint16_t size, const uint8_t ac[FS_AC_SIZE]) noexcept {
  ctx->currentPath.length = -1;
  return os4_CREATE_FILE(ctx, nullptr, dfType(), id, size, ac, nullptr);
}

// The format stores number 0x32 in the MF of a FIPS token and 0xFE in DFs 1001 and 1003. The
// second-authentication login restores 0xFE after selecting DF 1001, so it depends on this object.
CK_RV putSeci(CardContext* ctx, uint8_t se) noexcept {
  const uint8_t zeros[6] = {};
  return os4_PUT_DATA_SECI(ctx, nullptr, se, 0, zeros);
}

// The owner of a policy file: 1 or 5 when the object may be changed, else none.
int templateOwner(Template* tmpl) noexcept {
  // Both lookups default to true, which makes the user (1) the owner when neither attribute is
  // given. The result for an unchangeable object is -1 and not 0, because fmtCreateFile takes 0 as
  // "keep the conditions of the file kind".
  if (tGet(tmpl, CKA_MODIFIABLE, CK_TRUE) == 0) return -1;
  return tGet(tmpl, VXCKA_OWNER, CK_TRUE) != 0 ? 1 : 5;
}

// The two 8-byte DES test keys and the toy RSA test key of the FIPS
// self-test objects. They are known-answer test values, the same on every
// token, not secrets.
constexpr uint8_t kSelfTestDes1[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
constexpr uint8_t kSelfTestDes2[8] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
// Toy RSA values (modulus, private and public exponent), big-endian in the
// sizes the objects take.
constexpr uint8_t kSelfTestModulus[10] = {0xB9, 0xC8, 0xE6, 0xF3, 0xA1, 0x0D, 0x5F, 0x27, 0x4D, 0x1B};
constexpr uint8_t kSelfTestPrivate[10] = {0x31, 0x9E, 0x04, 0xC2, 0x7A, 0x55, 0x18, 0xE3, 0x66, 0x01};
constexpr uint8_t kSelfTestPublic[6] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x01};

CK_RV putSelfTestKey(CardContext* ctx, uint8_t id, uint8_t objType, uint8_t algo, uint8_t options,
                     const uint8_t* data, uint32_t length) noexcept {
  const uint8_t ac[FS_AC_SIZE] = {};
  return os4_PUT_DATA_OCI(ctx, nullptr, id, objType, 4, algo, options, 0, 0, 0, 0, data, length, ac, nullptr);
}

CK_RV putSelfTestKeys(CardContext* ctx) noexcept {
  uint8_t f1[16] = {};
  std::memcpy(f1, kSelfTestDes1, 8);
  uint8_t f3[32] = {};
  // Copies the same 8 bytes to offsets 0, 8 and 16, leaving bytes 24 to 31 of the 32-byte object
  // zero. The 16-byte f1 likewise has a zero second half.
  for (int i = 0; i < 3; ++i) std::memcpy(f3 + 8 * i, kSelfTestDes1, 8);
  const uint8_t ee[1] = {0xFF};
  CK_RV rv = putSelfTestKey(ctx, 0xF1, 0, 0x01, 3, f1, sizeof f1);
  if (rv == 0) rv = putSelfTestKey(ctx, 0xF2, 0, 0x00, 3, kSelfTestDes2, 8);
  if (rv == 0) rv = putSelfTestKey(ctx, 0xF3, 0, 0x03, 3, f3, sizeof f3);
  if (rv == 0) rv = putSelfTestKey(ctx, 0xEE, 0, 0xCF, 1, ee, 1);
  // An RSA key takes two objects under one id: type 0 carries the modulus and type 1 the exponent.
  // Ids 0x17 and 0x16 share the modulus, the first with the private exponent and the second with
  // the public one.
  if (rv == 0) rv = putSelfTestKey(ctx, 0x17, 0, 0x0C, 2, kSelfTestModulus, 10);
  if (rv == 0) rv = putSelfTestKey(ctx, 0x17, 1, 0x0C, 2, kSelfTestPrivate, 10);
  if (rv == 0) rv = putSelfTestKey(ctx, 0x16, 0, 0x0C, 1, kSelfTestModulus, 10);
  if (rv == 0) rv = putSelfTestKey(ctx, 0x16, 1, 0x0C, 1, kSelfTestPublic, 6);
  return rv;
}

// One PIN key object of the format in the current DF.
CK_RV createPin(CardContext* ctx, TokenFormatParams* params, bool fips, bool mf, bool so) noexcept {
  unsigned char pin[FORMAT_PIN_MAX + 1];
  CK_ULONG len = 0;
  CK_RV rv = formatGetPin(params, !so, pin, &len);
  if (rv == 0) {
    const uint8_t retryMax = uint8_t(so ? params->soRetryMax : params->userRetryMax);
    // The mf flag matters for FIPS tokens alone, since a normal token has no PIN keys in the MF.
    // Neither creation routine selects a DF, so the key goes wherever the card currently stands.
    rv = fips ? legacyCreatePinFips(ctx, mf ? 1 : 0, so ? 1 : 0, retryMax, pin, len)
              : legacyCreatePinNormal(ctx, so ? 1 : 0, retryMax, pin, len);
  }
  // Reached on failure too, so the clear PIN does not stay on the stack when formatGetPin or the
  // card command fails.
  vxZeroMemory(pin, long(sizeof pin));
  return rv;
}

void putLe32(uint8_t* p, uint32_t v) noexcept {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace

// ---- Access conditions ----------------------------------------------------------------

uint32_t roleFlags(TokenFormatParams* params) noexcept {
  // Derives the roles from what is about to be formatted, while legacyGetTokenAC derives the same
  // flags from a finished card. Both feed legacyGetAC, so a new role flag has to be set in both
  // places.
  Template* tok = &params->tokenObject;
  uint32_t roles = 0;
  if (params->userPinLen != 0) roles |= LEGACY_ROLE_USER;
  if (params->soPinLen != 0) roles |= LEGACY_ROLE_SO;
  if (tGet(tok, VXCKA_FIPS, 0) != 0) roles |= LEGACY_ROLE_FIPS;
  if (tGet(tok, VXCKA_ONE_FACTOR, 0) != 0) roles |= LEGACY_ROLE_ONE_FACTOR;
  // The comparison is signed, so a version attribute with all bits set reads as -1 and does not
  // count as version 1.
  if (CK_LONG(tGet(tok, VXCKA_FORMAT_VERSION, 0)) >= 1) roles |= LEGACY_ROLE_VERSION1;
  return roles;
}

// Starts from "never" at every position and opens what the kind needs, so a position not mentioned
// stays refused. For LEGACY_AC_USER_FILE the result is 00 at read, 01 at update and FF elsewhere;
// on a one-factor token u is 00, so update is open as well.
void legacyGetAC(uint32_t roles, uint32_t acKind, uint8_t ac[FS_AC_SIZE]) noexcept {
  std::memset(ac, kNever, FS_AC_SIZE);
  const uint8_t u = (roles & LEGACY_ROLE_ONE_FACTOR) != 0 ? kAlways : kUser;
  switch (acKind) {
    case LEGACY_AC_USER_PIN:
      ac[kRead] = kAlways;
      ac[kUpdate] = 0x01;
      break;
    case LEGACY_AC_SO_PIN:
      ac[kRead] = kAlways;
      ac[kUpdate] = 0x05;
      break;
    case LEGACY_AC_MF_USER_KEY:
      ac[kRead] = kAlways;
      // 0x03, and 0x07 in the next case, are the ids legacyCreatePinFips gives the user and SO
      // keys of the MF. Each key can thus be changed after it has itself been proven.
      ac[kUpdate] = 0x03;
      break;
    case LEGACY_AC_MF_SO_KEY:
      ac[kRead] = kAlways;
      ac[kUpdate] = 0x07;
      break;
    case LEGACY_AC_MF_OBJECT9:
    case LEGACY_AC_SM_KEY:
      ac[kRead] = kAlways;
      break;
    case LEGACY_AC_RSA_PUBLIC:
      ac[kRead] = kAlways;
      ac[kUpdate] = ac[kAdmin] = u;
      break;
    case LEGACY_AC_RSA_PRIVATE:
      ac[kRead] = ac[kUpdate] = ac[kAdmin] = u;
      break;
    case LEGACY_AC_2ND_AUTH:
      ac[kRead] = 0x01;
      ac[kUpdate] = 0x01;
      break;
    case LEGACY_AC_MF:
      for (int i = 0; i <= 5; ++i) ac[i] = kAlways;
      ac[7] = kAlways;
      ac[9] = kAlways;
      // Object 9 is created together with the SO's MF key, so a FIPS token without an SO PIN has
      // no such object. The condition then names the user's MF key 0x03 instead.
      if ((roles & LEGACY_ROLE_FIPS) != 0) ac[0] = ac[1] = (roles & LEGACY_ROLE_SO) != 0 ? 0x09 : 0x03;
      break;
    case LEGACY_AC_APP_DF:
      // This byte doubles as a token flag: legacyLoginRequiredState reports that a login is
      // required when position 7 of DF 6666 is 01. A one-factor token has 00 here and so reads as
      // needing none.
      ac[kCreate] = u;
      if ((roles & LEGACY_ROLE_SO) != 0) {
        ac[kUpdate] = kSo;
        // Position 2 equal to 05 is how legacyUserPinState recognises a token whose user PIN is
        // not yet set. When initUserPin later applies the conditions with both roles, the position
        // becomes FF and the state changes to 1.
        if ((roles & LEGACY_ROLE_USER) == 0) ac[kAdmin] = ac[kAppend] = kSo;
      }
      if (compatSysDir(roles)) ac[kAppend] = kUser;
      break;
    case LEGACY_AC_OTHER_DF:
      ac[kCreate] = u;
      if (compatSysDir(roles)) ac[kUpdate] = ac[kAppend] = kUser;
      break;
    case LEGACY_AC_RSA_DF:
      ac[kCreate] = ac[kUpdate] = ac[kAppend] = u;
      break;
    case LEGACY_AC_PUBLIC_FILE:
      ac[kRead] = kAlways;
      ac[kDelete] = ac[kUpdate] = u;
      fileTail(roles, ac);
      break;
    case LEGACY_AC_PRIVATE_FILE:
      ac[kDelete] = ac[kUpdate] = ac[kRead] = u;
      fileTail(roles, ac);
      break;
    case LEGACY_AC_CONFIG_FILE:
      // A version 1 token leaves the configuration file unreadable. LEGACY_AC_NEW_CONFIG stays
      // readable in both versions.
      if ((roles & LEGACY_ROLE_VERSION1) == 0) ac[kRead] = kAlways;
      break;
    case LEGACY_AC_USER_FILE:
      ac[kRead] = kAlways;
      ac[kUpdate] = u;
      break;
    case LEGACY_AC_MARKER:
      ac[kRead] = kAlways;
      // The retry counter file uses this kind as well. Its update must be open because
      // updateRetryCounter writes it right after a refused login, when no PIN has been proven.
      ac[kUpdate] = kAlways;
      break;
    case LEGACY_AC_NEW_CONFIG:
      ac[kRead] = kAlways;
      break;
    default:
      break;  // kinds 0, 14, 20 and unknown kinds: never
  }
}

CK_RV legacyGetTokenAC(CardContext* ctx, uint32_t acKind, uint8_t ac[FS_AC_SIZE]) noexcept {
  std::memset(ac, 0xFF, FS_AC_SIZE);
  // Each role is a question to the card: one it did not answer would drop
  // that role's protection from the file, so no conditions are given.
  uint32_t roles = 0;
  // On a card without the layout no role is set, and the conditions are those of a two-factor
  // version 0 token. On an error the array is already all "never", so a caller that ignores the
  // result does not get open conditions.
  const int initialized = legacyDirState(ctx);
  if (initialized < 0) return CKR_DEVICE_ERROR;
  if (initialized > 0) {
    const int loginRequired = legacyLoginRequiredState(ctx);
    const int userPin = loginRequired > 0 ? legacyUserPinState(ctx) : 0;
    const int admin = legacyAdminState(ctx);
    const int fips = legacyFipsState(ctx);
    if (loginRequired < 0 || userPin < 0 || admin < 0 || fips < 0) return CKR_DEVICE_ERROR;
    if (loginRequired > 0 && userPin > 0) roles |= LEGACY_ROLE_USER;
    if (admin > 0) roles |= LEGACY_ROLE_SO;
    if (fips > 0) roles |= LEGACY_ROLE_FIPS;
    if (loginRequired == 0) roles |= LEGACY_ROLE_ONE_FACTOR;
    if (ctx->layoutKind != 0) roles |= LEGACY_ROLE_VERSION1;
  }
  legacyGetAC(roles, acKind, ac);
  return 0;
}

// ---- Format parameters -----------------------------------------------------------------

CK_RV legacyCheckFormatParameters(CardContext* ctx, Template* tok) noexcept {
  vx::Trace t(kComponent, "legacyCheckFormatParameters");
  t.enter();
  (void)os4_getOsVersion(ctx);
  if (tAdjusted(tok, VXCKA_RSA_AREA_SIZE)) {
    int fromProperty = 0;
    CK_ULONG size = 0;
    // A property of 0 is accepted and means no RSA key DF, because the format skips that step for
    // size 0. A value such as 40000 is out of range and falls back to the memory-based choice.
    if (vxPropGetInt("RSA-AREA-SIZE", &fromProperty) == 0 && fromProperty >= 0 && fromProperty <= 32767) {
      size = CK_ULONG(fromProperty);
    } else {
      CK_ULONG total = 0;
      // Up to 17407 bytes of total memory gives 1600, up to 33791 gives 2600 and more gives 3600.
      // If the card does not answer, the size stays 0.
      if (cardosGetTokenTotalMem(ctx, &total) == 0)
        size = total <= 0x43FF ? 1600 : (total < 0x8400 ? 2600 : 3600);
    }
    t.num("rsaAreaSize", size);
    // Stored back into the template because legacyFormatFS reads the size from there.
    tSet(tok, VXCKA_RSA_AREA_SIZE, size);
  }
  // The size of the RSA key DF is a 16-bit field of CREATE FILE.
  if (tGet(tok, VXCKA_RSA_AREA_SIZE, 0) > 0xFFFF) return t.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
  if (tGet(tok, VXCKA_FIPS, 0) != 0) {
    if (!legacyIsFipsSupported(ctx)) {
      setExtError(0xFF000001UL);
      t.out("FIPS is not supported by this token");
      return t.leave(CK_RV(CKR_TEMPLATE_INCONSISTENT));
    }
    if (CK_LONG(tGet(tok, VXCKA_FORMAT_VERSION, 0)) >= 1) {
      // Differs from the code set for missing FIPS support; the return value and the trace text
      // are the same in both cases, so this code alone tells them apart.
      setExtError(0xFF000002UL);
      t.out("FIPS is not supported by this token");
      return t.leave(CK_RV(CKR_TEMPLATE_INCONSISTENT));
    }
  }
  return t.leave(CK_RV(0));
}

// ---- Format ------------------------------------------------------------------------------

CK_RV fmtCreateFile(CardContext* ctx, TokenFormatParams* params, uint16_t fid, int owner, uint32_t acKind,
                    const uint8_t* content, uint16_t size) noexcept {
  vx::Trace t(kComponent, "fmtCreateFile");
  t.hex("fid", fid).num("owner", uint64_t(int64_t(owner))).num("acKind", acKind).num("size", size).enter();
  uint8_t ac[FS_AC_SIZE];
  legacyGetAC(roleFlags(params), acKind, ac);
  // An owner of 1 or 5 replaces update and admin of the file kind. An SO-owned policy file of kind
  // LEGACY_AC_USER_FILE, for example, gets 05 at positions 1 and 6 in place of 01 and FF.
  if (owner == 1 || owner == 5) {
    ac[kUpdate] = ac[kAdmin] = uint8_t(owner);
  } else if (owner == -1) {
    ac[kUpdate] = ac[kAdmin] = kNever;
  }
  const uint8_t keep1 = ac[kUpdate], keep6 = ac[kAdmin];
  // The format has proven no PIN, so a file with content is created with update and admin open,
  // written, and then given its real conditions. Admin must be open too, or the closing PUT DATA
  // would be refused. A file without content receives its final conditions at creation.
  if (content != nullptr) ac[kUpdate] = ac[kAdmin] = kAlways;
  ctx->currentPath.length = -1;
  CK_RV rv = os4_CREATE_FILE(ctx, nullptr, efType(), fid, size, ac, nullptr);
  if (rv != 0 || content == nullptr) return t.leave(rv);
  rv = os4_WRITE(ctx, nullptr, 0, content, size);
  if (rv != 0) return t.leave(rv);
  // The configuration file has FF in both saved bytes and is closed here. A retry file has 00 and
  // FF, so it is rewritten as well, to restore admin.
  if (keep1 != kAlways || keep6 != kAlways) {
    ac[kUpdate] = keep1;
    ac[kAdmin] = keep6;
    rv = os4_PUT_DATA_FCI(ctx, nullptr, nullptr, 0, ac, nullptr);
  }
  return t.leave(rv);
}

CK_RV fmtAdminSystemDir(CardContext* ctx, TokenFormatParams* params, uint16_t dfId) noexcept {
  vx::Trace t(kComponent, "fmtAdminSystemDir");
  t.hex("df", dfId).enter();
  const uint32_t roles = roleFlags(params);
  // The system DFs of a one-factor token keep the open conditions they were created with. That
  // leaves position 7 of DF 6666 at 00, from which a later legacyLoginRequiredState reads that no
  // login is needed.
  if ((roles & LEGACY_ROLE_ONE_FACTOR) != 0) return t.leave(CK_RV(0));
  // Leaves the card in this DF, which is why each later step of the format begins by selecting DF
  // 6666 again. Call it after the DF's files exist: its conditions demand the user key for
  // creating more.
  CK_RV rv = selectApp(ctx, dfId);
  if (rv != 0) return t.leave(rv);
  uint8_t ac[FS_AC_SIZE];
  legacyGetAC(roles, dfId == 0 ? LEGACY_AC_APP_DF : (dfId == 0x1001 ? LEGACY_AC_RSA_DF : LEGACY_AC_OTHER_DF), ac);
  return t.leave(os4_PUT_DATA_FCI(ctx, nullptr, nullptr, 0, ac, nullptr));
}

// No step selects the MF at the start, so the caller must hand over a card whose current DF is the
// MF. DFs that get content are created open, filled and then closed. The first error ends the
// routine without removing what was already created.
CK_RV legacyFormatFS(CardContext* ctx, TokenFormatParams* params) noexcept {
  vx::Trace t(kComponent, "legacyFormatFS");
  t.enter();
  Template* tok = &params->tokenObject;
  const uint32_t roles = roleFlags(params);
  const bool fips = (roles & LEGACY_ROLE_FIPS) != 0;
  const bool oneFactor = (roles & LEGACY_ROLE_ONE_FACTOR) != 0;
  const CK_LONG version = CK_LONG(tGet(tok, VXCKA_FORMAT_VERSION, 0));
  // Repeated here because of the 16-bit cast below: 0x10000 would become 0 and silently drop the
  // RSA key DF. This check and the policy check run before the card is changed.
  if (tGet(tok, VXCKA_RSA_AREA_SIZE, 0) > 0xFFFF) return t.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
  if (legacyCheckPQ(&params->pinPolicy) != 0) return t.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
  const uint16_t rsaAreaSize = uint16_t(tGet(tok, VXCKA_RSA_AREA_SIZE, 0));
  const bool hasUser = params->userPinLen != 0;
  const bool hasSo = params->soPinLen != 0;
  uint8_t dAc[FS_AC_SIZE], mAc[FS_AC_SIZE];
  legacyGetAC(roles, LEGACY_AC_OTHER_DF, dAc);
  legacyGetAC(roles, LEGACY_AC_MF, mAc);
  const uint8_t open[FS_AC_SIZE] = {};
  ctx->currentPath.length = -1;
  CK_RV rv = 0;

  // 1. FIPS: security environment, self-test keys and the PIN keys of the MF.
  //    A key is made only for a PIN that is given: a key of an empty PIN
  //    would open the token to anybody.
  if (fips) {
    // These objects belong to the MF, so they must be written before DF 6666 is created and
    // becomes current.
    rv = putSeci(ctx, 0x32);
    if (rv == 0) rv = putSelfTestKeys(ctx);
    if (rv == 0 && hasSo) rv = createPin(ctx, params, true, true, true);
    if (rv == 0 && hasUser) rv = createPin(ctx, params, true, true, false);
    if (rv != 0) return t.leave(rv);
  }

  // 2. The application DF with its name.
  rv = createDf(ctx, 0x6666, 256, open);
  if (rv == 0) rv = os4_PUT_DATA_FCI(ctx, nullptr, reinterpret_cast<const uint8_t*>("TVS"), 3, nullptr, nullptr);
  if (rv != 0) return t.leave(rv);

  // 3. The marker file (written later by the card engine).
  if (version != 0) {
    rv = fmtCreateFile(ctx, params, 0x0001, 0, LEGACY_AC_MARKER, nullptr, 16);
    if (rv != 0) return t.leave(rv);
  }

  // 4. PIN key objects of DF 6666.
  rv = selectApp(ctx);
  if (rv == 0 && hasSo) rv = createPin(ctx, params, fips, false, true);
  if (rv == 0 && hasUser) rv = createPin(ctx, params, fips, false, false);
  // Creates secure-messaging key 10, which the second-authentication PINs of a FIPS token name in
  // their conditions. The argument 0 skips a select, as DF 6666 is already current.
  if (rv == 0 && fips) rv = legacyCreate2ndAuthFipsSM(ctx, 0);
  if (rv != 0) return t.leave(rv);

  // 5. The configuration DF.
  rv = createDf(ctx, 0x1000, 0, open);
  if (rv != 0) return t.leave(rv);
  {
    const uint8_t colour = uint8_t(tGet(tok, VXCKA_COLOR, 0));
    // Byte 0 is the colour, 1 to 4 the serial number and 5 to 6 the firmware version, both low
    // byte first, and byte 7 the FIPS flag; bytes 8 to 10 stay zero. A firmware version of 0x0102
    // is stored as 02 01.
    uint8_t config[11] = {};
    config[0] = colour;
    putLe32(config + 1, ctx->tokenSerial);
    config[5] = uint8_t(ctx->firmwareVersion);
    config[6] = uint8_t(ctx->firmwareVersion >> 8);
    config[7] = fips ? 1 : 0;
    rv = fmtCreateFile(ctx, params, 0x0001, 0, LEGACY_AC_CONFIG_FILE, config, sizeof config);
    const uint8_t newConfig[3] = {colour, 5, 0};
    if (rv == 0) rv = fmtCreateFile(ctx, params, 0x0006, 0, LEGACY_AC_NEW_CONFIG, newConfig, 3);
  }
  if (rv != 0) return t.leave(rv);
  {
    uint8_t utf8[32] = {};
    TemplateAttr* a = tFind(tok, CKA_LABEL);
    size_t n = 0;
    if (a != nullptr && a->data != nullptr && a->size > 0) {
      n = size_t(a->size) > sizeof utf8 ? sizeof utf8 : size_t(a->size);
      std::memcpy(utf8, a->data, n);
    }
    // One byte longer than the label, so that a full 32-byte label still ends in a zero for the
    // conversion.
    char utf8z[33] = {};
    std::memcpy(utf8z, utf8, n);
    char local[32] = {};
    if (n != 0) {
      long got = conv_utf8_to_char(local, 31, utf8z, long(n));
      // A failed conversion leaves the local label empty and does not stop the format; the UTF-8
      // copy is written either way. The memset then clears whatever the conversion left behind its
      // result.
      if (got < 0 || got > 31) got = 0;
      std::memset(local + got, 0, sizeof local - size_t(got));
    }
    rv = fmtCreateFile(ctx, params, 0x0002, 0, LEGACY_AC_USER_FILE, reinterpret_cast<uint8_t*>(local), 32);
    if (rv == 0) rv = fmtCreateFile(ctx, params, 0x0005, 0, LEGACY_AC_USER_FILE, utf8, 32);
    if (rv != 0) return t.leave(rv);
  }
  if (!oneFactor) {
    // The flag is inverted: 0 means the PIN must still be changed. legacyToBeChangedState treats a
    // zero byte and a missing file alike.
    const uint8_t force[1] = {uint8_t(params->toBeChanged ? 0 : 1)};
    rv = fmtCreateFile(ctx, params, 0x0003, 0, LEGACY_AC_USER_FILE, force, 1);
    // Two pairs of remaining tries and maximum, the user's at offset 0 and the SO's at offset 2,
    // as updateRetryCounter expects. With 10 and 15 tries the file is 0A 0A 0F 0F; a wrong user
    // PIN makes byte 0 09, and a good login copies byte 1 back over it.
    const uint8_t retry[4] = {uint8_t(params->userRetryMax), uint8_t(params->userRetryMax),
                              uint8_t(params->soRetryMax), uint8_t(params->soRetryMax)};
    if (rv == 0) rv = fmtCreateFile(ctx, params, 0x0004, 0, LEGACY_AC_MARKER, retry, 4);
    uint8_t age[4];
    // The age is stored as whole days since the epoch, so 864000 seconds gives 10, written as 0A
    // 00 00 00.
    putLe32(age, uint32_t(std::time(nullptr) / 86400));
    if (rv == 0) rv = fmtCreateFile(ctx, params, 0xAAA0, 0, LEGACY_AC_PUBLIC_FILE, age, 4);
    if (rv == 0 && !tIsEmpty(&params->pinPolicy)) {
      uint8_t image[64] = {};
      // Carries the buffer's capacity into legacyConstructPQ and then serves as the length of the
      // policy file.
      CK_ULONG size = sizeof image;
      rv = legacyConstructPQ(ctx, &params->pinPolicy, image, &size);
      if (rv == 0)
        rv = fmtCreateFile(ctx, params, 0xAAA2, templateOwner(&params->pinPolicy), LEGACY_AC_USER_FILE, image,
                           uint16_t(size));
      vxZeroMemory(image, long(sizeof image));
    }
    if (rv != 0) return t.leave(rv);
  }
  rv = fmtAdminSystemDir(ctx, params, 0x1000);
  if (rv != 0) return t.leave(rv);

  // 6. The RSA key DF.
  if (rsaAreaSize != 0) {
    rv = selectApp(ctx);
    if (rv == 0) rv = createDf(ctx, 0x1001, rsaAreaSize, open);
    if (rv == 0) rv = putSeci(ctx, 0xFE);
    if (rv == 0) rv = fmtCreateFile(ctx, params, 0x1001, 0, LEGACY_AC_USER_FILE, nullptr, 128);
    if (rv == 0) rv = fmtCreateFile(ctx, params, 0x1002, 0, LEGACY_AC_USER_FILE, nullptr, 128);
    if (rv == 0) rv = fmtAdminSystemDir(ctx, params, 0x1001);
    if (rv != 0) return t.leave(rv);
  }

  // 7. The certificate DF.
  rv = selectApp(ctx);
  if (rv == 0) rv = createDf(ctx, 0x1002, 0, open);
  if (rv == 0) rv = fmtCreateFile(ctx, params, 0x1002, 0, LEGACY_AC_USER_FILE, nullptr, 128);
  if (rv == 0) rv = fmtAdminSystemDir(ctx, params, 0x1002);
  if (rv != 0) return t.leave(rv);

  // 8. DF 1003 of format version 0.
  if (version == 0) {
    // DF 1003 has no path in legacy_Init; its id appears in this step alone.
    rv = selectApp(ctx);
    if (rv == 0) rv = createDf(ctx, 0x1003, 512, open);
    if (rv == 0) rv = putSeci(ctx, 0xFE);
    if (rv == 0) rv = fmtCreateFile(ctx, params, 0x1003, 0, LEGACY_AC_USER_FILE, nullptr, 128);
    if (rv == 0) rv = fmtAdminSystemDir(ctx, params, 0x1003);
    if (rv != 0) return t.leave(rv);
  }

  // 9. The policy DF.
  if (!oneFactor) {
    rv = selectApp(ctx);
    if (rv == 0) rv = createDf(ctx, 0x1004, 0, open);
    const uint8_t cache[1] = {uint8_t(tGet(&params->prvCaching, VXCKA_CACHE_PRIVATE, 0))};
    if (rv == 0)
      rv = fmtCreateFile(ctx, params, 0x0004, templateOwner(&params->prvCaching), LEGACY_AC_USER_FILE, cache, 1);
    const uint8_t second[1] = {uint8_t(tGet(&params->secondAuth, VXCKA_2NDAUTH_CREATE, 0))};
    if (rv == 0)
      rv = fmtCreateFile(ctx, params, 0x0005, templateOwner(&params->secondAuth), LEGACY_AC_USER_FILE, second, 1);
    if (rv == 0) rv = fmtAdminSystemDir(ctx, params, 0x1004);
    if (rv != 0) return t.leave(rv);
  }

  // 10. The regular-object DFs.
  rv = selectApp(ctx);
  if (rv == 0) rv = createDf(ctx, 0x5000, 0, open);
  // DF 0201 is created inside DF 5000, which therefore has to be open until then. It gets its
  // final conditions at once because the format puts nothing into it; the same holds for DF 6000
  // below.
  if (rv == 0) rv = createDf(ctx, 0x0201, 0, dAc);
  if (rv == 0) rv = fmtAdminSystemDir(ctx, params, 0x5000);
  if (rv != 0) return t.leave(rv);

  // 11. The key-container DF, then DF 6666's own conditions.
  rv = selectApp(ctx);
  if (rv == 0) rv = createDf(ctx, 0x6000, 0, dAc);
  // DF 6666 is closed after its last child, since its own conditions demand the user key for
  // creating anything further in it.
  if (rv == 0) rv = fmtAdminSystemDir(ctx, params, 0);
  if (rv != 0) return t.leave(rv);

  // 12. The MF's conditions, the last write: the card holds a format once
  // they are set (legacy_TOKEN_INITIALIZED), so a format broken off before
  // reads as not initialised. When the answer to it is lost, the conditions
  // read back tell whether the format went through.
  ctx->currentPath.length = -1;
  rv = os4_SELECT_BY_ID(ctx, 0, nullptr);
  if (rv == 0) rv = os4_PUT_DATA_FCI(ctx, nullptr, nullptr, 0, mAc, nullptr);
  ctx->currentPath.length = -1;
  // The recorded path is dropped just before, so the check does not start from a position that a
  // failed command left uncertain. A dry run keeps its error without this check.
  if (rv != 0 && ctx->dryRun == 0 && legacyMfClosed(ctx) != 0) {
    t.out("the master file's conditions are set: formatted");
    rv = 0;
  }
  if (rv != 0) return t.leave(rv);

  // 13. FIPS: into the operational phase.
  if (fips) {
    (void)os4_PHASE_CONTROL(ctx);
    (void)fwGetConfig(ctx);
  }
  ctx->currentPath.length = -1;
  return t.leave(CK_RV(0));
}
