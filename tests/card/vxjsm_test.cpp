// Applet transport: selection, format accounting and progress, the applet's
// secure messaging (wrapping, challenge and nonce use, response checks), the
// administrative MAC and the status-word table. MACs and cryptograms are
// checked against OpenSSL's 3DES.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "PKCS11/pkcs.h"
#include "card/vxj.h"
#include "card/vxjkeys.h"
#include "support/doubles/applet_reference.h"
#include "support/doubles/card_slot.h"
#include "varnex/vxdefs.h"

using vxjref::cat;
using vxjref::range;
using vxtest::Bytes;
using vxtest::CardSlot;
using vxtest::hexBytes;
using vxtest::toHex;

namespace {

// Base for the secure-messaging tests. Setting appletSelected beforehand keeps the SELECT command
// out of the exchange, so slot.sent starts with the traffic under test. The protection flags in
// keys start at zero and a test switches on just those it needs.
struct AppletSm : ::testing::Test {
  CardSlot slot;
  CardContext ctx{};
  AppletSmKeys keys{};
  void SetUp() override {
    slot.attach(&ctx);
    ctx.appletSelected = 1;
    // The four keys get different byte ranges (10 to 27, 30 to 47, 50 to 67, 70 to 87 hex), so a
    // mix-up of direction or purpose gives a wrong MAC or cryptogram instead of passing unnoticed.
    Bytes k = range(24, 0x10);
    std::memcpy(keys.cmdEncKey, k.data(), 24);
    k = range(24, 0x30);
    std::memcpy(keys.respEncKey, k.data(), 24);
    k = range(24, 0x50);
    std::memcpy(keys.cmdMacKey, k.data(), 24);
    k = range(24, 0x70);
    std::memcpy(keys.respMacKey, k.data(), 24);
  }
  // A card answer built from the command: the responder sees the exact bytes.
  void respondWith(std::function<Bytes(const Bytes&)> f) { slot.expectWith(std::move(f)); }
  // There is no bounds check: from + n must lie within b. That is why tests assert the size of a
  // command before cutting it up.
  static Bytes sub(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + long(from), b.begin() + long(from + n)); }
};

const Bytes kChallenge = hexBytes("01 02 03 04 05 06 07 08");

// The 32 bytes are a 5-byte header, 26 bytes of data and one Le byte. The data are 32 00 (2), 34
// 02 with the expected length (4), 33 08 with the nonce (10) and 0D 08 with the MAC (10).
TEST_F(AppletSm, MacOnlyCommandWithoutDataHasTheDocumentedLayout) {
  keys.macCommand = 1;
  // The challenge has to be queued first: a command MAC depends on it, so GET CHALLENGE goes out
  // ahead of the protected command, which is then sent[1].
  slot.expect("80 17 01 00 08", "01 02 03 04 05 06 07 08 90 00");
  slot.expectAny("90 00");
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x12, 0x00, 0x05, APDU_LE_MAX);
  ASSERT_EQ(vxj_apduSend(&ctx, &keys, &buf), 0UL);
  ASSERT_TRUE(slot.ok()) << slot.report();
  const Bytes& c = slot.sent[1];
  ASSERT_EQ(c.size(), 32u) << toHex(c);
  // Header with the secure-messaging bit, Lc 26, then the fixed TLVs.
  EXPECT_EQ(sub(c, 0, 5), hexBytes("84 12 00 05 1A"));
  EXPECT_EQ(sub(c, 5, 8), hexBytes("32 00 34 02 01 3E 33 08"));
  // The nonce differs from run to run, so the test reads it back from the context, where it stays
  // after the send.
  EXPECT_EQ(sub(c, 13, 8), Bytes(ctx.nonce, ctx.nonce + 8));
  EXPECT_EQ(sub(c, 21, 2), hexBytes("0D 08"));
  EXPECT_EQ(c.back(), 0x00);  // Le the maximum, short form
  // The challenge is used with its last byte one higher.
  const Bytes challenge = hexBytes("01 02 03 04 05 06 07 09");
  EXPECT_EQ(Bytes(ctx.smChallenge, ctx.smChallenge + 8), challenge);
  // Both counters hold the uses that are left. A fresh value is good for 255 commands, and this
  // was the first.
  EXPECT_EQ(ctx.smChallengeUses, 254u);
  EXPECT_EQ(ctx.nonceUses, 254u);
  // The MAC input is the 5 header bytes, the 18 data bytes up to and including 0D 08, and the
  // raised challenge, which is not part of the command itself. That makes 31 bytes, padded to 32.
  const Bytes expected = vxjref::mac1(keys.cmdMacKey, vxjref::pad2(cat({sub(c, 0, 5), sub(c, 5, 18), challenge})));
  EXPECT_EQ(sub(c, 23, 8), expected);
}

