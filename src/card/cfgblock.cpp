// Token configuration block: the firmware or host-made block of CardOS
// tokens, the tag readers behind the token's product attributes, and the
// model text.
#include "card/cfgblock.h"

#include <cstring>

#include "PKCS11/PkcsTemplate.h"
#include "TOOL/strings.h"
#include "TOOL/trace.h"
#include "card/firmware.h"
#include "card/fsengine.h"
#include "cardfs/cardfs.h"
#include "varnex/vxdefs.h"

namespace {

// Supplies a token's configuration block and answers questions from the items inside it.
// fwReadCfgBlock asks the firmware in two steps, length and then block, or builds a block from the
// fw type flags when the firmware keeps none. The tag readers do not call it directly: they go
// through cardfs_getCfgBlock, and tagValue turns a failed read into length 0 so that a reader can
// fall back to its default. queryTag keeps a card failure apart from a missing item. The type
// flags come from the product id and firmware version in the context, so those must be filled in
// first.
constexpr const char* kComponent = "Firmware";

// Firmware request of the configuration block: index 0 the 2-byte big-endian
// block length, index 1 the block.
constexpr uint8_t REQ_CFG_BLOCK = 0xAA;

// Applet tokens keep big-endian numbers in their block.
bool isAppletToken(const CardContext* ctx) noexcept {
  // A context without a file-system engine counts as CardOS here, so its numbers are read
  // little-endian.
  return ctx->fsEngine != nullptr && ctx->fsEngine->kind == FS_KIND_APPLET;
}

// The value of a tag when the block can be read and holds it; *len 0 else.
bool tagValue(CardContext* ctx, uint8_t tag, unsigned char out[CFG_BLOCK_MAX], CK_ULONG* len) noexcept {
  *len = CFG_BLOCK_MAX;
  // *len is the capacity going in and the value size coming out. A size above 256 is refused as
  // well, because callers use it as an index or copy length on arrays of that size.
  if (cardfs_getCfgBlock(ctx, tag, out, len) != CKR_OK || *len > CFG_BLOCK_MAX) {
    *len = 0;
    return false;
  }
  return true;
}

// A one-byte item, or -1 when the block lacks it or it has another length.
int byteItem(CardContext* ctx, uint8_t tag) noexcept {
  unsigned char v[CFG_BLOCK_MAX];
  CK_ULONG len = 0;
  // The -1 keeps a missing item apart from a stored 0. Callers that test for > 0 fold the two
  // together; a caller that looks at single bits must rule out -1 first.
  if (!tagValue(ctx, tag, v, &len) || len != 1) return -1;
  return v[0];
}

// Reads n bytes in the byte order of the card kind: the bytes 12 34 give 0x1234 on an applet token
// and 0x3412 on the others. n may be at most 4, since further bytes would push the first ones out
// of the 32-bit result.
uint32_t number(const CardContext* ctx, const unsigned char* p, int n) noexcept {
  uint32_t v = 0;
  if (isAppletToken(ctx)) {
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  } else {
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  }
  return v;
}

// Gives the position after the last byte written, so calls can be chained. It checks no bound; the
// caller's array must have room.
CK_ULONG put(unsigned char* out, CK_ULONG pos, std::initializer_list<unsigned char> bytes) noexcept {
  for (unsigned char b : bytes) out[pos++] = b;
  return pos;
}

}  // namespace

