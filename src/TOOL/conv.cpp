// Conversions between locale text, UTF-8, UTF-16 and UTF-32.
//
// UTF-8 has its own strict codec here so that it works the same in every
// process locale and never touches the locale other threads see. Locale text
// goes through mbrtowc / wcrtomb, which follow the calling thread's current
// locale.
#include "TOOL/conv.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "varnex/vxtool.h"

// Converts text between encodings with UTF-32 as the meeting point: direct converters lead to and
// from it, and the other pairs run two of them through a temporary buffer. A null destination
// makes a converter count only, which throughUtf32 uses to size that buffer before the real run.
// The size of wchar_t is asserted because the locale routes cast between it and UTF-32 units.
// Further helpers cut UTF-8 at character boundaries and duplicate text into heap blocks.
static_assert(sizeof(wchar_t) == 4, "wide characters are UTF-32 code units");

namespace {

constexpr uint32_t kMaxCodePoint = 0x10FFFF;

bool isSurrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// Byte texts (locale text, UTF-8) end at their first zero byte: the C
// library's conversions read up to a terminator, and the UTF-8 routes behave
// the same way.
size_t byteSourceLength(const char* src, long srcLength) {
  if (src == nullptr) return 0;
  if (srcLength < 0) return std::strlen(src);
  // A given length is only an upper bound: the bytes 61 62 00 63 with length 4 count as 2. The
  // search stays within srcLength, so such a source needs no terminator.
  const void* z = std::memchr(src, 0, static_cast<size_t>(srcLength));
  return z ? static_cast<size_t>(static_cast<const char*>(z) - src) : static_cast<size_t>(srcLength);
}

// UTF-32 sources of the library-style routes also end at their first 0.
size_t utf32TerminatedLength(const uint32_t* src, long srcLength) {
  if (src == nullptr) return 0;
  size_t n = 0;
  if (srcLength < 0) {
    while (src[n] != 0) ++n;
  } else {
    while (n < static_cast<size_t>(srcLength) && src[n] != 0) ++n;
  }
  return n;
}

// Unlike the two helpers above, this takes a given length whole, so zero units inside the source
// are converted like any others.
template <class T>
size_t unitSourceLength(const T* src, long srcLength) {
  if (src == nullptr) return 0;
  if (srcLength >= 0) return static_cast<size_t>(srcLength);
  size_t n = 0;
  while (src[n] != 0) ++n;
  return n;
}

// A negative capacity counts as 0; the cast alone would turn it into a huge size.
size_t capacityOf(long capacity) { return capacity > 0 ? static_cast<size_t>(capacity) : 0; }

// Decodes one UTF-8 sequence at s[*i] (n bytes in all). Rejects overlong
// forms, surrogates, values above U+10FFFF and truncated sequences.
bool utf8DecodeOne(const unsigned char* s, size_t n, size_t* i, uint32_t* cp) {
  // The caller must ensure *i < n. On failure neither *i nor *cp is changed.
  unsigned char b0 = s[*i];
  if (b0 < 0x80) {
    *cp = b0;
    *i += 1;
    return true;
  }
  size_t len;
  uint32_t v;
  // Only the second byte's range depends on the lead byte. E0 9F BF would decode to U+07FF, which
  // fits in two bytes, and is refused because 9F is below A0.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    v = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    v = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    v = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return false;  // continuation byte, C0/C1 overlong lead or F5..FF
  }
  // This must come before any further byte is read. *i is below n, so the subtraction cannot wrap.
  if (n - *i < len) return false;
  unsigned char b1 = s[*i + 1];
  if (b1 < lo || b1 > hi) return false;
  // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
  v = (v << 6) | (b1 & 0x3F);
  for (size_t k = 2; k < len; ++k) {
    unsigned char b = s[*i + k];
    if ((b & 0xC0) != 0x80) return false;
    v = (v << 6) | (b & 0x3F);
  }
  *cp = v;
  *i += len;
  return true;
}

