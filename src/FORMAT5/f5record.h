// The format5 object record: the packed attribute file of a data object,
// certificate, public, private or secret key.
//
// A record is the concatenation of the fields of its class's kind table, in
// table order, with no header. A variable field is a length prefix and the
// value (CardOS: 2 bytes big-endian; applet: 1 byte for 0 to 254, else FF and
// 2 bytes big-endian); the fixed fields are the 2-byte flag word, 2-byte
// day-count dates (0xFFFF empty), the 1-byte key type code and the 1-byte
// certificate category. Bytes after the last field are kept through every
// update. Records come from the card and are checked before use.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>

struct Template;

// One row of a kind table; a row of size 0 ends the table.
struct Format5Field {
  uint32_t size;           // bytes of a fixed field, or FORMAT5_VAR
  CK_ATTRIBUTE_TYPE type;  // attribute, or FORMAT5_FLAG_WORD
};
constexpr uint32_t FORMAT5_VAR = 0xFFFFFFFFu;
constexpr CK_ATTRIBUTE_TYPE FORMAT5_FLAG_WORD = 0xFFFFFFFFul;
// Longest value of a variable field (and longest record).
constexpr size_t FORMAT5_MAX_FIELD = 0xFFFF;
// Stored date meaning "empty".
constexpr uint16_t FORMAT5_NO_DATE = 0xFFFF;

extern const Format5Field kindData[];
extern const Format5Field kindCert[];
extern const Format5Field kindPubKey[];
extern const Format5Field kindPrvKey_cardos[];
extern const Format5Field kindPrvKey_vxj[];
extern const Format5Field kindSecKey[];

// Bit of each boolean attribute in the flag word.
struct Format5FlagMask {
  CK_ATTRIBUTE_TYPE type;
  uint16_t bit;
};
extern const Format5FlagMask flagMasks[16];
// The bit of a boolean attribute, 0 when it has none.
uint16_t format5FlagBit(CK_ATTRIBUTE_TYPE type) noexcept;

// The kind table of an object class (0 to 4; class 3 by card kind), or null.
const Format5Field* format5KindTable(int cls, int cardos) noexcept;

// One field located in a record.
struct Format5FieldView {
  size_t offset;       // start of the field (its prefix for a variable field)
  size_t valueOffset;  // start of the value
  size_t valueLength;  // value bytes
  size_t end;          // first byte after the field
};

// True when every field of the kind table lies complete within the record.
bool format5RecordConsistent(const Format5Field* kind, const uint8_t* rec, size_t len, int cardos) noexcept;
// Locates the field of an attribute (FORMAT5_FLAG_WORD for the flag word).
// 1 found, 0 the kind table has no such field, -1 the record is inconsistent.
int format5RecordFind(const Format5Field* kind, const uint8_t* rec, size_t len, int cardos, CK_ATTRIBUTE_TYPE type,
                      Format5FieldView* view) noexcept;

// Builds a new record from the kind table, the template and the old record
// (null on creation) into a new block (vxAllocateMemory; the caller frees
// it). 0; CKR_DEVICE_ERROR for an inconsistent old record; CKR_TEMPLATE_INCOMPLETE
// when a creation template lacks a field other than the flag word;
// CKR_ATTRIBUTE_VALUE_INVALID for a value over 65535 bytes, a date past the
// last storable day, or a record over 65535 bytes; CKR_HOST_MEMORY.
CK_RV format5RecordUpdate(const Format5Field* kind, Template* tmpl, const uint8_t* old, size_t oldLen, int cardos,
                          uint8_t** out, size_t* outLen) noexcept;

// Key type code of a CKK_* value and back (the DES family by value length).
uint8_t format5KeyTypeCode(CK_ULONG keyType) noexcept;
CK_KEY_TYPE format5KeyTypeOfCode(uint8_t code, size_t valueLength) noexcept;
// Stored day count of an 8-byte CK_DATE value; FORMAT5_NO_DATE for any other
// length or a date that cannot be converted; -1 for a day past 0xFFFE.
int32_t format5DateToDays(const void* value, int32_t length) noexcept;