// Writes items in the same tag, length, value form that a firmware block has. An early 0x700
// token, for example, gets 4 bytes of case model, 6 of hardware version, 13 of name and 3 each for
// battery and display, 29 in all.
CK_ULONG fwSyntheticCfgBlock(uint32_t fwType, unsigned char* out) noexcept {
  const bool none = (fwType & FWTYPE_NO_FIRMWARE) != 0;
  const bool gen700 = (fwType & FWTYPE_GEN_700) != 0;
  // The no-firmware flag is tested before the generation here, and the number is stored low byte
  // first, as number() expects for CardOS tokens.
  const unsigned char model = none ? 0 : gen700 ? 2 : 1;
  const unsigned char hwMinor = gen700 ? 5 : none ? 0 : 2;
  const char* name = none ? "Varnex Alto Card" : gen700 ? "Varnex Duo" : "Varnex Alto";
  // The zero byte is part of the stored value, so "Varnex Duo" gets the length byte 11.
  const CK_ULONG nameSize = std::strlen(name) + 1;
  CK_ULONG pos = put(out, 0, {CFG_TAG_CASE_MODEL, 2, model, 0});
  pos = put(out, pos, {CFG_TAG_HW_VERSION, 4, 1, hwMinor, 0, 0});
  pos = put(out, pos, {CFG_TAG_PRODUCT_NAME, static_cast<unsigned char>(nameSize)});
  std::memcpy(out + pos, name, nameSize);
  pos += nameSize;
  // Other tokens get no battery or display item at all, which byteItem reports as -1 and the
  // fwHas* readers as 0.
  if (gen700) {
    pos = put(out, pos, {CFG_TAG_BATTERY, 1, 1});
    pos = put(out, pos, {CFG_TAG_DISPLAY, 1, 1});
  }
  return pos;
}

CK_RV fwReadCfgBlock(CardContext* ctx, unsigned char* buffer, CK_ULONG* length) noexcept {
  vx::Trace t(kComponent, "fwReadCfgBlock");
  const uint32_t type = fwGetType(ctx);
  t.hex("fwType", type).ptr("buffer", buffer).enter();
  if (length == nullptr) return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  unsigned char block[CFG_BLOCK_MAX] = {};
  CK_ULONG n = 0;
  // Without the flag no request is sent to the token, so this branch cannot fail.
  if ((type & FWTYPE_CFG_BLOCK) == 0) {
    n = fwSyntheticCfgBlock(type, block);
  } else {
    // A failed request is the token's failure, not an empty block: the
    // block is cached, so an empty one would stand for the token until the
    // cache goes.
    unsigned char declared[2] = {};
    // The length is asked first because vsrDeviceToHost accepts only a reply of exactly the
    // requested size.
    CK_RV rv = vsrDeviceToHost(ctx, REQ_CFG_BLOCK, 0, 0, sizeof declared, declared);
    if (rv != CKR_OK) {
      *length = 0;
      t.out("no block length");
      return t.leave(rv);
    }
    // The length is big-endian even though numbers inside a CardOS block are little-endian: 01 00
    // means 256.
    n = CK_ULONG(declared[0]) << 8 | declared[1];
    // This bound must come before the second request, which writes n bytes into the 256-byte local
    // block.
    if (n > CFG_BLOCK_MAX) {
      *length = n;
      t.num("n", n).out("block length too large");
      return t.leave(CK_RV(VX_E_GENERIC));
    }
    // A device-to-host request carries at most 254 data bytes: blocks of 255
    // and 256 bytes come back empty.
    if (n >= FW_MAX_REQUEST_DATA) {
      t.num("n", n).out("block too long for a request");
      n = 0;
    } else if ((rv = vsrDeviceToHost(ctx, REQ_CFG_BLOCK, 0, 1, n, block)) != CKR_OK) {
      *length = 0;
      t.num("n", n).out("block not read");
      return t.leave(rv);
    }
  }
  // The capacity matters only when there is a buffer, so a size query may pass any value in
  // *length. With a 29-byte block and a capacity of 16, *length becomes 29 and the buffer stays
  // untouched.
  if (buffer != nullptr && *length < n) {
    *length = n;
    return t.leave(CK_RV(VX_E_BAD_LENGTH));
  }
  *length = n;
  if (buffer != nullptr && n != 0) std::memcpy(buffer, block, n);
  t.leaving().num("length", n);
  return t.leave(CK_RV(CKR_OK));
}

void fwGetHwInfo(CardContext* ctx, unsigned char hw[4]) noexcept {
  unsigned char v[CFG_BLOCK_MAX];
  CK_ULONG len = 0;
  if (tagValue(ctx, CFG_TAG_HW_VERSION, v, &len) && len == 4)
    std::memcpy(hw, v, 4);
  else
    std::memset(hw, 0, 4);
}

