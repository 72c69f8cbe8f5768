// format5 objects kept as plain files: data objects, public keys, secret keys
// and X.509 certificates (private keys share the record code).
//
// Every object is one entry of the object DF 6666/5000/0220 named by its
// 16-bit file id, which is also its handle (class in bits 12 to 15). Data
// objects and public and secret keys are one record EF 0220/id; certificates
// and private keys are a DF 0220/id holding the record 0001 (and, for a
// certificate, the DER value 0002). Records are outside input: every length
// is checked against what the card returned before it is used.
#include <cstring>

#include "FORMAT5/f5record.h"
#include "FORMAT5/format5.h"
#include "PKCS11/PkcsTemplate.h"
#include "TOOL/memory.h"
#include "TOOL/sysfile.h"
#include "TOOL/timeconv.h"
#include "TOOL/trace.h"
#include "cardfs/cardfs.h"
#include "varnex/vxasn1.h"
#include "varnex/vxck.h"
#include "varnex/vxdefs.h"
#include "varnex/vxtool.h"

namespace {

constexpr const char* kComponent = "Format5Regular";

// Access-condition values of the layout.
constexpr uint8_t AC_ALWAYS = 0x00;
// In this file this is the condition of a private object on a token that requires a login. On such
// a position the delete, write and read paths log the user in first.
constexpr uint8_t AC_USER = 0x11;
constexpr uint8_t AC_SO = 0x21;
// Either login satisfies it. format5GetDelOwner hands it out for deletion, and format5DelRegular
// then prefers the SO when the SO key is at hand.
constexpr uint8_t AC_USER_OR_SO = 0x63;
// For updates and deletion this is the value the attribute readers look for: CKA_MODIFIABLE and
// VXCKA_DESTROYABLE are false exactly when the position holds it. On the privacy position of a
// token without login it means something else, namely "private".
constexpr uint8_t AC_NEVER = 0xFF;

// Block from vxAllocateMemory, freed (and wiped) on scope exit.
struct HeapBlock {
  // Handed by address to the readers and encoders, which put their buffer here. One HeapBlock
  // takes one buffer: a second call on the same block would overwrite the pointer and leak the
  // first.
  uint8_t* p = nullptr;
  ~HeapBlock() {
    if (p != nullptr) vxFreeMemory(p);
  }
};

// The card family decides three things here: the shape of length prefixes, the table of private
// keys and the position of the privacy mark. A record encoded for one family does not parse as the
// other.
bool isCardos(CardContext* ctx) { return format5IsCardos(ctx) != 0; }

// The privacy mark of one-factor tokens: CardOS access kind 6, applet 2.
int privacyKind(CardContext* ctx) { return isCardos(ctx) ? FS_AC_OS4_POS4 : FS_AC_CHANGE_AC; }

// ---- Record encoding ------------------------------------------------------------

size_t prefixSize(size_t len, int cardos) { return cardos ? 2 : (len <= 254 ? 1 : 3); }

// Must write exactly the prefixSize bytes for the same arguments, since format5RecordUpdate sizes
// the buffer with one and fills it with the other. A length of 300 (0x012C) becomes 01 2C on
// CardOS and FF 01 2C on the applet; 254 on the applet is the single byte FE.
void putPrefix(uint8_t* p, size_t len, int cardos) {
  if (cardos) {
    p[0] = uint8_t(len >> 8);
    p[1] = uint8_t(len);
  } else if (len <= 254) {
    p[0] = uint8_t(len);
  } else {
    // 0xFF announces a two-byte length, so it can't be a length itself. That is why 255 already
    // takes the long form, FF 00 FF.
    p[0] = 0xFF;
    p[1] = uint8_t(len >> 8);
    p[2] = uint8_t(len);
  }
}

// Reads the field starting at pos; false when it does not lie within len.
bool readField(const Format5Field& f, const uint8_t* rec, size_t len, size_t pos, int cardos, Format5FieldView* v) {
  // Even an empty variable field has its prefix, so a record ending here is cut short. The check
  // also makes left at least 1, which the one-byte prefix below relies on.
  if (pos >= len) return false;  // at least one byte at the start of every field
  const size_t left = len - pos;
  v->offset = pos;
  if (f.size != FORMAT5_VAR) {
    // A fixed field has no prefix, so its value begins at the field's own offset.
    if (f.size > left) return false;
    v->valueOffset = pos;
    v->valueLength = f.size;
    v->end = pos + f.size;
    return true;
  }
  size_t pfx, n;
  if (cardos) {
    // Both length bytes must exist before they are read.
    if (left < 2) return false;
    pfx = 2;
    n = (size_t(rec[pos]) << 8) | rec[pos + 1];
  } else if (rec[pos] != 0xFF) {
    pfx = 1;
    n = rec[pos];
  } else {
    if (left < 3) return false;
    pfx = 3;
    n = (size_t(rec[pos + 1]) << 8) | rec[pos + 2];
  }
  // Written as a subtraction on the right so that nothing can overflow; left is at least pfx by
  // now, so it can't wrap either. With 5 bytes left and a one-byte prefix, a length of 4 fits and
  // 5 is refused.
  if (n > left - pfx) return false;
  v->valueOffset = pos + pfx;
  v->valueLength = n;
  v->end = pos + pfx + n;
  return true;
}

// Value bytes of a template node (none for a node without data).
void nodeBytes(const TemplateAttr* a, const uint8_t** p, size_t* n) {
  // An attribute that is present but empty or marked with an error yields zero bytes. In
  // format5RecordUpdate this is not the same as an absent attribute: it clears the field, where an
  // absent one keeps the old contents.
  if (a == nullptr || a->error != 0 || a->data == nullptr || a->size <= 0) {
    *p = nullptr;
    *n = 0;
    return;
  }
  *p = static_cast<const uint8_t*>(a->data);
  *n = size_t(a->size);
}

// The encoded bytes of one fixed field from the template.
CK_RV encodeFixed(const Format5Field& f, TemplateAttr* a, uint8_t* out) {
  // The encodings differ from the PKCS#11 values, so the reverse steps in format5ReadRegularAttr
  // must change together with these cases.
  switch (f.type) {
    case CKA_KEY_TYPE:
      out[0] = format5KeyTypeCode(aGet(a));
      return CKR_OK;
    case CKA_CERTIFICATE_CATEGORY:
      // Only category 2 is kept as such; another value is stored as 0 and so reads back as 0.
      out[0] = aGet(a) == 2 ? 2 : 0;
      return CKR_OK;
    case CKA_START_DATE:
    case CKA_END_DATE: {
      // Two different refusals meet here. A missing or malformed date gives FORMAT5_NO_DATE, which
      // is stored and reads back as an empty date; a date too late for the field gives -1 and
      // fails the whole encoding.
      const int32_t days = a->error == 0 ? format5DateToDays(a->data, a->size) : FORMAT5_NO_DATE;
      if (days < 0) return CKR_ATTRIBUTE_VALUE_INVALID;
      // 1 January 2020 is day 18262, or 0x4756, and is stored as 47 56.
      out[0] = uint8_t(days >> 8);
      out[1] = uint8_t(days);
      return CKR_OK;
    }
    default:
      break;
  }
  // A fixed field of another type: its low bytes, big-endian.
  const CK_ULONG v = aGet(a);
  // With a size of 2 the value 0x1234 gives 12 34: the first byte is shifted by 8, the last by 0.
  // Higher bits are dropped.
  for (uint32_t i = 0; i < f.size; ++i) out[i] = uint8_t(v >> (8 * (f.size - 1 - i)));
  return CKR_OK;
}

}  // namespace