// The UTF-8 length of a valid code point.
size_t utf8Length(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Writes exactly utf8Length(cp) bytes, with no terminator and no check, so the caller must have
// validated cp and made room.
void utf8EncodeOne(uint32_t cp, char* out) {
  unsigned char* o = reinterpret_cast<unsigned char*>(out);
  if (cp < 0x80) {
    o[0] = static_cast<unsigned char>(cp);
  } else if (cp < 0x800) {
    o[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    o[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    o[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    o[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  } else {
    o[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    o[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    o[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  }
}

// A count that does not fit in long is reported as 0, the same value as a failed conversion.
long toLong(size_t n) { return n > static_cast<size_t>(LONG_MAX) ? 0 : static_cast<long>(n); }

// Runs first (source -> UTF-32) into a temporary buffer, then second (UTF-32
// -> destination).
template <class D, class S>
long throughUtf32(D* dst, long capacity, const S* src, long srcLength,
                  long (*first)(uint32_t*, long, const S*, long),
                  long (*second)(D*, long, const uint32_t*, long)) {
  long n = first(nullptr, 0, src, srcLength);
  // Empty, invalid and oversized sources all return 0 here, before dst is touched. The upper bound
  // keeps (n + 1) * 4 within long.
  if (n <= 0 || n >= LONG_MAX / 4) return 0;
  uint32_t* tmp = static_cast<uint32_t*>(vxAllocateMemory((n + 1) * 4));
  if (tmp == nullptr) return 0;
  long got = first(tmp, n + 1, src, srcLength);
  // The length is passed explicitly because UTF-32 made from UTF-16 has no terminator.
  long r = got > 0 ? second(dst, capacity, tmp, got) : 0;
  vxFreeMemory(tmp);
  return r;
}

long utf8ToUtf16Stored(uint16_t* dst, long capacity, const char* src, long srcLength, bool bigEndian) {
  long n = conv_utf8_to_utf16(dst, capacity, src, srcLength);
  if (dst != nullptr) {
    for (long i = 0; i < n; ++i) {
      uint16_t u = dst[i];
      unsigned char b[2];
      // The bytes are taken from the unit's value, so the result does not depend on the host's
      // byte order: 0x20AC is stored as 20 AC when bigEndian is set, else as AC 20.
      b[bigEndian ? 0 : 1] = static_cast<unsigned char>(u >> 8);
      b[bigEndian ? 1 : 0] = static_cast<unsigned char>(u & 0xFF);
      std::memcpy(&dst[i], b, 2);
    }
  }
  return n;
}

}  // namespace

// ---- UTF-8 <-> UTF-32 -------------------------------------------------------

long conv_utf8_to_utf32(uint32_t* dst, long capacity, const char* src, long srcLength) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
  size_t n = byteSourceLength(src, srcLength);
  // The whole source is checked before anything is written.
  size_t count = 0;
  uint32_t cp;
  for (size_t i = 0; i < n; ++count)
    if (!utf8DecodeOne(s, n, &i, &cp)) return 0;
  if (dst == nullptr) return toLong(count);
  size_t cap = capacityOf(capacity);
  size_t written = 0;
  for (size_t i = 0; i < n && written < cap;) {
    // The result can be ignored because the first pass accepted these same bytes.
    utf8DecodeOne(s, n, &i, &cp);
    dst[written++] = cp;
  }
  if (written < cap) dst[written] = 0;
  return toLong(written);
}

long conv_utf32_to_utf8(char* dst, long capacity, const uint32_t* src, long srcLength) {
  size_t n = utf32TerminatedLength(src, srcLength);
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    // This pass validates the whole source, so a bad code point gives 0 before dst is written,
    // even when it lies beyond what the capacity would hold.
    if (src[i] > kMaxCodePoint || isSurrogate(src[i])) return 0;
    total += utf8Length(src[i]);
  }
  if (dst == nullptr) return toLong(total);
  size_t cap = capacityOf(capacity);
  size_t written = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t len = utf8Length(src[i]);
    // written never exceeds cap, so the difference cannot wrap. With a capacity of 4 and U+20AC
    // twice, the first takes 3 bytes, the second does not fit, and the terminator goes into the
    // fourth.
    if (cap - written < len) break;  // only whole characters are written
    utf8EncodeOne(src[i], dst + written);
    written += len;
  }
  if (written < cap) dst[written] = 0;
  return toLong(written);
}

// ---- UTF-16 <-> UTF-32 -------------------------------------------------------

long conv_utf16_to_utf32(uint32_t* dst, long capacity, const uint16_t* src, long srcLength) {
  size_t n = unitSourceLength(src, srcLength);
  size_t cap = capacityOf(capacity);
  size_t count = 0;
  for (size_t i = 0; i < n;) {
    if (dst != nullptr && count >= cap) break;
    uint32_t u = src[i];
    uint32_t cp;
    if (u >= 0xD800 && u <= 0xDBFF) {
      // The bound is tested first so that src[i + 1] is not read past the source. Breaking keeps
      // the code points found so far, so the result is then a partial count.
      if (i + 1 >= n || src[i + 1] < 0xDC00 || src[i + 1] > 0xDFFF) break;
      // Each half of a pair carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((u - 0xD800) << 10) + (uint32_t(src[i + 1]) - 0xDC00);
      i += 2;
    } else {
      cp = u;  // a lone low surrogate is taken as it is
      i += 1;
    }
    if (dst != nullptr) dst[count] = cp;
    ++count;
  }
  return toLong(count);
}

long conv_utf32_to_utf16(uint16_t* dst, long capacity, const uint32_t* src, long srcLength) {
  size_t n = unitSourceLength(src, srcLength);
  size_t cap = capacityOf(capacity);
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = src[i];
    if (cp > kMaxCodePoint) break;
    size_t need = cp > 0xFFFF ? 2 : 1;
    if (dst != nullptr) {
      // A pair is written whole or not at all, so a single free unit ends the conversion at a code
      // point above 0xFFFF.
      if (cap - count < need) break;
      if (need == 1) {
        dst[count] = static_cast<uint16_t>(cp);
      } else {
        dst[count] = static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10));
        // The low half needs no subtraction because the low ten bits of 0x10000 are zero: 0x1F600
        // gives D83D, then DE00.
        dst[count + 1] = static_cast<uint16_t>(0xDC00 + (cp & 0x3FF));
      }
    }
    count += need;
  }
  return toLong(count);
}

// ---- Locale text <-> UTF-32 --------------------------------------------------

long conv_char_to_utf32(uint32_t* dst, long capacity, const char* src, long srcLength) {
  size_t n = byteSourceLength(src, srcLength);
  size_t count = 0;
  // A local state keeps mbrtowc off its internal one, which separate calls would share.
  std::mbstate_t st{};
  for (size_t i = 0; i < n; ++count) {
    wchar_t wc;
    size_t r = std::mbrtowc(&wc, src + i, n - i, &st);
    // The two casts stand for an invalid sequence and one cut off by the end of the source. A
    // result of 0 would not advance i and would loop forever, so it also ends the call.
    if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2) || r == 0) return 0;
    i += r;
  }
  if (dst == nullptr) return toLong(count);
  size_t cap = capacityOf(capacity);
  size_t written = 0;
  // Decoding starts over from the first byte, so it needs the initial state again, not the one the
  // counting pass ended in.
  st = std::mbstate_t{};
  for (size_t i = 0; i < n && written < cap;) {
    wchar_t wc;
    size_t r = std::mbrtowc(&wc, src + i, n - i, &st);
    if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2) || r == 0) return 0;
    i += r;
    dst[written++] = static_cast<uint32_t>(wc);
  }
  if (written < cap) dst[written] = 0;
  return toLong(written);
}