// Sends 256 commands, one more than a challenge can serve, and records how many commands had gone
// out at each fetch. The expected record is 0 and 255.
TEST_F(AppletSm, OneChallengeServes255MacCommands) {
  keys.macCommand = 1;
  int challenges = 0;
  std::vector<int> fetchedBefore;
  int commands = 0;
  // 256 commands plus two challenges need 258 answers. One responder serves both kinds and tells
  // them apart by the instruction byte, so the test does not fix in advance where the second fetch
  // falls.
  for (int i = 0; i < 258; ++i) {
    respondWith([&](const Bytes& c) {
      if (c[1] == 0x17) {
        EXPECT_EQ(c, hexBytes("80 17 01 00 08"));
        ++challenges;
        fetchedBefore.push_back(commands);
        // The first challenge starts at 20 hex and the second at 40 hex, so the check of the last
        // challenge byte at the end shows which of the two is in use.
        return cat({range(8, 0x20 * challenges), hexBytes("90 00")});
      }
      ++commands;
      return hexBytes("90 00");
    });
  }
  for (int i = 0; i < 256; ++i) {
    ApduBuffer buf;
    apduInit(&buf, 0x80, 0x12, 0x00, 0x01, 0);
    ASSERT_EQ(vxj_apduSend(&ctx, &keys, &buf), 0UL) << i;
  }
  EXPECT_EQ(challenges, 2);
  EXPECT_EQ(fetchedBefore, (std::vector<int>{0, 255}));
  EXPECT_TRUE(slot.ok()) << slot.report();
  // The second challenge is in its first use.
  EXPECT_EQ(ctx.smChallengeUses, 254u);
  // The second challenge runs from 40 to 47 hex, and its last byte is raised by one before use,
  // giving 48.
  EXPECT_EQ(ctx.smChallenge[7], uint8_t(0x40 + 7 + 1));
}

// Without a challenge no command MAC can be formed, so the mapped status of GET CHALLENGE becomes
// the result. The use count stays at zero, which makes a later protected command fetch again.
TEST_F(AppletSm, ChallengeFetchFailureIsReturnedAndNothingElseIsSent) {
  keys.macCommand = 1;
  slot.expect("80 17 01 00 08", "69 85");
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x12, 0x00, 0x01, 0);
  EXPECT_EQ(vxj_apduSend(&ctx, &keys, &buf), VX_E_GENERIC);
  EXPECT_EQ(slot.apduCalls, 1);
  EXPECT_EQ(ctx.smChallengeUses, 0u);
}

// The IV is chosen during the send, so the cryptogram can't be predicted. The test takes the IV
// from the command, decrypts, and compares the result with the padded plaintext.
TEST_F(AppletSm, EncryptedCommandDataMatchOpenSsl) {
  struct Case {
    int n;
    const char* header;  // tag 0x32 header
  } cases[] = {{8, "32 10"}, {0, "32 08"}, {7, "32 08"}, {254, "32 FF 01 00"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.n);
    // Drops the previous case's traffic, so that sent.at(0) is the command of this case. No
    // challenge precedes it because macCommand is off.
    slot.clear();
    keys.encryptCommand = 1;
    slot.expectAny("90 00");
    ApduBuffer buf;
    apduInit(&buf, 0x80, 0x15, 0x00, 0x00, 0);
    const Bytes data = range(k.n, 3);
    apduAdd(&buf, data.data(), k.n);
    ASSERT_EQ(vxj_apduSend(&ctx, &keys, &buf), 0UL);
    const Bytes& c = slot.sent.at(0);
    const Bytes head = hexBytes(k.header);
    // Padding adds at least one byte, so whole blocks grow by another block: 7 bytes become 8, 8
    // become 16, none become 8 and 254 become 256. The last needs the long length form FF 01 00.
    const int L = 8 * (k.n / 8 + 1);
    // The 10 is the IV TLV and the 4 is the expected-length TLV. For 8 data bytes the sum is 2 +
    // 16 + 14 = 32, a short Lc; for 254 it is 4 + 256 + 14 = 274, sent as 00 01 12.
    const int lc = int(head.size()) + L + 10 + 4;
    size_t at = 4;
    if (lc <= 255) {
      EXPECT_EQ(c[4], lc);
      at = 5;
    } else {
      EXPECT_EQ(sub(c, 4, 3), (Bytes{0, uint8_t(lc >> 8), uint8_t(lc)}));
      at = 7;
    }
    EXPECT_EQ(c[0], 0x84);
    // Le the maximum: 00 in the short form, 00 00 in the extended one.
    ASSERT_EQ(c.size(), at + size_t(lc) + (lc <= 255 ? 1u : 2u));
    EXPECT_EQ(sub(c, at, head.size()), head);
    at += head.size();
    const Bytes crypt = sub(c, at, size_t(L));
    at += size_t(L);
    EXPECT_EQ(sub(c, at, 2), hexBytes("22 08"));
    const Bytes iv = sub(c, at + 2, 8);
    EXPECT_EQ(sub(c, at + 10, 4), hexBytes("34 02 00 00"));
    EXPECT_EQ(vxjref::des3Cbc(false, keys.cmdEncKey, iv.data(), crypt), vxjref::pad2(data));
  }
}

// Encryption comes first and the MAC is taken over the result, so the MAC check needs no
// decryption. The header part of the MAC input is 7 bytes here because the three-byte Lc field is
// included as sent.
TEST_F(AppletSm, EncryptedAndMacedCommandCoversTheCryptogramAndUsesTheExtendedLcField) {
  keys.encryptCommand = 1;
  keys.macCommand = 1;
  slot.expect(hexBytes("80 17 01 00 08"), cat({kChallenge, hexBytes("90 00")}));
  slot.expectAny("90 00");
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x15, 0x00, 0x00, 0);
  const Bytes data = range(250);
  apduAdd(&buf, data.data(), 250);
  ASSERT_EQ(vxj_apduSend(&ctx, &keys, &buf), 0UL);
  const Bytes& c = slot.sent.at(1);
  // 32 FF 01 00 + 256 + 22 08 IV + 34 02 + 33 08 nonce + 0D 08 MAC = 294
  ASSERT_EQ(c.size(), 4u + 3u + 294u + 2u);
  EXPECT_EQ(sub(c, 0, 7), hexBytes("84 15 00 00 00 01 26"));
  EXPECT_EQ(sub(c, 7, 4), hexBytes("32 FF 01 00"));
  // Offset 269: 7 bytes of header and Lc, 4 of tag and length, 256 of cryptogram, then the 22 08
  // in front of the IV.
  const Bytes iv = sub(c, 7 + 4 + 256 + 2, 8);
  EXPECT_EQ(vxjref::des3Cbc(false, keys.cmdEncKey, iv.data(), sub(c, 11, 256)), vxjref::pad2(data));
  Bytes challenge = kChallenge;
  challenge[7]++;
  // The data part of the input stops just before the MAC value: 294 - 8 = 286 bytes, with 0D 08 as
  // the last two.
  const Bytes mac = vxjref::mac1(keys.cmdMacKey, vxjref::pad2(cat({sub(c, 0, 7), sub(c, 7, 294 - 8), challenge})));
  EXPECT_EQ(sub(c, 7 + 294 - 8, 8), mac);
  EXPECT_EQ(sub(c, c.size() - 2, 2), hexBytes("00 00"));
}