// ---- Kind tables -------------------------------------------------------------------

const Format5Field kindData[] = {
    {FORMAT5_VAR, CKA_LABEL}, {FORMAT5_VAR, CKA_APPLICATION}, {FORMAT5_VAR, CKA_VALUE}, {0, 0}};
// The order of entries in these tables is the byte layout on the card, and an entry of size 0 ends
// the walk. Reordering or inserting entries would make existing records unreadable. The DER value
// is absent here because it has its own file, reached through getCertValuePath.
const Format5Field kindCert[] = {
    {1, CKA_CERTIFICATE_CATEGORY}, {FORMAT5_VAR, CKA_LABEL}, {FORMAT5_VAR, CKA_ID}, {0, 0}};
// The flag word must stay the first entry in the key tables: format5ReadRegularAttr looks at
// kind[0] to decide whether a kind has flags at all.
const Format5Field kindPubKey[] = {{2, FORMAT5_FLAG_WORD},          {2, CKA_START_DATE},   {2, CKA_END_DATE},
                                   {FORMAT5_VAR, CKA_MODULUS},      {FORMAT5_VAR, CKA_PUBLIC_EXPONENT},
                                   {FORMAT5_VAR, CKA_LABEL},        {FORMAT5_VAR, CKA_SUBJECT},
                                   {FORMAT5_VAR, CKA_ID},           {0, 0}};
// Unlike the applet's table below, this one keeps the modulus and public exponent in the record.
const Format5Field kindPrvKey_cardos[] = {{2, FORMAT5_FLAG_WORD},
                                          {2, CKA_START_DATE},
                                          {2, CKA_END_DATE},
                                          {FORMAT5_VAR, CKA_MODULUS},
                                          {FORMAT5_VAR, CKA_PUBLIC_EXPONENT},
                                          {FORMAT5_VAR, CKA_LABEL},
                                          {FORMAT5_VAR, CKA_SUBJECT},
                                          {FORMAT5_VAR, CKA_ID},
                                          {FORMAT5_VAR, VXCKA_CAPI_KEY_CONTAINER},
                                          {0, 0}};
// Without a modulus entry, a request for CKA_MODULUS through format5ReadRegularAttr is answered as
// an invalid attribute type for these keys.
const Format5Field kindPrvKey_vxj[] = {{2, FORMAT5_FLAG_WORD},
                                       {2, CKA_START_DATE},
                                       {2, CKA_END_DATE},
                                       {FORMAT5_VAR, CKA_LABEL},
                                       {FORMAT5_VAR, CKA_SUBJECT},
                                       {FORMAT5_VAR, CKA_ID},
                                       {FORMAT5_VAR, VXCKA_CAPI_KEY_CONTAINER},
                                       {0, 0}};
// The one-byte type code does not tell the DES variants apart; the length of the value that
// follows it does, see format5KeyTypeOfCode.
const Format5Field kindSecKey[] = {{2, FORMAT5_FLAG_WORD},     {2, CKA_START_DATE},   {2, CKA_END_DATE},
                                   {1, CKA_KEY_TYPE},          {FORMAT5_VAR, CKA_VALUE},
                                   {FORMAT5_VAR, CKA_LABEL},   {FORMAT5_VAR, CKA_ID}, {0, 0}};

// Sixteen attributes fill the sixteen bits, one each, so there is no spare bit for another flag.
// The bits are stored on cards and can't be renumbered. A signing, extractable key without other
// flags holds 0x0010 + 0x0400 = 0x0410.
const Format5FlagMask flagMasks[16] = {
    {CKA_ENCRYPT, 0x0001},          {CKA_DECRYPT, 0x0002},          {CKA_WRAP, 0x0004},
    {CKA_UNWRAP, 0x0008},           {CKA_SIGN, 0x0010},             {CKA_VERIFY, 0x0020},
    {CKA_SIGN_RECOVER, 0x0040},     {CKA_VERIFY_RECOVER, 0x0080},   {CKA_SENSITIVE, 0x0100},
    {CKA_ALWAYS_SENSITIVE, 0x0200}, {CKA_EXTRACTABLE, 0x0400},      {CKA_NEVER_EXTRACTABLE, 0x0800},
    {CKA_LOCAL, 0x1000},            {CKA_DERIVE, 0x2000},           {CKA_ALWAYS_AUTHENTICATE, 0x4000},
    {VXCKA_CAPI_KEYSIGNATURE, 0x8000}};

// Doubles as the test for "is this a flag attribute": no entry has the mask 0, so 0 safely means
// that the type is not in the table.
uint16_t format5FlagBit(CK_ATTRIBUTE_TYPE type) noexcept {
  for (const Format5FlagMask& m : flagMasks)
    if (m.type == type) return m.bit;
  return 0;
}

// The card family matters only for private keys. A null result covers a class outside the five,
// including the -1 of classOfTemplate, and callers or the record functions turn it into an error.
const Format5Field* format5KindTable(int cls, int cardos) noexcept {
  switch (cls) {
    case FORMAT5_CLASS_DATA:
      return kindData;
    case FORMAT5_CLASS_CERT:
      return kindCert;
    case FORMAT5_CLASS_PUBLIC:
      return kindPubKey;
    case FORMAT5_CLASS_PRIVATE:
      return cardos ? kindPrvKey_cardos : kindPrvKey_vxj;
    case FORMAT5_CLASS_SECRET:
      return kindSecKey;
    default:
      return nullptr;
  }
}

// Walks the fields from the start, each one beginning where the last ended. The end of the walk is
// not compared with len: bytes after the last known field are accepted, and format5RecordUpdate
// carries them over. An empty record fails, since the first field needs at least one byte.
bool format5RecordConsistent(const Format5Field* kind, const uint8_t* rec, size_t len, int cardos) noexcept {
  if (kind == nullptr || (rec == nullptr && len != 0)) return false;
  size_t pos = 0;
  Format5FieldView v;
  for (const Format5Field* f = kind; f->size != 0; ++f) {
    if (!readField(*f, rec, len, pos, cardos, &v)) return false;
    pos = v.end;
  }
  return true;
}

// Gives 1 when found, 0 when the kind has no such field and -1 when the record is damaged
// anywhere, even behind the wanted field. The view is written only for 1 and holds offsets into
// rec, so it is of use only as long as that buffer lives.
int format5RecordFind(const Format5Field* kind, const uint8_t* rec, size_t len, int cardos, CK_ATTRIBUTE_TYPE type,
                      Format5FieldView* view) noexcept {
  if (!format5RecordConsistent(kind, rec, len, cardos)) return -1;
  size_t pos = 0;
  for (const Format5Field* f = kind; f->size != 0; ++f) {
    // The full check above has already walked the same fields, so this read can't fail and its
    // result is dropped.
    Format5FieldView v;
    (void)readField(*f, rec, len, pos, cardos, &v);
    if (f->type == type) {
      *view = v;
      return 1;
    }
    pos = v.end;
  }
  return 0;
}

// Lossy on purpose of space in one byte: the three DES types share code 1, and types without a
// case, generic secrets among them, become 0.
uint8_t format5KeyTypeCode(CK_ULONG keyType) noexcept {
  switch (keyType) {
    case CKK_AES:
      return 2;
    case CKK_RC4:
      return 3;
    case CKK_DES:
    case CKK_DES2:
    case CKK_DES3:
      return 1;
    default:
      return 0;
  }
}

