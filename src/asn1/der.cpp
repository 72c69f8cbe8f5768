/*
 * Reads BER and writes DER, with object identifier and time conversion on top. derBlock decodes
 * one header into pointers into the input; derChild applies it at the parent's cursor and then
 * moves that cursor, so a structure is read by calling derChild on the same parent in field order.
 * A failed child read leaves the cursor alone, which is how optional fields are probed. The
 * writers are chained by position: each takes an offset and returns the next, so one sequence of
 * calls can first measure without a buffer and then write.
 */
#include "asn1/der.h"

#include <cstdio>
#include <cstring>

#include "TOOL/timeconv.h"

namespace {

struct Header {
  uint32_t tag;
  const uint8_t* content;
  size_t length;  // content length (definite form)
  bool indefinite;
};

// The identifier and length octets at p; everything checked against limit.
bool readHeader(const uint8_t* p, const uint8_t* limit, Header* h) {
  if (p == nullptr || limit == nullptr || p >= limit || limit - p < 2) return false;
  uint32_t tag = p[0];
  if ((tag & 0x1F) == 0x1F) return false;  // high tag numbers are not understood
  uint8_t l = p[1];
  const uint8_t* q = p + 2;
  size_t len = 0;
  bool indefinite = false;
  if (l < 0x80) {
    len = l;
  } else if (l == 0x80) {
    if ((tag & 0x20) == 0) return false;  // only constructed items may be indefinite
    indefinite = true;
  } else {
    size_t n = l & 0x7F;
    if (n > 4) return false;  // more than a 32-bit length
    if (size_t(limit - q) < n) return false;
    // 30 82 01 00 gives n = 2 and len = 0x0100 = 256. Lengths written longer than needed, such as
    // 81 05, are accepted.
    for (size_t i = 0; i < n; ++i) len = (len << 8) | q[i];
    q += n;
  }
  // Compares with the bytes left instead of adding len to q first, so no pointer past the input is
  // formed.
  if (!indefinite && len > size_t(limit - q)) return false;
  h->tag = tag;
  h->content = q;
  h->length = len;
  h->indefinite = indefinite;
  return true;
}

// Finds the end-of-contents octets of an indefinite item whose content starts
// at p; null when they are missing before limit or the nesting is too deep.
const uint8_t* findEndOfContents(const uint8_t* p, const uint8_t* limit, int depth) {
  if (depth > DER_MAX_DEPTH) return nullptr;
  for (;;) {
    if (limit - p < 2) return nullptr;
    // Tested only where an item may begin. Zero bytes inside a definite item are skipped with its
    // content and cannot end the search early.
    if (p[0] == 0 && p[1] == 0) return p;
    Header h;
    if (!readHeader(p, limit, &h)) return nullptr;
    if (h.indefinite) {
      const uint8_t* eoc = findEndOfContents(h.content, limit, depth + 1);
      if (eoc == nullptr) return nullptr;
      p = eoc + 2;
    } else {
      p = h.content + h.length;
    }
  }
}

}  // namespace

int derBlock(uint32_t expectedTag, DerItem* item, const uint8_t* data, const uint8_t* limit) {
  if (item == nullptr) return 0;
  // Cleared before any check, so every failure below leaves an item that derPresent reports as
  // absent.
  std::memset(item, 0, sizeof *item);
  Header h;
  if (!readHeader(data, limit, &h)) return 0;
  if (expectedTag != 0 && expectedTag != h.tag) return 0;
  const uint8_t* end;
  const uint8_t* after;
  if (h.indefinite) {
    // The depth starts at 1 for this item, so 32 nested indefinite items are accepted and a 33rd
    // is refused.
    end = findEndOfContents(h.content, limit, 1);
    if (end == nullptr) return 0;
    // end stops before the two marker octets so that child reads do not see them; after skips them
    // so that the next sibling is read from the right place.
    after = end + 2;
  } else {
    end = h.content + h.length;
    after = end;
  }
  item->tag = h.tag;
  item->indefinite = h.indefinite ? 1 : 0;
  item->start = data;
  item->content = h.content;
  item->cursor = h.content;
  item->end = end;
  item->after = after;
  return 1;
}

int derChild(uint32_t expectedTag, DerItem* child, DerItem* parent) {
  if (child == nullptr) return 0;
  // A parent that failed to read is all zeros and is caught here, so reads below it fail too.
  if (parent == nullptr || parent->content == nullptr || parent->cursor == nullptr) {
    std::memset(child, 0, sizeof *child);
    return 0;
  }
  if (!derBlock(expectedTag, child, parent->cursor, parent->end)) return 0;
  child->parent = parent;
  parent->cursor = child->after;
  return 1;
}

int derClose(const DerItem* item) {
  return item != nullptr && item->content != nullptr && item->cursor == item->end ? 1 : 0;
}

bool derAtEnd(const DerItem* item) {
  // An absent item counts as finished, so a loop over its children stops at once; derClose gives 0
  // for the same item.
  return item == nullptr || item->content == nullptr || item->cursor >= item->end;
}

// ---- Object identifiers -------------------------------------------------------

