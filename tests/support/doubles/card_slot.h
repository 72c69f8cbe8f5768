// A scripted card slot for card-layer tests: a SlotEngine whose APDU
// operation takes the next entry of a queue of expected commands, compares
// the command it was given byte for byte (or accepts any command), records
// a mismatch, and answers the entry's canned response (or its responder's
// answer, or an injected error). Every command is logged; calls to ATR,
// Ioctl, Reset and the marker operations are counted.
//
//   vxtest::CardSlot slot;                 // slot index 0
//   CardContext ctx{};
//   slot.attach(&ctx);                     // ctx.slotEngine, ctx.slot.index
//   slot.expect("00A4000C023F00", "9000");
//   ... run the card code ...
//   EXPECT_TRUE(slot.ok()) << slot.report();   // all consumed, no mismatch
//
// Hex texts may hold blanks. Up to 8 CardSlot objects (indexes 0..7) may live
// at the same time; each has its own engine table.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "PKCS11/pkcs.h"

namespace vxtest {

using Bytes = std::vector<uint8_t>;

// "00 A4 0C" -> {0x00, 0xA4, 0x0C}. Blanks, ':' and '-' are skipped.
Bytes hexBytes(const std::string& hex);
std::string toHex(const uint8_t* p, size_t n);
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

struct CardExchange {
  Bytes command;  // expected command (ignored when anyCommand)
  bool anyCommand = false;
  Bytes response;         // answer, status word included
  CK_RV result = CKR_OK;  // non-zero: the APDU operation fails with it, no answer
  // When set, computes the answer from the command instead of `response`.
  std::function<Bytes(const Bytes& command)> responder;
};

class CardSlot {
 public:
  explicit CardSlot(uint32_t index = 0);
  ~CardSlot();
  CardSlot(const CardSlot&) = delete;
  CardSlot& operator=(const CardSlot&) = delete;

  // The engine table (name "cardslot") and the slot index.
  SlotEngine* engine() { return &table_; }
  uint32_t index() const { return index_; }
  // Points the context at this slot: slotEngine and slot.index.
  void attach(CardContext* ctx);

  // Script.
  CardSlot& expect(const Bytes& command, const Bytes& response);
  CardSlot& expect(const std::string& commandHex, const std::string& responseHex);
  CardSlot& expect(const std::string& commandHex, const Bytes& response);
  CardSlot& expectAny(const Bytes& response);
  CardSlot& expectAny(const std::string& responseHex);
  CardSlot& expectFail(const std::string& commandHex, CK_RV rv);       // the APDU operation fails
  CardSlot& expectWith(std::function<Bytes(const Bytes&)> responder);  // any command
  CardSlot& push(CardExchange e);
  // Answer of a command when the queue is empty (recorded as unexpected).
  Bytes unexpectedResponse = {0x6F, 0x00};
  // When set, answers every command once the queue is empty (a simulated
  // card behind the slot); such commands are not mismatches.
  std::function<Bytes(const Bytes& command)> fallback;

  // Outcome.
  std::vector<Bytes> sent;              // every command the APDU operation received
  std::vector<CK_ULONG> capacities;     // response capacity given with each command
  std::vector<std::string> mismatches;  // one text per wrong or unexpected command
  int apduCalls = 0;
  size_t pending() const { return queue_.size() - next_; }
  // No mismatch and every scripted exchange consumed.
  bool ok() const { return mismatches.empty() && pending() == 0; }
  std::string report() const;
  void clear();  // forgets the script and the outcome

  // Other operations.
  // A CardOS ATR of OS version 0x05C8 (the two bytes before the check byte).
  Bytes atr = {0x3B, 0xD2, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x58, 0xC8, 0x05, 0x11};
  CK_RV atrResult = CKR_OK;
  int atrCalls = 0;
  std::function<CK_RV(CK_ULONG code, const uint8_t* in, CK_ULONG inLen, uint8_t* out, CK_ULONG* outLen)>
      ioctl;
  int ioctlCalls = 0;
  CK_RV resetResult = CKR_OK;
  int resetCalls = 0;
  uint32_t readerType = 0;
  bool hasMarker = false;
  uint8_t marker[16] = {};
  int getMarkerCalls = 0, setMarkerCalls = 0;

  // Internal: the table's functions reach the object through these.
  CK_RV onApdu(const uint8_t* cmd, CK_ULONG len, uint8_t* resp, CK_ULONG* respLen);
  static CardSlot* at(uint32_t index);

 private:
  uint32_t index_;
  SlotEngine table_{};
  std::vector<CardExchange> queue_;
  size_t next_ = 0;
};

}  // namespace vxtest