// Reverse of format5KeyTypeCode, with the value length settling the DES variant: code 1 with 16
// bytes is DES2, with 24 bytes DES3, and with another length DES.
CK_KEY_TYPE format5KeyTypeOfCode(uint8_t code, size_t valueLength) noexcept {
  switch (code) {
    case 1:
      return valueLength == 16 ? CKK_DES2 : valueLength == 24 ? CKK_DES3 : CKK_DES;
    case 2:
      return CKK_AES;
    case 3:
      return CKK_RC4;
    default:
      return CKK_GENERIC_SECRET;
  }
}

// Takes the eight ASCII digits of a CK_DATE, year, month, day, and counts whole days from 1
// January 1970; "19700102" gives 86400 seconds and so day 1. The result is a day number,
// FORMAT5_NO_DATE for input that is no storable date, or -1 for a date beyond the range.
int32_t format5DateToDays(const void* value, int32_t length) noexcept {
  if (value == nullptr || length != 8) return FORMAT5_NO_DATE;
  const uint8_t* d = static_cast<const uint8_t*>(value);
  int n[8];
  for (int i = 0; i < 8; ++i) {
    // Checked digit by digit, so blanks or zero bytes in a date field count as no date.
    if (d[i] < '0' || d[i] > '9') return FORMAT5_NO_DATE;
    n[i] = d[i] - '0';
  }
  const int year = n[0] * 1000 + n[1] * 100 + n[2] * 10 + n[3];
  const int month = n[4] * 10 + n[5];
  const int day = n[6] * 10 + n[7];
  const int64_t t = date_to_time(year, month, day, 0, 0, 0);
  if (t < 0) return FORMAT5_NO_DATE;  // refused, or before 1970 (not storable)
  const int64_t days = t / 86400;
  // The day number equal to FORMAT5_NO_DATE is taken by that marker, so it and later days are
  // refused with -1 instead of being stored as "no date".
  if (days >= FORMAT5_NO_DATE) return -1;
  return int32_t(days);
}

// Builds a record from a template, on top of an old one when given. A field in the template
// replaces the old field, other fields are copied, and without an old record each field but the
// flag word must be in the template. On success the caller owns *out and frees it with
// vxFreeMemory; on failure *out stays null.
CK_RV format5RecordUpdate(const Format5Field* kind, Template* tmpl, const uint8_t* old, size_t oldLen, int cardos,
                          uint8_t** out, size_t* outLen) noexcept {
  *out = nullptr;
  *outLen = 0;
  if (kind == nullptr) return CKR_GENERAL_ERROR;
  // Once this has passed, readField succeeds for each field of the old record in both passes, so
  // haveOld below is simply "there is an old record".
  if (old != nullptr && !format5RecordConsistent(kind, old, oldLen, cardos)) return CKR_DEVICE_ERROR;
  // First pass: the size; second pass: the bytes.
  size_t total = 0, oldPos = 0;
  // Both passes must make the same choice for each field. A change to one loop without the other
  // would write past the buffer or leave part of it unset.
  for (const Format5Field* f = kind; f->size != 0; ++f) {
    Format5FieldView ov{};
    const bool haveOld = old != nullptr && readField(*f, old, oldLen, oldPos, cardos, &ov);
    if (haveOld) oldPos = ov.end;
    // The flag word is no attribute of its own; it is put together from the single flags in the
    // second pass.
    TemplateAttr* a = f->type == FORMAT5_FLAG_WORD ? nullptr : tFind(tmpl, f->type);
    if (f->size == FORMAT5_VAR) {
      if (a != nullptr) {
        const uint8_t* p;
        size_t n;
        nodeBytes(a, &p, &n);
        // The length must fit the two length bytes of a prefix.
        if (n > FORMAT5_MAX_FIELD) return CKR_ATTRIBUTE_VALUE_INVALID;
        total += prefixSize(n, cardos) + n;
      } else if (haveOld) {
        // Counts the old prefix along with the value, because both are copied as they stand.
        total += ov.end - ov.offset;
      } else {
        return CKR_TEMPLATE_INCOMPLETE;
      }
    } else {
      // A missing flag word is no error: on creation it starts at 0, with the bits of the template
      // set on top.
      if (a == nullptr && !haveOld && f->type != FORMAT5_FLAG_WORD) return CKR_TEMPLATE_INCOMPLETE;
      total += f->size;
    }
  }
  // After the loop oldPos is the end of the last known field. What follows is kept, so that an
  // update does not strip data this table does not describe.
  const size_t tail = old != nullptr ? oldLen - oldPos : 0;
  total += tail;
  // Callers narrow the total to 16 bits for the file size, so a sum of fields that each fit alone
  // is checked again here.
  if (total > FORMAT5_MAX_FIELD) return CKR_ATTRIBUTE_VALUE_INVALID;

  uint8_t* rec = static_cast<uint8_t*>(vxAllocateMemory(long(total == 0 ? 1 : total)));
  if (rec == nullptr) return CKR_HOST_MEMORY;
  size_t pos = 0;
  oldPos = 0;
  for (const Format5Field* f = kind; f->size != 0; ++f) {
    Format5FieldView ov{};
    const bool haveOld = old != nullptr && readField(*f, old, oldLen, oldPos, cardos, &ov);
    if (haveOld) oldPos = ov.end;
    TemplateAttr* a = f->type == FORMAT5_FLAG_WORD ? nullptr : tFind(tmpl, f->type);
    if (f->size == FORMAT5_VAR) {
      if (a != nullptr) {
        const uint8_t* p;
        size_t n;
        nodeBytes(a, &p, &n);
        putPrefix(rec + pos, n, cardos);
        pos += prefixSize(n, cardos);
        if (n) std::memcpy(rec + pos, p, n);
        pos += n;
      } else {
        // An old record surely exists at this point: the first pass has returned
        // CKR_TEMPLATE_INCOMPLETE for a field that is in neither source.
        std::memcpy(rec + pos, old + ov.offset, ov.end - ov.offset);
        pos += ov.end - ov.offset;
      }
      continue;
    }
    if (f->type == FORMAT5_FLAG_WORD) {
      // Starts from the old word so that flags missing from the template keep their state. With an
      // old word of 0x0410 and a template holding only CKA_EXTRACTABLE false, bit 0x0400 is
      // cleared and the result is 0x0010: the signing flag stays.
      uint16_t w = haveOld ? uint16_t((old[ov.offset] << 8) | old[ov.offset + 1]) : 0;
      for (const Format5FlagMask& m : flagMasks) {
        TemplateAttr* b = tFind(tmpl, m.type);
        if (b == nullptr) continue;
        if (aGet(b) != 0)
          w = uint16_t(w | m.bit);
        else
          w = uint16_t(w & ~m.bit);
      }
      rec[pos] = uint8_t(w >> 8);
      rec[pos + 1] = uint8_t(w);
    } else if (a != nullptr) {
      const CK_RV rv = encodeFixed(*f, a, rec + pos);
      if (rv != CKR_OK) {
        // The buffer has not been handed to the caller yet, so it must be freed here.
        vxFreeMemory(rec);
        return rv;
      }
    } else {
      std::memcpy(rec + pos, old + ov.offset, f->size);
    }
    pos += f->size;
  }
  if (tail) std::memcpy(rec + pos, old + oldPos, tail);
  *out = rec;
  *outLen = total;
  return CKR_OK;
}

// ---- Paths ----------------------------------------------------------------------------

void format5GetRegularDir(CardPath* path, uint16_t id) noexcept {
  // For data objects, public keys and secret keys this path already is the record file; for
  // certificates and private keys it is the DF around it.
  sc_copyPath(path, &format5Pkcs11Dir);
  (void)sc_pushPath(path, id);
}