TEST_F(AppletSm, OversizedCommandsAreRefused) {
  // The estimate: 275 + 36 + 10 = 321 fails before anything is sent.
  keys.encryptCommand = 1;
  keys.macCommand = 1;
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x15, 0x00, 0x00, 0);
  const Bytes data = range(275);
  apduAdd(&buf, data.data(), 275);
  EXPECT_EQ(vxj_apduSend(&ctx, &keys, &buf), VX_E_GENERIC);
  EXPECT_EQ(slot.apduCalls, 0);
  // The refusal comes before a nonce is drawn, so a command that is too long uses up neither nonce
  // nor challenge.
  EXPECT_EQ(ctx.nonceUses, 0u);

  // Within the estimate but above 311 bytes once wrapped: only the challenge
  // goes out, then the APDU builder refuses the command.
  AppletSmKeys macOnly = keys;
  macOnly.encryptCommand = 0;
  slot.expect(hexBytes("80 17 01 00 08"), cat({kChallenge, hexBytes("90 00")}));
  ApduBuffer big;
  apduInit(&big, 0x80, 0x15, 0x00, 0x00, 0);
  // Wrapped, this is 4 + 284 for the data, 4 for the expected length, 10 for the nonce and 10 for
  // the MAC: 312 bytes, one over the limit.
  const Bytes d284 = range(284);
  apduAdd(&big, d284.data(), 284);
  EXPECT_EQ(vxj_apduSend(&ctx, &macOnly, &big), VX_E_GENERIC);
  EXPECT_EQ(slot.apduCalls, 1);
}

TEST_F(AppletSm, ExpectedLengthTlvFollowsLe) {
  // Plain protection: 32 04 0E 02 00 10, then the expected length; Le the
  // maximum. An expected answer that, wrapped, could pass the 256 bytes of a
  // short Le sends the command in the extended form.
  struct Case {
    int32_t le;
    const char* command;
  } cases[] = {
      {APDU_LE_MAX, "84 18 00 00 0A 32 04 0E 02 00 10 34 02 01 3E 00"},
      {0, "84 18 00 00 0A 32 04 0E 02 00 10 34 02 00 00 00"},
      {240, "84 18 00 00 0A 32 04 0E 02 00 10 34 02 00 F0 00"},
      {244, "84 18 00 00 0A 32 04 0E 02 00 10 34 02 00 F4 00"},
      {245, "84 18 00 00 00 00 0A 32 04 0E 02 00 10 34 02 00 F5 00 00"},
      {300, "84 18 00 00 00 00 0A 32 04 0E 02 00 10 34 02 01 2C 00 00"},
  };
  for (const Case& k : cases) {
    slot.clear();
    slot.expectAny("90 00");
    ApduBuffer buf;
    apduInit(&buf, 0x80, 0x18, 0x00, 0x00, k.le);
    apduAddTagWord(&buf, 0x0E, 0x0010);
    ASSERT_EQ(vxj_apduSend(&ctx, &keys, &buf), 0UL);
    EXPECT_EQ(toHex(slot.sent.at(0)), toHex(hexBytes(k.command))) << k.le;
  }
  // With an encrypted and MACed answer the limit is 224 expected bytes.
  keys.decryptResponse = 1;
  keys.macResponse = 1;
  // Encryption and a MAC raise the allowance to 32 bytes, so 224 still fits into 256 and 225 does
  // not.
  for (int32_t le : {224, 225}) {
    slot.clear();
    // An error status ends the exchange before any unwrapping. A bare 90 00 would fail for its
    // lack of MAC and hide what is tested here, the form of the command.
    slot.expectAny("69 82");
    ApduBuffer buf;
    apduInit(&buf, 0x80, 0x18, 0x00, 0x00, le);
    apduAddTagWord(&buf, 0x0E, 0x0010);
    EXPECT_EQ(vxj_apduSend(&ctx, &keys, &buf), VX_E_ACCESS_DENIED);
    // In the short form byte 4 is the nonzero Lc; a zero there marks the extended form.
    EXPECT_EQ(slot.sent.at(0)[4] == 0x00, le == 225) << le;
  }
}

// The response of a MAC-protected command, built from the nonce the command
// carried (at offset 13 for a command without data and without encryption).
Bytes macedResponse(const uint8_t key[24], const Bytes& cmd, const Bytes& body, bool flip = false) {
  // Offset 13 is 5 header bytes, 2 for 32 00, 4 for the expected-length TLV and 2 for 33 08. With
  // command data or encryption the nonce would sit elsewhere and this helper would read the wrong
  // bytes.
  const Bytes nonce(cmd.begin() + 13, cmd.begin() + 21);
  // The order of the MAC input differs from the order sent: the status word comes before 0D 08
  // here, but after the MAC in the response. Including it ties the status to the MAC, and the
  // nonce ties the answer to this one command.
  Bytes mac = vxjref::mac1(key, vxjref::pad2(cat({body, nonce, hexBytes("90 00 0D 08")})));
  if (flip) mac[3] ^= 0x01;
  return cat({body, hexBytes("0D 08"), mac, hexBytes("90 00")});
}