namespace {

// Appends value in base 128 (most significant group first).
bool putBase128(uint64_t value, uint8_t* out, size_t* pos, size_t cap) {
  // Ten groups of 7 bits hold any 64-bit value. They are collected lowest first and written in
  // reverse, with the top bit set on all but the last: 840 = 6 * 128 + 72 becomes 86 48.
  uint8_t tmp[10];
  size_t n = 0;
  do {
    tmp[n++] = uint8_t(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  if (cap - *pos < n) return false;
  for (size_t i = 0; i < n; ++i) out[(*pos)++] = uint8_t(tmp[n - 1 - i] | (i + 1 < n ? 0x80 : 0));
  return true;
}

}  // namespace

int oidEncode(const char* text, uint8_t* out, size_t* outLen) {
  if (text == nullptr || out == nullptr) return 0;
  constexpr size_t kMax = 64;
  uint8_t buf[kMax];
  size_t pos = 0;
  uint64_t first = 0;
  int arcs = 0;
  const char* p = text;
  for (;;) {
    if (*p < '0' || *p > '9') return 0;  // empty arc or a stray character
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + uint64_t(*p - '0');
      if (v > 0xFFFFFFFFull) return 0;
      ++p;
    }
    ++arcs;
    if (arcs == 1) {
      first = v;
    } else {
      // The first two arcs share one value: 1.2.840 gives 40 * 1 + 2 = 42 (2A), then 86 48. The
      // first arc alone writes nothing.
      uint64_t value = arcs == 2 ? 40 * first + v : v;
      if (!putBase128(value, buf, &pos, kMax)) return 0;
    }
    if (*p == '.') {
      ++p;
      continue;
    }
    // A space ends the identifier too; text after it is ignored.
    if (*p == 0 || *p == ' ') break;
    return 0;
  }
  if (arcs < 2) return 0;
  std::memcpy(out, buf, pos);
  if (outLen != nullptr) *outLen = pos;
  return 1;
}

int oidDecode(const uint8_t* content, size_t length, char* out) {
  if (out == nullptr) return 0;
  out[0] = 0;
  if (content == nullptr || length == 0) return 0;
  char text[256];
  size_t used = 0;
  size_t i = 0;
  bool firstArc = true;
  while (i < length) {
    // At the start of an arc, 0x80 is a leading group of zero bits. Later in an arc the same byte
    // is valid, so the test stays outside the inner loop.
    if (content[i] == 0x80) {  // a non-minimal arc
      out[0] = 0;
      return 0;
    }
    uint64_t v = 0;
    bool done = false;
    while (i < length) {
      uint8_t b = content[i++];
      v = (v << 7) | (b & 0x7F);
      if (v > 0xFFFFFFFFull) return 0;
      if ((b & 0x80) == 0) {
        done = true;
        break;
      }
    }
    if (!done) return 0;  // a dangling continuation byte
    char piece[32];
    int n;
    if (firstArc) {
      // Splits the shared first value again. Only a first arc of 2 allows a second arc above 39,
      // so values from 80 up belong to it: 42 gives 1.2 and 1079 gives 2.999.
      unsigned a = v < 40 ? 0 : v < 80 ? 1 : 2;
      n = std::snprintf(piece, sizeof piece, "%u.%llu", a, (unsigned long long)(v - 40 * uint64_t(a)));
      firstArc = false;
    } else {
      n = std::snprintf(piece, sizeof piece, ".%llu", (unsigned long long)v);
    }
    if (n < 0 || used + size_t(n) > 255) return 0;
    std::memcpy(text + used, piece, size_t(n));
    used += size_t(n);
  }
  text[used] = 0;
  std::memcpy(out, text, used + 1);
  return 1;
}

int isOID(const DerItem* item, const char* text) {
  if (item == nullptr || item->content == nullptr) return 0;
  uint8_t enc[64];
  size_t n = 0;
  if (!oidEncode(text, enc, &n)) return 0;
  // The length is compared first, so memcmp stays inside the item and a longer identifier with the
  // same prefix does not match.
  return derLength(*item) == n && std::memcmp(item->content, enc, n) == 0 ? 1 : 0;
}

// ---- Times --------------------------------------------------------------------

namespace {

bool twoDigits(const char* p, int* out) {
  if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
  *out = (p[0] - '0') * 10 + (p[1] - '0');
  return true;
}

}  // namespace

int readTime(int year, const char* text, size_t length, int64_t* time) {
  if (text == nullptr || length < 8) return 0;
  int month, day, hour, minute, second = 0;
  if (!twoDigits(text, &month) || !twoDigits(text + 2, &day) || !twoDigits(text + 4, &hour) ||
      !twoDigits(text + 6, &minute))
    return 0;
  const char* p = text + 8;
  size_t n = length - 8;
  // Seconds are optional: a digit here means they are present, while a sign or Z starts the zone.
  if (n >= 2 && p[0] >= '0' && p[0] <= '9') {
    if (!twoDigits(p, &second)) return 0;
    p += 2;
    n -= 2;
  }
  int64_t offset = 0;
  if (n == 0 || (n == 1 && p[0] == 'Z')) {
    offset = 0;
  } else if (n == 5 && (p[0] == '+' || p[0] == '-')) {
    int hh, mm;
    if (!twoDigits(p + 1, &hh) || !twoDigits(p + 3, &mm)) return 0;
    offset = (int64_t(hh) * 60 + mm) * 60;
    if (p[0] == '-') offset = -offset;
  } else {
    return 0;
  }
  int64_t t = date_to_time(year, month, day, hour, minute, second);
  if (t == -1) return 0;
  // The text is local time, ahead of UTC by offset: 12:00 with +0100 has offset 3600 and gives
  // 11:00 UTC.
  if (time != nullptr) *time = t - offset;
  return 1;
}

int derTime(const DerItem* item, int64_t* time) {
  if (item == nullptr || item->content == nullptr) return 0;
  const char* c = reinterpret_cast<const char*>(item->content);
  size_t len = derLength(*item);
  if (item->tag == 23 && len >= 2) {
    int yy;
    if (!twoDigits(c, &yy)) return 0;
    // Two-digit years turn over at 50: 49 means 2049 and 50 means 1950.
    return readTime(yy < 50 ? 2000 + yy : 1900 + yy, c + 2, len - 2, time);
  }
  if (item->tag == 24 && len >= 4) {
    int hi, lo;
    if (!twoDigits(c, &hi) || !twoDigits(c + 2, &lo)) return 0;
    return readTime(hi * 100 + lo, c + 4, len - 4, time);
  }
  return 0;
}

int der_UTF8(const DerItem* item, char* out) {
  if (item == nullptr || item->content == nullptr || out == nullptr) return 0;
  size_t len = derLength(*item);
  if (len > 255) return 0;
  if (std::memchr(item->content, 0, len) != nullptr) return 0;  // would cut the text short
  std::memcpy(out, item->content, len);
  out[len] = 0;
  return 1;
}

// ---- Writer -------------------------------------------------------------------

size_t vxasn1SetUnsignedIntegerData(uint8_t* buffer, size_t pos, uint32_t value) {
  int n = 1;
  while (n < 4 && (value >> (8 * n)) != 0) ++n;
  if (value & 0x80000000u) {
    if (buffer) buffer[pos] = 0;
    ++pos;
  }
  for (int i = n - 1; i >= 0; --i) {
    if (buffer) buffer[pos] = uint8_t(value >> (8 * i));
    ++pos;
  }
  return pos;
}

size_t vxasn1SetLength(uint8_t* buffer, size_t pos, size_t length) {
  if (length < 0x80) {
    if (buffer) buffer[pos] = uint8_t(length);
    return pos + 1;
  }
  // The fewest bytes that hold the length, as DER requires: 300 is written as 82 01 2C.
  int n = 1;
  while (n < int(sizeof(size_t)) && (length >> (8 * n)) != 0) ++n;
  if (buffer) buffer[pos] = uint8_t(0x80 + n);
  ++pos;
  for (int i = n - 1; i >= 0; --i) {
    if (buffer) buffer[pos] = uint8_t(length >> (8 * i));
    ++pos;
  }
  return pos;
}

size_t vxasn1SetUnsignedInteger(uint8_t* buffer, size_t pos, uint32_t value) {
  int n = 1;
  while (n < 4 && (value >> (8 * n)) != 0) ++n;
  // A set top bit in the highest used byte would make the INTEGER negative, so a zero byte goes in
  // front: 200 (C8) becomes 02 02 00 C8. The length counts that zero whichever function writes it.
  bool sign = ((value >> (8 * (n - 1))) & 0x80) != 0;
  if (buffer) {
    buffer[pos] = 0x02;
    buffer[pos + 1] = uint8_t(n + (sign ? 1 : 0));
  }
  pos += 2;
  if (sign && (value & 0x80000000u) == 0) {  // the data writer adds it for bit 31 only
    if (buffer) buffer[pos] = 0;
    ++pos;
  }
  return vxasn1SetUnsignedIntegerData(buffer, pos, value);
}

size_t vxasn1SetBigInteger(uint8_t* buffer, size_t pos, const uint8_t* bytes, size_t length) {
  if (buffer) buffer[pos] = 0x02;
  // The bytes are written unchanged, so the caller supplies any leading zero that keeps the number
  // positive.
  pos = vxasn1SetLength(buffer, pos + 1, length);
  if (buffer && length != 0) std::memcpy(buffer + pos, bytes, length);
  return pos + length;
}

size_t vxasn1SetBlockEnd(uint8_t* buffer, size_t contentStart, size_t contentEnd) {
  size_t length = contentEnd - contentStart;
  // One length byte is already reserved, so only the surplus counts: 200 content bytes need 81 C8,
  // and extra is 1.
  size_t extra = vxasn1SetLength(nullptr, 0, length) - 1;
  if (buffer) {
    // The move comes before the length is written, because a longer length overlaps the first
    // content bytes. The buffer needs extra bytes of room after contentEnd.
    if (extra != 0 && length != 0) std::memmove(buffer + contentStart + extra, buffer + contentStart, length);
    vxasn1SetLength(buffer, contentStart - 1, length);
  }
  return contentEnd + extra;
}
