// Token firmware channel: control-code framing, firmware requests, basic
// information, fw type flags and one routine per firmware request.
#include "card/firmware.h"

#include <cstring>

#include "TOOL/trace.h"
#include "varnex/vxdefs.h"
#include "varnex/vxtool.h"

namespace {

// Sends requests to the token firmware and decodes the replies. Traffic goes through ioctlGeneral,
// which puts a function code in front of the payload and calls the slot engine's Ioctl.
// vsrHostToDevice and vsrDeviceToHost add an 8-byte set-up packet, and most routines below them
// only choose request code, value, index and length. fwGetBasicInfo stores product id, firmware
// version and serial in the context, and fwGetType derives its flags from them; until it has
// succeeded, a zero product id makes the token count as one without firmware.
constexpr const char* kComponent = "Firmware";

// The fixed configuration packets sent while formatting.
constexpr unsigned char kGetConfCW[8] = {0x40, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr unsigned char kGetConfCR[8] = {0xC0, 0x83, 0x00, 0x00, 0x00, 0x00, 0x0D, 0x00};

// Firmware request codes.
enum : uint8_t {
  REQ_CONFIG_WRITE = 0x03,
  REQ_JC_OTP_INIT = 0x0A,
  REQ_OTP_INIT = 0x25,
  REQ_OTP_GUARD = 0x27,
  REQ_JC_OTP = 0x8A,
  REQ_BUILD = 0xA0,
  REQ_OTP_HMAC = 0xA5,
  REQ_OTP_STATUS = 0xA7,
  REQ_INFO = 0xA9,
};

constexpr CK_ULONG kSetupSize = 8;
constexpr CK_ULONG kBasicInfoSize = 8;
constexpr CK_ULONG kBuildRecordSize = 24;
constexpr CK_ULONG kMaxJcOtpKey = 56;

// Written byte by byte so that the result does not depend on the host's byte order: 0x0102 becomes
// 02 01.
void putLe16(unsigned char* p, uint16_t v) noexcept {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

uint16_t getLe16(const unsigned char* p) noexcept { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Fills exactly 8 bytes: type, request, then value, index and length as little-endian words. Index
// 1 and length 21 end the packet with 01 00 15 00.
void setup(unsigned char* p, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
           uint16_t length) noexcept {
  p[0] = type;
  p[1] = request;
  putLe16(p + 2, value);
  putLe16(p + 4, index);
  putLe16(p + 6, length);
}

}  // namespace

// Sends the function code and payload as one block. Reply data is passed back only when both reply
// and replyLen are given; *replyLen is then the capacity on entry.
CK_RV ioctlGeneral(CardContext* ctx, uint32_t function, const unsigned char* payload, CK_ULONG payloadLen,
                   unsigned char* reply, CK_ULONG* replyLen) noexcept {
  vx::Trace t(kComponent, "ioctlGeneral");
  t.num("function", function).num("payloadLen", payloadLen).enter();
  if (ctx == nullptr || ctx->slotEngine == nullptr || ctx->slotEngine->Ioctl == nullptr)
    return t.leave(CK_RV(VX_E_NOT_SUPPORTED));
  // The limit lets through the largest packet vsrHostToDevice can build. It also keeps the
  // addition and the cast to long below from overflowing.
  if (payloadLen > FW_MAX_REQUEST_DATA + kSetupSize || (payloadLen != 0 && payload == nullptr))
    return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  const CK_ULONG total = payloadLen + 4;
  auto* block = static_cast<unsigned char*>(vxAllocateMemory(static_cast<long>(total)));
  if (block == nullptr) return t.leave(CK_RV(CKR_HOST_MEMORY));
  // The function code goes first, low byte first, on hosts of either byte order.
  block[0] = static_cast<unsigned char>(function);
  block[1] = static_cast<unsigned char>(function >> 8);
  block[2] = static_cast<unsigned char>(function >> 16);
  block[3] = static_cast<unsigned char>(function >> 24);
  if (payloadLen != 0) std::memcpy(block + 4, payload, payloadLen);
  CK_ULONG none = 0;
  // When no reply is wanted the engine still gets a valid length pointer, to a local zero,
  // together with a null buffer.
  CK_ULONG* outLen = reply != nullptr && replyLen != nullptr ? replyLen : &none;
  unsigned char* out = reply != nullptr && replyLen != nullptr ? reply : nullptr;
  CK_RV rv = ctx->slotEngine->Ioctl(&ctx->slot, FW_CONTROL_CODE, block, total, out, outLen);
  // The block may carry key material (OTP set-up); vxFreeMemory wipes it.
  vxFreeMemory(block);
  if (out != nullptr) t.num("replyLen", *outLen);
  return t.leave(rv);
}

// Sends the four function code bytes alone. The context fields are not cleared here, so a later
// fwGetBasicInfo still answers from the values read before the reset.
CK_RV fwResetCard(CardContext* ctx) noexcept {
  vx::Trace t(kComponent, "fwResetCard");
  t.enter();
  return t.leave(ioctlGeneral(ctx, FW_FUNC_RESET, nullptr, 0, nullptr, nullptr));
}

CK_RV fwGetBasicInfo(CardContext* ctx) noexcept {
  vx::Trace t(kComponent, "fwGetBasicInfo");
  t.hex("productId", ctx->productId).enter();
  // A non-zero product id marks the information as already read. To read it afresh, for instance
  // for another token in the same context, the id must be set to 0 first.
  if (ctx->productId != 0) return t.leave(CK_RV(CKR_OK));
  unsigned char info[kBasicInfoSize] = {};
  CK_ULONG len = sizeof info;
  CK_RV rv = ioctlGeneral(ctx, FW_FUNC_BASIC_INFO, nullptr, 0, info, &len);
  if (rv == CKR_OK && len != kBasicInfoSize) {
    // A short (or impossible long) answer would leave the fields half set.
    t.num("len", len).out("basic information of wrong length");
    rv = CKR_DEVICE_ERROR;
  }
  if (rv == CKR_OK) {
    // The fields are little-endian: id at 0, version at 2, serial at 4. A reply starting 00 07 01
    // 00 gives product 0x0700 and version 0x0001, so major 1. The casts in the serial keep the
    // shift by 24 out of signed arithmetic.
    ctx->productId = getLe16(info);
    ctx->firmwareVersion = getLe16(info + 2);
    ctx->tokenSerial = uint32_t(info[4]) | uint32_t(info[5]) << 8 | uint32_t(info[6]) << 16 |
                       uint32_t(info[7]) << 24;
    t.leaving().hex("productId", ctx->productId).hex("firmwareVersion", ctx->firmwareVersion)
        .hex("tokenSerial", ctx->tokenSerial);
  }
  return t.leave(rv);
}

// Works from the context alone and sends nothing. Product 0x600 with major 1 is 600 early, and
// with major 2 it has a configuration block; 0x700 with major 1 is both generation 700 and 700
// early.
uint32_t fwGetType(const CardContext* ctx) noexcept {
  const uint32_t p = ctx->productId;
  const uint32_t major = ctx->firmwareVersion & 0xFFu;
  if (p == 0) return FWTYPE_NO_FIRMWARE;
  uint32_t type = 0;
  if (p > 0x6FF) type |= FWTYPE_GEN_700;
  if (p <= 0x5FF) type |= FWTYPE_PACKED;
  if (p == 0x600 && major <= 1) type |= FWTYPE_600_EARLY;
  if (p == 0x700 && major <= 1) type |= FWTYPE_700_EARLY;
  // The block flag is what remains when none of the three older kinds applies. Generation 700 is
  // left out of the test on purpose, as it can go with either outcome.
  if ((type & (FWTYPE_PACKED | FWTYPE_600_EARLY | FWTYPE_700_EARLY)) == 0) type |= FWTYPE_CFG_BLOCK;
  return type;
}

uint16_t fwGetVersion(const CardContext* ctx) noexcept {
  const uint32_t type = fwGetType(ctx);
  if (type & FWTYPE_NO_FIRMWARE) return 0;
  // Packed versions keep this number in the top three bits; it is moved to the high byte and the
  // rest is dropped. 0x2A0B gives 0x0100.
  if (type & FWTYPE_PACKED) return static_cast<uint16_t>((ctx->firmwareVersion >> 13) << 8);
  return ctx->firmwareVersion;
}

// Reports only whether the packet was delivered, since no reply is read. A caller that needs the
// firmware's verdict must ask for it with a separate request, as the OTP set-up routines do.
CK_RV vsrHostToDevice(CardContext* ctx, uint8_t request, uint16_t value, uint16_t index, CK_ULONG length,
                      const unsigned char* data) noexcept {
  vx::Trace t(kComponent, "vsrHostToDevice");
  t.hex("request", request).hex("value", value).hex("index", index).num("length", length).enter();
  // The full maximum is allowed here, whereas vsrDeviceToHost must keep one byte back for the
  // status. Checking first also makes the cast to 16 bits below lossless.
  if (length > FW_MAX_REQUEST_DATA || (length != 0 && data == nullptr)) return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  unsigned char packet[kSetupSize + FW_MAX_REQUEST_DATA];
  setup(packet, FW_REQ_HOST_TO_DEVICE, request, value, index, static_cast<uint16_t>(length));
  if (length != 0) std::memcpy(packet + kSetupSize, data, length);
  CK_RV rv = ioctlGeneral(ctx, FW_FUNC_REQUEST, packet, kSetupSize + length, nullptr, nullptr);
  // The data may be an OTP key.
  vxZeroMemory(packet, sizeof packet);
  return t.leave(rv);
}

// Reads length bytes from the firmware and checks the status byte that follows them. The caller's
// buffer is written only on success; length 0 with a null reply fetches the status alone.
CK_RV vsrDeviceToHost(CardContext* ctx, uint8_t request, uint16_t value, uint16_t index, CK_ULONG length,
                      unsigned char* reply) noexcept {
  vx::Trace t(kComponent, "vsrDeviceToHost");
  t.hex("request", request).hex("value", value).hex("index", index).num("length", length).enter();
  if (length >= FW_MAX_REQUEST_DATA || (length != 0 && reply == nullptr))
    return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  // One byte more than the caller wants is requested, for the status. For 20 data bytes that makes
  // 21, with the status in answer[20].
  const CK_ULONG want = length + 1;
  unsigned char packet[kSetupSize];
  setup(packet, FW_REQ_DEVICE_TO_HOST, request, value, index, static_cast<uint16_t>(want));
  // Zeroed so that nothing of an earlier stack frame can ever reach the caller.
  unsigned char answer[FW_MAX_REQUEST_DATA] = {};
  // The exact size is passed as the capacity, although the array is larger, so that a different
  // count on return can be detected.
  CK_ULONG got = want;
  CK_RV rv = ioctlGeneral(ctx, FW_FUNC_REQUEST, packet, sizeof packet, answer, &got);
  if (rv == CKR_OK) {
    // The answer must be the asked bytes and the status byte, nothing less or
    // more: a short answer would hand unwritten bytes on as data.
    if (got != want) {
      t.num("got", got).out("firmware reply of wrong length");
      rv = CKR_DEVICE_ERROR;
    } else if (answer[want - 1] != 0) {
      t.hex("status", answer[want - 1]).out("firmware status");
      rv = CKR_DEVICE_ERROR;
    } else if (length != 0) {
      std::memcpy(reply, answer, length);
    }
  }
  // Replies carry OTP HMAC values.
  vxZeroMemory(answer, sizeof answer);
  return t.leave(rv);
}

CK_RV fwGetConfig(CardContext* ctx) noexcept {
  vx::Trace t(kComponent, "fwGetConfig");
  t.flag("dryRun", ctx->dryRun != 0).enter();
  // A dry run reports success without sending either packet.
  if (ctx->dryRun) return t.leave(CK_RV(CKR_OK));
  // The second packet is sent only after the first was accepted. Both are complete set-up packets
  // already, so they go straight to ioctlGeneral.
  CK_RV rv = ioctlGeneral(ctx, FW_FUNC_REQUEST, kGetConfCW, sizeof kGetConfCW, nullptr, nullptr);
  if (rv != CKR_OK) return t.leave(rv);
  // The answer to the second packet is read and not used.
  unsigned char answer[64] = {};
  CK_ULONG len = sizeof answer;
  rv = ioctlGeneral(ctx, FW_FUNC_REQUEST, kGetConfCR, sizeof kGetConfCR, answer, &len);
  return t.leave(rv);
}

CK_RV fwGetBuild(CardContext* ctx, uint32_t* build) noexcept {
  vx::Trace t(kComponent, "fwGetBuild");
  t.enter();
  unsigned char record[kBuildRecordSize] = {};
  CK_RV rv = vsrDeviceToHost(ctx, REQ_BUILD, 0, 0, sizeof record, record);
  uint32_t b = 0;
  // The build number sits in bytes 11 to 14, high byte first, unlike the little-endian basic
  // information: 00 00 01 2C is 300. After a failed request the caller gets 0 along with the
  // error.
  if (rv == CKR_OK)
    b = uint32_t(record[11]) << 24 | uint32_t(record[12]) << 16 | uint32_t(record[13]) << 8 | record[14];
  if (build != nullptr) *build = b;
  t.leaving().num("build", b);
  return t.leave(rv);
}

uint32_t fwGetBuildNumber(CardContext* ctx) noexcept {
  // Tokens of the other kinds get 0 without being sent a request. A failed request also reads as
  // 0, so callers cannot tell the two apart.
  if ((fwGetType(ctx) & (FWTYPE_700_EARLY | FWTYPE_CFG_BLOCK)) == 0) return 0;
  uint32_t build = 0;
  (void)fwGetBuild(ctx, &build);
  return build;
}

uint16_t fwGetClientlessVersion(CardContext* ctx) noexcept {
  vx::Trace t(kComponent, "fwGetClientlessVersion");
  t.enter();
  // With these four kinds excluded, only tokens with a configuration block are asked.
  if (fwGetType(ctx) & (FWTYPE_NO_FIRMWARE | FWTYPE_PACKED | FWTYPE_600_EARLY | FWTYPE_700_EARLY))
    return t.leave(uint16_t(0));
  unsigned char r[4] = {};
  if (vsrDeviceToHost(ctx, REQ_INFO, 3, 0, sizeof r, r) != CKR_OK) return t.leave(uint16_t(0));
  // Bytes 1 and 2 form the version, low byte first: 05 in r[1] and 01 in r[2] give 0x0105. The
  // outer two bytes are not used.
  return t.leave(static_cast<uint16_t>(r[1] | (r[2] << 8)));
}

CK_RV fwCalcOTP(CardContext* ctx, CK_ULONG flag, unsigned char out[20]) noexcept {
  vx::Trace t(kComponent, "fwCalcOTP");
  t.num("flag", flag).enter();
  // Flag 0 selects index 1 and other values select index 2. fwJcOTPCalculate numbers its choices
  // differently, with 0 and 1.
  return t.leave(vsrDeviceToHost(ctx, REQ_OTP_HMAC, 0, flag == 0 ? 1 : 2, 20, out));
}

CK_RV fwInitOTP(CardContext* ctx) noexcept {
  vx::Trace t(kComponent, "fwInitOTP");
  t.enter();
  unsigned char guard[2];
  putLe16(guard, FW_OTP_GUARD);
  // The guard value has to be accepted before the set-up request is sent, and the status is
  // fetched only after both went through. The first error ends the sequence and is returned.
  CK_RV rv = vsrHostToDevice(ctx, REQ_OTP_GUARD, 0, 0, sizeof guard, guard);
  if (rv == CKR_OK) rv = vsrHostToDevice(ctx, REQ_OTP_INIT, 0, 0, 0, nullptr);
  // Only the status byte of the set-up comes back; it must be 0.
  if (rv == CKR_OK) rv = vsrDeviceToHost(ctx, REQ_OTP_STATUS, 0, 0, 0, nullptr);
  return t.leave(rv);
}

CK_RV fwJcOTPInit(CardContext* ctx, uint8_t duration, CK_ULONG flags, const unsigned char* key, CK_ULONG keySize,
                  const unsigned char params[8]) noexcept {
  vx::Trace t(kComponent, "fwJcOTPInit");
  t.num("keySize", keySize).num("duration", duration).hex("flags", flags).enter();
  // This check bounds the copy into the fixed payload array, so it must stay ahead of it. A key
  // that is too long gives the key size error even when the pointers are null.
  if (keySize > kMaxJcOtpKey) return t.leave(CK_RV(CKR_KEY_SIZE_RANGE));
  if ((keySize != 0 && key == nullptr) || params == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  // Layout: duration in byte 0, the 8 parameter bytes from 1, the key from 9. A 20-byte key makes
  // a request of 29 bytes.
  unsigned char payload[9 + kMaxJcOtpKey];
  payload[0] = duration;
  std::memcpy(payload + 1, params, 8);
  if (keySize != 0) std::memcpy(payload + 9, key, keySize);
  CK_RV rv = vsrHostToDevice(ctx, REQ_JC_OTP_INIT, 1, 0, keySize + 9, payload);
  // Wiped before the result is looked at, so that the key copy is gone on the error path too.
  vxZeroMemory(payload, sizeof payload);
  if (rv != CKR_OK) return t.leave(rv);
  unsigned char status = 0;
  // Here the set-up status is requested as a data byte, so the reply holds two bytes that must
  // both be 0: vsrDeviceToHost checks the last one and the test below checks this one.
  rv = vsrDeviceToHost(ctx, REQ_OTP_STATUS, 0, 0, 1, &status);
  if (rv == CKR_OK && status != 0) {
    t.hex("status", status).out("OTP set-up status");
    rv = CKR_DEVICE_ERROR;
  }
  return t.leave(rv);
}

CK_RV fwJcOTPCalculate(CardContext* ctx, CK_ULONG flag, unsigned char out[20]) noexcept {
  vx::Trace t(kComponent, "fwJcOTPCalculate");
  t.num("flag", flag).enter();
  // For this request code the value picks the operation: 3 calculates, 2 destroys and 0 reads
  // information.
  return t.leave(vsrDeviceToHost(ctx, REQ_JC_OTP, 3, flag != 0 ? 1 : 0, 20, out));
}

CK_RV fwJcOTPDestroy(CardContext* ctx) noexcept {
  vx::Trace t(kComponent, "fwJcOTPDestroy");
  t.enter();
  // Sent as a read with no data, so that the firmware's status byte comes back and a refusal is
  // seen as an error.
  return t.leave(vsrDeviceToHost(ctx, REQ_JC_OTP, 2, 0, 0, nullptr));
}

CK_RV fwJcGetOTPDecsriptor(CardContext* ctx, unsigned char out[9]) noexcept {
  vx::Trace t(kComponent, "fwJcGetOTPDecsriptor");
  t.enter();
  CK_RV rv = vsrDeviceToHost(ctx, REQ_INFO, 1, 1, 9, out);
  // The bytes are traced only on success, because out is not written when the request fails.
  if (rv == CKR_OK) t.leaving().buf("out", out, 9);
  return t.leave(rv);
}

CK_RV fwJcGetOTPInfo(CardContext* ctx, unsigned char out[6]) noexcept {
  vx::Trace t(kComponent, "fwJcGetOTPInfo");
  t.enter();
  CK_RV rv = vsrDeviceToHost(ctx, REQ_JC_OTP, 0, 0, 6, out);
  if (rv == CKR_OK) t.leaving().buf("out", out, 6);
  return t.leave(rv);
}

CK_RV fwJcGetOTPAttr(CardContext* ctx, unsigned char out[12]) noexcept {
  vx::Trace t(kComponent, "fwJcGetOTPAttr");
  t.enter();
  // Differs from fwJcGetOTPInfo only in index 1 and the length. The reply must be exactly 12 bytes
  // plus status, or the call fails with CKR_DEVICE_ERROR.
  CK_RV rv = vsrDeviceToHost(ctx, REQ_JC_OTP, 0, 1, 12, out);
  if (rv == CKR_OK) t.leaving().buf("out", out, 12);
  return t.leave(rv);
}