void format5GetRegularPath(CardPath* path, uint16_t id) noexcept {
  format5GetRegularDir(path, id);
  // The class comes from the id alone, so the right path is known without asking the card.
  const int cls = format5HandleClass(id);
  if (cls == FORMAT5_CLASS_CERT || cls == FORMAT5_CLASS_PRIVATE) (void)sc_pushPath(path, FORMAT5_FID_RECORD);
}

// Has a meaning only for certificate ids; the class is not checked here.
void getCertValuePath(CardPath* path, uint16_t id) noexcept {
  format5GetRegularDir(path, id);
  (void)sc_pushPath(path, FORMAT5_FID_CERT_VALUE);
}

namespace {

// Secret-key values never stay in the public cache (whose contents reach the
// persistent cache file): after every access to a secret-key record its
// public copy is dropped.
void dropPublicCopy(CardContext* ctx, int cls, const CardPath* path) {
  if (cls == FORMAT5_CLASS_SECRET) (void)cardfs_clearCachedFileData(ctx, path, 1);
}

// The class is the handle's upper part, and this check is what allows the callers to use
// format5KindTable without testing for null.
bool validObjectHandle(EngineHandle h) {
  const int cls = format5HandleClass(h);
  return cls >= 0 && cls < FORMAT5_CLASS_COUNT;
}

// Reads the whole record of an object and checks it against its kind table.
CK_RV readRecord(CardContext* ctx, EngineHandle h, const CardPath* path, const Format5Field* kind, HeapBlock* rec,
                 size_t* len) {
  // A record whose replacement was interrupted is settled first (the new
  // record when it was written whole, else the old one).
  (void)cardfs_recover(ctx, path);
  CK_ULONG n = 0;
  CK_RV rv = cardfs_readWholeFile(ctx, path, &rec->p, &n);
  // Done before the result is looked at, so that a failed read leaves no public copy behind
  // either.
  dropPublicCopy(ctx, format5HandleClass(h), path);
  if (rv != 0) return rv;
  *len = n;
  // Callers may rely on the record matching its table. The buffer belongs to the caller's
  // HeapBlock and is freed there on this error too.
  if (!format5RecordConsistent(kind, rec->p, n, isCardos(ctx) ? 1 : 0)) return CKR_DEVICE_ERROR;
  return CKR_OK;
}

}  // namespace

// ---- File ids --------------------------------------------------------------------------

CK_RV format5GetFreeFileId(CardContext* ctx, int cls, uint16_t* fileId) noexcept {
  vx::Trace t(kComponent, "format5GetFreeFileId");
  t.num("cls", uint64_t(cls)).enter();
  if (cls < 0 || cls >= FORMAT5_CLASS_COUNT || fileId == nullptr) return t.leave(CKR_ARGUMENTS_BAD);
  uint16_t* ids = nullptr;
  CK_ULONG count = 0;
  // Lists the whole object DF, with the ids of all classes mixed.
  CK_RV rv = cardfs_directory(ctx, &format5Pkcs11Dir, &ids, &count);
  if (rv != 0) {
    if (ids != nullptr) vxFreeMemory(ids);
    return t.leave(rv);
  }
  // Caps the entries of the DF over all classes together. It also makes the search below end: a
  // class has 4096 numbers, and fewer than 256 can be taken.
  if (count >= 256) {
    if (ids != nullptr) vxFreeMemory(ids);
    return t.leave(CKR_DEVICE_MEMORY);
  }
  // Stays 0 for a class without objects, so its first object gets number 1.
  uint16_t maxNumber = 0;
  for (CK_ULONG i = 0; i < count; ++i)
    if ((ids[i] >> 12) == cls && (ids[i] & 0xFFF) > maxNumber) maxNumber = uint16_t(ids[i] & 0xFFF);
  const uint16_t base = uint16_t(cls << 12);
  // Normally the next number up: with 0x1001 and 0x1003 present, class 1 gets 0x1004, and the gap
  // at 0x1002 is not filled. After number 0xFFF the mask wraps to 0.
  uint16_t id = uint16_t(base | ((maxNumber + 1) & 0xFFF));
  for (;;) {
    // These ids can't name an object even when free. In ISO 7816-4, 3F00 is the master file and
    // 3FFF stands for the current path; both would fall into class 3. 0x0000 would come up when
    // class 0 wraps.
    bool refused = id == 0x0000 || id == 0xFFFF || id == 0x3F00 || id == 0x3FFF;
    for (CK_ULONG i = 0; !refused && i < count; ++i) refused = ids[i] == id;
    if (!refused) break;
    // Reached when the next number is reserved or, after a wrap, taken. Random numbers are tried
    // within the class until one is free; the class bits stay fixed.
    id = uint16_t(base | (uint32_t(std_rand()) & 0xFFF));
  }
  if (ids != nullptr) vxFreeMemory(ids);
  *fileId = id;
  t.hex("fileId", id);
  return t.leave(CKR_OK);
}

// On the applet a user's certificate or private key may also be deleted by the SO. Other classes,
// other conditions and CardOS get the condition back unchanged.
uint8_t format5GetDelOwner(CardContext* ctx, int cls, uint8_t ac) noexcept {
  if (ac == AC_USER && (cls == FORMAT5_CLASS_CERT || cls == FORMAT5_CLASS_PRIVATE) && !isCardos(ctx))
    return AC_USER_OR_SO;
  return ac;
}

// ---- Creation ----------------------------------------------------------------------------

namespace {

// The access decisions for one new object, worked out once from the template and the state of the
// token.
struct Owners {
  // Condition for reading, updating and resizing. format5CreateRegularFile makes one exception:
  // the record of a private key is always readable.
  uint8_t owner;
  uint8_t delOwner;
  bool loginRequired;
  // Kept apart from owner because a private object on a token without login has the owner
  // AC_ALWAYS; the wish for privacy would otherwise be lost.
  bool priv;
};

// The card's answers an object's conditions follow (a user PIN that
// protects it, FIPS): CKR_DEVICE_ERROR when one is not answered, so that an
// object is never made open because a question failed. Answered, both are in
// the cache for ownersOf.
CK_RV askOwnerQuestions(CardContext* ctx) noexcept {
  // A negative state means no answer, which is different from an answer of "no".
  if (format5LoginRequiredState(ctx) < 0 || format5FipsState(ctx) < 0) return CKR_DEVICE_ERROR;
  return CKR_OK;
}

// Call askOwnerQuestions first: the two questions asked here can't report a failure. An object is
// public and destroyable unless the template says otherwise.
Owners ownersOf(CardContext* ctx, int cls, Template* tmpl) {
  Owners o{};
  o.priv = tGet(tmpl, CKA_PRIVATE, 0) != 0;
  const bool destroyable = tGet(tmpl, VXCKA_DESTROYABLE, 1) != 0;
  o.loginRequired = format5_LOGIN_REQUIRED(ctx) != 0;
  // The user's condition needs both: a private object and a token that requires a login. In the
  // other three cases the owner is AC_ALWAYS.
  o.owner = o.priv && o.loginRequired ? AC_USER : AC_ALWAYS;
  o.delOwner = format5GetDelOwner(ctx, cls, o.owner);
  if (!destroyable) {
    // An applet certificate outside FIPS mode carries the refusal on its DF.
    const bool dfRefuses = cls == FORMAT5_CLASS_CERT && !isCardos(ctx) && format5IsFips(ctx) == 0;
    // Where the DF carries the refusal the record keeps its normal delete condition. That is why
    // format5ReadRegularAttr and format5DelCert look at the DF of such a certificate.
    if (!dfRefuses) o.delOwner = AC_NEVER;
  }
  return o;
}

int classOfTemplate(Template* tmpl) {
  TemplateAttr* a = tFind(tmpl, CKA_CLASS);
  if (a == nullptr) return -1;
  const CK_ULONG c = aGet(a);
  // Compared before the narrowing to int, so a large vendor class can't wrap into a valid one.
  return c < CK_ULONG(FORMAT5_CLASS_COUNT) ? int(c) : -1;
}

}  // namespace