// The good answer is unwrapped in place: buf.Le becomes the length of the value inside tag 32 and
// buf.data holds that value. The bad answers all carry 90 00, so their failure comes from the MAC
// check and not from the status word.
TEST_F(AppletSm, ResponseMacIsCheckedAgainstTheNonceSent) {
  keys.macResponse = 1;
  const uint8_t* k = keys.respMacKey;
  respondWith([&](const Bytes& c) {
    EXPECT_EQ(sub(c, 5, 8), hexBytes("32 00 34 02 01 3E 33 08"));
    return macedResponse(k, c, hexBytes("32 03 AA BB CC"));
  });
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x1C, 0x00, 0x00, APDU_LE_MAX);
  ASSERT_EQ(vxj_apduSend(&ctx, &keys, &buf), 0UL);
  ASSERT_EQ(buf.Le, 3);
  EXPECT_EQ(Bytes(buf.data, buf.data + 3), hexBytes("AA BB CC"));
  // A response MAC alone fetches no card challenge.
  EXPECT_EQ(slot.apduCalls, 1);

  struct Bad {
    const char* name;
    std::function<Bytes(const Bytes&)> answer;
  } bad[] = {
      {"one MAC byte differs", [&](const Bytes& c) { return macedResponse(k, c, hexBytes("32 01 AA"), true); }},
      {"no MAC", [](const Bytes&) { return hexBytes("32 01 AA 90 00"); }},
      {"MAC of 7 bytes", [](const Bytes&) { return hexBytes("32 01 AA 0D 07 01 02 03 04 05 06 07 90 00"); }},
      {"data after the MAC changed", [&](const Bytes& c) {
         Bytes r = macedResponse(k, c, hexBytes("32 02 AA BB"));
         // Byte 2 is the AA behind 32 02. The TLV structure stays intact, so the MAC comparison is
         // what has to catch the change.
         r[2] ^= 0xFF;
         return r;
       }},
  };
  for (auto& b : bad) {
    slot.clear();
    respondWith(b.answer);
    ApduBuffer again;
    apduInit(&again, 0x80, 0x1C, 0x00, 0x00, APDU_LE_MAX);
    EXPECT_EQ(vxj_apduSend(&ctx, &keys, &again), VX_E_GENERIC) << b.name;
  }
}

// A card that took a protected command without secure messaging (the
// object names no keys for it) counts no challenge and answers without a
// MAC: the command fails, and the next protected command fetches a fresh
// challenge instead of using one the card has not counted.
TEST_F(AppletSm, SuccessWithoutResponseMacRenewsTheChallenge) {
  keys.macCommand = 1;
  keys.macResponse = 1;
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes&)> answer;
  } cases[] = {
      {"plain answer", [](const Bytes&) { return hexBytes("90 00"); }},
      {"wrong MAC", [](const Bytes&) { return hexBytes("32 00 0D 08 01 02 03 04 05 06 07 08 90 00"); }},
  };
  for (const Case& c : cases) {
    slot.clear();
    // The follow-up command of the previous case leaves a challenge with uses remaining. Without
    // this reset the second case would skip GET CHALLENGE and its answers would go to the wrong
    // commands.
    ctx.smChallengeUses = 0;
    slot.expect("80 17 01 00 08", "01 02 03 04 05 06 07 08 90 00");
    respondWith(c.answer);
    ApduBuffer buf;
    apduInit(&buf, 0x80, 0x0B, 0x00, 0x31, 0);
    // The card reported success, so it may have carried out the command even though the caller
    // gets an error. A caller can't conclude from this result that nothing changed on the card.
    EXPECT_EQ(vxj_apduSend(&ctx, &keys, &buf), VX_E_GENERIC) << c.name;
    EXPECT_EQ(ctx.smChallengeUses, 0u) << c.name;
    // The next protected command begins with GET CHALLENGE.
    slot.expect("80 17 01 00 08", "11 12 13 14 15 16 17 18 90 00");
    respondWith([&](const Bytes& cmd) { return macedResponse(keys.respMacKey, cmd, hexBytes("32 00")); });
    ApduBuffer next;
    apduInit(&next, 0x80, 0x19, 0x00, 0x00, 0);
    EXPECT_EQ(vxj_apduSend(&ctx, &keys, &next), 0UL) << c.name;
    EXPECT_TRUE(slot.ok()) << c.name << ": " << slot.report();
    // The new challenge ends in 18 hex and is used one higher. A leftover first challenge would
    // show 09.
    EXPECT_EQ(ctx.smChallenge[7], 0x19) << c.name;
  }
}

// The answer has neither MAC nor cryptogram, yet the result is the mapped status and not the
// generic unwrapping error. Callers therefore still see why the card refused, though such a
// refusal is not covered by a MAC.
TEST_F(AppletSm, FailedProtectedCommandIsNotUnwrapped) {
  keys.macResponse = 1;
  keys.decryptResponse = 1;
  slot.expectAny("69 82");
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x1C, 0x00, 0x00, APDU_LE_MAX);
  EXPECT_EQ(vxj_apduSend(&ctx, &keys, &buf), VX_E_ACCESS_DENIED);
}

