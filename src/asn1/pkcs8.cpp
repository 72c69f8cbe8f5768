/*
 * Converts between raw big-endian RSA components and a PKCS#8 PrivateKeyInfo. Packing carries one
 * output position through the nested blocks: open reserves a header, and vxasn1SetBlockEnd
 * completes it once the content is in place. The same path runs with a null buffer as a sizing
 * pass, so a caller can ask for the size, allocate and call again. Unpacking goes through
 * parseRsaPrivateKeyInfo, which fills eight items in RSAPrivateKey order. The pointers it hands
 * out lead into the caller's encoding, which must outlive them.
 */
#include "asn1/pkcs8.h"

#include <cstring>

namespace {

// DER content of rsaEncryption, 1.2.840.113549.1.1.1.
const uint8_t kRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

// Writes an unsigned big-endian number as a DER INTEGER. With null bytes the
// size is that of the largest number of the given length (a sign byte added).
size_t putNumber(uint8_t* buf, size_t pos, const uint8_t* bytes, size_t length, bool sizing) {
  // Sizing does not touch bytes and assumes the worst case, a full-length number plus a sign byte.
  // For length 256 the content is 257 bytes and its length field 82 01 01 takes three, so the
  // result is pos + 261.
  if (sizing) {
    size_t content = length + 1;
    return pos + 1 + vxasn1SetLength(nullptr, 0, content) + content;
  }
  if (bytes == nullptr) return vxasn1SetUnsignedInteger(buf, pos, 0);  // a missing component is 0
  // Zeros go before the sign test because DER wants the shortest form: 00 00 8F becomes 8F, whose
  // top bit is set, and is written as 02 02 00 8F. One byte is kept, so an all-zero number comes
  // out as 02 01 00.
  while (length > 1 && bytes[0] == 0) {
    ++bytes;
    --length;
  }
  if (length == 0) return vxasn1SetUnsignedInteger(buf, pos, 0);
  bool sign = (bytes[0] & 0x80) != 0;
  size_t content = length + (sign ? 1 : 0);
  if (buf) buf[pos] = 0x02;
  pos = vxasn1SetLength(buf, pos + 1, content);
  if (sign) {
    if (buf) buf[pos] = 0;
    ++pos;
  }
  if (buf) std::memcpy(buf + pos, bytes, length);
  return pos + length;
}

// Opens a constructed item: its tag and a one-byte length placeholder.
size_t open(uint8_t* buf, size_t pos, uint8_t tag) {
  // The returned position is the first content byte; callers keep it to name the block when they
  // close it.
  if (buf) {
    buf[pos] = tag;
    buf[pos + 1] = 0;
  }
  return pos + 2;
}

}  // namespace

unsigned long asn1_packPrivateKeyInfo(int bits, const uint8_t* modulus, uint32_t publicExponent,
                                      const uint8_t* privateExponent, const uint8_t* prime1,
                                      const uint8_t* prime2, const uint8_t* exponent1,
                                      const uint8_t* exponent2, const uint8_t* coefficient, uint8_t* out,
                                      unsigned long* outLen) {
  if (bits < 16 || bits > 16384) {
    if (outLen) *outLen = 0;
    return 0;
  }
  const bool sizing = out == nullptr;
  // Both sizes round up: 2048 bits give 256 and 128 bytes, 1032 bits give 129 and 65. Shorter
  // components must be padded with leading zeros to these lengths, since that many bytes are read.
  const size_t full = (size_t(bits) + 7) / 8, half = (size_t(bits) + 15) / 16;
  uint8_t* b = out;
  size_t pos = 0;
  size_t pki = pos = open(b, pos, 0x30);
  pos = vxasn1SetUnsignedInteger(b, pos, 0);
  size_t alg = pos = open(b, pos, 0x30);
  if (b) {
    b[pos] = 0x06;
    b[pos + 1] = sizeof kRsaEncryption;
    std::memcpy(b + pos + 2, kRsaEncryption, sizeof kRsaEncryption);
    b[pos + 2 + sizeof kRsaEncryption] = 0x05;
    b[pos + 3 + sizeof kRsaEncryption] = 0x00;
  }
  // Advances in the sizing pass too: 11 bytes of OID and 2 of NULL.
  pos += 2 + sizeof kRsaEncryption + 2;
  pos = vxasn1SetBlockEnd(b, alg, pos);
  size_t os = pos = open(b, pos, 0x04);
  size_t rsa = pos = open(b, pos, 0x30);
  pos = vxasn1SetUnsignedInteger(b, pos, 0);
  pos = putNumber(b, pos, modulus, full, sizing);
  if (sizing) {
    pos += 7;  // 02 05 00 xx xx xx xx, the longest 32-bit INTEGER
  } else {
    pos = vxasn1SetUnsignedInteger(b, pos, publicExponent);
  }
  pos = putNumber(b, pos, privateExponent, full, sizing);
  pos = putNumber(b, pos, prime1, half, sizing);
  pos = putNumber(b, pos, prime2, half, sizing);
  pos = putNumber(b, pos, exponent1, half, sizing);
  pos = putNumber(b, pos, exponent2, half, sizing);
  pos = putNumber(b, pos, coefficient, half, sizing);
  // Blocks close from the inside out, because an outer length counts the final size of the inner
  // ones. Content above 127 bytes needs a longer length field than the single byte reserved, so
  // pos must be taken from each return value.
  pos = vxasn1SetBlockEnd(b, rsa, pos);
  pos = vxasn1SetBlockEnd(b, os, pos);
  pos = vxasn1SetBlockEnd(b, pki, pos);
  if (outLen) *outLen = pos;
  return pos;
}

