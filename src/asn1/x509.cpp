// X.509 certificate accessors: every exported call parses the whole
// certificate again and answers one question from it.
#include "asn1/x509.h"

#include <cstring>

#include "TOOL/conv.h"
#include "varnex/vxasn1.h"

namespace {

// Result of an optional read: present, absent (cursor unchanged), or a
// structure that must be refused (an indefinite length, which DER forbids).
enum Read { kAbsent = 0, kPresent = 1, kRefuse = -1 };

Read readDer(uint32_t tag, DerItem* child, DerItem* parent) {
  // Callers that need the element compare with kPresent, while callers that can do without it test
  // for kRefuse alone. An absent child leaves the cursor in place, so the next optional tag is
  // tried on the same bytes.
  if (!derChild(tag, child, parent)) return kAbsent;
  return child->indefinite ? kRefuse : kPresent;
}

const uint8_t* bytes(const void* p) { return static_cast<const uint8_t*>(p); }

// A non-null position must lie at or after the list's cursor and before its
// end; it becomes the cursor.
bool seek(DerItem* list, const unsigned char* position) {
  if (position == nullptr) return true;
  // The enumerators return the position after an element. After the last one this equals list->end
  // and fails here, which is how a loop over the list ends. The position must come from the same
  // buffer, as it is compared with pointers into it.
  if (position < list->cursor || position >= list->end) return false;
  list->cursor = position;
  return true;
}

// Reads the top-level element at p (limit p + length) in DER form.
bool readTop(uint32_t tag, DerItem* item, const void* p, unsigned long length) {
  if (p == nullptr) return false;
  if (!derBlock(tag, item, bytes(p), bytes(p) + length)) return false;
  // Bytes after the element are not looked at here.
  return item->indefinite == 0;
}

// The content of an INTEGER item without its leading zero bytes.
void stripZeros(const DerItem& it, const unsigned char** p, unsigned long* len) {
  const uint8_t* c = it.content;
  while (c < it.end && *c == 0) ++c;
  // A number of only zero bytes gives length 0 and a pointer to the end of the content.
  if (p) *p = c;
  if (len) *len = static_cast<unsigned long>(it.end - c);
}

}  // namespace

int x509_whole(const uint8_t* cert, size_t length, X509View* view) {
  if (view == nullptr) return 0;
  std::memset(view, 0, sizeof *view);
  if (cert == nullptr) return 0;
  DerItem& c = view->certificate;
  if (!derBlock(0x30, &c, cert, cert + length) || c.indefinite) {
    std::memset(view, 0, sizeof *view);
    return 0;
  }
  // The lambda gives every refusal a single exit, where the partly filled view is cleared again.
  // Elements are tried in certificate order, and a missing one is skipped with its item left at
  // zero, so accessors must check for presence themselves.
  bool ok = [&]() -> bool {
    DerItem& tbs = view->tbs;
    Read r = readDer(0x30, &tbs, &c);
    if (r == kRefuse) return false;
    if (r == kPresent) {
      DerItem v0, vi;
      // The version sits in an explicit [0] wrapper, A0 03 02 01 02 for version 3. Without the
      // wrapper view->version keeps the 0 set by memset, which means version 1.
      r = readDer(0xA0, &v0, &tbs);
      if (r == kRefuse) return false;
      if (r == kPresent) {
        r = readDer(0x02, &vi, &v0);
        if (r == kRefuse) return false;
        uint32_t version = 0;
        if (r == kPresent) {
          size_t n = derLength(vi);
          // Four bytes are the most that the 32-bit shift below can take without losing high bits.
          if (n > 4) return false;
          for (size_t i = 0; i < n; ++i) version = version << 8 | vi.content[i];
        }
        if (version > 2) return false;
        view->version = version;
        if (!derClose(&v0)) return false;
      }
      if (readDer(0x02, &view->serialNumber, &tbs) == kRefuse) return false;
      if (readDer(0x30, &view->signature, &tbs) == kRefuse) return false;
      if (readDer(0x30, &view->issuer, &tbs) == kRefuse) return false;
      DerItem& val = view->validity;
      r = readDer(0x30, &val, &tbs);
      if (r == kRefuse) return false;
      if (r == kPresent) {
        // Tag 0 accepts any type, since a time may be a UTCTime or a GeneralizedTime; derTime
        // interprets it later.
        if (readDer(0, &view->notBefore, &val) == kRefuse) return false;
        if (readDer(0, &view->notAfter, &val) == kRefuse) return false;
        if (!derClose(&val)) return false;
      }
      if (readDer(0x30, &view->subject, &tbs) == kRefuse) return false;
      if (readDer(0x30, &view->subjectPublicKeyInfo, &tbs) == kRefuse) return false;
      // The unique IDs are implicit primitive tags, so their items hold the value directly.
      // Extensions use an explicit tag, so that item still wraps the SEQUENCE which
      // vxX509EnumExtensions opens.
      if (readDer(0x81, &view->issuerUniqueID, &tbs) == kRefuse) return false;
      if (readDer(0x82, &view->subjectUniqueID, &tbs) == kRefuse) return false;
      if (readDer(0xA3, &view->extensions, &tbs) == kRefuse) return false;
      if (!derClose(&tbs)) return false;
    }
    if (readDer(0x30, &view->signatureAlgorithm, &c) == kRefuse) return false;
    if (readDer(0x03, &view->signatureValue, &c) == kRefuse) return false;
    return derClose(&c) == 1;
  }();
  if (!ok) {
    std::memset(view, 0, sizeof *view);
    return 0;
  }
  return 1;
}

