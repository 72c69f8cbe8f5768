// The Java Card applet token engine: ATR recognition, serial from the
// applet's configuration block, card transactions, card marker in the
// applet's volatile data, memory figures, capabilities, token-object
// attributes and the applet card format. PIN, object and key work goes to
// the format5 layout.
#include "engines/vxjtoken.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "FORMAT5/format5.h"
#include "PKCS11/PkcsTemplate.h"
#include "PKCS11/format.h"
#include "PROPERTY/property.h"
#include "TOOL/threaddata.h"
#include "TOOL/trace.h"
#include "card/cfgblock.h"
#include "card/firmware.h"
#include "card/fsengine.h"
#include "card/vxj.h"
#include "card/vxjfs.h"
#include "card/vxjkeys.h"
#include "cardfs/cache.h"
#include "cardfs/cardfs.h"
#include "engines/cardtoken.h"
#include "varnex/vxck.h"
#include "varnex/vxcrypto.h"
#include "varnex/vxdefs.h"
#include "varnex/vxprotect.h"
#include "varnex/vxprop.h"
#include "varnex/vxtool.h"

// The two accepted ATRs differ only at index 6 (0xFE against 0x3A) and in the last byte (0xF4
// against 0x30). The last byte is the ATR check byte, the XOR of the bytes after the first, so an
// edit to one of those bytes changes it too.
const uint8_t ATR_JC_BASE[VXJ_ATR_SIZE] = {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0xFE,
                                          0x7D, 0x80, 0x73, 0xC8, 0x21, 0x10, 0xF4};
const uint8_t ATR_JC_FW_PATCH[VXJ_ATR_SIZE] = {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0x3A,
                                              0x7D, 0x80, 0x73, 0xC8, 0x21, 0x10, 0x30};