TEST_F(AppletSm, EncryptedResponsesAreDecryptedAndCheckedWithOpenSsl) {
  keys.decryptResponse = 1;
  const Bytes iv = range(8, 0x90);
  const Bytes plain = hexBytes("11 22 33 44 55");
  const Bytes crypt = vxjref::des3Cbc(true, keys.respEncKey, iv.data(), vxjref::pad2(plain));
  // Decrypts without trouble to 01 to 08, which has no 80 marker at its end, so this case reaches
  // the padding check and fails there.
  const Bytes badPad = vxjref::des3Cbc(true, keys.respEncKey, iv.data(), range(8, 1));
  // The cases show that the TLVs for cryptogram and IV may come in either order, but that both are
  // required, the IV with exactly 8 bytes and the cryptogram as one or more whole blocks. The last
  // case claims 16 bytes where 8 remain.
  struct Case {
    const char* name;
    Bytes response;
    unsigned long rv;
  } cases[] = {
      {"good", cat({hexBytes("32 08"), crypt, hexBytes("22 08"), iv, hexBytes("90 00")}), 0},
      {"IV first", cat({hexBytes("22 08"), iv, hexBytes("32 08"), crypt, hexBytes("90 00")}), 0},
      {"no IV", cat({hexBytes("32 08"), crypt, hexBytes("90 00")}), VX_E_GENERIC},
      {"IV of 7 bytes", cat({hexBytes("32 08"), crypt, hexBytes("22 07"), sub(iv, 0, 7), hexBytes("90 00")}),
       VX_E_GENERIC},
      {"no data", cat({hexBytes("22 08"), iv, hexBytes("90 00")}), VX_E_GENERIC},
      {"not whole blocks", cat({hexBytes("32 06"), sub(crypt, 0, 6), hexBytes("22 08"), iv, hexBytes("90 00")}),
       VX_E_GENERIC},
      {"empty cryptogram", cat({hexBytes("32 00 22 08"), iv, hexBytes("90 00")}), VX_E_GENERIC},
      {"bad padding", cat({hexBytes("32 08"), badPad, hexBytes("22 08"), iv, hexBytes("90 00")}), VX_E_GENERIC},
      {"data longer than the response", cat({hexBytes("32 10"), crypt, hexBytes("90 00")}), VX_E_GENERIC},
  };
  for (const Case& k : cases) {
    slot.clear();
    slot.expectAny(k.response);
    ApduBuffer buf;
    apduInit(&buf, 0x80, 0x1C, 0x00, 0x00, APDU_LE_MAX);
    EXPECT_EQ(vxj_apduSend(&ctx, &keys, &buf), k.rv) << k.name;
    if (k.rv == 0) {
      // The length after unwrapping is that of the plaintext: one block of 8 comes in, and 5 bytes
      // are left once the padding is gone.
      ASSERT_EQ(buf.Le, 5) << k.name;
      EXPECT_EQ(Bytes(buf.data, buf.data + 5), plain) << k.name;
    }
  }
}

// The 20 bytes are padded to 24, hence 32 18. The response MAC is formed over the cryptogram and
// IV TLVs as sent, not over the plaintext.
TEST_F(AppletSm, MacedEncryptedResponseCoversCryptogramAndIv) {
  keys.macResponse = 1;
  keys.decryptResponse = 1;
  const Bytes iv = range(8, 0x40);
  const Bytes plain = range(20, 0x61);
  const Bytes crypt = vxjref::des3Cbc(true, keys.respEncKey, iv.data(), vxjref::pad2(plain));
  const uint8_t* k = keys.respMacKey;
  respondWith([&](const Bytes& c) {
    return macedResponse(k, c, cat({hexBytes("32 18"), crypt, hexBytes("22 08"), iv}));
  });
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x1C, 0x00, 0x00, APDU_LE_MAX);
  ASSERT_EQ(vxj_apduSend(&ctx, &keys, &buf), 0UL);
  ASSERT_EQ(buf.Le, 20);
  EXPECT_EQ(Bytes(buf.data, buf.data + 20), plain);
}

// Passing a key structure with all flags off is not the same as passing null: the command still
// gets class 84, the 32 and 34 TLVs and an Le byte. With null keys it goes out unwrapped.
TEST_F(AppletSm, PlainProtectionWithoutDataResponse) {
  slot.expectAny("90 00");
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x12, 0x00, 0x07, 0);
  ASSERT_EQ(vxj_apduSend(&ctx, &keys, &buf), 0UL);
  EXPECT_EQ(slot.sent.at(0), hexBytes("84 12 00 07 06 32 00 34 02 00 00 00"));
  EXPECT_EQ(buf.Le, 0);
}

