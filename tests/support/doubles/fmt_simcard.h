// The simulated CardOS card of the simulate slot engine ("SimVersion",
// "SimEPROM") as a card context for formatting tests: the simulate engine's
// table wrapped so that every command is logged (and may be intercepted),
// the CardOS file-system engine, both token data caches in a transaction,
// a format request builder, and readers that look at the resulting card
// with plain CardOS commands. With FMT_DEBUG set in the environment every
// command and answer is printed to stderr.
//
//   vxtest::FmtSimCard card;
//   ASSERT_TRUE(card.setUp(0x09C8));
//   vxtest::FmtRequest req;
//   req.give(VXCKA_FORMAT_VERSION, 5).userPin("1234").soPin("87654321");
//   EXPECT_EQ(cardosInitToken(&card.ctx, &req.params), CKR_OK);
//   EXPECT_TRUE(card.exists({0x6666, 0x5000, 0x000F}));
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "PKCS11/format.h"
#include "PKCS11/pkcs.h"
#include "card/os4.h"
#include "support/doubles/card_slot.h"

namespace vxtest {

class FmtSimCard {
 public:
  FmtSimCard() = default;
  ~FmtSimCard();
  FmtSimCard(const FmtSimCard&) = delete;
  FmtSimCard& operator=(const FmtSimCard&) = delete;

  // Makes a fresh simulated card of the OS version and the context.
  bool setUp(uint16_t osVersion, uint32_t eprom = 32768);

  CardContext ctx{};
  // Every command that reached the card, in order.
  std::vector<Bytes> sent;
  int resets = 0;
  // When set and it returns true, the command is answered with *answer
  // instead of going to the card.
  std::function<bool(const Bytes& command, Bytes* answer)> intercept;

  // Commands whose CLA (masked with claMask) and INS match.
  int count(uint8_t ins, int p2 = -1) const;
  // Index of the first command with the INS (and P2) from `from` on, -1 none.
  int find(uint8_t ins, int p2 = -1, size_t from = 0) const;

  // Plain reads of the card (the context's selection is forgotten afterwards).
  unsigned long select(const std::vector<uint16_t>& path, Os4SelectInfo* info);
  bool exists(const std::vector<uint16_t>& path);
  Bytes read(const std::vector<uint16_t>& path, uint16_t length);
  // Drops what the caches know (a new card transaction would see the card as it is).
  void forgetCaches();
  // The simulator's life-cycle byte (GET DATA 0x83).
  int lifeCycle();

  // Internal.
  CK_RV onApdu(const unsigned char* cmd, CK_ULONG len, unsigned char* resp, CK_ULONG* respLen);
  CK_RV onReset();

 private:
  SlotEngine table_{};
  bool up_ = false;
};

// A format request as the front end builds it (templates completed with
// their defaults, all marked as adjusted), whose options are then given as a
// caller gives them.
class FmtRequest {
 public:
  FmtRequest();
  ~FmtRequest();
  FmtRequest(const FmtRequest&) = delete;
  FmtRequest& operator=(const FmtRequest&) = delete;

  TokenFormatParams params{};
  // A caller-given value of the token-object template (or of another template).
  FmtRequest& give(CK_ATTRIBUTE_TYPE type, CK_ULONG value, Template* t = nullptr);
  FmtRequest& giveBytes(CK_ATTRIBUTE_TYPE type, const Bytes& value, Template* t = nullptr);
  FmtRequest& label(const std::string& text);
  FmtRequest& userPin(const std::string& pin, CK_ULONG retryMax = 5);
  FmtRequest& soPin(const std::string& pin, CK_ULONG retryMax = 5);
  // Progress: every percentage reported; the callback answers `cancelAt`'s
  // result once the percentage reaches cancelPercent (-1 never).
  FmtRequest& progress(int cancelPercent = -1, unsigned long cancelResult = 0);
  std::vector<unsigned long> percents;
  int cancelPercent = -1;
  unsigned long cancelResult = 0;
};

}  // namespace vxtest