long conv_utf32_to_char(char* dst, long capacity, const uint32_t* src, long srcLength) {
  size_t n = utf32TerminatedLength(src, srcLength);
  size_t cap = capacityOf(capacity);
  size_t total = 0;
  std::mbstate_t st{};
  // wcrtomb writes here first because a character's size is known only after it is converted; dst
  // receives it once it is known to fit.
  char one[MB_LEN_MAX];
  for (size_t i = 0; i < n; ++i) {
    if (src[i] > static_cast<uint32_t>(WCHAR_MAX)) return 0;
    size_t r = std::wcrtomb(one, static_cast<wchar_t>(src[i]), &st);
    if (r == static_cast<size_t>(-1)) return 0;
    // Checking and writing share one pass, so dst may already hold earlier characters when a later
    // one fails and 0 is returned.
    if (dst != nullptr) {
      if (cap - total < r) break;  // only whole characters are written
      std::memcpy(dst + total, one, r);
    }
    total += r;
  }
  if (dst != nullptr && total < cap) dst[total] = 0;
  return toLong(total);
}

// ---- Routes through UTF-32 ---------------------------------------------------

long conv_char_to_utf16(uint16_t* dst, long capacity, const char* src, long srcLength) {
  return throughUtf32(dst, capacity, src, srcLength, conv_char_to_utf32, conv_utf32_to_utf16);
}