// Gives the whole encoding of one element of the view.
static int x509Element(const void* cert, unsigned long certLen, DerItem X509View::*element,
                       const unsigned char** ptr, unsigned long* len) {
  X509View view;
  if (!x509_whole(bytes(cert), certLen, &view)) return 0;
  // The member pointer lets one function serve serial number, issuer and subject. The result
  // begins at the tag, not at the content, and points into cert, so it is valid only as long as
  // that buffer.
  const DerItem& it = view.*element;
  if (!derPresent(it)) return 0;
  if (ptr) *ptr = it.start;
  if (len) *len = static_cast<unsigned long>(derWholeLength(it));
  return 1;
}

// The result includes the INTEGER header: serial number 5 is given as 02 01 05 with length 3.
VX_API int vxX509GetSerialNumber(const void* cert, unsigned long certLen, const unsigned char** ptr,
                                 unsigned long* len) noexcept {
  return x509Element(cert, certLen, &X509View::serialNumber, ptr, len);
}

// The whole SEQUENCE is returned, which is the form vxX509EnumRDN and vxX509FindRDN take as their
// name.
VX_API int vxX509GetIssuer(const void* cert, unsigned long certLen, const unsigned char** ptr,
                           unsigned long* len) noexcept {
  return x509Element(cert, certLen, &X509View::issuer, ptr, len);
}

VX_API int vxX509GetSubject(const void* cert, unsigned long certLen, const unsigned char** ptr,
                            unsigned long* len) noexcept {
  return x509Element(cert, certLen, &X509View::subject, ptr, len);
}

static int x509Time(const void* cert, unsigned long certLen, DerItem X509View::*element, int64_t* time) {
  X509View view;
  if (!x509_whole(bytes(cert), certLen, &view)) return 0;
  int64_t t = 0;
  if (!derTime(&(view.*element), &t)) return 0;
  // A null time turns the call into a check that the date can be read.
  if (time) *time = t;
  return 1;
}

VX_API int vxX509GetNotBefore(const void* cert, unsigned long certLen, int64_t* time) noexcept {
  return x509Time(cert, certLen, &X509View::notBefore, time);
}

VX_API int vxX509GetNotAfter(const void* cert, unsigned long certLen, int64_t* time) noexcept {
  return x509Time(cert, certLen, &X509View::notAfter, time);
}

// Unwraps the key in two stages: the BIT STRING of the SubjectPublicKeyInfo, then the SEQUENCE of
// modulus and exponent encoded inside it. Outputs are set only once the whole structure has been
// accepted, without sign bytes, so a 2048-bit modulus has length 256 and not 257.
VX_API int vxX509GetRsaPubKey(const void* cert, unsigned long certLen, const unsigned char** modulus,
                              unsigned long* modulusLen, const unsigned char** exponent,
                              unsigned long* exponentLen) noexcept {
  X509View view;
  if (!x509_whole(bytes(cert), certLen, &view)) return 0;
  DerItem spki = view.subjectPublicKeyInfo;
  if (!derPresent(spki)) return 0;
  DerItem alg, bits, seq, n, e;
  if (readDer(0x30, &alg, &spki) != kPresent) return 0;
  if (readDer(0x03, &bits, &spki) != kPresent) return 0;
  if (!derClose(&spki)) return 0;
  // Ensures the unused-bits byte exists before it is stepped over.
  if (derLength(bits) < 1) return 0;
  // The key bits follow the unused-bits byte.
  if (!derBlock(0x30, &seq, bits.content + 1, bits.end) || seq.indefinite) return 0;
  // Nothing may follow the key inside the BIT STRING.
  if (seq.after != bits.end) return 0;
  if (readDer(0x02, &n, &seq) != kPresent) return 0;
  if (readDer(0x02, &e, &seq) != kPresent) return 0;
  if (!derClose(&seq)) return 0;
  stripZeros(n, modulus, modulusLen);
  stripZeros(e, exponent, exponentLen);
  return 1;
}

