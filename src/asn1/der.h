// BER/DER reader and DER writer, object identifiers and times.
//
// The reader walks encoded data in place, one TLV at a time, into DerItem
// records. Every read is bounded: derBlock always gets the address just past
// the input, and a child read is bounded by its parent's content. Indefinite
// lengths are accepted on constructed tags only; the reader finds their
// end-of-contents octets when it reads the item (walking the nested contents
// with a depth limit), so every item it returns has a known end.
//
// Functions return 1 for success and 0 for failure.
#pragma once

#include <cstddef>
#include <cstdint>

// Deepest nesting of indefinite-length items the reader follows, and of
// constructed OCTET STRING segments that are assembled.
constexpr int DER_MAX_DEPTH = 32;

// One TLV found by the reader. All pointers point into the input, except
// content/cursor/end of an owned item (a heap buffer the item's user frees
// with vxFreeMemory). An item is present when content is non-null; an item
// that failed to read is all zeros.
struct DerItem {
  uint32_t tag;         // the tag byte
  uint32_t owned;       // 1 when content points into a heap buffer to free
  uint32_t indefinite;  // 1 when the item was written with an indefinite length
  uint32_t reserved;
  const uint8_t* start;    // the tag byte
  const uint8_t* content;  // first content byte
  const uint8_t* cursor;   // where the next child is read; starts at content
  const uint8_t* end;      // just after the content (the end-of-contents octets
                           // of an indefinite item begin here)
  const uint8_t* after;    // just after the whole encoding (end, or end + 2)
  DerItem* parent;         // the enclosing item whose cursor moved past this one
};

// Content length and whole-encoding length of a present item.
inline size_t derLength(const DerItem& it) { return size_t(it.end - it.content); }
inline size_t derWholeLength(const DerItem& it) { return size_t(it.after - it.start); }
inline bool derPresent(const DerItem& it) { return it.content != nullptr; }

// Reads the TLV at data (bounded by limit, which must not be null) into item.
// expectedTag 0 accepts any tag. Fails (item all zeros) for: null data or
// limit, fewer than 2 bytes before the limit, a tag mismatch, a high tag
// number, a length form with more than 4 length bytes or length bytes past the
// limit, content past the limit, an indefinite length on a primitive tag or
// without matching end-of-contents octets inside the limit.
int derBlock(uint32_t expectedTag, DerItem* item, const uint8_t* data, const uint8_t* limit);

// Child read: the TLV at the parent's cursor, bounded by the parent's end. On
// success child->parent = parent and the parent's cursor moves past the child.
// On failure the child is all zeros and the parent does not move.
int derChild(uint32_t expectedTag, DerItem* child, DerItem* parent);

// Close of a present constructed item: 1 when all children were consumed
// (cursor == end). A strict caller refuses the structure on 0; a lenient
// caller goes on.
int derClose(const DerItem* item);

// True when the parent's cursor is at its end (no more children).
bool derAtEnd(const DerItem* item);

// The item's content holds exactly the DER encoding of the dotted text.
int isOID(const DerItem* item, const char* text);

// Dotted text to DER content (at most 64 bytes); *outLen gets the length.
int oidEncode(const char* text, uint8_t* out, size_t* outLen);

// DER content to dotted text (out holds 256 bytes; empty text after a failure
// at the first arc). Arcs must be minimal (no leading 0x80 byte) and fit in
// 32 bits.
int oidDecode(const uint8_t* content, size_t length, char* out);

// UTCTime (tag 23) or GeneralizedTime (tag 24) to seconds since 1970 UTC.
int derTime(const DerItem* item, int64_t* time);

// The part after the year digits: MMDDhhmm[ss][Z|+hhmm|-hhmm]. A null time
// only checks the form.
int readTime(int year, const char* text, size_t length, int64_t* time);

// Copies the content and a terminating zero into out (256 bytes); content
// longer than 255 bytes, or holding a zero byte, gives 0.
int der_UTF8(const DerItem* item, char* out);

// ---- Writer ------------------------------------------------------------------
// Each writer returns the position after what it wrote. With a null buffer
// nothing is written and only positions are computed.

size_t vxasn1SetUnsignedIntegerData(uint8_t* buffer, size_t pos, uint32_t value);
size_t vxasn1SetLength(uint8_t* buffer, size_t pos, size_t length);
size_t vxasn1SetUnsignedInteger(uint8_t* buffer, size_t pos, uint32_t value);
size_t vxasn1SetBigInteger(uint8_t* buffer, size_t pos, const uint8_t* bytes, size_t length);
// Closes a constructed item opened by writing its tag byte and a one-byte
// length placeholder right before contentStart; moves the content up when the
// length needs more bytes. Returns the new content end.
size_t vxasn1SetBlockEnd(uint8_t* buffer, size_t contentStart, size_t contentEnd);