// Status words without an entry of their own map to VX_E_GENERIC. The rows 9001 and 0000 make sure
// that 9000 alone counts as success and not its neighbours or zero.
TEST(AppletTransport, StatusWordTable) {
  struct Row {
    uint16_t sw;
    unsigned long rv;
  } rows[] = {
      {0x9000, 0},
      {0x6300, VX_E_PIN_INCORRECT},     {0x6705, VX_E_PIN_INCORRECT},
      {0x6400, VX_E_GENERAL},
      {0x6703, VX_E_ALREADY_EXISTS},    {0x6A89, VX_E_ALREADY_EXISTS},  {0x6A8A, VX_E_ALREADY_EXISTS},
      {0x6704, VX_E_BAD_ARGUMENT},      {0x6708, VX_E_BAD_ARGUMENT},    {0x6709, VX_E_BAD_ARGUMENT},
      {0x6721, VX_E_BAD_ARGUMENT},      {0x6731, VX_E_BAD_ARGUMENT},    {0x6A80, VX_E_BAD_ARGUMENT},
      {0x6A86, VX_E_BAD_ARGUMENT},
      {0x6706, VX_E_NOT_SUPPORTED},     {0x6723, VX_E_NOT_SUPPORTED},   {0x6A81, VX_E_NOT_SUPPORTED},
      {0x6707, VX_E_NOT_FOUND},         {0x6A82, VX_E_NOT_FOUND},       {0x6A83, VX_E_NOT_FOUND},
      {0x6A88, VX_E_NOT_FOUND},
      {0x6732, VX_E_CARD_MEMORY_FULL},  {0x6735, VX_E_CARD_MEMORY_FULL}, {0x6A84, VX_E_CARD_MEMORY_FULL},
      {0x6982, VX_E_ACCESS_DENIED},
      {0x6983, VX_E_PIN_LOCKED},
      {0x6985, VX_E_GENERIC},           {0x6D00, VX_E_GENERIC},         {0x6C00, VX_E_GENERIC},
      {0x9001, VX_E_GENERIC},           {0x0000, VX_E_GENERIC},
  };
  CardSlot slot;
  CardContext ctx{};
  slot.attach(&ctx);
  // Otherwise the one queued status word would answer the SELECT command instead of the command
  // under test.
  ctx.appletSelected = 1;
  for (const Row& r : rows) {
    EXPECT_EQ(vxj_statusToError(r.sw), r.rv) << std::hex << r.sw;
    // vxj_apduSend applies the same table.
    slot.clear();
    slot.expectAny(Bytes{uint8_t(r.sw >> 8), uint8_t(r.sw)});
    ApduBuffer buf;
    apduInit(&buf, 0x80, 0x12, 0x00, 0x01, 0);
    EXPECT_EQ(vxj_apduSend(&ctx, nullptr, &buf), r.rv) << std::hex << r.sw;
  }
}

// The first send selects the applet by itself and sets appletSelected, so the second goes straight
// out. Both commands have no data and add 9 bytes each to bytesSent, a fixed charge plus Lc and
// not the 4 bytes really sent.
TEST(AppletTransport, AppletIsSelectedBeforeTheFirstCommand) {
  CardSlot slot;
  CardContext ctx{};
  slot.attach(&ctx);
  slot.expect("00 A4 04 00 07 A0 00 00 0B 7C 02 02 00", "90 00");
  slot.expect("80 12 00 01", "90 00");
  slot.expect("80 12 00 02", "90 00");
  for (uint8_t id : {1, 2}) {
    ApduBuffer buf;
    apduInit(&buf, 0x80, 0x12, 0x00, id, 0);
    EXPECT_EQ(vxj_apduSend(&ctx, nullptr, &buf), 0UL);
  }
  EXPECT_TRUE(slot.ok()) << slot.report();
  EXPECT_EQ(ctx.appletSelected, 1u);
  // Selection is not counted as format bytes.
  EXPECT_EQ(ctx.bytesSent, 18u);

  // A refused selection: its status code, and the command stays unsent.
  slot.clear();
  // Clearing the flag makes the next send select again. After a refusal it stays clear, so a later
  // command repeats the attempt.
  ctx.appletSelected = 0;
  slot.expect("00 A4 04 00 07 A0 00 00 0B 7C 02 02 00", "6A 82");
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x12, 0x00, 0x01, 0);
  EXPECT_EQ(vxj_apduSend(&ctx, nullptr, &buf), VX_E_NOT_FOUND);
  EXPECT_TRUE(slot.ok()) << slot.report();
  EXPECT_EQ(ctx.appletSelected, 0u);

  // A transmission error passes unchanged.
  slot.clear();
  slot.expectFail("00 A4 04 00 07 A0 00 00 0B 7C 02 02 00", CKR_DEVICE_REMOVED);
  EXPECT_EQ(vxj_SELECT_APPLET(&ctx), CKR_DEVICE_REMOVED);
}

// A dry run goes through the same command functions to add up bytesSent, at 9 bytes plus Lc per
// command. Results are reported as success while output buffers stay untouched, so code running in
// this mode must not rely on what it read.
TEST(AppletTransport, DryRunCountsAndSendsNothing) {
  CardSlot slot;
  CardContext ctx{};
  slot.attach(&ctx);
  ctx.dryRun = 1;
  // Starting at 5 shows that the count is added to and not restarted: GET CHALLENGE brings it to
  // 14.
  ctx.bytesSent = 5;
  uint8_t out[8];
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(vxj_GET_CHALLENGE(&ctx, 0, out, 8), 0UL);
  EXPECT_EQ(ctx.bytesSent, 14u);
  for (uint8_t b : out) EXPECT_EQ(b, 0xEE);
  const Bytes data = range(10);
  EXPECT_EQ(vxj_UPDATE_BINARY(&ctx, nullptr, 0, data.data(), 10), 0UL);  // Lc 4 + 12
  EXPECT_EQ(ctx.bytesSent, 14u + 25u);
  AppletSmKeys keys{};
  // Even a command that needs a MAC triggers no challenge here, and the applet stays unselected,
  // so the real pass starts from the same state.
  keys.macCommand = 1;
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x12, 0x00, 0x01, 0);
  EXPECT_EQ(vxj_apduSend(&ctx, &keys, &buf), 0UL);
  EXPECT_EQ(slot.apduCalls, 0);
  EXPECT_EQ(ctx.appletSelected, 0u);
  EXPECT_EQ(ctx.smChallengeUses, 0u);
}