// Reports one extension per call and returns the position after it, to be passed in next time; a
// null position starts at the first. Null is returned at the end of the list as well as for a
// refused structure, so a caller cannot tell the two apart.
VX_API const unsigned char* vxX509EnumExtensions(const void* cert, unsigned long certLen,
                                                 const unsigned char* position, char* oidText, int* critical,
                                                 const unsigned char** value,
                                                 unsigned long* valueLen) noexcept {
  X509View view;
  if (!x509_whole(bytes(cert), certLen, &view)) return nullptr;
  DerItem list, ext, oid, crit, val;
  if (readDer(0x30, &list, &view.extensions) != kPresent) return nullptr;
  if (!seek(&list, position)) return nullptr;
  if (readDer(0x30, &ext, &list) != kPresent) return nullptr;
  if (readDer(0x06, &oid, &ext) != kPresent) return nullptr;
  // The critical flag is optional, and an absent one is reported as 0.
  Read r = readDer(0x01, &crit, &ext);
  if (r == kRefuse) return nullptr;
  if (readDer(0, &val, &ext) != kPresent) return nullptr;
  if (!derClose(&ext)) return nullptr;
  // The OID is decoded even when the caller does not want its text, so an undecodable one is
  // refused either way.
  char local[VX_X509_OID_TEXT_SIZE];
  char* text = oidText != nullptr ? oidText : local;
  if (!oidDecode(oid.content, derLength(oid), text)) return nullptr;
  if (critical) *critical = r == kPresent ? 1 : 0;
  if (value) *value = val.start;
  // The value keeps its own tag and length; vxX509EnumExtKeyUsage relies on that when it reads the
  // OCTET STRING again.
  if (valueLen) *valueLen = static_cast<unsigned long>(derWholeLength(val));
  return ext.after;
}

VX_API int vxX509FindExtension(const void* cert, unsigned long certLen, const char* oidText, int* critical,
                               const unsigned char** value, unsigned long* valueLen) noexcept {
  if (oidText == nullptr) return 0;
  char text[VX_X509_OID_TEXT_SIZE];
  const unsigned char* pos = nullptr;
  for (;;) {
    // Locals take each candidate, so the caller's outputs change only on a match. The first
    // extension with the OID wins.
    int crit = 0;
    const unsigned char* v = nullptr;
    unsigned long vl = 0;
    pos = vxX509EnumExtensions(cert, certLen, pos, text, &crit, &v, &vl);
    if (pos == nullptr) return 0;
    if (std::strcmp(text, oidText) == 0) {
      if (critical) *critical = crit;
      if (value) *value = v;
      if (valueLen) *valueLen = vl;
      return 1;
    }
  }
}

// Looks the extension up again on each call and steps through its list of OIDs. A position from an
// earlier call stays usable because the value found points into cert, not into a copy.
VX_API const unsigned char* vxX509EnumExtKeyUsage(const void* cert, unsigned long certLen,
                                                  const unsigned char* position, char* oidText) noexcept {
  const unsigned char* v = nullptr;
  unsigned long vl = 0;
  if (!vxX509FindExtension(cert, certLen, "2.5.29.37", nullptr, &v, &vl)) return nullptr;
  DerItem os, list, oid;
  if (!readTop(0x04, &os, v, vl)) return nullptr;
  if (readDer(0x30, &list, &os) != kPresent) return nullptr;
  if (!seek(&list, position)) return nullptr;
  if (readDer(0x06, &oid, &list) != kPresent) return nullptr;
  char local[VX_X509_OID_TEXT_SIZE];
  char* text = oidText != nullptr ? oidText : local;
  if (!oidDecode(oid.content, derLength(oid), text)) return nullptr;
  return oid.after;
}