int parseRsaPrivateKeyInfo(const uint8_t* encoding, size_t length, DerItem items[8]) {
  if (items == nullptr) return 0;
  std::memset(items, 0, 8 * sizeof(DerItem));
  if (encoding == nullptr) return 0;
  DerItem pki, version, alg, oid, null, os, rsa, rsaVersion;
  if (!derBlock(0x30, &pki, encoding, encoding + length)) return 0;
  if (pki.indefinite) return 0;
  if (!derChild(0x02, &version, &pki)) return 0;
  if (!derChild(0x30, &alg, &pki)) return 0;
  if (!derChild(0x06, &oid, &alg)) return 0;
  // The result is ignored because the NULL parameters may be absent.
  derChild(0x05, &null, &alg);
  if (!derClose(&alg)) return 0;
  if (!derChild(0x04, &os, &pki)) return 0;
  // Attributes after the OCTET STRING are not read.
  if (!derChild(0x30, &rsa, &os)) return 0;
  if (derChild(0x02, &rsaVersion, &rsa)) {
    // 00 passes; 01, the multi-prime version, is refused.
    for (const uint8_t* p = rsaVersion.content; p < rsaVersion.end; ++p)
      if (*p != 0) return 0;  // only two-prime keys (version 0)
  }
  // Components are collected here and copied out at the end, so a refusal part way leaves the
  // caller's items all zeros.
  DerItem tmp[8];
  std::memset(tmp, 0, sizeof tmp);
  for (int i = 0; i < 8; ++i) {
    DerItem& it = tmp[i];
    if (!derChild(0x02, &it, &rsa)) continue;
    size_t n = derLength(it);
    // Drop the sign byte of a number whose top bit is set, of odd or even
    // length (n of a 1032-bit key is 129 bytes, 130 with the sign byte).
    if (n > 2 && it.content[0] == 0 && (it.content[1] & 0x80) != 0) {
      // 00 C1 22 becomes C1 22. The cursor moves along with content so that the item stays
      // consistent.
      ++it.content;
      it.cursor = it.content;
    }
  }
  if (!derClose(&rsa)) return 0;
  // The key must fill the OCTET STRING exactly.
  if (rsa.after != os.end) return 0;
  std::memcpy(items, tmp, sizeof tmp);
  return 1;
}

unsigned long asn1_unpackPrivateKeyInfo(const uint8_t* encoding, unsigned long length,
                                        const uint8_t** modulus, unsigned long* modulusLen,
                                        const uint8_t** publicExponent, unsigned long* publicExponentLen,
                                        const uint8_t** privateExponent, unsigned long* privateExponentLen,
                                        const uint8_t** prime1, unsigned long* prime1Len,
                                        const uint8_t** prime2, unsigned long* prime2Len,
                                        const uint8_t** exponent1, unsigned long* exponent1Len,
                                        const uint8_t** exponent2, unsigned long* exponent2Len,
                                        const uint8_t** coefficient, unsigned long* coefficientLen) {
  DerItem items[8];
  if (!parseRsaPrivateKeyInfo(encoding, length, items)) return ASN1_WRAPPED_KEY_INVALID;
  const Asn1KeyPart parts[8] = {{modulus, modulusLen},
                                {publicExponent, publicExponentLen},
                                {privateExponent, privateExponentLen},
                                {prime1, prime1Len},
                                {prime2, prime2Len},
                                {exponent1, exponent1Len},
                                {exponent2, exponent2Len},
                                {coefficient, coefficientLen}};
  for (int i = 0; i < 8; ++i) {
    bool present = derPresent(items[i]);
    // Outputs are written only after a successful parse; a refusal leaves them as they were.
    if (parts[i].ptr) *parts[i].ptr = present ? items[i].content : nullptr;
    if (parts[i].len) *parts[i].len = present ? static_cast<unsigned long>(derLength(items[i])) : 0;
  }
  return 0;
}