TEST(AppletTransport, ProgressIsReportedBeforeEachCommand) {
  CardSlot slot;
  CardContext ctx{};
  slot.attach(&ctx);
  ctx.appletSelected = 1;
  // Stands in for the caller's progress state: it collects the percentages and supplies the value
  // the callback returns. The lambda captures nothing and reaches it through progressContext.
  struct Seen {
    std::vector<uint32_t> percent;
    CK_RV answer = 0;
  } seen;
  ctx.progressContext = &seen;
  ctx.progressCallback = [](void* c, uint32_t percent) -> CK_RV {
    auto* s = static_cast<Seen*>(c);
    s->percent.push_back(percent);
    return s->answer;
  };
  ctx.bytesTotal = 1000;
  ctx.bytesSent = 250;
  slot.expectAny("90 00");
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x12, 0x00, 0x01, 0);
  EXPECT_EQ(vxj_apduSend(&ctx, nullptr, &buf), 0UL);
  // The share is taken before the command is counted: 250 of 1000 gives 25, and only then does the
  // count rise by 9 to 259.
  EXPECT_EQ(seen.percent, (std::vector<uint32_t>{25}));
  EXPECT_EQ(ctx.bytesSent, 259u);

  // Past the dry run's total (commands only the real pass sends) the share
  // stays at 100.
  ctx.bytesSent = 1500;
  slot.expectAny("90 00");
  // The send writes its result back into the buffer, so it has to be set up again for each
  // command.
  apduInit(&buf, 0x80, 0x12, 0x00, 0x01, 0);
  EXPECT_EQ(vxj_apduSend(&ctx, nullptr, &buf), 0UL);
  EXPECT_EQ(seen.percent.back(), 100u);

  // A nonzero answer cancels: returned as it is, the command is not sent.
  seen.answer = 0x123;
  const int calls = slot.apduCalls;
  apduInit(&buf, 0x80, 0x12, 0x00, 0x01, 0);
  EXPECT_EQ(vxj_apduSend(&ctx, nullptr, &buf), 0x123UL);
  EXPECT_EQ(slot.apduCalls, calls);

  // Without a total no progress is reported.
  seen.percent.clear();
  seen.answer = 0;
  ctx.bytesTotal = 0;
  slot.expectAny("90 00");
  apduInit(&buf, 0x80, 0x12, 0x00, 0x01, 0);
  EXPECT_EQ(vxj_apduSend(&ctx, nullptr, &buf), 0UL);
  EXPECT_TRUE(seen.percent.empty());
}

// findTlv over a response placed directly in a buffer.
struct Found {
  int found;
  Bytes value;
};
// Runs findTlv on a local buffer and copies the value out, because the returned pointer leads into
// that buffer and would dangle after the return. It also checks that the value lies within the
// response.
Found find(const Bytes& response, uint8_t tag, int wanted) {
  ApduBuffer buf;
  // An empty vector may have a null data pointer, which memcpy does not accept even for zero
  // bytes.
  if (!response.empty()) std::memcpy(buf.data, response.data(), response.size());
  buf.Le = int32_t(response.size());
  const uint8_t* v = nullptr;
  int len = -1;
  Found f{findTlv(&buf, tag, wanted, &v, &len), {}};
  if (f.found) {
    EXPECT_GE(v, buf.data);
    EXPECT_LE(v + len, buf.data + buf.Le);
    f.value.assign(v, v + len);
  }
  return f;
}

TEST(AppletTransport, FindTlvWalksWholeTlvsWithinTheResponse) {
  // A wanted length of 0 accepts any length. Otherwise the first TLV with the tag decides: in the
  // second case it has 7 bytes where 8 are wanted, and the fitting TLV behind it is not
  // considered. A length that runs past the end stops the walk, even when it belongs to another
  // tag.
  struct Case {
    const char* name;
    const char* response;
    uint8_t tag;
    int wanted;
    int found;
    const char* value;
  } cases[] = {
      {"first of its tag", "01 01 AA 22 02 BB CC 22 01 DD", 0x22, 0, 1, "BB CC"},
      {"first has another length", "22 07 01 02 03 04 05 06 07 22 08 01 02 03 04 05 06 07 08", 0x22, 8, 0, ""},
      {"wanted length matches", "22 08 01 02 03 04 05 06 07 08", 0x22, 8, 1, "01 02 03 04 05 06 07 08"},
      {"tag inside a value is not seen", "10 03 22 01 AA", 0x22, 0, 0, ""},
      {"long form", "05 01 00 32 FF 00 03 AA BB CC", 0x32, 0, 1, "AA BB CC"},
      {"long form header cut", "32 FF 00", 0x32, 0, 0, ""},
      {"value runs past the end", "01 01 AA 32 05 01 02", 0x32, 0, 0, ""},
      {"value runs past the end before the tag", "01 09 AA 32 01 02", 0x32, 0, 0, ""},
      {"single byte left", "01 01 AA 32", 0x32, 0, 0, ""},
      {"empty value", "0A 00 0B 01 00", 0x0A, 0, 1, ""},
      {"empty response", "", 0x0A, 0, 0, ""},
  };
  for (const Case& k : cases) {
    Found f = find(hexBytes(k.response), k.tag, k.wanted);
    EXPECT_EQ(f.found, k.found) << k.name;
    if (k.found) {
      EXPECT_EQ(f.value, hexBytes(k.value)) << k.name;
    }
  }
}

