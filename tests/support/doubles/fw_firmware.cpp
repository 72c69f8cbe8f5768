// The fake token firmware (see fw_firmware.h).
#include "support/doubles/fw_firmware.h"

#include <algorithm>
#include <cstring>

namespace vxtest {

namespace {
constexpr CK_ULONG kControlCode = 0x9C41264CUL;

// Copies as much as fits and still succeeds when the buffer is short. Five bytes into a capacity
// of 3 copy 3 and report 3; with `reported` 10 they still copy 3 but report 10, which lets a test
// fake a wrong length.
CK_RV give(const Bytes& bytes, long reported, uint8_t* out, CK_ULONG* outLen) {
  CK_ULONG cap = out != nullptr && outLen != nullptr ? *outLen : 0;
  CK_ULONG n = std::min<CK_ULONG>(cap, bytes.size());
  if (n != 0) std::memcpy(out, bytes.data(), n);
  if (outLen != nullptr) *outLen = reported >= 0 ? CK_ULONG(reported) : n;
  return CKR_OK;
}
}  // namespace

FakeFirmware::FakeFirmware(CardSlot& slot) : slot_(slot) {
  // The lambda holds `this`, so the destructor has to take it out of the slot, and the slot must
  // outlive this object.
  slot_.ioctl = [this](CK_ULONG code, const uint8_t* in, CK_ULONG inLen, uint8_t* out, CK_ULONG* outLen) {
    return onIoctl(code, in, inLen, out, outLen);
  };
}

FakeFirmware::~FakeFirmware() { slot_.ioctl = nullptr; }

void FakeFirmware::answer(uint8_t request, uint16_t value, uint16_t index, const Bytes& data, uint8_t status) {
  Bytes b = data;
  // The status goes last, so a request whose length covers only the data loses it: 24 bytes of
  // data need a length of 25 (0x19) to include it.
  b.push_back(status);
  table_[{request, value, index}] = b;
}

std::vector<std::string> FakeFirmware::requestsHex() const {
  std::vector<std::string> v;
  for (const FwRequest& r : log)
    if (r.function == 1) v.push_back(r.payloadHex());
  return v;
}

CK_RV FakeFirmware::onIoctl(CK_ULONG code, const uint8_t* in, CK_ULONG inLen, uint8_t* out, CK_ULONG* outLen) {
  FwRequest r;
  r.code = code;
  if (in != nullptr && inLen >= 4) {
    r.function = uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
    r.payload.assign(in + 4, in + inLen);
  }
  r.hasReply = out != nullptr;
  r.capacity = outLen != nullptr ? *outLen : 0;
  // Logged before any check, so refused requests show up in the log as well.
  log.push_back(r);
  if (code != kControlCode) return 0xFFFF0004UL;
  // A queued reply is used whatever the function number is, and is consumed even when it is an
  // error, which leaves the output untouched. A wrong control code returns above and consumes
  // none.
  if (!queue_.empty()) {
    Reply q = queue_.front();
    queue_.pop_front();
    if (q.rv != CKR_OK) return q.rv;
    return give(q.bytes, q.reportedLen, out, outLen);
  }
  switch (r.function) {
    case 2: {
      if (basicInfoResult != CKR_OK) return basicInfoResult;
      // Eight bytes, each field little-endian: a productId of 0x1234 goes out as 34 12.
      Bytes b = {uint8_t(productId), uint8_t(productId >> 8), uint8_t(firmwareWord), uint8_t(firmwareWord >> 8),
                 uint8_t(serial), uint8_t(serial >> 8), uint8_t(serial >> 16), uint8_t(serial >> 24)};
      return give(b, -1, out, outLen);
    }
    case 3:
      return resetResult;
    case 1: {
      // The payload starts with an eight-byte setup packet laid out as in USB: direction and type,
      // request, value, index, length.
      if (r.payload.size() < 8) return 0xFFFF0004UL;
      const Bytes& p = r.payload;
      if (p[0] == 0x40) return hostToDeviceResult;
      if (p[0] != 0xC0) return 0xFFFF0004UL;
      // For C0 A0 00 00 00 00 19 00 the table key is request 0xA0, value 0, index 0, and at most
      // 25 bytes are returned.
      uint16_t value = uint16_t(p[2] | p[3] << 8), index = uint16_t(p[4] | p[5] << 8);
      CK_ULONG wanted = CK_ULONG(p[6] | p[7] << 8);
      auto it = table_.find({p[1], value, index});
      if (it == table_.end()) return unknownResult;
      Bytes b = it->second;
      if (b.size() > wanted) b.resize(wanted);
      return give(b, -1, out, outLen);
    }
    default:
      return 0xFFFF0004UL;
  }
}

}  // namespace vxtest
