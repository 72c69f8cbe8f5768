// Fuzz target of the X.509 accessors: every accessor and enumerator over the
// input; every pointer returned must lie inside the input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "asn1/x509.h"
#include "varnex/vxasn1.h"

namespace {

// Both bounds are set at the start of every run, before any accessor is called; gEnd points one
// past the last input byte, and inside() measures against the pair.
const unsigned char* gBegin;
const unsigned char* gEnd;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Comparing n with the bytes left after p avoids forming p + n, which could wrap for a huge
// length. With a 10-byte input and p at offset 8, n may be at most 2; p equal to gEnd passes only
// with n 0.
void inside(const unsigned char* p, unsigned long n) {
  check(p >= gBegin && p <= gEnd && n <= size_t(gEnd - p));
}

// Also run on the raw input, so name need not be a well-formed Name.
void names(const unsigned char* name, unsigned long len) {
  char oid[VX_X509_OID_TEXT_SIZE], value[VX_X509_VALUE_TEXT_SIZE];
  const unsigned char* pos = nullptr;
  for (int i = 0; i < 1000; ++i) {
    const unsigned char* next = vxX509EnumRDN(name, len, pos, oid, value);
    if (next == nullptr) break;
    // Each position must move strictly forward, or a caller's loop would never end; next may equal
    // name + len after the last RDN.
    check(next > (pos ? pos : name) && next <= name + len);
    check(std::strlen(value) <= 255);
    pos = next;
  }
  // The limit is one less than for the enumerator, as the header promises at most 254 characters
  // here.
  if (vxX509FindRDN(name, len, "2.5.4.3", value)) check(std::strlen(value) <= 254);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (data == nullptr) return 0;
  gBegin = data;
  gEnd = data + size;
  X509View view;
  x509_whole(data, size, &view);

  const unsigned char* p = nullptr;
  unsigned long len = 0;
  if (vxX509GetSerialNumber(data, size, &p, &len)) inside(p, len);
  if (vxX509GetIssuer(data, size, &p, &len)) {
    inside(p, len);
    names(p, len);
  }
  if (vxX509GetSubject(data, size, &p, &len)) {
    inside(p, len);
    names(p, len);
  }
  int64_t t;
  vxX509GetNotBefore(data, size, &t);
  vxX509GetNotAfter(data, size, &t);
  const unsigned char *n = nullptr, *e = nullptr;
  unsigned long nLen = 0, eLen = 0;
  if (vxX509GetRsaPubKey(data, size, &n, &nLen, &e, &eLen)) {
    inside(n, nLen);
    inside(e, eLen);
  }

  char oid[VX_X509_OID_TEXT_SIZE];
  const unsigned char* pos = nullptr;
  for (int i = 0; i < 1000; ++i) {
    int critical = 0;
    const unsigned char* v = nullptr;
    unsigned long vLen = 0;
    const unsigned char* next = vxX509EnumExtensions(data, size, pos, oid, &critical, &v, &vLen);
    if (next == nullptr) break;
    // On the first pass pos is null, so this check bites from the second extension on.
    check(next > pos);
    inside(v, vLen);
    pos = next;
  }
  pos = nullptr;
  for (int i = 0; i < 1000; ++i) {
    const unsigned char* next = vxX509EnumExtKeyUsage(data, size, pos, oid);
    if (next == nullptr) break;
    check(next > pos);
    pos = next;
  }
  vxX509FindExtKeyUsage(data, size, "1.3.6.1.5.5.7.3.2");
  vxX509FindExtension(data, size, "2.5.29.19", nullptr, nullptr, nullptr);

  // The input as a Name and as a directory string.
  names(data, size);
  char text[VX_X509_VALUE_TEXT_SIZE];
  if (vxX509GetString(data, size, text)) check(std::strlen(text) <= 255);
  return 0;
}
