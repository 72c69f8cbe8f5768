// Token firmware channel: the maker's USB tokens carry a firmware beside the
// smart-card chip that the host reaches through the reader driver's control
// code, not through APDUs. The control-code buffer starts with a 32-bit
// little-endian function number (1 firmware request, 2 basic information,
// 3 card reset) followed by the function's payload; a firmware request is a
// USB vendor setup packet (type, request, value, index, length; 16-bit fields
// little-endian) followed by the data of a host-to-device request.
//
// Every routine takes the token's card context first and runs inside the
// card transaction of the calling thread. Results are 0, a CKR_* value or the
// slot engine's converted error; routines that answer a value answer 0 on
// any failure. Trace component "Firmware".
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "PKCS11/pkcs.h"

// The reader driver's control code.
inline constexpr CK_ULONG FW_CONTROL_CODE = 0x9C41264CUL;

// Function numbers of the control-code buffer.
enum : uint32_t {
  FW_FUNC_REQUEST = 1,     // a USB vendor request to the token firmware
  FW_FUNC_BASIC_INFO = 2,  // product id, firmware version word, token serial (8 bytes)
  FW_FUNC_RESET = 3,       // resets the card
};

// fw type flags (fwGetType); several can be set together.
enum : uint32_t {
  FWTYPE_NO_FIRMWARE = 1,  // product id 0: plain card, foreign reader or simulated slot
  FWTYPE_GEN_700 = 2,      // product id above 0x6FF
  FWTYPE_PACKED = 4,       // product id 1 to 0x5FF (packed firmware version word)
  FWTYPE_600_EARLY = 8,    // product id 0x600 with firmware major at most 1
  FWTYPE_700_EARLY = 16,   // product id 0x700 with firmware major at most 1
  FWTYPE_CFG_BLOCK = 32,   // firmware that keeps a configuration block
};

// USB request types of firmware requests.
enum : uint8_t {
  FW_REQ_HOST_TO_DEVICE = 0x40,
  FW_REQ_DEVICE_TO_HOST = 0xC0,
};

// Longest data part of a firmware request: host-to-device data bytes, or the
// bytes a device-to-host request asks for with the status byte included.
inline constexpr CK_ULONG FW_MAX_REQUEST_DATA = 255;

// The 2-byte value the token firmware compares before it arms OTP (request
// 0x27), sent low byte first. The token firmware defines it; a build passes
// the real value with -DVARNEX_FW_OTP_GUARD=0xNNNN.
#ifndef VARNEX_FW_OTP_GUARD
#define VARNEX_FW_OTP_GUARD 0x0000
#endif
inline constexpr uint16_t FW_OTP_GUARD = static_cast<uint16_t>(VARNEX_FW_OTP_GUARD);

// Frames one control-code request (function number, then the payload) and
// hands it to the slot engine's Ioctl. reply may be null (then replyLen is
// ignored); else *replyLen is the reply capacity in and the received length
// out. CKR_HOST_MEMORY when the buffer cannot be made; 0xFFFF0003 when the
// token's slot engine has no Ioctl.
CK_RV ioctlGeneral(CardContext* ctx, uint32_t function, const unsigned char* payload, CK_ULONG payloadLen,
                   unsigned char* reply, CK_ULONG* replyLen) noexcept;

// Function 3: resets the card.
CK_RV fwResetCard(CardContext* ctx) noexcept;

// Function 2 into productId, firmwareVersion and tokenSerial; sends nothing
// when productId is already nonzero. A reply of other than 8 bytes gives
// CKR_DEVICE_ERROR and changes nothing.
CK_RV fwGetBasicInfo(CardContext* ctx) noexcept;

// fw type flags from productId and the major (low byte) of firmwareVersion.
uint32_t fwGetType(const CardContext* ctx) noexcept;

// The firmware version as a 16-bit CK_VERSION image: low byte major, high
// byte minor. 0 without firmware; major 0 and minor = the top three bits of
// the packed word for product ids below 0x600; else the word itself.
uint16_t fwGetVersion(const CardContext* ctx) noexcept;

// Host-to-device request of `length` data bytes (at most 255, else
// CKR_FUNCTION_FAILED before anything is sent).
CK_RV vsrHostToDevice(CardContext* ctx, uint8_t request, uint16_t value, uint16_t index, CK_ULONG length,
                      const unsigned char* data) noexcept;

// Device-to-host request for `length` bytes: the token appends a status byte
// that must be 0. At most 254 bytes (CKR_FUNCTION_FAILED before anything is
// sent). The reply must be exactly length + 1 bytes with a zero status byte,
// else CKR_DEVICE_ERROR and the caller's buffer is left as it was; on success
// exactly `length` bytes are copied into `reply` (null allowed for 0).
CK_RV vsrDeviceToHost(CardContext* ctx, uint8_t request, uint16_t value, uint16_t index, CK_ULONG length,
                      unsigned char* reply) noexcept;

// The two fixed configuration packets sent by formatting; nothing during a
// dry run.
CK_RV fwGetConfig(CardContext* ctx) noexcept;

// Request 0xA0: the big-endian build number at bytes 11 to 14 of the build
// record; *build is 0 when the request fails.
CK_RV fwGetBuild(CardContext* ctx, uint32_t* build) noexcept;

// The build number for tokens of fw type 16 or 32, else 0.
uint32_t fwGetBuildNumber(CardContext* ctx) noexcept;

// The clientless version as a 16-bit CK_VERSION image (low byte major), 0
// when not available (fw types 1, 4, 8 and 16 are not asked).
uint16_t fwGetClientlessVersion(CardContext* ctx) noexcept;

// CardOS tokens: the 20-byte HMAC of the OTP counter (request 0xA5, index 1
// when flag is 0, else 2).
CK_RV fwCalcOTP(CardContext* ctx, CK_ULONG flag, unsigned char out[20]) noexcept;

// CardOS tokens: arms OTP in the firmware (request 0x27 with the guard, 0x25,
// then the set-up status 0xA7); the first failure ends the sequence.
CK_RV fwInitOTP(CardContext* ctx) noexcept;

// Applet tokens: sets OTP up in the firmware with the duration, the 8
// parameter bytes and the key (at most 56 bytes, else CKR_KEY_SIZE_RANGE);
// a nonzero set-up status gives CKR_DEVICE_ERROR. `flags` is only traced.
// Every buffer that held the key is wiped.
CK_RV fwJcOTPInit(CardContext* ctx, uint8_t duration, CK_ULONG flags, const unsigned char* key, CK_ULONG keySize,
                  const unsigned char params[8]) noexcept;

// Applet tokens: the 20-byte OTP HMAC value (index 1 when flag is nonzero).
CK_RV fwJcOTPCalculate(CardContext* ctx, CK_ULONG flag, unsigned char out[20]) noexcept;
// Applet tokens: removes the firmware OTP.
CK_RV fwJcOTPDestroy(CardContext* ctx) noexcept;
// Applet tokens: the 9-byte OTP descriptor.
CK_RV fwJcGetOTPDecsriptor(CardContext* ctx, unsigned char out[9]) noexcept;
// Applet tokens: the 6 bytes of OTP information.
CK_RV fwJcGetOTPInfo(CardContext* ctx, unsigned char out[6]) noexcept;
// Applet tokens: the 12 bytes of OTP attributes.
CK_RV fwJcGetOTPAttr(CardContext* ctx, unsigned char out[12]) noexcept;