uint16_t fwGetHardwareVersion(CardContext* ctx) noexcept {
  unsigned char hw[4];
  fwGetHwInfo(ctx, hw);
  // The bytes 1, 5, 0, 0 give 0x0501; h2 and h3 are dropped.
  return static_cast<uint16_t>(hw[0] | (hw[1] << 8));
}

uint32_t fwGetCaseModel(CardContext* ctx) noexcept {
  unsigned char v[CFG_BLOCK_MAX];
  CK_ULONG len = 0;
  if (!tagValue(ctx, CFG_TAG_CASE_MODEL, v, &len) || len != 2) return 1;
  return number(ctx, v, 2);
}

CK_ULONG fwGetProductName(CardContext* ctx, char* buffer) noexcept {
  // One byte more than the largest value for the zero byte added below.
  unsigned char v[CFG_BLOCK_MAX + 1] = {};
  CK_ULONG len = 0;
  if (!tagValue(ctx, CFG_TAG_PRODUCT_NAME, v, &len)) len = 0;
  v[len] = 0;
  // The stored name may or may not bring its own zero byte, and the size runs to the first zero
  // found. "Varnex Duo" gives 11 whether it was stored in 10 bytes or in 11.
  const CK_ULONG size = std_strnlen(reinterpret_cast<const char*>(v), len + 1) + 1;
  if (buffer != nullptr) std::memcpy(buffer, v, size);
  return size;
}

// A tag for a question: the block's answer, or the error of a token that
// failed to give the block (a token that refuses it has none: *len 0).
CK_RV queryTag(CardContext* ctx, uint8_t tag, unsigned char out[CFG_BLOCK_MAX], CK_ULONG* len) noexcept {
  *len = CFG_BLOCK_MAX;
  const CK_RV rv = cardfs_getCfgBlock(ctx, tag, out, len);
  // A value that was read but is larger than the buffer falls through and ends as an empty item
  // with CKR_OK, not as an error.
  if (rv == CKR_OK && *len <= CFG_BLOCK_MAX) return CKR_OK;
  *len = 0;
  return rv != CKR_OK && cardfs_isCardFailure(rv) ? rv : CK_RV(CKR_OK);
}

CK_RV fwQueryLCD(CardContext* ctx, int* hasLcd) noexcept {
  unsigned char v[CFG_BLOCK_MAX];
  CK_ULONG len = 0;
  const CK_RV rv = queryTag(ctx, CFG_TAG_DISPLAY, v, &len);
  if (rv != CKR_OK) return rv;
  *hasLcd = len == 1 && v[0] > 0 ? 1 : 0;
  return CKR_OK;
}

CK_RV fwQueryRealColor(CardContext* ctx, int* color) noexcept {
  unsigned char v[CFG_BLOCK_MAX];
  CK_ULONG len = 0;
  const CK_RV rv = queryTag(ctx, CFG_TAG_COLOR, v, &len);
  if (rv != CKR_OK) return rv;
  *color = len >= 1 ? int(v[0]) : -1;
  return CKR_OK;
}

// Unlike fwQueryRealColor, this folds a failed read into the same -1 as a missing item.
int fwGetRealColor(CardContext* ctx) noexcept {
  unsigned char v[CFG_BLOCK_MAX];
  CK_ULONG len = 0;
  if (!tagValue(ctx, CFG_TAG_COLOR, v, &len) || len < 1) return -1;
  return v[0];
}

void fwGetProductionDate(CardContext* ctx, CK_DATE* date) noexcept {
  // Cleared first, so that each early return below leaves the eight zero bytes that stand for no
  // date.
  std::memset(date, 0, sizeof *date);
  unsigned char v[CFG_BLOCK_MAX];
  CK_ULONG len = 0;
  if (!tagValue(ctx, CFG_TAG_PRODUCTION, v, &len) || len < 4) return;
  const uint32_t seconds = number(ctx, v, 4);
  if (seconds == 0xFFFFFFFFu) return;
  (void)timeToCkDate(date, static_cast<time_t>(seconds));
}

