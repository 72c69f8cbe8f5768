// PKCS#8 PrivateKeyInfo of an RSA key: written for key wrapping, read for
// key unwrapping and by the PKCS#12 parser.
#pragma once

#include <cstddef>
#include <cstdint>

#include "asn1/der.h"

// CKR_WRAPPED_KEY_INVALID, the refusal of asn1_unpackPrivateKeyInfo.
constexpr unsigned long ASN1_WRAPPED_KEY_INVALID = 0x110;

// Writes SEQUENCE { INTEGER 0, { rsaEncryption, NULL }, OCTET STRING {
// RSAPrivateKey version 0 with n, e, d, p, q, dP, dQ, qInv } } into out and
// returns its length (also stored in *outLen). n and d are read as
// ceil(bits/8) bytes, the five CRT values as ceil(bits/16) bytes (bits/8 and
// bits/16 for a multiple of 16), big-endian; every INTEGER is
// written in DER form (leading zero bytes dropped, a 00 byte put first when
// the top bit is set), so the output is a valid PKCS#8 encoding for any
// reader. With a null out nothing is read or written and the length returned
// is the largest the key size can need (every component full-length with a
// sign byte): out must hold at least that many bytes. A call with out gives
// the exact length written. 0 for a bits value below 16 or above 16384.
unsigned long asn1_packPrivateKeyInfo(int bits, const uint8_t* modulus, uint32_t publicExponent,
                                      const uint8_t* privateExponent, const uint8_t* prime1,
                                      const uint8_t* prime2, const uint8_t* exponent1,
                                      const uint8_t* exponent2, const uint8_t* coefficient, uint8_t* out,
                                      unsigned long* outLen);

// Reads a PrivateKeyInfo; the eight items get the INTEGER contents of n, e,
// d, p, q, dP, dQ, qInv (an absent one stays all zeros). Returns 1 or 0.
int parseRsaPrivateKeyInfo(const uint8_t* encoding, size_t length, DerItem items[8]);

// One component of asn1_unpackPrivateKeyInfo: a pointer into the encoding
// and a length (null and 0 when the component is missing).
struct Asn1KeyPart {
  const uint8_t** ptr;
  unsigned long* len;
};

// 0, or ASN1_WRAPPED_KEY_INVALID when parseRsaPrivateKeyInfo refuses the
// data. The outputs are in the order n, e, d, p, q, dP, dQ, qInv; any of them
// may be null.
unsigned long asn1_unpackPrivateKeyInfo(const uint8_t* encoding, unsigned long length,
                                        const uint8_t** modulus, unsigned long* modulusLen,
                                        const uint8_t** publicExponent, unsigned long* publicExponentLen,
                                        const uint8_t** privateExponent, unsigned long* privateExponentLen,
                                        const uint8_t** prime1, unsigned long* prime1Len,
                                        const uint8_t** prime2, unsigned long* prime2Len,
                                        const uint8_t** exponent1, unsigned long* exponent1Len,
                                        const uint8_t** exponent2, unsigned long* exponent2Len,
                                        const uint8_t** coefficient, unsigned long* coefficientLen);
