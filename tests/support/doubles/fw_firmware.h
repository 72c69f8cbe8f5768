// A fake token firmware behind the scripted card slot's Ioctl: it decodes the
// reader driver's control-code buffer (32-bit little-endian function number,
// then the payload), logs every request, answers function 2 with its basic
// information, function 3 with success, host-to-device firmware requests with
// `hostToDeviceResult`, and device-to-host requests from a table keyed by
// request, value and index (the data, then a status byte, cut to the
// request's length). Queued replies come first and may be short, long,
// garbled or an error.
//
//   vxtest::CardSlot slot;
//   CardContext ctx{};
//   slot.attach(&ctx);
//   vxtest::FakeFirmware fw(slot);
//   fw.answer(0xA0, 0, 0, build24);
//   ... fwGetBuild(&ctx, &b) ...
//   EXPECT_EQ(fw.requestsHex()[0], toHex(hexBytes("C0 A0 00 00 00 00 19 00")));
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "support/doubles/card_slot.h"

namespace vxtest {

struct FwRequest {
  CK_ULONG code = 0;        // control code given to the Ioctl
  uint32_t function = 0;    // function number of the buffer (0 when shorter than 4 bytes)
  Bytes payload;            // the bytes after the function number
  bool hasReply = false;    // an output buffer was given
  CK_ULONG capacity = 0;    // its capacity
  std::string payloadHex() const { return toHex(payload); }
};

class FakeFirmware {
 public:
  explicit FakeFirmware(CardSlot& slot);
  ~FakeFirmware();
  FakeFirmware(const FakeFirmware&) = delete;
  FakeFirmware& operator=(const FakeFirmware&) = delete;

  // Basic information (function 2).
  uint16_t productId = 0;
  uint16_t firmwareWord = 0;
  uint32_t serial = 0;
  CK_RV basicInfoResult = CKR_OK;
  CK_RV resetResult = CKR_OK;
  CK_RV hostToDeviceResult = CKR_OK;
  // Device-to-host requests with no table entry.
  CK_RV unknownResult = 0xFFFF0003UL;

  // The answer of a device-to-host request: data, then the status byte.
  void answer(uint8_t request, uint16_t value, uint16_t index, const Bytes& data, uint8_t status = 0);

  // One-shot replies, used before anything else, in order.
  struct Reply {
    CK_RV rv = CKR_OK;
    Bytes bytes;             // copied up to the capacity
    long reportedLen = -1;   // length reported back; -1: the copied length
  };
  void next(Reply r) { queue_.push_back(std::move(r)); }

  std::vector<FwRequest> log;
  // Payloads of the logged requests of function 1 (firmware requests), as hex.
  std::vector<std::string> requestsHex() const;

  CK_RV onIoctl(CK_ULONG code, const uint8_t* in, CK_ULONG inLen, uint8_t* out, CK_ULONG* outLen);

 private:
  CardSlot& slot_;
  std::deque<Reply> queue_;
  std::map<std::tuple<uint8_t, uint16_t, uint16_t>, Bytes> table_;
};

}  // namespace vxtest