// Writes the record for an id chosen by the caller. For a certificate or private key the DF must
// already exist, since the record lies inside it. The record is encoded before the card is
// touched, so a bad template leaves nothing to undo.
CK_RV format5CreateRegularFile(CardContext* ctx, uint16_t fileId, Template* tmpl) noexcept {
  vx::Trace t(kComponent, "format5CreateRegularFile");
  t.hex("fileId", fileId).enter();
  const int cls = classOfTemplate(tmpl);
  const int cardos = isCardos(ctx) ? 1 : 0;
  const Format5Field* kind = format5KindTable(cls, cardos);
  if (kind == nullptr) return t.leave(CKR_TEMPLATE_INCONSISTENT);
  const bool modifiable = tGet(tmpl, CKA_MODIFIABLE, 1) != 0;
  if (askOwnerQuestions(ctx) != CKR_OK) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  const Owners o = ownersOf(ctx, cls, tmpl);
  t.hex("delOwner", o.delOwner);

  HeapBlock rec;
  size_t len = 0;
  // With no old record to fall back on, a field absent from the template ends in
  // CKR_TEMPLATE_INCOMPLETE.
  CK_RV rv = format5RecordUpdate(kind, tmpl, nullptr, 0, cardos, &rec.p, &len);
  if (rv != CKR_OK) return t.leave(rv);

  uint8_t ac[FS_AC_SIZE];
  cardfs_acInit(ac);
  (void)cardfs_set_access(ctx, ac, FS_AC_READ, cls == FORMAT5_CLASS_PRIVATE ? AC_ALWAYS : o.owner);
  // For an unmodifiable object both positions keep what cardfs_acInit put there.
  if (modifiable) {
    (void)cardfs_set_access(ctx, ac, FS_AC_UPDATE, o.owner);
    // CardOS changes a file's conditions only under its administration
    // condition; the owner gets it so that the record can later be made
    // unmodifiable. (The applet has no such position.)
    (void)cardfs_set_access(ctx, ac, FS_AC_ADMIN, o.owner);
  }
  (void)cardfs_set_access(ctx, ac, FS_AC_DELETE, o.delOwner);
  (void)cardfs_set_access(ctx, ac, FS_AC_RESIZE, o.owner);
  // Without a login the read condition is open for private and public objects alike, so this mark
  // is what tells them apart when CKA_PRIVATE is read.
  if (!o.loginRequired) (void)cardfs_set_access(ctx, ac, privacyKind(ctx), o.priv ? AC_NEVER : AC_ALWAYS);

  CardPath path;
  format5GetRegularPath(&path, fileId);
  const uint8_t efKind = ctx->fsEngine->fileType[FS_TYPE_EF];
  // Needs a user login that is already in place, because the write after the creation is subject
  // to the user's update condition.
  if (cardos && modifiable && o.owner == AC_USER && ctx->userLoggedIn && ctx->userKey != nullptr) {
    // A CardOS file is made empty and written after. Under the user's login
    // a user's record is made with the conditions asked and then written:
    // it is whole once written, with no later step that could leave it open
    // to updates by anybody.
    rv = cardfs_create(ctx, &path, efKind, uint16_t(len), ac, nullptr, nullptr);
    if (rv == 0) rv = cardfs_write(ctx, &path, 0, rec.p, uint16_t(len));
  } else {
    rv = cardfs_create(ctx, &path, efKind, uint16_t(len), ac, nullptr, rec.p);
  }
  // An already existing file is left alone: it belongs to another object, and the removal below
  // would destroy it.
  if (rv != 0 && rv != VX_E_ALREADY_EXISTS) {
    // The card may have made the file although its answer was lost: a
    // creation that failed leaves no record behind.
    (void)cardfs_clearCachedFileInfo(ctx, &path);
    (void)cardfs_delete(ctx, &path);
  }
  // Runs on failure as well, since a secret value may have reached the cache before the error.
  dropPublicCopy(ctx, cls, &path);
  return t.leave(rv);
}

// For the classes that are a single file. Certificates and private keys need a DF first and are
// refused. *object is set only on success.
CK_RV format5CreateRegular(CardContext* ctx, Template* tmpl, EngineHandle* object) noexcept {
  vx::Trace t(kComponent, "format5CreateRegular");
  t.enter();
  const int cls = classOfTemplate(tmpl);
  if (cls < 0 || cls == FORMAT5_CLASS_CERT || cls == FORMAT5_CLASS_PRIVATE) return t.leave(CKR_TEMPLATE_INCONSISTENT);
  uint16_t id = 0;
  CK_RV rv = format5GetFreeFileId(ctx, cls, &id);
  if (rv != 0) return t.leave(rv);
  rv = format5CreateRegularFile(ctx, id, tmpl);
  if (rv != 0) return t.leave(rv);
  *object = id;
  t.hex("object", id);
  return t.leave(CKR_OK);
}

// Makes the DF, then the value, then the record. The checks that need no card access come first,
// and *object is set only when all three files exist.
CK_RV format5CreateCert(CardContext* ctx, Template* tmpl, EngineHandle* object) noexcept {
  vx::Trace t(kComponent, "format5CreateCert");
  t.enter();
  if (classOfTemplate(tmpl) != FORMAT5_CLASS_CERT) return t.leave(CKR_TEMPLATE_INCONSISTENT);
  TemplateAttr* value = tFind(tmpl, CKA_VALUE);
  const uint8_t* valueBytes = nullptr;
  size_t valueLen = 0;
  nodeBytes(value, &valueBytes, &valueLen);
  // An absent value is refused here; nodeBytes alone would not tell it from an empty one.
  if (value == nullptr) return t.leave(CKR_TEMPLATE_INCOMPLETE);
  // The value file's size is 16 bits: a longer value is refused, never cut.
  if (valueLen > FORMAT5_MAX_FIELD) return t.leave(CKR_ATTRIBUTE_VALUE_INVALID);
  const bool destroyable = tGet(tmpl, VXCKA_DESTROYABLE, 1) != 0;
  if (askOwnerQuestions(ctx) != CKR_OK) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  const Owners o = ownersOf(ctx, FORMAT5_CLASS_CERT, tmpl);
  // Differs from o.delOwner for an applet certificate outside FIPS mode: there o.delOwner leaves
  // the record deletable, while the DF and the value get AC_NEVER here.
  const uint8_t certDel = destroyable ? format5GetDelOwner(ctx, FORMAT5_CLASS_CERT, o.owner) : AC_NEVER;

  uint16_t id = 0;
  CK_RV rv = format5GetFreeFileId(ctx, FORMAT5_CLASS_CERT, &id);
  if (rv != 0) return t.leave(rv);

  CardPath dir, valuePath;
  format5GetRegularDir(&dir, id);
  getCertValuePath(&valuePath, id);
  uint8_t ac[FS_AC_SIZE];
  cardfs_acInit(ac);
  (void)cardfs_set_access(ctx, ac, FS_AC_OS4_DF_POS0, AC_ALWAYS);
  (void)cardfs_set_access(ctx, ac, FS_AC_CREATE, AC_ALWAYS);
  (void)cardfs_set_access(ctx, ac, FS_AC_DELETE, certDel);
  rv = cardfs_create(ctx, &dir, ctx->fsEngine->fileType[FS_TYPE_DF], 0, ac, nullptr, nullptr);
  if (rv != 0) return t.leave(rv);

  // The value goes before the record: the record makes the object, so an
  // interrupted creation never leaves a listed certificate without its value.
  cardfs_acInit(ac);
  (void)cardfs_set_access(ctx, ac, FS_AC_READ, o.owner);
  (void)cardfs_set_access(ctx, ac, FS_AC_DELETE, certDel);
  rv = cardfs_create(ctx, &valuePath, ctx->fsEngine->fileType[FS_TYPE_EF], uint16_t(valueLen), ac, nullptr,
                     valueBytes);
  // Passes the same template on. Its CKA_VALUE is ignored by the record encoder, because the
  // certificate table has no such field.
  if (rv == 0) rv = format5CreateRegularFile(ctx, id, tmpl);
  // The id is not given to the caller, so the half-made object could not be deleted through a
  // handle later.
  if (rv != 0) {
    t.out("certificate not made, removing what was made");
    (void)format5RemoveObjectDir(ctx, id);
    return t.leave(rv);
  }
  *object = id;
  t.hex("object", id);
  format5SynchMinidriver(ctx);
  return t.leave(CKR_OK);
}