VX_API int vxX509FindExtKeyUsage(const void* cert, unsigned long certLen, const char* oidText) noexcept {
  if (oidText == nullptr) return 0;
  char text[VX_X509_OID_TEXT_SIZE];
  const unsigned char* pos = nullptr;
  while ((pos = vxX509EnumExtKeyUsage(cert, certLen, pos, text)) != nullptr) {
    // The texts must be equal in full; a shorter OID does not match the ones below it.
    if (std::strcmp(text, oidText) == 0) return 1;
  }
  return 0;
}

// Reports the first attribute of one SET and returns the position after that SET. Null means the
// end of the name, a refused structure or a value that vxX509GetString cannot convert. The value
// text is required, the OID text is optional.
VX_API const unsigned char* vxX509EnumRDN(const void* name, unsigned long nameLen,
                                          const unsigned char* position, char* oidText,
                                          char* valueText) noexcept {
  if (valueText == nullptr) return nullptr;
  DerItem nm, set, atv, type, val;
  if (!readTop(0x30, &nm, name, nameLen)) return nullptr;
  if (!seek(&nm, position)) return nullptr;
  if (readDer(0x31, &set, &nm) != kPresent) return nullptr;
  if (readDer(0x30, &atv, &set) != kPresent) return nullptr;
  if (readDer(0x06, &type, &atv) != kPresent) return nullptr;
  if (readDer(0, &val, &atv) != kPresent) return nullptr;
  if (oidText != nullptr && !oidDecode(type.content, derLength(type), oidText)) return nullptr;
  // The whole encoding is passed on because vxX509GetString picks the conversion by the tag.
  if (!vxX509GetString(val.start, static_cast<unsigned long>(derWholeLength(val)), valueText)) return nullptr;
  return set.after;
}

VX_API int vxX509FindRDN(const void* name, unsigned long nameLen, const char* oidText,
                         char* valueText) noexcept {
  if (oidText == nullptr || valueText == nullptr) return 0;
  char type[VX_X509_OID_TEXT_SIZE];
  char value[VX_X509_VALUE_TEXT_SIZE];
  const unsigned char* pos = nullptr;
  while ((pos = vxX509EnumRDN(name, nameLen, pos, type, value)) != nullptr) {
    if (std::strcmp(type, oidText) != 0) continue;
    size_t n = std::strlen(value);
    if (n > 254) {
      // With the terminator the result takes at most 255 bytes. If a three-byte character occupies
      // bytes 253 to 255, value[254] is a continuation byte, n steps back to 253 and the character
      // is dropped whole.
      n = 254;
      // Do not cut a UTF-8 character in two.
      while (n > 0 && (uint8_t(value[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(valueText, value, n);
    valueText[n] = 0;
    return 1;
  }
  return 0;
}

VX_API int vxX509GetString(const void* encoding, unsigned long length, char* text) noexcept {
  if (text == nullptr) return 0;
  DerItem it;
  if (!readTop(0, &it, encoding, length)) return 0;
  size_t n = derLength(it);
  switch (it.tag) {
    case 12:  // UTF8String
    case 18:  // NumericString
    case 19:  // PrintableString
    case 22:  // IA5String
    case 23:  // UTCTime
    case 24:  // GeneralizedTime
      // ASCII is a subset of UTF-8, so these types can share one path.
      return der_UTF8(&it, text);
    case 20: {  // TeletexString, in the process locale's encoding
      if (n > 255) return 0;
      // The conversion stops at a zero byte; such a text is refused instead.
      if (std::memchr(it.content, 0, n) != nullptr) return 0;
      long r = conv_char_to_utf8(text, 255, reinterpret_cast<const char*>(it.content), long(n));
      // An empty result is refused too. A result of 255 bytes puts the terminator at text[255], so
      // the caller's buffer needs 256 bytes.
      if (r <= 0 || r > 255) return 0;
      text[r] = 0;
      return 1;
    }
    case 30: {  // BMPString, big-endian UTF-16
      // 510 bytes are the 255 units the array holds, and an odd count would leave half a unit.
      if (n > 510 || (n & 1) != 0) return 0;
      uint16_t units[255];
      for (size_t i = 0; i < n / 2; ++i) {
        // The high byte comes first: 00 41 gives 0x0041, whatever the byte order of the machine.
        units[i] = uint16_t(it.content[2 * i] << 8 | it.content[2 * i + 1]);
        if (units[i] == 0) return 0;  // would cut the text short
      }
      long r = conv_utf16_to_utf8(text, 255, units, long(n / 2));
      // One unit can take three bytes in UTF-8, so even an accepted input may turn out too long
      // for the text.
      if (r <= 0 || r > 255) return 0;
      text[r] = 0;
      return 1;
    }
    default:
      return 0;
  }
}
