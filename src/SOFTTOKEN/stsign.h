// Signed read-only data of VXV2 token files: the file extension, the binding
// requirement and state, an unmodifiable PIN policy and the drive serial are
// hashed with the wrapped SHA-1 digest and signed (RSA-2048, PKCS#1 v1.5 with
// SHA-1) with the module's token file signing key into HEADER/SECURE_DATA_SIGN.
// The key pair is a build setting (cmake/StSignKey.cmake).
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "SOFTTOKEN/softtoken.h"

// Length of SECURE_DATA_SIGN (one RSA-2048 block).
constexpr uint32_t ST_SIGN_LEN = 256;
// Longest extension that is hashed, plus one.
constexpr uint32_t ST_EXT_BUF = 26;

// Spellings of the extension: as stored, lower case, upper case.
enum : int { ST_EXT_AS_IS = 0, ST_EXT_LOWER = 1, ST_EXT_UPPER = 2 };

// The read-only digest of already located values: 0, CKR_ARGUMENTS_BAD or
// CKR_DEVICE_ERROR.
CK_RV vxGetDataHash(uint32_t ver, int eExtCase, const char* ext, uint32_t extLen, const unsigned char* pq,
                    uint32_t pqLen, const unsigned char* flashSerial, uint32_t flashLen, const unsigned char* lockReq,
                    uint32_t lockReqLen, const unsigned char* lockStatus, uint32_t lockStatusLen,
                    unsigned char* digest, uint32_t digestSize) noexcept;

// Signs (bUpdate 1) or checks (0) the read-only data of the image as the file
// at `path` holds them. VXV1 images pass unchanged. 0, CKR_ARGUMENTS_BAD or
// CKR_DEVICE_ERROR.
CK_RV stReadOnlyHashForPath(const char* path, TlvBuffer* pBuf, int bUpdate) noexcept;

// The public half of the signing key (256-byte modulus, exponent 65537), for
// tools and tests that check a signature independently.
const unsigned char* stSignPublicModulus() noexcept;