TEST(AppletTransport, FindTlvNeverReadsPastTheDataField) {
  ApduBuffer buf;
  // Filled like this, the field reads as an unbroken chain of three-byte TLVs 01 01 01. The walk
  // meets no early end, so the size of the buffer has to stop it.
  std::memset(buf.data, 0x01, sizeof buf.data);
  buf.Le = 100000;  // a corrupt length is bounded by the buffer
  EXPECT_EQ(findTlv(&buf, 0x7E, 0, nullptr, nullptr), 0);
  buf.Le = -5;
  // Tag 01 does stand at the start of the buffer, so this result shows that a negative length
  // counts as an empty response. Null output pointers are accepted in both calls.
  EXPECT_EQ(findTlv(&buf, 0x01, 0, nullptr, nullptr), 0);
}

// Base for the administrative commands. Here the caller hands in the challenge and the MAC uses it
// unchanged, whereas secure messaging fetches its own and raises the last byte.
struct AppletAdmin : ::testing::Test {
  CardSlot slot;
  CardContext ctx{};
  const Bytes challenge = range(8, 0xC0);
  void SetUp() override {
    slot.attach(&ctx);
    ctx.appletSelected = 1;
  }
};

TEST_F(AppletAdmin, FormatWithoutKeyMacsWithTheDefaultKey) {
  const uint8_t rootAc[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  slot.expectAny("90 00");
  ASSERT_EQ(vxj_FORMAT(&ctx, rootAc, nullptr, challenge.data(), 8), 0UL);
  // Lc is 13: three bytes for 04 01 FF and ten for the MAC TLV. It already counts the MAC, because
  // the header is itself part of the MAC input, which is 10 + 8 = 18 bytes padded to 24.
  const Bytes head = hexBytes("80 02 00 00 0D 04 01 FF 0D 08");
  const Bytes expectedMac = vxjref::mac1(vxj_defaultAppletKey, vxjref::pad1(cat({head, challenge})));
  EXPECT_EQ(slot.sent.at(0), cat({head, expectedMac}));
  // The default key is the first half of the default applet key.
  EXPECT_EQ(0, std::memcmp(defaultKey, vxj_defaultAppletKey, 24));
}

TEST_F(AppletAdmin, EraseFilesMacsWithTheCallersKeyAndPaddingMethod1) {
  const Bytes key = range(24, 0x33);
  slot.expectAny("90 00");
  ASSERT_EQ(vxj_ERASE_FILES(&ctx, key.data(), challenge.data(), 8), 0UL);
  const Bytes head = hexBytes("80 05 00 00 0A 0D 08");
  // 15 bytes: one zero byte pads to two blocks.
  EXPECT_EQ(slot.sent.at(0), cat({head, vxjref::mac1(key.data(), vxjref::pad1(cat({head, challenge})))}));
}

TEST_F(AppletAdmin, ChangeAppletKeyEncryptsUnderTheSecondHalfAndMacsWithTheFirst) {
  const Bytes oldKey = range(48, 0x01);
  const Bytes newKey = range(48, 0x80);
  const Bytes iv = range(8, 0xA0);
  slot.expectAny("90 00");
  ASSERT_EQ(vxj_CHANGE_APPLET_KEY(&ctx, oldKey.data(), newKey.data(), iv.data(), challenge.data(), 8), 0UL);
  // The new key is 48 bytes, exactly six blocks, and is encrypted without padding, which gives the
  // length 30 hex.
  const Bytes crypt = vxjref::des3Cbc(true, oldKey.data() + 24, iv.data(), newKey);
  const Bytes body = cat({hexBytes("10 30"), crypt, hexBytes("22 08"), iv, hexBytes("0D 08")});
  // Lc 46 hex is 70: 50 for the encrypted key, 10 for the IV and 10 for the MAC. The MAC input is
  // 5 + 62 + 8 = 75 bytes, padded to 80.
  const Bytes head = hexBytes("80 10 00 00 46");
  const Bytes mac = vxjref::mac1(oldKey.data(), vxjref::pad1(cat({head, body, challenge})));
  EXPECT_EQ(slot.sent.at(0), cat({head, body, mac}));
}

// Bad arguments are caught before any transmission: a null access list, challenge, old key or IV,
// and a challenge shorter than 8 bytes.
TEST_F(AppletAdmin, ArgumentChecksAndNoRoomForTheMac) {
  const uint8_t ac[8] = {0};
  const Bytes k48 = range(48);
  EXPECT_EQ(vxj_FORMAT(&ctx, ac, nullptr, challenge.data(), 7), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxj_FORMAT(&ctx, ac, nullptr, nullptr, 8), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxj_FORMAT(&ctx, nullptr, nullptr, challenge.data(), 8), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxj_ERASE_FILES(&ctx, nullptr, challenge.data(), 4), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxj_CHANGE_APPLET_KEY(&ctx, k48.data(), k48.data(), nullptr, challenge.data(), 8), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxj_CHANGE_APPLET_KEY(&ctx, nullptr, k48.data(), k48.data(), challenge.data(), 8), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxj_CHANGE_APPLET_KEY(&ctx, k48.data(), k48.data(), k48.data(), challenge.data(), 7), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(slot.apduCalls, 0);

  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x02, 0x00, 0x00, 0);
  // The MAC TLV takes 10 bytes and the data field may hold 311. So 302 bytes leave no room, while
  // 301 fill it exactly, and Lc then includes the MAC.
  const Bytes fill = range(302);
  apduAdd(&buf, fill.data(), 302);
  EXPECT_EQ(mac(&buf, k48.data(), challenge.data(), 8), VX_E_GENERIC);
  apduInit(&buf, 0x80, 0x02, 0x00, 0x00, 0);
  apduAdd(&buf, fill.data(), 301);
  EXPECT_EQ(mac(&buf, k48.data(), challenge.data(), 8), 0UL);
  EXPECT_EQ(buf.Lc, 311);
}

}  // namespace
