// Legacy layout PIN quality: the PIN-policy record behind the PIN-policy
// feature object (6666/1000/AAA2), the history of former user PINs
// (6666/1000/AAA1, MD5 digests newest first) and the age of the user PIN
// (6666/1000/AAA0, a day number). The front end enforces the policy; the
// card only keeps it.
#include <cstring>

#include "PKCS11/PkcsTemplate.h"
#include "PKCS11/pkcs.h"
#include "TOOL/memory.h"
#include "TOOL/timeconv.h"
#include "TOOL/trace.h"
#include "cardfs/cardfs.h"
#include "legacy/legacy.h"
#include "legacy/legacy_internal.h"
#include "legacy/lg_internal.h"
#include "varnex/vxck.h"
#include "varnex/vxdefs.h"
#include "varnex/vxtool.h"

namespace {

// Maps PIN-policy attributes onto a small byte record on the card, and keeps the list of old PIN
// digests and the day of the last PIN change beside it. Two tables drive the policy half: field()
// gives each attribute its place and kFields lists what to loop over, so checking, building and
// writing share one layout. Reads go through pqRead, which yields a zeroed record on failure;
// writes change a copy of the current record and put it back after the owner's login. The history
// half compares a new PIN with the stored digests, and separately pushes the old PIN in front and
// stamps the day.
constexpr const char* kComponent = "LegacyPQ";
constexpr int kRecordSize = 15, kShortRecord = 10, kImageSize = 30, kEntry = 16;
constexpr uint8_t kMinLenDefault = 4;

// used is the number of bytes read from the card, 10 or 15, and also the number written back.
// Bytes of b beyond it stay zero after a read.
struct PqRecord {
  uint8_t b[kRecordSize];
  uint16_t used;
};

// Field of an attribute: offset and width (1 or 2 bytes); false for none.
bool field(CK_ATTRIBUTE_TYPE type, int* offset, int* width) noexcept {
  *width = 1;
  // Byte 0 is left out because it holds the mix-characters flag, which its users handle bit by
  // bit.
  switch (type) {
    case VXCKA_PIN_MIN_AGE: *offset = 2; *width = 2; return true;
    case VXCKA_PIN_MAX_AGE: *offset = 4; *width = 2; return true;
    case VXCKA_PIN_WARN_PERIOD: *offset = 6; *width = 2; return true;
    case VXCKA_PIN_MIN_LEN: *offset = 8; return true;
    case VXCKA_PIN_HISTORY_SIZE: *offset = 9; return true;
    case VXCKA_PIN_MAX_REPEATED: *offset = 10; return true;
    case VXCKA_PIN_NUMBERS: *offset = 11; return true;
    case VXCKA_PIN_SPECIAL: *offset = 12; return true;
    case VXCKA_PIN_UPPER_CASE: *offset = 13; return true;
    case VXCKA_PIN_LOWER_CASE: *offset = 14; return true;
    default: return false;
  }
}

// Each entry needs a case in field(). The loops ignore its result, so an entry without one would
// keep offset 0 and overwrite the flag byte.
constexpr CK_ATTRIBUTE_TYPE kFields[] = {VXCKA_PIN_MIN_AGE,      VXCKA_PIN_MAX_AGE,      VXCKA_PIN_WARN_PERIOD,
                                         VXCKA_PIN_MIN_LEN,      VXCKA_PIN_HISTORY_SIZE, VXCKA_PIN_MAX_REPEATED,
                                         VXCKA_PIN_NUMBERS,      VXCKA_PIN_SPECIAL,      VXCKA_PIN_UPPER_CASE,
                                         VXCKA_PIN_LOWER_CASE};

// Every field of the template holds its value: a value wider than its field
// (above 255, or above 65535 for the ages) is refused, not cut.
CK_RV checkFields(Template* tmpl) noexcept {
  for (CK_ATTRIBUTE_TYPE type : kFields) {
    TemplateAttr* a = tFind(tmpl, type);
    // An absent attribute is fine here: the builder falls back to a default and the writer to the
    // value on the card.
    if (a == nullptr) continue;
    int offset = 0, width = 1;
    (void)field(type, &offset, &width);
    // Without this, setField would keep only the low bits: a minimum length of 300 (0x12C) would
    // be stored as 44 (0x2C).
    if (tGet(tmpl, type, 0) > (width == 2 ? 0xFFFFUL : 0xFFUL)) return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  return 0;
}

// Two-byte fields are stored low byte first: 2C 01 reads as 300.
CK_ULONG getField(const uint8_t* b, int offset, int width) noexcept {
  return width == 2 ? CK_ULONG(b[offset] | (b[offset + 1] << 8)) : CK_ULONG(b[offset]);
}
void setField(uint8_t* b, int offset, int width, CK_ULONG v) noexcept {
  b[offset] = uint8_t(v);
  if (width == 2) b[offset + 1] = uint8_t(v >> 8);
}

CK_RV pqRead(CardContext* ctx, PqRecord* r) noexcept {
  std::memset(r, 0, sizeof *r);
  FsFileInfo info{};
  CK_RV rv = cardfs_getFileInfo(ctx, &legacyPinPolicies, &info);
  if (rv != 0) return rv;
  const uint16_t size = fsInfoSize(&info);
  if (size < kShortRecord) return CKR_DEVICE_ERROR;
  // Sizes between the two forms count as short: a 12-byte file gives 10 used bytes, a 30-byte file
  // gives 15.
  r->used = size >= kRecordSize ? kRecordSize : kShortRecord;
  rv = cardfs_read(ctx, &legacyPinPolicies, 0, r->b, r->used);
  // A failed read may have filled part of the buffer; clearing it lets a caller that ignores the
  // error see zeros instead of fragments.
  if (rv != 0) std::memset(r->b, 0, sizeof r->b);
  return rv;
}

// Position 6 of the policy file's conditions: 0x01 user, 0x05 SO, else 0.
uint8_t pqOwner(CardContext* ctx) noexcept {
  FsFileInfo info{};
  // A file whose information can't be read gives 0 too, so the policy then shows as not modifiable
  // and legacyWritePQ refuses it.
  if (cardfs_getFileInfo(ctx, &legacyPinPolicies, &info) != 0) return 0;
  return info.ac[6] == 0x01 || info.ac[6] == 0x05 ? info.ac[6] : 0;
}

// Whole days; the stamp and the age calculation both use this, so their difference is in days.
uint32_t today() noexcept { return uint32_t(std_time() / 86400); }

}  // namespace

int legacyHasPQ(CardContext* ctx) noexcept { return legacyPQState(ctx) > 0 ? 1 : 0; }

// Passes on the lookup's outcome as cardfs_answer grades it; legacyHasPQ reduces that to yes or no
// and counts everything not above zero as no.
int legacyPQState(CardContext* ctx) noexcept {
  FsFileInfo info{};
  return cardfs_answer(cardfs_getFileInfo(ctx, &legacyPinPolicies, &info));
}

CK_RV legacyCheckPQ(Template* policy) noexcept { return checkFields(policy); }

CK_RV legacyConstructPQ(CardContext*, Template* policy, uint8_t* out, CK_ULONG* size) noexcept {
  // On input *size is the room in out, and on success it becomes 30. Both early returns leave out
  // and *size untouched.
  if (out == nullptr || size == nullptr || *size < CK_ULONG(kImageSize)) return CKR_BUFFER_TOO_SMALL;
  if (const CK_RV rv = checkFields(policy); rv != 0) return rv;
  // The fields end at byte 14; the rest of the 30-byte image stays zero.
  std::memset(out, 0, kImageSize);
  out[0] = tGet(policy, VXCKA_PIN_MIX_CHARS, 0) != 0 ? 1 : 0;
  for (CK_ATTRIBUTE_TYPE type : kFields) {
    int offset = 0, width = 1;
    (void)field(type, &offset, &width);
    // Attributes missing from the template become 0, except the minimum length, which becomes 4.
    setField(out, offset, width, tGet(policy, type, type == VXCKA_PIN_MIN_LEN ? kMinLenDefault : 0));
  }
  *size = kImageSize;
  return 0;
}

CK_RV legacyReadPQAttr(CardContext* ctx, TemplateAttr* attr) noexcept {
  vx::Trace t(kComponent, "legacyReadPQAttr");
  t.hex("type", attr->type).enter();
  // The read result is dropped because a failed pqRead leaves zeros: numeric fields then report 0
  // and the mix flag false. Errors for unsupported types go into the attribute, not the return
  // value.
  PqRecord r;
  (void)pqRead(ctx, &r);
  int offset = 0, width = 1;
  switch (attr->type) {
    case CKA_CLASS:
      aStore_value(attr, CKO_HW_FEATURE);
      break;
    case CKA_PRIVATE:
      aStore_value(attr, CK_FALSE);
      break;
    case CKA_MODIFIABLE:
      aStore_value(attr, pqOwner(ctx) != 0 ? CK_TRUE : CK_FALSE);
      break;
    case CKA_HW_FEATURE_TYPE:
      aStore_value(attr, vxckh_PinPolicy);
      break;
    case VXCKA_OWNER: {
      const uint8_t owner = pqOwner(ctx);
      // The attribute's coding differs from the access byte: user 0x01 becomes 1, SO 0x05 becomes
      // 0, and an unknown owner becomes 0xFFFFFFFF.
      aStore_value(attr, owner == 0x01 ? 1 : (owner == 0x05 ? 0 : CK_ULONG(0xFFFFFFFF)));
      break;
    }
    case VXCKA_PIN_POLICY_TYPE:
      aStore_value(attr, 1);
      break;
    case VXCKA_PIN_PROXY:
      aStore_value(attr, 0);
      break;
    case VXCKA_PIN_MIX_CHARS:
      aStore_value(attr, (r.b[0] & 1) != 0 ? CK_TRUE : CK_FALSE);
      break;
    default:
      if (field(attr->type, &offset, &width))
        aStore_value(attr, getField(r.b, offset, width));
      else
        aError(attr, CKR_ATTRIBUTE_TYPE_INVALID);  // CKA_TOKEN included
      break;
  }
  return t.leave(CK_RV(0));
}

CK_RV legacyWritePQ(CardContext* ctx, Template* tmpl) noexcept {
  vx::Trace t(kComponent, "legacyWritePQ");
  t.enter();
  CK_RV rv = checkFields(tmpl);
  if (rv != 0) return t.leave(rv);
  const uint8_t owner = pqOwner(ctx);
  PqRecord r;
  rv = pqRead(ctx, &r);
  if (rv != 0) return t.leave(rv);
  // Only bit 0 changes, so the other bits of byte 0 go back as they were read; without the
  // attribute the flag keeps its value too.
  if (tFind(tmpl, VXCKA_PIN_MIX_CHARS) != nullptr) {
    if (tGet(tmpl, VXCKA_PIN_MIX_CHARS, 0) != 0)
      r.b[0] |= 1;
    else
      r.b[0] &= uint8_t(~1u);
  }
  for (CK_ATTRIBUTE_TYPE type : kFields) {
    int offset = 0, width = 1;
    (void)field(type, &offset, &width);
    // The current value serves as the default, so a template with one attribute changes that field
    // alone.
    setField(r.b, offset, width, tGet(tmpl, type, getField(r.b, offset, width)));
  }
  if (owner == 0) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  // The login must match the role that the file's access condition names, and it comes before the
  // write.
  rv = owner == 0x05 ? legacyEnsureLoginSO(ctx) : legacyEnsureLoginUser(ctx);
  if (rv != 0) return t.leave(rv);
  // Writes exactly as many bytes as were read, so a short file isn't written past its 10-byte
  // form.
  return t.leave(lgCommit([&] { return cardfs_write(ctx, &legacyPinPolicies, 0, r.b, r.used); }));
}

CK_RV legacyCheckPinHistory(CardContext* ctx, const unsigned char* pin, CK_ULONG pinLen,
                            CK_ULONG historySize) noexcept {
  vx::Trace t(kComponent, "legacyCheckPinHistory");
  t.secret("newPin", pin, pin != nullptr ? pinLen : 0).num("historySize", historySize).enter();
  // The check fails closed: only a card without a history passes unread; a
  // history that cannot be read refuses the change with the reading's error
  // (a device failure, not a PIN found in the history).
  FsFileInfo info{};
  CK_RV rv = cardfs_getFileInfo(ctx, &legacyPinHistory, &info);
  if (rv == VX_E_NOT_FOUND) return t.leave(CK_RV(0));
  if (rv != 0) return t.leave(rv);
  CK_ULONG count = fsInfoSize(&info) / kEntry;
  // Only the newest entries count, and they come first in the file: with 5 stored and a history
  // size of 3, 48 bytes are read and the older two PINs are accepted again. A history size of 0
  // accepts any PIN.
  if (historySize < count) count = historySize;
  if (count == 0) return t.leave(CK_RV(0));
  uint8_t* entries = static_cast<uint8_t*>(vxAllocateMemory(count * kEntry));
  if (entries == nullptr) return t.leave(CK_RV(CKR_HOST_MEMORY));
  CK_RV result = cardfs_read(ctx, &legacyPinHistory, 0, entries, uint16_t(count * kEntry));
  if (result == 0) {
    uint8_t digest[16];
    legacyMd5(pin, pinLen, digest);
    for (CK_ULONG i = 0; i < count && result == 0; ++i)
      if (std::memcmp(entries + i * kEntry, digest, kEntry) == 0) result = CKR_PIN_INVALID;
    // Digests of PINs are wiped from memory before it is given up, here and for the entries below.
    vxZeroMemory(digest, 16);
  }
  vxZeroMemory(entries, long(count * kEntry));
  vxFreeMemory(entries);
  return t.leave(result);
}

CK_RV legacyUpdateUserPinHistory(CardContext* ctx, const unsigned char* oldPin, CK_ULONG oldLen,
                                 CK_ULONG historySize) noexcept {
  vx::Trace t(kComponent, "legacyUpdateUserPinHistory");
  t.num("historySize", historySize).enter();
  if (historySize != 0 && oldPin != nullptr) {
    FsFileInfo info{};
    const bool exists = cardfs_getFileInfo(ctx, &legacyPinHistory, &info) == 0;
    const CK_ULONG c = exists ? fsInfoSize(&info) / kEntry : 0;
    // The list grows by one until it reaches historySize, and never shrinks. With 3 entries and a
    // size of 5, count is 4 and kept is 3; with 5 entries, count stays 5, kept is 4 and the oldest
    // drops out.
    const CK_ULONG count = c >= historySize ? c : c + 1;
    const CK_ULONG kept = count - 1;  // older entries that stay, newest first
    // File lengths are passed as 16 bits, so 4095 entries (65520 bytes) is the most that fits.
    if (count * kEntry > 0xFFFF) return t.leave(CK_RV(CKR_DEVICE_ERROR));
    uint8_t* content = static_cast<uint8_t*>(vxAllocateMemory(count * kEntry));
    if (content == nullptr) return t.leave(CK_RV(CKR_HOST_MEMORY));
    legacyMd5(oldPin, oldLen, content);
    CK_RV rv = 0;
    // The older entries are read in behind the new digest, and before the delete below, since the
    // file holds their only copy.
    if (kept != 0) rv = cardfs_read(ctx, &legacyPinHistory, 0, content + kEntry, uint16_t(kept * kEntry));
    // A changed entry count needs a file of another size, so the file is deleted and created anew;
    // with an equal count it is overwritten in place.
    if (rv == 0 && count != c) {
      if (c > 0) rv = cardfs_delete(ctx, &legacyPinHistory);
      if (rv == 0) {
        uint8_t ac[FS_AC_SIZE];
        rv = legacyGetTokenAC(ctx, LEGACY_AC_PRIVATE_FILE, ac);
        if (rv == 0) rv = cardfs_create(ctx, &legacyPinHistory, ctx->fsEngine->fileType[FS_TYPE_EF], uint16_t(count * kEntry),
                           ac, nullptr, nullptr);
      }
    }
    if (rv == 0) rv = cardfs_write(ctx, &legacyPinHistory, 0, content, uint16_t(count * kEntry));
    vxZeroMemory(content, long(count * kEntry));
    vxFreeMemory(content);
    if (rv != 0) return t.leave(rv);
  }
  uint8_t age[4];
  // The day is stamped even when no history is kept, but not if updating the history failed. It is
  // stored low byte first: day 20000 (0x4E20) becomes 20 4E 00 00.
  const uint32_t day = today();
  age[0] = uint8_t(day);
  age[1] = uint8_t(day >> 8);
  age[2] = uint8_t(day >> 16);
  age[3] = uint8_t(day >> 24);
  return t.leave(cardfs_write(ctx, &legacyPinAge, 0, age, 4));
}

int32_t legacyGetUserPinAge(CardContext* ctx) noexcept {
  uint8_t b[4];
  // An unreadable day gives 0, the same answer as for a PIN changed today.
  if (cardfs_read(ctx, &legacyPinAge, 0, b, 4) != 0) return 0;
  const uint32_t stored = uint32_t(b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24));
  // The 64-bit subtraction keeps the sign: stored day 20000 read on day 20030 gives 30, and a
  // stored day ahead of the host's clock gives a negative age.
  return int32_t(int64_t(today()) - int64_t(stored));
}