// ---- Writing ---------------------------------------------------------------------------------

CK_RV format5WriteRegular(CardContext* ctx, EngineHandle object, Template* tmpl) noexcept {
  vx::Trace t(kComponent, "format5WriteRegular");
  t.hex("object", object).enter();
  // Also guarantees that the table lookup below gives a table.
  if (!validObjectHandle(object)) return t.leave(CKR_OBJECT_HANDLE_INVALID);
  const int cls = format5HandleClass(object);
  const int cardos = isCardos(ctx) ? 1 : 0;
  const Format5Field* kind = format5KindTable(cls, cardos);
  CardPath path;
  format5GetRegularPath(&path, uint16_t(object));
  FsFileInfo info{};
  CK_RV rv = cardfs_getFileInfo(ctx, &path, &info);
  if (rv != 0) return t.leave(rv);
  // Each condition but AC_ALWAYS leads to the user's login, before the record is read or written.
  if (cardfs_get_access(ctx, info.ac, FS_AC_UPDATE) != AC_ALWAYS) {
    rv = format5EnsureLoginUser(ctx);
    if (rv != 0) return t.leave(rv);
  }
  HeapBlock old, rec;
  size_t oldLen = 0, len = 0;
  rv = readRecord(ctx, object, &path, kind, &old, &oldLen);
  if (rv != 0) return t.leave(rv);
  // The old record is merged in, so the template needs to hold only the attributes that change.
  rv = format5RecordUpdate(kind, tmpl, old.p, oldLen, cardos, &rec.p, &len);
  if (rv != 0) return t.leave(rv);
  if (len != oldLen) {
    // Another size: the new record goes whole into a staging copy before the
    // old one is deleted, so the record is never lost.
    rv = cardfs_replace(ctx, &path, rec.p, uint16_t(len));
  } else {
    // With equal lengths only the span from the first to the last differing byte is written. Old
    // 01 02 03 04 05 and new 01 09 03 08 05 give first 1 and last 3, so three bytes go to offset
    // 1. Identical records cause no write.
    size_t first = 0;
    while (first < len && old.p[first] == rec.p[first]) ++first;
    if (first < len) {
      // The backward search must stop somewhere, and it does: the byte at first is known to
      // differ.
      size_t last = len - 1;
      while (last > first && old.p[last] == rec.p[last]) --last;
      rv = cardfs_write(ctx, &path, uint16_t(first), rec.p + first, uint16_t(last - first + 1));
    }
  }
  dropPublicCopy(ctx, cls, &path);
  if (rv != 0) return t.leave(rv);
  // Only a false CKA_MODIFIABLE has an effect, and only after the contents are written; closing
  // the update condition first would lock out this very write. A true value does not reopen a
  // record.
  TemplateAttr* m = tFind(tmpl, CKA_MODIFIABLE);
  if (m != nullptr && aGet(m) == 0) {
    // Read the conditions again: a resize may have rebuilt the file.
    FsFileInfo now{};
    rv = cardfs_getFileInfo(ctx, &path, &now);
    if (rv != 0) return t.leave(rv);
    uint8_t ac[FS_AC_SIZE];
    // The other positions are taken over from the file, because the whole set is written back.
    std::memcpy(ac, now.ac, FS_AC_SIZE);
    if (cardfs_get_access(ctx, ac, FS_AC_UPDATE) != AC_NEVER) {
      // One-way: nobody may open the update condition again either.
      (void)cardfs_set_access(ctx, ac, FS_AC_UPDATE, AC_NEVER);
      (void)cardfs_set_access(ctx, ac, FS_AC_ADMIN, AC_NEVER);
      rv = cardfs_setAC(ctx, &path, ac);
    }
  }
  return t.leave(rv);
}

// ---- Reading -------------------------------------------------------------------------------------

