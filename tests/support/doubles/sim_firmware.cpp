// The token firmware double of the simulate slot engine (see sim_firmware.h).
#include "support/doubles/sim_firmware.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstring>

#include "TOOL/sysfile.h"
#include "card/firmware.h"
#include "simulators/os4sim_internal.h"
#include "slots/simseam.h"

namespace vxtest::simfw {
namespace {

// The configuration block of the later firmware: case model 2, hardware
// 1.5, a display, colour 4.
constexpr unsigned char kCfgBlock[] = {0x06, 2,   2,   0,    0x03, 4,   1,    5,   0,   0,
                                       0x08, 1,   1,   0x05, 1,    4,   0x07, 11,  'V', 'a',
                                       'r',  'n', 'e', 'x',  ' ',  'D', 'u',  'o', 0};
constexpr uint32_t kSerial = 0x00C0FFEE;
constexpr CK_RV kCommError = 0x80100013ul;  // SCARD_E_COMM_DATA_LOST
constexpr CK_RV kUnexpected = 0x8010001Ful;

// Arming the generator takes two requests: guardOk remembers that the right guard word came, and
// armed that the second request followed.
struct State {
  bool installed = false;
  uint16_t productId = kOtpProduct;
  uint16_t firmwareWord = kOtpFirmwareWord;
  bool cfgBlock = false;
  bool guardOk = false;
  bool armed = false;
  FaultFn fault = nullptr;
  void* faultUser = nullptr;
} g;

// Errors leave the double through convertErrorScard, not as raw SCARD codes.
CK_RV failed(CK_RV scard) { return CK_RV(convertErrorScard(long(scard))); }

// The OTP DF of the simulated card, or none.
Os4SimNode* otpDir() {
  // Walks 6666, 5000, 0071 down from the root; a missing step gives nullptr.
  Os4SimContext* card = vx::seam::simCardOs4();
  if (card == nullptr || card->root == nullptr) return nullptr;
  Os4SimNode* n = os4SimFindFile(card->root, 0x6666);
  n = n != nullptr ? os4SimFindFile(n, 0x5000) : nullptr;
  return n != nullptr ? os4SimFindFile(n, 0x0071) : nullptr;
}

Os4SimNode* keyObject(Os4SimNode* df) {
  for (Os4SimNode* c = df->child; c != nullptr; c = c->next)
    if (c->type == NODE_OBJECT && c->fid == 0x11) return c;
  return nullptr;
}

// The HMAC of request 0xA5; false when the card holds no generator.
bool otpHmac(bool zeroCounter, unsigned char mac[20]) {
  Os4SimNode* df = otpDir();
  // A generator that is not armed fails just like a missing one.
  if (df == nullptr || !g.armed) return false;
  Os4SimNode* key = keyObject(df);
  Os4SimNode* counter = os4SimFindFile(df, 0x0F00);
  if (key == nullptr || key->body == nullptr || counter == nullptr || counter->body == nullptr ||
      counter->size < 4)
    return false;
  uint64_t c = 0;
  // With zeroCounter the MAC covers eight zero bytes and the stored counter stays as it is.
  if (!zeroCounter) {
    unsigned char* b = counter->body;
    const uint32_t low = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    // The last value is refused, since the step after it would wrap to 0 and repeat earlier codes.
    if (low == 0xFFFFFFFFu) return false;
    c = low;
    // The counter moves on before the value leaves the token.
    const uint32_t next = low + 1;
    for (int i = 0; i < 4; ++i) b[i] = uint8_t(next >> (8 * i));
  }
  unsigned char msg[8];
  // The card stores the counter low byte first, but the HMAC message is big-endian, as in HOTP.
  // Stored FF 00 00 00 is 255: the message ends in 00 FF and the card then holds 00 01 00 00.
  for (int i = 0; i < 8; ++i) msg[i] = uint8_t(c >> (8 * (7 - i)));
  unsigned int len = 20;
  return HMAC(EVP_sha1(), key->body, int(key->size), msg, sizeof msg, mac, &len) != nullptr && len == 20;
}

// Copies a device-to-host answer (data, then the status byte) to the caller.
CK_RV reply(const unsigned char* data, CK_ULONG n, uint8_t status, unsigned char* out, CK_ULONG* outLen) {
  // Room for the status byte is needed too: a 20-byte MAC takes 21.
  if (out == nullptr || outLen == nullptr || *outLen < n + 1) return failed(kUnexpected);
  if (n != 0) std::memcpy(out, data, n);
  out[n] = status;
  *outLen = n + 1;
  return CKR_OK;
}

// One firmware request (function 1): the setup packet, then the data.
CK_RV request(const unsigned char* p, CK_ULONG n, bool refuse, unsigned char* out, CK_ULONG* outLen) {
  // The setup packet is 8 bytes with little-endian fields; bytes 2 and 3 are not looked at.
  if (n < 8) return failed(kUnexpected);
  const uint8_t type = p[0], code = p[1];
  const uint16_t index = uint16_t(p[4] | p[5] << 8);
  const uint16_t length = uint16_t(p[6] | p[7] << 8);
  if (type == FW_REQ_HOST_TO_DEVICE) {
    // This direction has no status byte, so a refusal has to be an error. In the other direction
    // it is status 1 with CKR_OK.
    if (refuse) return failed(kCommError);
    if (code == 0x27 && length == 2 && n == 10) {
      // Even the right guard word disarms until request 0x25 follows. That request uses the guard
      // up, so arming again needs both requests in order.
      g.guardOk = uint16_t(p[8] | p[9] << 8) == FW_OTP_GUARD;
      g.armed = false;
      return CKR_OK;
    }
    if (code == 0x25 && length == 0) {
      g.armed = g.guardOk;
      g.guardOk = false;
      return CKR_OK;
    }
    return failed(kUnexpected);
  }
  if (type != FW_REQ_DEVICE_TO_HOST || length == 0) return failed(kUnexpected);
  // The length asked for includes the status byte.
  const CK_ULONG want = CK_ULONG(length) - 1;
  if (refuse) return reply(nullptr, 0, 1, out, outLen);
  if (code == 0xAA && g.cfgBlock && index == 0 && want == 2) {
    const unsigned char n[2] = {0, uint8_t(sizeof kCfgBlock)};
    return reply(n, sizeof n, 0, out, outLen);
  }
  // The caller first asks index 0 with length 3 and learns the size, 29, then asks index 1 with
  // length 30.
  if (code == 0xAA && g.cfgBlock && index == 1 && want == sizeof kCfgBlock)
    return reply(kCfgBlock, sizeof kCfgBlock, 0, out, outLen);
  if (code == 0xA7 && want == 0) return reply(nullptr, 0, g.armed ? 0 : 1, out, outLen);
  // Index 1 uses the stored counter and moves it on; index 2 uses zero.
  if (code == 0xA5 && want == 20 && (index == 1 || index == 2)) {
    unsigned char mac[20];
    if (!otpHmac(index == 2, mac)) return reply(nullptr, 0, 1, out, outLen);
    const CK_RV rv = reply(mac, sizeof mac, 0, out, outLen);
    std::memset(mac, 0, sizeof mac);
    return rv;
  }
  return reply(nullptr, 0, 1, out, outLen);
}

CK_RV onIoctl(void*, CK_ULONG code, const unsigned char* in, CK_ULONG inLen, unsigned char* out,
              CK_ULONG* outLen) noexcept {
  // *outLen is the capacity on entry and the answer's length on return. Zeroing it at once makes
  // the early error returns report no data.
  const CK_ULONG capacity = outLen != nullptr ? *outLen : 0;
  if (outLen != nullptr) *outLen = 0;
  if (code != FW_CONTROL_CODE || in == nullptr || inLen < 4) return failed(kUnexpected);
  const uint32_t function =
      uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
  if (function == FW_FUNC_BASIC_INFO) {
    if (out == nullptr || capacity < 8) return failed(kUnexpected);
    // Low byte first: the serial goes out as EE FF C0 00.
    const unsigned char info[8] = {uint8_t(g.productId),    uint8_t(g.productId >> 8),
                                   uint8_t(g.firmwareWord), uint8_t(g.firmwareWord >> 8),
                                   uint8_t(kSerial),        uint8_t(kSerial >> 8),
                                   uint8_t(kSerial >> 16),  uint8_t(kSerial >> 24)};
    std::memcpy(out, info, sizeof info);
    *outLen = sizeof info;
    return CKR_OK;
  }
  if (function != FW_FUNC_REQUEST && function != FW_FUNC_RESET) return failed(kUnexpected);
  // Asked only for requests and resets, so the basic information above cannot be made to fail.
  // NotSent returns before anything has changed.
  const Fault f = g.fault != nullptr ? g.fault(g.faultUser, in, inLen) : Fault::None;
  if (f == Fault::NotSent) return failed(kCommError);
  CK_RV rv = CKR_OK;
  if (function == FW_FUNC_RESET) {
    if (f == Fault::Refused) return failed(kCommError);
    Os4SimContext* card = vx::seam::simCardOs4();
    if (card != nullptr) (void)os4simulateReset(card);
  } else {
    // reply reads the capacity from here, so it is put back first.
    if (outLen != nullptr) *outLen = capacity;
    rv = request(in + 4, inLen - 4, f == Fault::Refused, out, outLen);
    if (rv != CKR_OK && outLen != nullptr) *outLen = 0;
  }
  // The work is already done here: a counter has moved or the card was reset, yet the caller sees
  // a communication error.
  if (f == Fault::AnswerLost) {
    if (outLen != nullptr) *outLen = 0;
    return failed(kCommError);
  }
  return rv;
}

}  // namespace

void install(uint16_t productId, uint16_t firmwareWord, bool cfgBlock) {
  // Clears the fault hook too, so setFaultHook has to come after install.
  g = State{};
  g.installed = true;
  g.productId = productId;
  g.firmwareWord = firmwareWord;
  g.cfgBlock = cfgBlock;
  vx::seam::simIoctlUser = &g;
  vx::seam::simIoctlHook = onIoctl;
}

void remove() {
  vx::seam::simIoctlHook = nullptr;
  vx::seam::simIoctlUser = nullptr;
  g = State{};
}

bool installed() { return g.installed; }

// A null function turns the faults off.
void setFaultHook(FaultFn fn, void* user) {
  g.fault = fn;
  g.faultUser = user;
}

}  // namespace vxtest::simfw
