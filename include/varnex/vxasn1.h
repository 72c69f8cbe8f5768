/* X.509 certificate accessors and the PKCS#12 (PFX) parser of the Varnex
 * module.
 *
 * The X.509 accessors read a DER certificate held by the caller; they neither
 * allocate nor copy, and every pointer they return points into the caller's
 * buffer. Each call parses the whole certificate again. They return 1 for
 * success and 0 for failure; the enumerators return a position (an address
 * inside the caller's buffer) for the next call, null when nothing (more) can
 * be returned; a null position starts an enumeration. Texts are UTF-8 with a
 * terminating zero: OID texts need VX_X509_OID_TEXT_SIZE bytes, attribute
 * values VX_X509_VALUE_TEXT_SIZE bytes (vxX509FindRDN writes at most 255).
 * There is no signature or validity check: no trust decision may rest on
 * these functions alone. */
#ifndef VARNEX_VXASN1_H
#define VARNEX_VXASN1_H

#include "varnex/vxdefs.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VX_X509_OID_TEXT_SIZE 256
#define VX_X509_VALUE_TEXT_SIZE 256

/* The whole INTEGER encoding (tag, length, content) of the serial number. */
VX_EXPORT int vxX509GetSerialNumber(const void* cert, unsigned long certLen, const unsigned char** ptr,
                                    unsigned long* len) VX_NOEXCEPT;
/* The whole encoding of the issuer / subject Name. */
VX_EXPORT int vxX509GetIssuer(const void* cert, unsigned long certLen, const unsigned char** ptr,
                              unsigned long* len) VX_NOEXCEPT;
VX_EXPORT int vxX509GetSubject(const void* cert, unsigned long certLen, const unsigned char** ptr,
                               unsigned long* len) VX_NOEXCEPT;
/* Validity times as seconds since 1970-01-01 UTC. */
VX_EXPORT int vxX509GetNotBefore(const void* cert, unsigned long certLen, int64_t* time) VX_NOEXCEPT;
VX_EXPORT int vxX509GetNotAfter(const void* cert, unsigned long certLen, int64_t* time) VX_NOEXCEPT;
/* RSA modulus and public exponent content bytes, leading zero bytes skipped;
 * 0 for a certificate whose key is not RSA. Every output may be null. */
VX_EXPORT int vxX509GetRsaPubKey(const void* cert, unsigned long certLen, const unsigned char** modulus,
                                 unsigned long* modulusLen, const unsigned char** exponent,
                                 unsigned long* exponentLen) VX_NOEXCEPT;
/* One extension: OID text, critical (1 when the critical element is present),
 * the whole extnValue OCTET STRING encoding. Outputs other than the text may
 * be null. */
VX_EXPORT const unsigned char* vxX509EnumExtensions(const void* cert, unsigned long certLen,
                                                    const unsigned char* position, char* oidText,
                                                    int* critical, const unsigned char** value,
                                                    unsigned long* valueLen) VX_NOEXCEPT;
/* The first extension with the given OID text. */
VX_EXPORT int vxX509FindExtension(const void* cert, unsigned long certLen, const char* oidText, int* critical,
                                  const unsigned char** value, unsigned long* valueLen) VX_NOEXCEPT;
/* One key purpose OID of the extended key usage extension (2.5.29.37). */
VX_EXPORT const unsigned char* vxX509EnumExtKeyUsage(const void* cert, unsigned long certLen,
                                                     const unsigned char* position,
                                                     char* oidText) VX_NOEXCEPT;
/* 1 when the extended key usage extension lists the OID. */
VX_EXPORT int vxX509FindExtKeyUsage(const void* cert, unsigned long certLen, const char* oidText) VX_NOEXCEPT;

/* Name functions take the Name encoding returned by vxX509GetIssuer or
 * vxX509GetSubject. vxX509EnumRDN gives the type (oidText may be null) and the
 * value of the first attribute of one RDN and returns the position after the
 * RDN; vxX509FindRDN gives the value of the first RDN of that type (at most
 * 254 characters); vxX509GetString converts one directory string. */
VX_EXPORT const unsigned char* vxX509EnumRDN(const void* name, unsigned long nameLen,
                                             const unsigned char* position, char* oidText,
                                             char* valueText) VX_NOEXCEPT;
VX_EXPORT int vxX509FindRDN(const void* name, unsigned long nameLen, const char* oidText,
                            char* valueText) VX_NOEXCEPT;
VX_EXPORT int vxX509GetString(const void* encoding, unsigned long length, char* text) VX_NOEXCEPT;

/* ---- PKCS#12 ------------------------------------------------------------- */

/* One certificate of a parsed PFX: a heap block holding this header and the
 * certificate bytes right after it. extra is 1, or 0 for a certificate whose
 * RSA modulus equals the key's. */
typedef struct PfxCertNode {
  const unsigned char* data;
  uint32_t length;
  uint32_t extra;
  struct PfxCertNode* next;
} PfxCertNode;

#define VX_PFX_CERT_NODE_HEADER_SIZE 24
#define VX_PFX_DATA_SIZE 1200

/* The key and certificates of a PFX. Numbers are big-endian, right-aligned and
 * zero-padded to their stored lengths; modulusLen 0 means no key was found.
 * certList runs in reverse file order. */
typedef struct PfxData {
  unsigned char modulus[256];
  uint32_t modulusLen;
  unsigned char publicExponent[4];
  uint32_t publicExponentLen;
  unsigned char privateExponent[256];
  uint32_t privateExponentLen;
  unsigned char prime1[128];
  uint32_t prime1Len;
  unsigned char prime2[128];
  uint32_t prime2Len;
  unsigned char exponent1[128];
  uint32_t exponent1Len;
  unsigned char exponent2[128];
  uint32_t exponent2Len;
  unsigned char coefficient[128];
  uint32_t coefficientLen;
  PfxCertNode* certList;
} PfxData;

#ifdef __cplusplus
static_assert(sizeof(PfxData) == VX_PFX_DATA_SIZE, "PfxData size");
static_assert(sizeof(PfxCertNode) == VX_PFX_CERT_NODE_HEADER_SIZE, "PfxCertNode header size");
#else
_Static_assert(sizeof(PfxData) == VX_PFX_DATA_SIZE, "PfxData size");
_Static_assert(sizeof(PfxCertNode) == VX_PFX_CERT_NODE_HEADER_SIZE, "PfxCertNode header size");
#endif

/* Parses a PFX with the password (8-bit text of the given length). On success
 * (1) *result is a new PfxData, released with vxPFXFree and then
 * vxFreeMemory. With a null result only the outer structure is checked (no
 * MAC check, no decryption). *result is set to null first and stays null
 * on failure (0). */
VX_EXPORT int vxPFXParse(const void* data, unsigned long length, const char* password,
                         unsigned long passwordLen, PfxData** result) VX_NOEXCEPT;
/* Frees every certificate node and sets certList to null; null is accepted;
 * the PfxData block itself stays. */
VX_EXPORT void vxPFXFree(PfxData* result) VX_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