CK_RV format5ReadRegularAttr(CardContext* ctx, EngineHandle object, TemplateAttr* attr) noexcept {
  vx::Trace t(kComponent, "format5ReadRegularAttr");
  t.hex("object", object).hex("type", attr->type).enter();
  // An attribute the object does not have is reported in attr with CKR_OK returned, so one bad
  // attribute need not end a longer request. Other codes mean that the object could not be read.
  if (!validObjectHandle(object)) return t.leave(CKR_OBJECT_HANDLE_INVALID);
  const int cls = format5HandleClass(object);
  const int cardos = isCardos(ctx) ? 1 : 0;
  const Format5Field* kind = format5KindTable(cls, cardos);
  const CK_ATTRIBUTE_TYPE type = attr->type;

  // The class number in the handle is the PKCS#11 class itself, so no card access is needed.
  if (type == CKA_CLASS) {
    aStore_value(attr, CK_ULONG(cls));
    return t.leave(CKR_OK);
  }
  // The tables of public and private keys have no type field; these objects are RSA keys
  // throughout.
  if (type == CKA_KEY_TYPE && (cls == FORMAT5_CLASS_PUBLIC || cls == FORMAT5_CLASS_PRIVATE)) {
    aStore_value(attr, CKK_RSA);
    return t.leave(CKR_OK);
  }
  CardPath path;
  format5GetRegularPath(&path, uint16_t(object));
  // A record whose replacement was interrupted is settled before anything of
  // it is read.
  (void)cardfs_recover(ctx, &path);
  FsFileInfo info{};
  CK_RV rv;
  // These three are not in the record but are derived from the access conditions set at creation.
  if (type == CKA_PRIVATE || type == CKA_MODIFIABLE || type == VXCKA_DESTROYABLE) {
    rv = cardfs_getFileInfo(ctx, &path, &info);
    if (rv != 0) return t.leave(rv);
    bool v;
    if (type == CKA_PRIVATE) {
      // With a login required, the read condition tells. Without one it is open for private
      // objects too, and the mark at privacyKind decides instead.
      v = format5_LOGIN_REQUIRED(ctx) ? cardfs_get_access(ctx, info.ac, FS_AC_READ) != AC_ALWAYS
                                      : cardfs_get_access(ctx, info.ac, privacyKind(ctx)) != AC_ALWAYS;
    } else if (type == CKA_MODIFIABLE) {
      v = cardfs_get_access(ctx, info.ac, FS_AC_UPDATE) != AC_NEVER;
    } else if (cls == FORMAT5_CLASS_CERT && !cardos && format5IsFips(ctx) == 0) {
      // Mirrors ownersOf: this kind of certificate carries the refusal on its DF, and its record
      // would wrongly read as destroyable.
      CardPath dir;
      format5GetRegularDir(&dir, uint16_t(object));
      FsFileInfo dirInfo{};
      rv = cardfs_getFileInfo(ctx, &dir, &dirInfo);
      if (rv != 0) return t.leave(rv);
      v = cardfs_get_access(ctx, dirInfo.ac, FS_AC_DELETE) != AC_NEVER;
    } else {
      v = cardfs_get_access(ctx, info.ac, FS_AC_DELETE) != AC_NEVER;
    }
    aStore_value(attr, v ? 1 : 0);
    return t.leave(CKR_OK);
  }

  // Everything else comes from the record: find the field first, so that an
  // attribute the kind does not hold costs no card access.
  bool inTable = format5FlagBit(type) != 0 && kind[0].type == FORMAT5_FLAG_WORD;
  // Not stored, but computed from the length of the modulus.
  bool modulusBits = type == CKA_MODULUS_BITS && cls == FORMAT5_CLASS_PUBLIC;
  for (const Format5Field* f = kind; !inTable && f->size != 0; ++f) inTable = f->type == type;
  if (!inTable && !modulusBits) {
    t.hex("a->type", type).out("Invalid attribute type");
    aError(attr, CKR_ATTRIBUTE_TYPE_INVALID);
    return t.leave(CKR_OK);
  }
  rv = cardfs_getFileInfo(ctx, &path, &info);
  if (rv != 0) return t.leave(rv);
  // Asked before the read, so a private record prompts for the login here and not through a
  // refused read.
  if (cardfs_get_access(ctx, info.ac, FS_AC_READ) != AC_ALWAYS) {
    rv = format5EnsureLoginUser(ctx);
    if (rv != 0) return t.leave(rv);
  }
  HeapBlock rec;
  size_t len = 0;
  rv = readRecord(ctx, object, &path, kind, &rec, &len);
  if (rv != 0) return t.leave(rv);
  Format5FieldView v{};
  // A flag attribute is looked up as the flag word that holds its bit; the modulus size goes
  // through the modulus.
  const CK_ATTRIBUTE_TYPE lookFor =
      modulusBits ? CKA_MODULUS : (format5FlagBit(type) != 0 && type != CKA_KEY_TYPE ? FORMAT5_FLAG_WORD : type);
  if (format5RecordFind(kind, rec.p, len, cardos, lookFor, &v) != 1) return t.leave(CKR_DEVICE_ERROR);
  const uint8_t* p = rec.p + v.valueOffset;
  if (modulusBits) {
    // A modulus of 256 bytes gives 2048.
    aStore_value(attr, CK_ULONG(v.valueLength * 8));
  } else if (lookFor == FORMAT5_FLAG_WORD) {
    // For the word 0x0410, CKA_SIGN (0x0010) answers 1 and CKA_VERIFY (0x0020) answers 0.
    const uint16_t w = uint16_t((p[0] << 8) | p[1]);
    aStore_value(attr, (w & format5FlagBit(type)) != 0 ? 1 : 0);
  } else if (type == CKA_START_DATE || type == CKA_END_DATE) {
    const uint16_t days = uint16_t((p[0] << 8) | p[1]);
    CK_DATE date;
    // The product is formed in 64 bits, since a late day such as 60000 gives 5184000000 seconds,
    // beyond 32 bits. No date, or one that does not convert, is answered with an empty value.
    if (days == FORMAT5_NO_DATE || timeToCkDate(&date, time_t(int64_t(days) * 86400)) == 0)
      aStore(attr, nullptr, 0);
    else
      aStore_date(attr, date);
  } else if (type == CKA_KEY_TYPE) {
    // The code alone can't name the DES variant, so the value field is looked up for its length;
    // the value itself is not handed out here.
    Format5FieldView val{};
    if (format5RecordFind(kind, rec.p, len, cardos, CKA_VALUE, &val) != 1) return t.leave(CKR_DEVICE_ERROR);
    aStore_value(attr, format5KeyTypeOfCode(p[0], val.valueLength));
  } else if (type == CKA_CERTIFICATE_CATEGORY) {
    aStore_value(attr, p[0] == 2 ? 2 : 0);
  } else {
    // What remains are the variable fields, which are returned as stored.
    aStore(attr, p, int32_t(v.valueLength));
  }
  return t.leave(CKR_OK);
}

// Answers the attributes that depend on the certificate itself and passes the rest to
// format5ReadRegularAttr.
CK_RV format5ReadCertAttr(CardContext* ctx, EngineHandle object, TemplateAttr* attr) noexcept {
  vx::Trace t(kComponent, "format5ReadCertAttr");
  t.hex("object", object).hex("type", attr->type).enter();
  if (format5HandleClass(object) != FORMAT5_CLASS_CERT) return t.leave(CKR_OBJECT_HANDLE_INVALID);
  const CK_ATTRIBUTE_TYPE type = attr->type;
  if (type == CKA_CERTIFICATE_TYPE) {
    aStore_value(attr, CKC_X_509);
    return t.leave(CKR_OK);
  }
  // The certificate record has no dates: they are taken from the validity period in the DER value.
  if (type != CKA_VALUE && type != CKA_START_DATE && type != CKA_END_DATE)
    return t.leave(format5ReadRegularAttr(ctx, object, attr));
  CardPath path;
  getCertValuePath(&path, uint16_t(object));
  // The value of a private certificate is guarded like its record.
  FsFileInfo info{};
  CK_RV rv = cardfs_getFileInfo(ctx, &path, &info);
  if (rv != 0) return t.leave(rv);
  if (cardfs_get_access(ctx, info.ac, FS_AC_READ) != AC_ALWAYS) {
    rv = format5EnsureLoginUser(ctx);
    if (rv != 0) return t.leave(rv);
  }
  HeapBlock value;
  CK_ULONG len = 0;
  rv = cardfs_readWholeFile(ctx, &path, &value.p, &len);
  if (rv != 0) return t.leave(rv);
  if (type == CKA_VALUE) {
    aStore(attr, value.p, int32_t(len));
    return t.leave(CKR_OK);
  }
  int64_t when = 0;
  const int ok = type == CKA_START_DATE ? vxX509GetNotBefore(value.p, len, &when)
                                        : vxX509GetNotAfter(value.p, len, &when);
  // A value that does not parse answers eight zero bytes.
  CK_DATE date;
  std::memset(&date, 0, sizeof date);
  // Cleared again, so that the answer is all zero whatever a failed conversion left in date.
  if (ok != 1 || timeToCkDate(&date, time_t(when)) == 0) std::memset(&date, 0, sizeof date);
  aStore_date(attr, date);
  return t.leave(CKR_OK);
}

// ---- Deleting and sizes --------------------------------------------------------------------------------

