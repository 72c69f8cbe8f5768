// Fuzz target of the BER/DER reader: walks every item of the input tree and
// feeds what it finds to the OID, time and text readers; also the PKCS#8
// reader and the OCTET STRING assembler. Every item must lie inside the input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "asn1/der.h"
#include "asn1/pfx.h"
#include "asn1/pkcs8.h"

namespace {

const uint8_t* gBegin;
const uint8_t* gEnd;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void checkItem(const DerItem& it) {
  check(it.start >= gBegin && it.content > it.start && it.content <= it.end && it.end <= it.after &&
        it.after <= gEnd);
  check(it.cursor == it.content);
}

void visit(const DerItem& it) {
  char text[256];
  int64_t t;
  if (it.tag == 6) {
    if (oidDecode(it.content, derLength(it), text)) {
      // A decoded OID encodes back to the same bytes (minimal arcs only).
      uint8_t enc[64];
      size_t n = 0;
      if (oidEncode(text, enc, &n)) check(n == derLength(it) && std::memcmp(enc, it.content, n) == 0);
      check(isOID(&it, text) == 1 || derLength(it) > 64);
    }
  }
  if (it.tag == 23 || it.tag == 24) derTime(&it, &t);
  if (der_UTF8(&it, text)) check(std::strlen(text) == derLength(it));
}

void walk(DerItem* parent, int depth) {
  while (!derAtEnd(parent)) {
    DerItem child;
    const uint8_t* before = parent->cursor;
    if (!derChild(0, &child, parent)) {
      check(parent->cursor == before);
      return;
    }
    checkItem(child);
    check(parent->cursor == child.after && child.after <= parent->end);
    visit(child);
    if ((child.tag & 0x20) && depth < 64) walk(&child, depth + 1);
  }
  check(parent->cursor == parent->end && derClose(parent) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (data == nullptr) return 0;
  gBegin = data;
  gEnd = data + size;
  DerItem top;
  const uint8_t* p = data;
  while (p < gEnd && derBlock(0, &top, p, gEnd)) {
    checkItem(top);
    visit(top);
    if (top.tag & 0x20) walk(&top, 0);
    p = top.after;
  }

  DerItem items[8];
  if (parseRsaPrivateKeyInfo(data, size, items)) {
    for (const DerItem& it : items)
      if (derPresent(it)) check(it.content >= data && it.end <= gEnd);
  }

  // The whole input as the content of an implicit wrapper: one OCTET STRING
  // in either form.
  if (derBlock(0, &top, data, gEnd) && (top.tag & 0x20)) {
    DerItem os;
    if (derOctetString(4, &os, &top)) {
      check(os.content != nullptr && os.end >= os.content);
      derRelease(&os);
    }
  }

  // The input as OID text and as time text.
  char text[300];
  size_t n = size < sizeof text - 1 ? size : sizeof text - 1;
  std::memcpy(text, data, n);
  text[n] = 0;
  uint8_t enc[64];
  size_t encLen;
  if (oidEncode(text, enc, &encLen)) check(encLen <= 64);
  readTime(2000, text, n, nullptr);
  return 0;
}