int fwHasMassStorage(CardContext* ctx) noexcept { return byteItem(ctx, CFG_TAG_MASS_STORAGE) > 0 ? 1 : 0; }
int fwHasLCD(CardContext* ctx) noexcept { return byteItem(ctx, CFG_TAG_DISPLAY) > 0 ? 1 : 0; }

int fwDisplayState(CardContext* ctx) noexcept {
  int lcd = 0;
  return fwQueryLCD(ctx, &lcd) == CKR_OK ? lcd : -1;
}
int fwHasBattery(CardContext* ctx) noexcept { return byteItem(ctx, CFG_TAG_BATTERY) > 0 ? 1 : 0; }

int fwBatteryHwMeasuring(CardContext* ctx) noexcept {
  const int b = byteItem(ctx, CFG_TAG_BATTERY);
  // The sign test is needed because -1 has bit 7 set too and would otherwise report a missing item
  // as 1.
  return b >= 0 && (b & 0x80) != 0 ? 1 : 0;
}

int fwIsBatteryReplaceable(CardContext* ctx) noexcept { return byteItem(ctx, CFG_TAG_BATTERY) == 2 ? 1 : 0; }

CK_ULONG fwGetHardwareInternal(CardContext* ctx, unsigned char* buffer) noexcept {
  // A host-made block holds nothing the token itself stored, so it is not handed out here. Applet
  // tokens pass even when their type flags lack the block flag.
  if ((fwGetType(ctx) & FWTYPE_CFG_BLOCK) == 0 && !isAppletToken(ctx)) return 0;
  unsigned char block[CFG_BLOCK_MAX];
  CK_ULONG len = 0;
  if (!tagValue(ctx, CFG_TAG_ALL, block, &len)) return 0;
  if (buffer != nullptr && len != 0) std::memcpy(buffer, block, len);
  return len;
}

CK_ULONG fwGetModel(CardContext* ctx, char* buffer) noexcept {
  vx::Trace t(kComponent, "fwGetModel");
  t.enter();
  const uint32_t type = fwGetType(ctx);
  const unsigned p = ctx->productId;
  const unsigned w = ctx->firmwareVersion;
  // The low byte is the major number and is printed first: 0x0203 appears as F3.2.
  const unsigned w0 = w & 0xFF, w1 = w >> 8;
  char text[256];
  if (type & FWTYPE_CFG_BLOCK) {
    unsigned char hw[4];
    fwGetHwInfo(ctx, hw);
    std_sprintfn(text, sizeof text, "Token %d.%d.%d.%d %d.%d.%d", hw[0], hw[1], hw[2], hw[3], int(w0), int(w1),
                 int(fwGetBuildNumber(ctx)));
  } else if (type & FWTYPE_600_EARLY) {
    std_sprintfn(text, sizeof text, "Token P%04x F%d.%d", p, int(w0), int(w1));
  } else if (type & FWTYPE_700_EARLY) {
    std_sprintfn(text, sizeof text, "Token P%04x F%d.%d.%d", p, int(w0), int(w1), int(fwGetBuildNumber(ctx)));
  } else if (!isAppletToken(ctx)) {
    // Here the version word is split into fields of 3, 5, 5 and 3 bits, lowest first: 0x2A0B
    // prints as F3.1.10.1. A CardOS card without firmware also ends here, with P0000.
    std_sprintfn(text, sizeof text, "Token P%04x F%d.%d.%d.%d", p, int(w & 7), int((w >> 3) & 31),
                 int((w >> 8) & 31), int((w >> 13) & 7));
  } else {
    std_strcpyn(text, "Token JC", sizeof text);
  }
  const CK_ULONG size = std::strlen(text) + 1;
  if (buffer != nullptr) std::memcpy(buffer, text, size);
  t.leaving().text("model", text);
  return t.leave(size);
}