CK_RV format5DelRegular(CardContext* ctx, EngineHandle object) noexcept {
  vx::Trace t(kComponent, "format5DelRegular");
  t.hex("object", object).enter();
  if (!validObjectHandle(object)) return t.leave(CKR_OBJECT_HANDLE_INVALID);
  CardPath path;
  format5GetRegularPath(&path, uint16_t(object));
  FsFileInfo info{};
  CK_RV rv = cardfs_getFileInfo(ctx, &path, &info);
  if (rv != 0) return t.leave(rv);
  // The conditions of the file, not the class, decide which login is needed.
  const uint8_t del = cardfs_get_access(ctx, info.ac, FS_AC_DELETE);
  // Where both may delete, the SO goes first if its key is at hand. When no key fits the
  // condition, no login is made and the card decides on the deletion.
  if ((del == AC_SO || del == AC_USER_OR_SO) && ctx->soKey != nullptr) {
    rv = format5EnsureLoginSO(ctx);
  } else if ((del == AC_USER || del == AC_USER_OR_SO) && ctx->userKey != nullptr) {
    rv = format5EnsureLoginUser(ctx);
  }
  if (rv != 0) return t.leave(rv);
  rv = cardfs_delete(ctx, &path);
  // Not found and access denied are clear answers and are returned as they are; after other errors
  // the file's state is in doubt.
  if (rv != 0 && rv != VX_E_NOT_FOUND && rv != VX_E_ACCESS_DENIED) {
    // The answer may be lost although the card deleted the file.
    (void)cardfs_clearCachedFileInfo(ctx, &path);
    FsFileInfo now{};
    // The cached information was dropped above, as it would still show the file. Only a clear "not
    // found" turns the error into success.
    if (cardfs_getFileInfo(ctx, &path, &now) == VX_E_NOT_FOUND) rv = 0;
  }
  dropPublicCopy(ctx, format5HandleClass(object), &path);
  return t.leave(rv);
}

bool format5HasRecord(CardContext* ctx, uint16_t id) noexcept {
  CardPath record;
  format5GetRegularPath(&record, id);
  (void)cardfs_recover(ctx, &record);
  FsFileInfo info{};
  // Other errors count as "record present". Otherwise a passing read error would make
  // format5DelObjectDir treat a live object as a leftover and clear its files away.
  return cardfs_getFileInfo(ctx, &record, &info) != VX_E_NOT_FOUND;
}

// Empties the DF and then deletes it. Files already gone count as deleted, so the call can be
// repeated after an interruption. It makes no login of its own; the callers see to that.
CK_RV format5RemoveObjectDir(CardContext* ctx, uint16_t id) noexcept {
  vx::Trace t(kComponent, "format5RemoveObjectDir");
  t.hex("id", id).enter();
  CardPath dir;
  format5GetRegularDir(&dir, id);
  uint16_t* ids = nullptr;
  CK_ULONG count = 0;
  CK_RV rv = cardfs_directory(ctx, &dir, &ids, &count);
  if (rv == VX_E_NOT_FOUND) rv = 0;
  // Stops at the first file that can't be deleted, and the DF then stays as well.
  for (CK_ULONG i = 0; rv == 0 && i < count; ++i) {
    CardPath file;
    sc_copyPath(&file, &dir);
    (void)sc_pushPath(&file, ids[i]);
    rv = cardfs_delete(ctx, &file);
    if (rv == VX_E_NOT_FOUND) rv = 0;
  }
  if (ids != nullptr) vxFreeMemory(ids);
  if (rv == 0) rv = cardfs_delete(ctx, &dir);
  if (rv == VX_E_NOT_FOUND) rv = 0;
  return t.leave(rv);
}

// Deletes the record first, because the record is what makes the object: if that fails, the
// remaining files stay untouched and the object is still whole.
CK_RV format5DelObjectDir(CardContext* ctx, EngineHandle object) noexcept {
  vx::Trace t(kComponent, "format5DelObjectDir");
  t.hex("object", object).enter();
  const uint16_t id = uint16_t(object);
  CardPath record;
  format5GetRegularPath(&record, id);
  CK_RV rv = format5HasRecord(ctx, id) ? format5DelRegular(ctx, object) : CK_RV(VX_E_NOT_FOUND);
  // Also covers an access-denied answer, which format5DelRegular returns without looking again.
  if (rv != 0 && rv != VX_E_NOT_FOUND) {
    // The answer may be lost although the card deleted the record.
    (void)cardfs_clearCachedFileInfo(ctx, &record);
    FsFileInfo info{};
    if (cardfs_getFileInfo(ctx, &record, &info) == VX_E_NOT_FOUND) rv = 0;
  }
  if (rv == VX_E_NOT_FOUND) {
    // An earlier destroy got this far: what is left goes now.
    CardPath dir;
    format5GetRegularDir(&dir, id);
    FsFileInfo info{};
    // Neither record nor DF exists, so the handle names nothing.
    if (cardfs_getFileInfo(ctx, &dir, &info) == VX_E_NOT_FOUND) return t.leave(CK_RV(CKR_OBJECT_HANDLE_INVALID));
    // The login normally comes with format5DelRegular, which was not run or found no record in
    // this case. A failure is not reported: the clean-up is then tried without it.
    if (ctx->userKey != nullptr) (void)format5EnsureLoginUser(ctx);
    rv = 0;
  }
  if (rv != 0) return t.leave(rv);
  // The record is gone, and with it the object: what is left is clean-up,
  // done again by a repeat or the next listing when it fails now.
  (void)format5RemoveObjectDir(ctx, id);
  return t.leave(CK_RV(CKR_OK));
}

CK_RV format5DelCert(CardContext* ctx, EngineHandle object) noexcept {
  vx::Trace t(kComponent, "format5DelCert");
  t.hex("object", object).enter();
  if (format5HandleClass(object) != FORMAT5_CLASS_CERT) return t.leave(CKR_OBJECT_HANDLE_INVALID);
  // A certificate whose DF can never be deleted keeps all its files: without
  // this check an applet record (deletable there) would go and leave the
  // value and the DF behind as a broken object.
  CardPath path;
  format5GetRegularDir(&path, uint16_t(object));
  FsFileInfo dirInfo{};
  CK_RV rv = cardfs_getFileInfo(ctx, &path, &dirInfo);
  if (rv != 0) return t.leave(rv);
  // This is the condition format5CreateCert sets for VXCKA_DESTROYABLE false.
  if (cardfs_get_access(ctx, dirInfo.ac, FS_AC_DELETE) == AC_NEVER) {
    t.out("certificate not destroyable");
    return t.leave(CK_RV(VX_E_ACCESS_DENIED));
  }
  rv = format5DelObjectDir(ctx, object);
  if (rv != 0) return t.leave(rv);
  // Called after the set of certificates has changed, as at the end of format5CreateCert.
  format5SynchMinidriver(ctx);
  return t.leave(CKR_OK);
}

// Gives the size of the record file alone. For an object with a DF, the other files in it are not
// counted; *size is set only on success.
CK_RV format5GetSize_Regular(CardContext* ctx, EngineHandle object, CK_ULONG* size) noexcept {
  vx::Trace t(kComponent, "format5GetSize_Regular");
  t.hex("object", object).enter();
  if (!validObjectHandle(object)) return t.leave(CKR_OBJECT_HANDLE_INVALID);
  CardPath path;
  format5GetRegularPath(&path, uint16_t(object));
  FsFileInfo info{};
  CK_RV rv = cardfs_getFileInfo(ctx, &path, &info);
  if (rv != 0) return t.leave(rv);
  *size = fsInfoSize(&info);
  t.num("size", *size);
  return t.leave(CKR_OK);
}

// Adds the record and the DER value: a record of 40 bytes and a value of 1000 give 1040. The
// handle's class range is checked by the first call, and an error in either part leaves *size
// untouched.
CK_RV format5GetSize_Cert(CardContext* ctx, EngineHandle object, CK_ULONG* size) noexcept {
  vx::Trace t(kComponent, "format5GetSize_Cert");
  t.hex("object", object).enter();
  CK_ULONG record = 0;
  CK_RV rv = format5GetSize_Regular(ctx, object, &record);
  if (rv != 0) return t.leave(rv);
  CardPath path;
  getCertValuePath(&path, uint16_t(object));
  FsFileInfo info{};
  rv = cardfs_getFileInfo(ctx, &path, &info);
  if (rv != 0) return t.leave(rv);
  *size = record + fsInfoSize(&info);
  t.num("size", *size);
  return t.leave(CKR_OK);
}