namespace {

constexpr const char* kComponent = "JavaAppletToken";

// The two key references that vxjCheckLoginState looks for in the card's list of authenticated
// keys.
constexpr uint8_t kUserKeyRef = 0x11;
constexpr uint8_t kSoKeyRef = 0x21;
constexpr int kStartKeySize = 16;
constexpr int kMdStateSize = 255;

// Vendor errors of the format refusals.
constexpr unsigned long kExtBadFormatVersion = 0xFF000003UL;
constexpr unsigned long kExtNoRsa2048 = 0xFF000008UL;
constexpr unsigned long kExtOneFactor2ndAuth = 0xFF000009UL;
constexpr unsigned long kExtLockMode = 0xFF00000BUL;
constexpr unsigned long kExtNoOtp = 0xFF00000FUL;
constexpr unsigned long kExtNoFips = 0xFF000010UL;
constexpr unsigned long kVendorAdminKeyRefused = 0xFF00001DUL;

const uint8_t kRootAc[10] = {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// explicit_bzero keeps the compiler from dropping the clearing as a dead store, which it may do
// with a memset on a buffer that is not read again.
__attribute__((noinline)) void wipe(void* p, size_t n) noexcept { ::explicit_bzero(p, n); }

// Clearing the handle makes a second call harmless, as when vxjRsa2ndAuthLogout is followed by
// vxjLogout on the same context.
void freeKey(VX_PROTECT_HANDLE* h) noexcept {
  if (*h != nullptr) vxProtectMemFree(*h);
  *h = nullptr;
}

// Appends at *pos and moves it on, so successive calls join their texts. It stops at 16 characters
// and writes no terminator: serial is a fixed field, not a C string.
void putSerial(char serial[16], size_t* pos, const char* text) noexcept {
  for (const char* p = text; *p != '\0' && *pos < 16; ++p) serial[(*pos)++] = *p;
}

// A big-endian number of 1 to 4 bytes. The memory figures are defined as
// 4 bytes, but applets with a 16-bit memory answer 2; both read right.
bool beNumber(const uint8_t* v, CK_ULONG len, CK_ULONG* out) noexcept {
  // An empty or longer answer is refused and leaves *out unchanged.
  if (len < 1 || len > 4) return false;
  CK_ULONG n = 0;
  // Bytes 0x20 0x00 give 0x20, then 0x2000, so 8192. A leading zero byte does no harm.
  for (CK_ULONG i = 0; i < len; ++i) n = n << 8 | v[i];
  *out = n;
  return true;
}

// One tag of the token configuration block through the cached file system.
CK_ULONG cfgTag(CardContext* ctx, uint8_t tag, uint8_t out[CFG_BLOCK_MAX]) noexcept {
  // The length goes in as the buffer's capacity and comes back as the tag's size.
  CK_ULONG len = CFG_BLOCK_MAX;
  // A failed read and an oversized answer both come back as length 0, so callers test for the
  // exact length they expect and fall back otherwise.
  if (cardfs_getCfgBlock(ctx, tag, out, &len) != 0 || len > CFG_BLOCK_MAX) return 0;
  return len;
}

// The token colour, the firmware's, else the version file's, as a question:
// the error of a card that fails it
// (a card that answers it keeps no colour has none, -1).
CK_RV queryColor(CardContext* ctx, int* color) noexcept {
  // The version file is asked only when the firmware call succeeds with -1. A firmware error is
  // returned as it is, without trying the file.
  CK_RV rv = fwQueryRealColor(ctx, color);
  if (rv != 0 || *color != -1) return rv;
  rv = format5QueryVersionByte(ctx, 2, color);
  // Values from the version file count as colours only up to 8. A stored 0xFF, for instance, reads
  // as no colour.
  if (rv == 0 && *color > 8) *color = -1;
  return rv;
}

bool templateTrue(Template* t, CK_ATTRIBUTE_TYPE type) noexcept { return tGet(t, type, 0) != 0; }

// Whether the caller gave the attribute (a value the object layer added as
// its class default does not count).
bool given(Template* t, CK_ATTRIBUTE_TYPE type) noexcept {
  // An attribute that is present but marked adjusted counts as not given, so the default steps of
  // vxjInitToken may overwrite it.
  const TemplateAttr* a = tFind(t, type);
  return a != nullptr && a->adjusted == 0;
}

// Stores the value, replacing a class default or adding the attribute.
CK_RV setValue(Template* t, CK_ATTRIBUTE_TYPE type, CK_ULONG value) noexcept {
  if (tFind(t, type) != nullptr) {
    tSet(t, type, value);
    return CKR_OK;
  }
  return tAddValue(t, type, value);
}

// Sets the attribute to the value when the caller did not give it.
CK_RV setDefault(Template* t, CK_ATTRIBUTE_TYPE type, CK_ULONG value) noexcept {
  // A value from the caller stays even when it is 0 or false. Only a missing attribute or a class
  // default is replaced.
  if (given(t, type)) return CKR_OK;
  return setValue(t, type, value);
}

// Logs the reason, sets the vendor error that tells the refusals apart, and hands back the code to
// return. Several refusals share CKR_TEMPLATE_INCONSISTENT, so the vendor error is what
// distinguishes them.
CK_RV refuse(vx::Trace& t, const char* message, unsigned long ext, CK_RV rv = CKR_TEMPLATE_INCONSISTENT) noexcept {
  t.out(message);
  setExtError(ext);
  return rv;
}

// The format request's progress callback, called by the applet transport with
// the request as its context.
CK_RV formatProgress(void* context, uint32_t percent) noexcept {
  // The context is the TokenFormatParams pointer that vxjInitToken stores for the real pass.
  // Without a callback the answer is 0, the success value; otherwise the caller's own result goes
  // back to the transport.
  const TokenFormatParams* params = static_cast<const TokenFormatParams*>(context);
  if (params == nullptr || params->progress == nullptr) return 0;
  return CK_RV(params->progress(params->progressContext, percent));
}

// A 16-byte start key of a start-key template, or the default applet key.
CK_RV startKeyOf(Template* tmpl, uint8_t out[VXJ_APPLET_KEY_SIZE]) noexcept {
  // The default key is put in place first, so a template with no value, or only a class default,
  // yields it without further work.
  std::memcpy(out, vxj_defaultAppletKey, VXJ_APPLET_KEY_SIZE);
  TemplateAttr* a = tFind(tmpl, CKA_VALUE);
  if (a == nullptr || a->adjusted != 0) return CKR_OK;
  // A value the caller did give must be exactly 16 bytes. A wrong size is an error and does not
  // fall back to the default key.
  if (a->size != kStartKeySize || a->data == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
  // The 16 bytes are not used as the applet key directly; genStartKey expands them to the 48 bytes
  // the applet commands take.
  return genStartKey(static_cast<const uint8_t*>(a->data), out);
}

// A refused administration key also sets the vendor error.
CK_RV adminResult(CK_RV rv) noexcept {
  // Only a wrong or locked key gets the vendor error; other failures pass through, so a
  // communication error is not reported as a refused key.
  if (rv == VX_E_PIN_INCORRECT || rv == VX_E_PIN_LOCKED) setErrorInfo(VX_ERRINFO_EXTENDED, kVendorAdminKeyRefused);
  return rv;
}

}  // namespace

// ---- Probe, Init, Final ------------------------------------------------------------

CK_RV vxjProbe(const unsigned char* atr, CK_ULONG atrLen) noexcept {
  vx::Trace t(kComponent, "vxjProbe");
  // The length is traced as 0 for a null pointer, because this line runs before the null check.
  t.buf("ATR", atr, atr != nullptr ? atrLen : 0).enter();
  if (atr == nullptr || atrLen != VXJ_ATR_SIZE) return t.leave(CK_RV(CKR_TOKEN_NOT_RECOGNIZED));
  // The whole ATR must match, with no mask. A card that differs in one byte is left for other
  // engines.
  if (std::memcmp(atr, ATR_JC_BASE, VXJ_ATR_SIZE) == 0 || std::memcmp(atr, ATR_JC_FW_PATCH, VXJ_ATR_SIZE) == 0)
    return t.leave(CK_RV(0));
  return t.leave(CK_RV(CKR_TOKEN_NOT_RECOGNIZED));
}

// Builds the serial as an optional 4-digit hex prefix, 8 hex digits and a space. Prefix 0x0012 and
// id 00 AB CD EF give "001200abcdef ", 13 characters; without the prefix it is 9. The remaining
// positions are not written, so they keep what the caller put there.
static CK_RV vxjReadSerialNumber(CardContext* ctx, char serial[16]) noexcept {
  vx::Trace t(kComponent, "vxjReadSerialNumber");
  t.enter();
  uint8_t block[CFG_BLOCK_MAX] = {};
  int len = int(sizeof block);
  // The applet is normally selected already; select it only when the first
  // read fails.
  ctx->appletSelected = 1;
  unsigned long rv = vxj_GET_DATA(ctx, VXJ_DATA_CFG_BLOCK, block, &len);
  if (rv != 0) {
    ctx->appletSelected = 0;
    rv = vxj_SELECT_APPLET(ctx);
    if (rv != 0) return t.leave(CK_RV(rv));
    // The length is both input and output, so the failed first read may have changed it and the
    // capacity must be set again.
    len = int(sizeof block);
    rv = vxj_GET_DATA(ctx, VXJ_DATA_CFG_BLOCK, block, &len);
    if (rv != 0) return t.leave(CK_RV(rv));
  }
  // The length is checked before the conversion to CK_ULONG, where a negative value would become a
  // huge one and send the tag search past the block.
  if (len < 0 || len > int(sizeof block)) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  const CK_ULONG blockLen = CK_ULONG(len);
  CK_ULONG vl = 0;
  // A block without this tag resets the firmware version, even if fwGetBasicInfo ran just before
  // in vxjInit.
  if (cardfs_cfgBlockTag(block, blockLen, CFG_TAG_FIRMWARE_MARK, &vl) == nullptr) ctx->firmwareVersion = 0;
  size_t pos = 0;
  char text[24];
  const uint8_t* prefix = cardfs_cfgBlockTag(block, blockLen, CFG_TAG_SERIAL_PREFIX, &vl);
  // The prefix is optional: a missing tag, a size other than 2 or the value 0 just leaves it out
  // of the serial.
  if (prefix != nullptr && vl == 2) {
    const unsigned v = unsigned(prefix[0]) << 8 | prefix[1];
    if (v != 0) {
      std::snprintf(text, sizeof text, "%04x", v);
      putSerial(serial, &pos, text);
    }
  }
  const uint8_t* id = cardfs_cfgBlockTag(block, blockLen, CFG_TAG_SERIAL, &vl);
  // Unlike the prefix, the 4-byte id is required. Without it the card has no serial and vxjInit
  // fails.
  if (id == nullptr || vl != 4) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  ctx->tokenSerial = uint32_t(id[0]) << 24 | uint32_t(id[1]) << 16 | uint32_t(id[2]) << 8 | id[3];
  std::snprintf(text, sizeof text, "%08lx ", static_cast<unsigned long>(ctx->tokenSerial));
  putSerial(serial, &pos, text);
  t.buf("serial", serial, 16, VXLOG_TEXT);
  return t.leave(CK_RV(0));
}

// Clears the per-card figures first, so a failure part way leaves no values of a previous card,
// then finds the reader type and reads the serial. The serial comes last because
// vxjReadSerialNumber may correct the firmware version.
CK_RV vxjInit(CardContext* ctx, char serial[16]) noexcept {
  vx::Trace t(kComponent, "vxjInit");
  t.enter();
  ctx->readerType = 0;
  ctx->tokenSerial = 0;
  ctx->productId = 0;
  ctx->firmwareVersion = 0;
  ctx->appletRetryInfo[0] = 0;
  ctx->appletRetryInfo[1] = 0;
  // The reader type is optional for a slot engine. Without the function it stays 0 and the
  // firmware query below is skipped.
  if (ctx->slotEngine != nullptr && ctx->slotEngine->ReaderType != nullptr) {
    uint32_t type = 0;
    const CK_RV rv = ctx->slotEngine->ReaderType(ctx->slot.index, &type);
    if (rv != 0) return t.leave(rv);
    ctx->readerType = type;
  }
  if (ctx->readerType == 1) {
    const CK_RV rv = fwGetBasicInfo(ctx);
    if (rv != 0) return t.leave(rv);
  }
  return t.leave(vxjReadSerialNumber(ctx, serial));
}

CK_RV vxjFinal(CardContext*) noexcept { return 0; }

// ---- Card transaction ---------------------------------------------------------------

CK_RV vxjLock(CardContext* ctx) noexcept {
  vx::Trace t(kComponent, "vxjLock");
  t.enter();
  // Each transaction starts with no login assumed. vxjCheckLoginState can set the flags again from
  // what the card reports.
  ctx->smChallengeUses = 0;
  ctx->userLoggedIn = 0;
  ctx->soLoggedIn = 0;
  (void)cardfs_select(ctx, nullptr);
  return t.leave(CK_RV(0));
}

CK_RV vxjUnlock(CardContext* ctx) noexcept {
  vx::Trace t(kComponent, "vxjUnlock");
  t.enter();
  // The card is logged out only if this transaction recorded a login. The stored key handles stay,
  // unlike in vxjLogout, which also frees them.
  if (ctx->userLoggedIn != 0 || ctx->soLoggedIn != 0) {
    (void)format5Logout(ctx);
    ctx->userLoggedIn = 0;
    ctx->soLoggedIn = 0;
  }
  return t.leave(CK_RV(0));
}

// Ends the login on the card and in the context whatever the flags say. The card's answer is
// ignored, so the flags and stored keys are cleared even when the card is gone.
CK_RV vxjLogout(CardContext* ctx) noexcept {
  vx::Trace t(kComponent, "vxjLogout");
  t.enter();
  (void)format5Logout(ctx);
  ctx->userLoggedIn = 0;
  ctx->soLoggedIn = 0;
  freeKey(&ctx->userKey);
  freeKey(&ctx->soKey);
  freeKey(&ctx->secondAuthKey);
  return t.leave(CK_RV(0));
}

// Drops only the second authentication key. The user and SO login states are left alone.
CK_RV vxjRsa2ndAuthLogout(CardContext* ctx) noexcept {
  freeKey(&ctx->secondAuthKey);
  return 0;
}

// Takes the login state from the card instead of trusting the context. An answer holding just 0x11
// gives user 1 and SO 0; an empty answer clears both.
CK_RV vxjCheckLoginState(CardContext* ctx) noexcept {
  vx::Trace t(kComponent, "vxjCheckLoginState");
  t.enter();
  uint8_t ids[255] = {};
  int len = int(sizeof ids);
  const unsigned long rv = vxj_GET_DATA(ctx, VXJ_DATA_AUTH_KEYS, ids, &len);
  if (rv != 0) return t.leave(CK_RV(rv));
  // The reported length is forced into 0 to 255, so the loop cannot run past ids.
  if (len < 0) len = 0;
  if (len > int(sizeof ids)) len = int(sizeof ids);
  uint32_t user = 0, so = 0;
  for (int i = 0; i < len; ++i) {
    if (ids[i] == kUserKeyRef) user = 1;
    if (ids[i] == kSoKeyRef) so = 1;
  }
  // The flags are stored only after a successful read, so a card error leaves the earlier state in
  // place.
  ctx->userLoggedIn = user;
  ctx->soLoggedIn = so;
  t.flag("user", user != 0).flag("so", so != 0);
  return t.leave(CK_RV(0));
}

// Uses the same scheme as vxjReadSerialNumber: read on the assumption that the applet is selected,
// and select it and read once more only if that fails.
CK_RV vxjGetMarker(CardContext* ctx, unsigned char marker[16]) noexcept {
  vx::Trace t(kComponent, "vxjGetMarker");
  t.enter();
  uint8_t buf[255] = {};
  int len = int(sizeof buf);
  ctx->appletSelected = 1;
  unsigned long rv = vxj_GET_VOLATILE_DATA(ctx, buf, &len);
  if (rv != 0) {
    ctx->appletSelected = 0;
    rv = vxj_SELECT_APPLET(ctx);
    if (rv != 0) return t.leave(CK_RV(rv));
    len = int(sizeof buf);
    rv = vxj_GET_VOLATILE_DATA(ctx, buf, &len);
    if (rv != 0) return t.leave(CK_RV(rv));
  }
  // The marker must be exactly 16 bytes. The caller's buffer is untouched when it is not.
  if (len != 16) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  std::memcpy(marker, buf, 16);
  t.buf("marker", buf, 16);
  return t.leave(CK_RV(0));
}

CK_RV vxjCheckValidFormat(CardContext* ctx) noexcept {
  vx::Trace t(kComponent, "vxjCheckValidFormat");
  t.enter();
  // A blank applet is valid (it waits for its format); a card that did not
  // tell whether it is blank is no blank card.
  const int initialised = vxjAdminDirState(ctx);
  if (initialised < 0) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  if (initialised == 0) return t.leave(CK_RV(0));
  // Only a card whose admin directory exists reaches the layout check.
  return t.leave(format5CheckValidFormat(ctx));
}

// ---- Token information --------------------------------------------------------------

static CK_RV memoryFigure(CardContext* ctx, uint8_t tag, CK_ULONG* bytes, const char* name) noexcept {
  vx::Trace t(kComponent, name);
  t.enter();
  uint8_t v[255] = {};
  CK_ULONG len = sizeof v;
  const CK_RV rv = cardfs_getData(ctx, tag, v, &len);
  if (rv != 0) return t.leave(rv);
  CK_ULONG n = 0;
  if (!beNumber(v, len, &n)) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  *bytes = n;
  t.num("bytes", n);
  return t.leave(CK_RV(0));
}

CK_RV vxjGetTokenTotalMem(CardContext* ctx, CK_ULONG* bytes) noexcept {
  return memoryFigure(ctx, VXJ_DATA_TOTAL_MEM, bytes, "vxjGetTokenTotalMem");
}

CK_RV vxjGetTokenFreeMem(CardContext* ctx, CK_ULONG* bytes) noexcept {
  return memoryFigure(ctx, VXJ_DATA_FREE_MEM, bytes, "vxjGetTokenFreeMem");
}

// Returns 1 with all three parts set, or 0 with the outputs untouched, so callers preset them. The
// build number takes two bytes: 0x01 0x2C is 300.
int getAppletVersion(CardContext* ctx, int* major, int* minor, int* build) noexcept {
  uint8_t v[255] = {};
  CK_ULONG len = sizeof v;
  if (cardfs_getData(ctx, VXJ_DATA_VERSION, v, &len) != 0 || len < 4 || len > sizeof v) return 0;
  *major = v[0];
  *minor = v[1];
  *build = int(v[2]) << 8 | v[3];
  return 1;
}

// Whether the card offers FIPS and RSA 2048: 1 or 0, or -1 when it does not
// answer the question (a device failure, no refusal of the option). A card
// that reports the data item missing answers no.
static int fipsSupport(CardContext* ctx) noexcept {
  uint8_t v[255] = {};
  CK_ULONG len = sizeof v;
  const CK_RV rv = cardfs_getData(ctx, VXJ_DATA_VERSION, v, &len);
  if (rv == VX_E_NOT_FOUND) return 0;
  if (rv != 0 || len < 4 || len > sizeof v) return -1;
  // The limit is version 1.1: 1.0 gives 0, while 1.1 and 2.0 give 1.
  return v[0] > 1 || (v[0] == 1 && v[1] >= 1) ? 1 : 0;
}

// The answer has three values: 1, 0 for a clear no (a missing item or a zero byte), and -1 when
// the card did not answer. Callers that refuse or report something must keep 0 and -1 apart.
int vxjRsa2048Support(CardContext* ctx) noexcept {
  uint8_t v[255] = {};
  CK_ULONG len = sizeof v;
  const CK_RV rv = cardfs_getData(ctx, VXJ_DATA_RSA2048, v, &len);
  if (rv == VX_E_NOT_FOUND) return 0;
  if (rv != 0 || len < 1 || len > sizeof v) return -1;
  return v[0] != 0 ? 1 : 0;
}

// Folds "no answer" into no. Code that must tell a device failure from a missing feature uses
// fipsSupport instead.
int vxjIsFipsSupported(CardContext* ctx) noexcept { return fipsSupport(ctx) > 0 ? 1 : 0; }

int vxjIsRsa2048Supported(CardContext* ctx) noexcept { return vxjRsa2048Support(ctx) > 0 ? 1 : 0; }

// A capability as a token-object attribute: a question the card did not
// answer is no value.
static void storeCapability(TemplateAttr* attr, int answer) noexcept {
  if (answer < 0)
    aError(attr, CKR_DEVICE_ERROR);
  else
    aStore_value(attr, CK_ULONG(answer));
}

// The format is recognised by the presence of its admin directory; the file information itself is
// discarded. The result is negative for no answer, 0 for a blank card and positive for a formatted
// one.
int vxjAdminDirState(CardContext* ctx) noexcept {
  FsFileInfo info;
  std::memset(&info, 0, sizeof info);
  return cardfs_answer(cardfs_getFileInfo(ctx, &format5AdminDir, &info));
}

int vxj_TOKEN_INITIALIZED(CardContext* ctx) noexcept { return vxjAdminDirState(ctx) > 0 ? 1 : 0; }

// Reads one byte at offset 3 of the version file. A missing file or one too short to hold that
// byte means the flag is off; other errors give -1.
int vxjHmacSha1Flag(CardContext* ctx) noexcept {
  uint8_t b = 0;
  const CK_RV rv = cardfs_read(ctx, &format5VersionFile, 3, &b, 1);
  if (rv == VX_E_NOT_FOUND || rv == VX_E_BAD_LENGTH) return 0;
  if (rv != 0) return -1;
  return b != 0 ? 1 : 0;
}

int vxjHasHmacSha1(CardContext* ctx) noexcept { return vxjHmacSha1Flag(ctx) > 0 ? 1 : 0; }

int vxjIsOTPSupported(CardContext* ctx) noexcept { return vxjOtpSupport(ctx) > 0 ? 1 : 0; }

// SHA-1 has no question of its own here: the answer is the OTP one.
int vxjIsSha1Supported(CardContext* ctx) noexcept { return vxjIsOTPSupported(ctx); }

CK_RV vxjGetHardwareCaps(CardContext* ctx, HardwareCaps* caps) noexcept {
  vx::Trace t(kComponent, "vxjGetHardwareCaps");
  t.enter();
  caps->rndGenerate = 1;
  caps->rsaPrivate = 1;
  caps->rsaGenerate = 1;
  caps->fips = 0;
  caps->rsaMinKeyBitSize = 1024;
  // Capabilities the card did not tell are no capabilities to report: the
  // call fails rather than shrink the key sizes or hide HOTP.
  const int rsa2048 = vxjRsa2048Support(ctx);
  if (rsa2048 < 0) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  caps->rsaMaxKeyBitSize = rsa2048 != 0 ? 2048u : 1024u;
  caps->engineSpecific = 1024;
  caps->hotp = 0;
  const int hmac = vxjHmacSha1Flag(ctx);
  if (hmac < 0) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  // The OTP questions are put to the card only when its format has the HMAC-SHA1 flag on. A token
  // able to do OTP but formatted without it therefore reports hotp 0.
  if (hmac != 0) {
    const int otp = vxjOtpSupport(ctx);
    if (otp < 0) return t.leave(CK_RV(CKR_DEVICE_ERROR));
    uint32_t mn = 0, mx = 0;
    // The key size limits are filled in together with hotp, so they mean something only when hotp
    // is 1.
    if (otp != 0 && vxjGetOTPCaps(ctx, &mn, &mx) == 0) {
      caps->hotp = 1;
      caps->hotpMinKeySize = mn;
      caps->hotpMaxKeySize = mx;
    }
  }
  caps->startKeyType = int32_t(CKK_DES2);
  const int fips = format5FipsState(ctx);
  if (fips < 0) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  // FIPS is strict only when the card's format is in FIPS state and the CompatFips property is 0.
  // Setting that property to another value turns strict mode off in the report.
  caps->strictFips = fips > 0 && prop("CompatFips") == 0 ? 1u : 0u;
  t.num("rsaMax", caps->rsaMaxKeyBitSize).num("hotp", caps->hotp).num("strictFips", caps->strictFips);
  return t.leave(CK_RV(0));
}

// ---- Token object ----------------------------------------------------------------------

CK_RV vxjReadTokenObjAttr(CardContext* ctx, TemplateAttr* attr) noexcept {
  vx::Trace t(kComponent, "vxjReadTokenObjAttr");
  t.hex("type", attr->type).enter();
  uint8_t v[CFG_BLOCK_MAX] = {};
  switch (attr->type) {
    case VXCKA_FW_REVISION:
      aStore_value(attr, fwGetBuildNumber(ctx));
      break;
    case VXCKA_TOKEN_ID: {
      const CK_ULONG n = cfgTag(ctx, CFG_TAG_SERIAL, v);
      CK_ULONG id = 0;
      // The id is reported as 0 when the serial tag is missing or not 4 bytes long.
      if (n == 4) (void)beNumber(v, 4, &id);
      aStore_value(attr, id);
      break;
    }
    case VXCKA_CARD_ID: {
      const CK_ULONG n = cfgTag(ctx, CFG_TAG_SERIAL, v);
      const int32_t len = n == 4 ? 4 : 0;
      // The size is checked only when there is a buffer. A null data pointer is the PKCS#11 way to
      // ask for the length, and the size field then says nothing about capacity.
      if (attr->data != nullptr && attr->size < len) {
        aError(attr, CKR_BUFFER_TOO_SMALL);
        break;
      }
      aStore(attr, v, len);
      break;
    }
    case VXCKA_CARD_TYPE:
      aStore_value(attr, 2);
      break;
    case VXCKA_CARD_VERSION: {
      int major = 0, minor = 0, build = 0;
      CK_VERSION ver;
      ver.major = 0;
      ver.minor = 0;
      if (getAppletVersion(ctx, &major, &minor, &build) != 0) {
        ver.major = CK_BYTE(major);
        ver.minor = CK_BYTE(minor);
      }
      aStore_ver(attr, ver);
      break;
    }
    case VXCKA_COLOR: {
      // A colour the card or firmware did not give is no value, not "none".
      int color = -1;
      // No colour is a valid answer here: -1 widens through CK_LONG to a CK_ULONG with all bits
      // set.
      if (queryColor(ctx, &color) != 0)
        aError(attr, CKR_DEVICE_ERROR);
      else
        aStore_value(attr, CK_ULONG(CK_LONG(color)));
      break;
    }
    case VXCKA_FIPS_SUPPORTED:
      storeCapability(attr, fipsSupport(ctx));
      break;
    case VXCKA_RSA_2048_SUPPORTED:
      storeCapability(attr, vxjRsa2048Support(ctx));
      break;
    // This is the setting stored by the card's format, while VXCKA_HMAC_SHA1_SUPPORTED below tells
    // what the token is able to do. The two can differ.
    case VXCKA_HMAC_SHA1:
      storeCapability(attr, vxjHmacSha1Flag(ctx));
      break;
    case VXCKA_HMAC_SHA1_SUPPORTED:
      storeCapability(attr, vxjOtpSupport(ctx));
      break;
    case VXCKA_FORMAT_VERSION:
      aStore_value(attr, 5);
      break;
    case VXCKA_OS_NAME: {
      char name[64] = {};
      int major = 0, minor = 0, build = 0;
      int32_t len = 0;
      if (getAppletVersion(ctx, &major, &minor, &build) != 0) {
        std::snprintf(name, sizeof name, "Varnex Applet %d.%d.%d", major, minor, build);
        len = int32_t(std::strlen(name));
        // The longest version, 255.255.65535, adds 13 characters to the 14 of the fixed text. That
        // makes 27, inside both this limit and the buffer.
        if (len > 29) len = 29;
      }
      if (attr->data != nullptr && attr->size < len) {
        aError(attr, CKR_BUFFER_TOO_SMALL);
        break;
      }
      aStore(attr, name, len);
      break;
    }
    case VXCKA_MINIDRIVER_COMPATIBLE:
    case VXCKA_CRYPTO_LOCK_MODE:
    case VXCKA_CRYPTO_LOCK_STATE:
    case VXCKA_OVERRIDE_RETRY_MAX:
      aStore_value(attr, 0);
      break;
    case VXCKA_CLIENTLESS_VERSION: {
      const uint16_t cv = fwGetClientlessVersion(ctx);
      CK_VERSION ver;
      // The major number is in the low byte: 0x0203 is version 3.2.
      ver.major = CK_BYTE(cv & 0xFF);
      ver.minor = CK_BYTE(cv >> 8);
      aStore_ver(attr, ver);
      break;
    }
    case VXCKA_OS_RELEASE_VERSION: {
      CK_VERSION ver;
      ver.major = 0;
      ver.minor = 0;
      // A tag that is missing or not 2 bytes long reports version 0.0, not an error.
      if (cfgTag(ctx, CFG_TAG_OS_RELEASE, v) == 2) {
        ver.major = v[0];
        ver.minor = v[1];
      }
      aStore_ver(attr, ver);
      break;
    }
    case VXCKA_CARD_REVISION: {
      int major = 0, minor = 0, build = 0;
      // The revision is the applet's build number, or 0 when the version cannot be read.
      aStore_value(attr, getAppletVersion(ctx, &major, &minor, &build) != 0 ? CK_ULONG(build) : 0);
      break;
    }
    case CKA_CLASS:
    case CKA_PRIVATE:
    case CKA_MODIFIABLE:
    case CKA_HW_FEATURE_TYPE:
    case VXCKA_PRODUCT_NAME:
    case VXCKA_MODEL:
    case VXCKA_HW_INTERNAL:
    case VXCKA_PRODUCTION_DATE:
    case VXCKA_CASE_MODEL:
    case VXCKA_HAS_LCD:
    case VXCKA_REAL_COLOR:
    case VXCKA_MAY_INIT:
    case VXCKA_MASS_STORAGE_PRESENT:
    case VXCKA_VXV_TEMPORARY:
      return t.leave(cardReadTokenObjAttr(ctx, attr));
    default:
      aError(attr, CKR_ATTRIBUTE_TYPE_INVALID);
      break;
  }
  return t.leave(CK_RV(0));
}

// ---- Formatting -------------------------------------------------------------------------

CK_RV genStartKey(const uint8_t startKey[16], uint8_t appletKey[48]) noexcept {
  uint8_t blocks[48];
  // The blocks are filled with 0, 1 and 2. They must differ, because ECB encrypts equal blocks to
  // equal output and the three parts of the key would then be the same.
  for (int i = 0; i < 3; ++i) std::memset(blocks + 16 * i, i, 16);
  CryptoContext c{};
  CK_RV rv = vxCryptoEcbInit(&c, vxCryptoAlgAES, VX_ENCRYPT, startKey, kStartKeySize);
  if (rv == 0) rv = vxCryptoEcb(&c, blocks, sizeof blocks, appletKey);
  // The context is freed on failure as well, since it may hold the key schedule.
  vxCryptoFree(&c);
  return rv;
}

// One pass of the format: change the applet key if needed, erase files, format the applet, then
// build the file system. Each step runs only if rv is still 0. vxjInitToken calls it twice, first
// with dryRun to count the bytes, then for real, so both passes must take the same steps for the
// total to be right.
CK_RV vxjFormatToken(CardContext* ctx, uint8_t* state, TokenFormatParams* params, int dryRun,
                     int otp) noexcept {
  vx::Trace t(kComponent, "vxjFormatToken");
  t.flag("dryRun", dryRun != 0).enter();
  ctx->dryRun = dryRun != 0 ? 1u : 0u;
  // The count starts from zero in each pass, so that vxjInitToken can take the dry run's count as
  // the total for the real one.
  ctx->bytesSent = 0;
  uint8_t oldKey[VXJ_APPLET_KEY_SIZE];
  uint8_t newKey[VXJ_APPLET_KEY_SIZE];
  uint8_t iv[8] = {};
  uint8_t challenge[8] = {};
  CK_RV rv = startKeyOf(&params->oldKey, oldKey);
  if (rv == 0) rv = startKeyOf(&params->newKey, newKey);
  // With equal keys the change is skipped. That includes the case where neither template gives a
  // key and both are the default. A wrong old key then shows only at the erase or format command.
  if (rv == 0 && std::memcmp(oldKey, newKey, sizeof oldKey) != 0) {
    rv = vxCryptoRandomGenerate(nullptr, iv, sizeof iv);
    if (rv == 0) rv = vxj_GET_CHALLENGE(ctx, 0, challenge, sizeof challenge);
    if (rv == 0) rv = adminResult(vxj_CHANGE_APPLET_KEY(ctx, oldKey, newKey, iv, challenge, sizeof challenge));
  }
  if (rv == 0 && state[0] == 1) {
    rv = vxj_SELECT_FILE(ctx, nullptr, 0, nullptr);
    // A new challenge is fetched right before each command that proves the key; the one from the
    // key change is not used again.
    if (rv == 0) rv = vxj_GET_CHALLENGE(ctx, 0, challenge, sizeof challenge);
    // The erase uses the new key, because the change above has already taken effect on the card.
    if (rv == 0) rv = adminResult(vxj_ERASE_FILES(ctx, newKey, challenge, sizeof challenge));
  }
  if (rv == 0) {
    rv = vxj_GET_CHALLENGE(ctx, 0, challenge, sizeof challenge);
    if (rv == 0) rv = adminResult(vxj_FORMAT(ctx, kRootAc, newKey, challenge, sizeof challenge));
  }
  // Set whether or not the steps worked, since erase or format may have removed the directory the
  // remembered path named.
  ctx->currentPath.length = -1;
  // Both keys are cleared before the first return, so success and failure paths alike leave no
  // copy on the stack. A new early return above would break that.
  wipe(oldKey, sizeof oldKey);
  wipe(newKey, sizeof newKey);
  if (rv != 0) return t.leave(rv);
  // Only the real pass drops the cached OTP data and destroys the OTP key. The results are
  // ignored, so a failure here does not stop the format.
  if (dryRun == 0 && otp != 0) {
    (void)cardfs_clearCachedOTPInfo(ctx, "info");
    (void)cardfs_clearCachedOTPInfo(ctx, "attr");
    (void)fwJcOTPDestroy(ctx);
  }
  // With neither PIN given and no one-factor mode there is no login to set up, so the token ends
  // here without a file system. vxjCheckValidFormat accepts such a card.
  if (params->soPinLen == 0 && params->userPinLen == 0 && !templateTrue(&params->tokenObject, VXCKA_ONE_FACTOR)) {
    t.out("The card stays blank");
    return t.leave(CK_RV(0));
  }
  rv = vxj_SELECT_FILE(ctx, nullptr, 0, nullptr);
  if (rv != 0) return t.leave(rv);
  return t.leave(format5FormatFS(ctx, state, params));
}

// Settles the options and refuses impossible ones first, while the card is still unchanged, then
// prepares the caches and runs vxjFormatToken twice. A new check belongs before the preparation
// step, or a refusal would come after state was already dropped.
CK_RV vxjInitToken(CardContext* ctx, TokenFormatParams* params) noexcept {
  vx::Trace t("jcInitToken", "vxjInitToken");
  t.enter();
  Template* tok = &params->tokenObject;
  // 1. Format version.
  if (!given(tok, VXCKA_FORMAT_VERSION)) {
    CK_RV rv = setValue(tok, VXCKA_FORMAT_VERSION, 5);
    if (rv != 0) return t.leave(rv);
  }
  const CK_ULONG version = tGet(tok, VXCKA_FORMAT_VERSION, 5);
  if (version != 5) {
    t.num("TOKEN_FMTPAR(VXCKA_FORMAT_VERSION)", version);
    return t.leave(refuse(t, "The requested format type is not supported by this token", kExtBadFormatVersion));
  }
  // 2. HMAC-SHA1. Whether the token does OTP is asked once, before anything
  // changes: the answer chooses the default, may refuse the request and
  // tells the format pass whether the token's OTP key is to be destroyed. A
  // token that does not answer formats nothing.
  const int otp = vxjOtpSupport(ctx);
  if (otp < 0) {
    t.out("The token did not tell whether it supports OTP");
    return t.leave(CK_RV(CKR_DEVICE_ERROR));
  }
  if (!given(tok, VXCKA_HMAC_SHA1)) {
    int choice = 0;
    int fromProperty = 0;
    // A configured property wins over the token's own ability. Set to 1 on a token without OTP, it
    // leads to the refusal below, not to a silent 0.
    if (vxPropGetInt("HMAC-SHA1", &fromProperty) == 0)
      choice = fromProperty != 0 ? 1 : 0;
    else
      choice = otp;
    const CK_RV rv = setValue(tok, VXCKA_HMAC_SHA1, CK_ULONG(choice));
    if (rv != 0) return t.leave(rv);
  }
  if (templateTrue(tok, VXCKA_HMAC_SHA1) && otp == 0)
    return t.leave(refuse(t, "OTP is not supported by this token", kExtNoOtp));
  // 3. Feature-object defaults.
  CK_RV rv = setDefault(&params->secondAuth, VXCKA_OWNER, 1);
  if (rv == 0) rv = setDefault(&params->secondAuth, CKA_MODIFIABLE, CK_TRUE);
  if (rv == 0) rv = setDefault(&params->prvCaching, VXCKA_CACHE_PRIVATE, 2);
  if (rv == 0) rv = setDefault(&params->prvCaching, VXCKA_OWNER, 1);
  if (rv == 0) rv = setDefault(&params->prvCaching, CKA_MODIFIABLE, CK_TRUE);
  if (rv != 0) return t.leave(rv);
  // 4. to 7. Options the card must support.
  // A card that does not answer the question refuses no option: that is a
  // device failure.
  if (templateTrue(tok, VXCKA_RSA_2048)) {
    const int rsa2048 = vxjRsa2048Support(ctx);
    if (rsa2048 < 0) return t.leave(CK_RV(CKR_DEVICE_ERROR));
    if (rsa2048 == 0) return t.leave(refuse(t, "RSA 2048 is not supported by this token", kExtNoRsa2048));
  }
  // This conflict lies in the request itself, so no card question is needed.
  if (templateTrue(tok, VXCKA_ONE_FACTOR) && templateTrue(&params->secondAuth, VXCKA_2NDAUTH_CREATE))
    return t.leave(refuse(t,
                          "Incompatible modes - one factor token cannot support RSA key secondary authentication "
                          "mode",
                          kExtOneFactor2ndAuth));
  if (templateTrue(tok, VXCKA_FIPS)) {
    const int fips = fipsSupport(ctx);
    if (fips < 0) return t.leave(CK_RV(CKR_DEVICE_ERROR));
    if (fips == 0) return t.leave(refuse(t, "FIPS is not supported by this token", kExtNoFips));
  }
  if (templateTrue(tok, VXCKA_CRYPTO_LOCK_MODE))
    return t.leave(refuse(t, "Token cannot support formating in lock mode", kExtLockMode, CKR_DEVICE_ERROR));
  // 8. Colour: the one the token keeps goes on to the new format; a card
  // that fails the question fails the format before anything is written.
  if (!given(tok, VXCKA_COLOR)) {
    int color = -1;
    if (queryColor(ctx, &color) != 0) return t.leave(CK_RV(CKR_DEVICE_ERROR));
    rv = setValue(tok, VXCKA_COLOR, CK_ULONG(CK_LONG(color)));
    if (rv != 0) return t.leave(rv);
  }
  // 9. Minidriver state.
  uint8_t state[kMdStateSize] = {};
  int len = int(sizeof state);
  rv = vxj_GET_DATA(ctx, VXJ_DATA_MD_STATE, state, &len);
  // The first byte must be 0 or 1, as vxjFormatToken decides by it whether to erase the files. Any
  // other value stops the format before the card is changed.
  if (rv != 0 || len < 1 || state[0] > 1) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  // 10. Prepare.
  cardReadMinidriverCache(ctx, state);
  (void)cardfs_select(ctx, nullptr);
  // Both caches describe objects that the format is about to remove, so they are emptied before
  // the first pass.
  vxCacheFree(&ctx->pubCache);
  vxCacheFree(&ctx->prvCache);
  vxCacheUpdate(&ctx->pubCache);
  ctx->markerRenewed = 1;
  // Telling the slot engine is optional, and its result does not affect the format.
  if (ctx->slotEngine != nullptr && ctx->slotEngine->SetMarker != nullptr)
    (void)ctx->slotEngine->SetMarker(&ctx->slot, nullptr);
  // 11. Counting pass.
  (void)vxjFormatToken(ctx, state, params, 1, otp);
  // Must be read between the passes, because the real pass sets bytesSent back to 0. The result of
  // the counting pass is ignored; an error that persists shows up in the real one.
  ctx->bytesTotal = ctx->bytesSent;
  // The callback is installed only after the counting pass, which therefore reports no progress.
  ctx->progressContext = params->progress != nullptr ? params : nullptr;
  ctx->progressCallback = params->progress != nullptr ? formatProgress : nullptr;
  // 12. Real pass.
  rv = vxjFormatToken(ctx, state, params, 0, otp);
  // The context points at the caller's params, so it is removed on success and failure alike; a
  // later transfer must not call back into a request that has ended.
  ctx->progressCallback = nullptr;
  ctx->progressContext = nullptr;
  ctx->dryRun = 0;
  return t.leave(rv);
}

// ---- Engine table ----------------------------------------------------------------------

const TokenEngine vxjToken = {
    1,
    &vxj_FileSystemEngine,
    vxjProbe,
    vxjInit,
    vxjFinal,
    vxjLock,
    vxjUnlock,
    nullptr,  // Flush
    vxjCheckValidFormat,
    vxjCheckLoginState,
    vxjGetMarker,
    vxjSetMarker,
    format5GetTokenFlag,
    vxjGetTokenTotalMem,
    vxjGetTokenFreeMem,
    cardGetTokenHW,
    cardGetTokenFW,
    vxjGetHardwareCaps,
    format5GetKeyTypeSupported,
    vxjInitToken,
    format5InitPin,
    format5SetSoPin,
    format5SetSoKey,
    format5SetUserPin,
    format5LoginSo,
    format5LoginSoKey,
    format5LoginUser,
    vxjLogout,
    format5CheckPinHistory,
    format5DestroyObject,
    format5ReadObject,
    format5GetObjectSize,
    format5FindObjects,
    format5CreateObject,
    format5WriteObject,
    format5GenKeyPair,
    format5RsaExecPrv,
    format5Login2ndAuthPin,
    vxjRsa2ndAuthLogout,
    vxjCalculateOTP,
    cardGenerateRandom,
    format5CheckBrokenPrvKey,
    format5UnlockGetChallenge,
    format5UnlockComplete,
};