long conv_utf16_to_char(char* dst, long capacity, const uint16_t* src, long srcLength) {
  return throughUtf32(dst, capacity, src, srcLength, conv_utf16_to_utf32, conv_utf32_to_char);
}

long conv_char_to_utf8(char* dst, long capacity, const char* src, long srcLength) {
  return throughUtf32(dst, capacity, src, srcLength, conv_char_to_utf32, conv_utf32_to_utf8);
}

long conv_utf8_to_char(char* dst, long capacity, const char* src, long srcLength) {
  return throughUtf32(dst, capacity, src, srcLength, conv_utf8_to_utf32, conv_utf32_to_char);
}

long conv_utf8_to_utf16(uint16_t* dst, long capacity, const char* src, long srcLength) {
  return throughUtf32(dst, capacity, src, srcLength, conv_utf8_to_utf32, conv_utf32_to_utf16);
}

long conv_utf16_to_utf8(char* dst, long capacity, const uint16_t* src, long srcLength) {
  // The first step lets a lone low surrogate through but the second refuses it, so such a source
  // gives 0. A zero unit also ends the text here, even when a length is given.
  return throughUtf32(dst, capacity, src, srcLength, conv_utf16_to_utf32, conv_utf32_to_utf8);
}

long conv_utf8_to_utf16le(uint16_t* dst, long capacity, const char* src, long srcLength) {
  return utf8ToUtf16Stored(dst, capacity, src, srcLength, false);
}

long conv_utf8_to_utf16be(uint16_t* dst, long capacity, const char* src, long srcLength) {
  return utf8ToUtf16Stored(dst, capacity, src, srcLength, true);
}

// ---- Helpers ----------------------------------------------------------------

size_t cut_utf8(const char* text, size_t length, size_t limit) {
  // Both markers are tested because they differ where size_t is wider than 32 bits.
  if (length == CUT_UTF8_TERMINATED || length == SIZE_MAX) length = text ? std::strlen(text) : 0;
  // Past this test text[limit] lies inside the text and can be read. For 61 C3 A9 with limit 2,
  // text[2] is a continuation byte, so the cut moves back to 1 and keeps only 61.
  if (length <= limit) return length;
  // Step back over continuation bytes so that no character is cut in two.
  size_t k = limit;
  while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
  return k;
}

size_t utf8_whole_length(const void* text, size_t n) {
  if (text == nullptr || n == 0) return 0;
  const auto* p = static_cast<const unsigned char*>(text);
  // The start of the last character: at most three continuation bytes back.
  size_t k = n - 1;
  for (int i = 0; i < 3 && k > 0 && (p[k] & 0xC0) == 0x80; ++i) --k;
  const unsigned char lead = p[k];
  size_t need = 1;
  if (lead >= 0xF0) need = 4;
  else if (lead >= 0xE0) need = 3;
  else if (lead >= 0xC0) need = 2;
  // For 41 E2 82, k is 1 and E2 needs 3 bytes but has 2, so the result is 1. This measures the
  // last character only and does not validate the text.
  return n - k < need ? k : n;
}

char* strdup_text(const char* text, size_t n) {
  // Null text is accepted only with n == 0 and gives an empty string. The limit leaves room for
  // the terminator within long.
  if ((text == nullptr && n != 0) || n >= static_cast<size_t>(LONG_MAX)) return nullptr;
  char* p = static_cast<char*>(vxAllocateMemory(static_cast<long>(n + 1)));
  if (p == nullptr) return nullptr;
  if (n) std::memcpy(p, text, n);
  p[n] = 0;
  return p;
}

uint32_t* strdup_utf32(const uint32_t* text, size_t n) {
  if ((text == nullptr && n != 0) || n >= static_cast<size_t>(LONG_MAX) / 4) return nullptr;
  uint32_t* p = static_cast<uint32_t*>(vxAllocateMemory(static_cast<long>((n + 1) * 4)));
  if (p == nullptr) return nullptr;
  if (n) std::memcpy(p, text, n * 4);
  p[n] = 0;
  return p;
}
