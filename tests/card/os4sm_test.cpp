// CardOS transport: secure-messaging wrap and unwrap against an independent
// OpenSSL reference and published-style known answers, system-key
// protection, the status-word table, format accounting and the dry run, the
// OS version and the SELECT answer parser.
#include <gtest/gtest.h>

#include <cstring>

#include "PKCS11/pkcs.h"
#include "card/apdu.h"
#include "card/os4.h"
#include "card/os4_ref.h"
#include "support/doubles/card_slot.h"
#include "varnex/vxdefs.h"

using namespace os4ref;
using vxtest::CardSlot;
using vxtest::hexBytes;
using vxtest::toHex;

namespace {

const Bytes kKey40 = hexBytes("404142434445464748494A4B4C4D4E4F");
const Bytes kKeyA = hexBytes("0123456789ABCDEF FEDCBA9876543210");
// Tests take the first 8, 16 or 24 bytes of this as a single DES, two-key or three-key 3DES key.
const Bytes kKey24 = hexBytes("0123456789ABCDEF 23456789ABCDEF01 456789ABCDEF0123");

// ctx starts zeroed, which means the OS version is not known yet; it is read from the slot's ATR
// when first needed. The slot's default ATR gives 0x05C8, so tests run under the newer rules
// unless they change it.
struct Os4Fixture : ::testing::Test {
  CardSlot slot;
  CardContext ctx{};
  void SetUp() override { slot.attach(&ctx); }
  // Older cards (0x03C8) for the length rules below 0x05C8.
  void older() { slot.atr = hexBytes("3B D2 18 00 81 31 FE 58 C8 03 17"); }
};

// An empty result for a missing command lets the size check in the test fail instead of reading
// past the vector.
Bytes sent(const CardSlot& s, size_t i = 0) { return i < s.sent.size() ? s.sent[i] : Bytes{}; }

// ---- Known answers ---------------------------------------------------------

TEST(Os4Reference, RetailMacMatchesIsoExample) {
  // ISO/IEC 9797-1 MAC algorithm 3 example: "Now is the time for all ".
  const char* text = "Now is the time for all ";
  // The text is 24 bytes, exactly three DES blocks, so zero padding adds nothing to it.
  Bytes data(text, text + std::strlen(text));
  EXPECT_EQ(toHex(mac(kKeyA, true, padZero(data))), "A1 C7 2E 74 EA 3F A9 B6");
}

// Protection without command data: sm_x4 sets the secure-messaging bit in CLA, computes a MAC and
// encrypts it, all inside the same buffer.
TEST_F(Os4Fixture, SmX4EraseFilesKnownAnswer) {
  ApduBuffer apdu;
  apduInit(&apdu, 0x80, 0x06, 0x00, 0x00, 0);
  ASSERT_EQ(sm_x4(&apdu, kKey40.data()), 0u);
  EXPECT_EQ(apdu.CLA, 0x84);
  // No data, 8 bytes of MAC and a full block of method 2 padding, because 8 is already a multiple
  // of the block size.
  ASSERT_EQ(apdu.Lc, 16);
  EXPECT_EQ(toHex(apdu.data, 16), "98 5F 7C C5 33 3E 86 E6 A3 17 F6 08 2A 79 73 D4");
  // The same from the reference: MAC over 06 00 00 08, then 3DES-CBC.
  Bytes m = mac(kKey40, true, padZero(hexBytes("06 00 00 08")));
  // CLA is left out of the MAC input. The fourth byte is the length of data plus MAC, here 0 + 8,
  // and zeros fill the block.
  EXPECT_EQ(toHex(m), "14 44 FF A7 25 ED 3D 31");
  EXPECT_EQ(toHex(cbc(kKey40, Bytes(8, 0), padM2(m), true)), toHex(apdu.data, 16));
}

TEST_F(Os4Fixture, SmX4WithDataMatchesReference) {
  Bytes data = hexBytes("000102030405060708090A0B0C0D0E0F");
  ApduBuffer apdu;
  apduInit(&apdu, 0x80, 0x40, 0x00, 0x01, 0);
  apduAdd(&apdu, data.data(), 16);
  ASSERT_EQ(sm_x4(&apdu, kKey40.data()), 0u);
  ASSERT_EQ(apdu.Lc, 32);  // 16 + 8 MAC + 8 padding
  EXPECT_EQ(toHex(apdu.data, 8), "F1 D7 5E 4F 0D 37 C2 2C");
  // 18 is 16 data bytes plus 8 of MAC; the padding added before encryption is not counted,
  // although the final Lc of 32 includes it.
  Bytes m = mac(kKey40, true, padZero(cat({hexBytes("40 00 01 18"), data})));
  EXPECT_EQ(toHex(cbc(kKey40, Bytes(8, 0), padM2(cat({data, m})), true)), toHex(apdu.data, 32));

  // Sent without SmDef: the protected form goes out as it is.
  slot.expect(cat({hexBytes("84 40 00 01 20"), Bytes(apdu.data, apdu.data + 32)}), hexBytes("90 00"));
  // No SmDef and no flags, so os4_apduSend adds no second layer around the command protected by
  // sm_x4.
  EXPECT_EQ(os4_apduSend(&ctx, nullptr, 0, &apdu), 0u);
  EXPECT_TRUE(slot.ok()) << slot.report();
}

TEST(Os4SmX4, RefusesWhatCannotBeProtected) {
  Bytes key = kKey40;
  ApduBuffer apdu;
  apduInit(&apdu, 0x80, 0x40, 0, 1, 0);
  // Only the length matters here. 231 is one byte too many; the 230 below become 238 with the MAC
  // and 240 after padding.
  apduAdd(&apdu, nullptr, 231);
  EXPECT_EQ(sm_x4(&apdu, key.data()), VX_E_GENERIC);
  apduInit(&apdu, 0x80, 0x40, 0, 1, 0);
  apduAdd(&apdu, nullptr, 230);
  EXPECT_EQ(sm_x4(&apdu, key.data()), 0u);
  EXPECT_EQ(apdu.Lc, 240);
  // A command that expects answer data, Le 8 here, cannot be protected this way.
  apduInit(&apdu, 0x80, 0x06, 0, 0, 8);
  EXPECT_EQ(sm_x4(&apdu, key.data()), VX_E_GENERIC);
}

// Fixed vectors for a command that has a MAC but no encryption. Lc 12 is 18 bytes: the 81 object
// with its 6 digits takes 8 and the 8E object with the MAC takes 10.
TEST_F(Os4Fixture, VerifyUnderCommandMacKnownAnswers) {
  struct Case {
    uint8_t algo;
    const char* mac;
  } cases[] = {
      {0x82, "39 6F C4 89 F6 DF 0C DC"},
      // Method 2: each object padded, then the final padding adds a block.
      {0x83, "2E DC 1D 95 F9 F6 50 28"},
  };
  for (const Case& c : cases) {
    slot.clear();
    SmDef def{};
    setEntry(def.cmdMac, kKey40, c.algo);
    slot.expect("0C 20 00 81 12 81 06 31 32 33 34 35 36 8E 08 " + std::string(c.mac), "90 00");
    ApduBuffer apdu;
    apduInit(&apdu, 0x00, 0x20, 0x00, 0x81, 0);
    apduAdd(&apdu, "123456", 6);
    EXPECT_EQ(os4_apduSend(&ctx, &def, OS4_SM_COMMAND, &apdu), 0u) << int(c.algo);
    EXPECT_TRUE(slot.ok()) << slot.report();
    // And the reference agrees.
    MacKey mk{kKey40, c.algo};
    // With 0x83 the header pads from 4 to 8 bytes and the 8-byte object to 16; the extra block
    // below brings the MAC input to 32 bytes.
    Bytes in = cat({mk.pad(hexBytes("0C 20 00 81")), mk.pad(hexBytes("81 06 31 32 33 34 35 36"))});
    if (mk.m2()) in = cat({in, hexBytes("80 00 00 00 00 00 00 00")});
    EXPECT_EQ(toHex(mac(kKey40, true, in)), c.mac);
  }
}

// The same VERIFY in the ISO/IEC 7816-4 form: the header padded, then the
// data objects as one string padded once (method 2), no further block. The
// CardOS layout above pads each object and then adds a final block, so its
// MAC differs. The module and the simulated card both follow the CardOS
// layout (docs/cardos.md); this vector keeps the ISO form at hand for the day
// a real card shows which one it checks.
TEST(Os4Reference, IsoFormCommandMacKnownAnswer) {
  const Bytes header = hexBytes("0C 20 00 81");
  const Bytes objects = hexBytes("81 06 31 32 33 34 35 36");
  // Here the MAC input is 8 + 16 = 24 bytes, one block shorter than the CardOS layout for the same
  // command.
  const Bytes iso = mac(kKey40, true, cat({padM2(header), padM2(objects)}));
  EXPECT_EQ(toHex(iso), "F9 69 03 5F 43 A5 3F 98");  // also from openssl enc (DES-CBC, then DES-EDE)
  EXPECT_NE(toHex(iso), "2E DC 1D 95 F9 F6 50 28");  // the CardOS layout's MAC, method 2
}

// ---- Command wrapping against the reference --------------------------------

struct WrapCase {
  // One row describes the keys and the command. Key lengths select a prefix of kKey24, and the
  // algorithm bytes go into the SmDef entries unchanged.
  const char* name;
  bool enc;
  uint8_t encAlgo;
  size_t encKeyLen;
  bool encIv;
  bool withMac;
  uint8_t macAlgo;
  size_t macKeyLen;
  bool ssc;
  int lc;
  // 0 means no Le. -1 asks for the maximum and shows up as FF inside the 96 or 97 object but as 00
  // in the outer Le.
  int32_t le;
};

// gtest finds this by argument-dependent lookup and prints the case name instead of the raw bytes
// of the struct.
void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class Os4Wrap : public Os4Fixture, public ::testing::WithParamInterface<WrapCase> {};

// Builds the expected command twice in parallel: body collects the objects as they are sent, macIn
// the same objects padded for the MAC. The slot then compares the result with what os4_apduSend
// really sends.
TEST_P(Os4Wrap, CommandMatchesReference) {
  const WrapCase& c = GetParam();
  Bytes data(size_t(c.lc));
  for (int i = 0; i < c.lc; ++i) data[size_t(i)] = uint8_t(0xA0 + i);
  SmDef def{};
  EncKey ek{Bytes(kKey24.begin(), kKey24.begin() + long(c.encKeyLen))};
  if (c.encIv) ek.iv = hexBytes("1122334455667788");
  MacKey mk{Bytes(kKey24.begin(), kKey24.begin() + long(c.macKeyLen)), c.macAlgo};
  if (c.enc) setEntry(def.cmdEnc, ek.key, c.encAlgo, c.encIv ? ek.iv : Bytes{});
  if (c.withMac) setEntry(def.cmdMac, mk.key, c.macAlgo);
  def.sscFlag = c.ssc ? 1 : 0;
  // Set even when the flag is off, so a counter used by mistake would change the MAC.
  def.ssc = 0x1234;

  // Reference.
  const uint8_t cla = 0x0C;
  Bytes header = {cla, 0xD6, 0x00, 0x10};
  Bytes body, macIn;
  // The counter comes first in the MAC input and fills a padded block of its own. It is never part
  // of the body, so both sides have to keep it in step.
  if (c.ssc) macIn = mk.pad(hexBytes("12 34"));
  macIn = cat({macIn, mk.pad(header)});
  if (c.enc) {
    Bytes crypt = cbc(ek.key, ek.iv, padM2(data), true);
    // Odd tags are used when a MAC covers the object, even ones otherwise. The length counts the
    // 01 byte in front of the cryptogram: 20 data bytes encrypt to 24, giving 25. It stays a
    // single byte even above 7F, as with 247 data bytes, which give 249.
    Bytes obj = cat({{uint8_t(c.withMac ? 0x87 : 0x86), uint8_t(crypt.size() + 1), 0x01}, crypt});
    body = cat({body, obj});
    macIn = cat({macIn, mk.pad(obj)});
  } else if (c.lc) {
    Bytes obj = cat({{uint8_t(c.withMac ? 0x81 : 0x80), uint8_t(c.lc)}, data});
    body = cat({body, obj});
    macIn = cat({macIn, mk.pad(obj)});
  }
  if (c.le) {
    // The Le inside the object is the plain length the caller wants and is covered by the MAC; the
    // outer Le pushed further down is the length of the wrapped answer.
    Bytes obj = {uint8_t(c.withMac ? 0x97 : 0x96), 0x01, uint8_t(c.le == -1 ? 0xFF : c.le)};
    body = cat({body, obj});
    macIn = cat({macIn, mk.pad(obj)});
  }
  if (c.withMac) {
    // Method 2 closes the MAC input with one more block, although each part is already padded.
    if (mk.m2()) macIn = cat({macIn, Bytes{0x80, 0, 0, 0, 0, 0, 0, 0}});
    body = cat({body, {0x8E, 0x08}, mac(mk.key, mk.retail(), macIn)});
  }
  Bytes expected = cat({header, {uint8_t(body.size())}, body});
  if (c.le) expected.push_back(c.le == -1 ? 0x00 : uint8_t(c.le + 2));  // no response keys: Le + 2
  slot.expect(expected, hexBytes("90 00"));

  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0xD6, 0x00, 0x10, c.le);
  if (c.lc) apduAdd(&apdu, data.data(), c.lc);
  // Asks for response protection too, but def has no response keys, so the empty 90 00 answer is
  // accepted.
  ASSERT_EQ(os4_apduSend(&ctx, &def, OS4_SM_COMMAND | OS4_SM_RESPONSE, &apdu), 0u);
  EXPECT_TRUE(slot.ok()) << slot.report();
  if (c.withMac && c.ssc) {
    EXPECT_EQ(def.ssc, 0x1235);  // one MAC computed (no response MAC key)
  }
}

// The data lengths probe the padding: 16 is a full block, 5 and 9 are partial ones, and 247 is the
// longest that can be encrypted. The rows without data check the MAC over a bare header and over
// an Le object alone.
INSTANTIATE_TEST_SUITE_P(
    Keys, Os4Wrap,
    ::testing::Values(WrapCase{"MacDesZero", false, 0, 0, false, true, 0x80, 8, false, 6, 0},
                      WrapCase{"MacDesMethod2", false, 0, 0, false, true, 0x81, 8, false, 16, 0},
                      WrapCase{"MacRetail24", false, 0, 0, false, true, 0x82, 24, false, 5, 0},
                      WrapCase{"MacRetailMethod2Counter", false, 0, 0, false, true, 0x83, 16, true, 9, 0},
                      WrapCase{"EncDesOnly", true, 1, 8, false, false, 0, 0, false, 7, 0},
                      WrapCase{"EncDesIv", true, 1, 8, true, false, 0, 0, false, 16, 0},
                      WrapCase{"Enc3Des16Mac", true, 3, 16, false, true, 0x82, 16, false, 20, 0},
                      WrapCase{"Enc3Des24IvMacM2Counter", true, 3, 24, true, true, 0x83, 16, true, 33, 0},
                      WrapCase{"EncMacWithLe", true, 3, 16, false, true, 0x83, 16, false, 8, 100},
                      WrapCase{"MacLeMaxNoData", false, 0, 0, false, true, 0x82, 16, false, 0, -1},
                      WrapCase{"PlainLeMax", false, 0, 0, false, false, 0, 0, false, 0, -1},
                      WrapCase{"MacOnlyHeader", false, 0, 0, false, true, 0x82, 16, false, 0, 0},
                      WrapCase{"Enc247", true, 3, 16, false, false, 0, 0, false, 247, 0}),
    [](const ::testing::TestParamInfo<WrapCase>& i) { return std::string(i.param.name); });

// 247 bytes pad to 248, which with the 01 byte still fits a one-byte object length. 248 pad to 256
// and no longer do.
TEST_F(Os4Fixture, EncryptionRefusesMoreThan247Bytes) {
  SmDef def{};
  setEntry(def.cmdEnc, Bytes(kKey40), OS4_SM_3DES_CBC);
  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0xD6, 0, 0, 0);
  apduAdd(&apdu, nullptr, 248);
  EXPECT_EQ(os4_apduSend(&ctx, &def, OS4_SM_COMMAND, &apdu), VX_E_GENERIC);
  apduInit(&apdu, 0x00, 0xD6, 0, 0, 0);
  apduAdd(&apdu, nullptr, 256);
  SmDef macOnly{};
  setEntry(macOnly.cmdMac, Bytes(kKey40), 0x82);
  EXPECT_EQ(os4_apduSend(&ctx, &macOnly, OS4_SM_COMMAND, &apdu), VX_E_GENERIC);  // Lc above 255
  apduInit(&apdu, 0x00, 0xB0, 0, 0, 256);
  EXPECT_EQ(os4_apduSend(&ctx, &macOnly, OS4_SM_RESPONSE, &apdu), VX_E_GENERIC);  // Le above 255
  // All three commands are refused while being wrapped, before the slot is called.
  EXPECT_EQ(slot.apduCalls, 0);
}

TEST_F(Os4Fixture, UnknownAlgorithmIsNotSupported) {
  SmDef def{};
  // The cases above use MAC algorithms 80 to 83; 84 lies just outside and must be rejected before
  // anything is sent.
  setEntry(def.cmdMac, Bytes(kKey40), 0x84);
  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0x20, 0, 0x81, 0);
  apduAdd(&apdu, "1234", 4);
  EXPECT_EQ(os4_apduSend(&ctx, &def, OS4_SM_COMMAND, &apdu), VX_E_NOT_SUPPORTED);
  EXPECT_EQ(slot.apduCalls, 0);
}

// ---- Expected protected length ------------------------------------------

TEST_F(Os4Fixture, ProtectedLeFollowsResponseKeys) {
  // Has to come first: the loop's first command reads the version and keeps it in ctx.
  older();
  // How outer follows from le: a plain object adds 2 bytes; encryption pads to the next multiple
  // of 8 and adds 3; a MAC adds 10. So 128 becomes 130, 136 + 3 = 139, 140 with a MAC alone and
  // 149 with both. 250 becomes 262 or 269, above the 255 an older card can be asked for.
  struct Case {
    bool enc, withMac;
    int32_t le;
    int32_t outer;  // -1: refused
  } cases[] = {
      {false, false, 128, 130}, {true, false, 128, 139}, {false, true, 128, 140}, {true, true, 128, 149},
      {false, true, 250, -1},   {true, true, 250, -1},   {true, true, 16, 37},    {false, true, 16, 28},
  };
  for (const Case& c : cases) {
    slot.clear();
    SmDef def{};
    if (c.enc) setEntry(def.respEnc, Bytes(kKey40), OS4_SM_3DES_CBC);
    if (c.withMac) setEntry(def.respMac, Bytes(kKey40), 0x82);
    slot.expectAny(hexBytes("6A 82"));  // only the command matters here
    ApduBuffer apdu;
    apduInit(&apdu, 0x00, 0xB0, 0, 0, c.le);
    unsigned long rv = os4_apduSend(&ctx, &def, OS4_SM_RESPONSE, &apdu);
    if (c.outer < 0) {
      EXPECT_EQ(rv, VX_E_GENERIC);
      EXPECT_EQ(slot.apduCalls, 0);
      continue;
    }
    EXPECT_EQ(rv, VX_E_NOT_FOUND);
    Bytes cmd = sent(slot);
    ASSERT_EQ(cmd.size(), 4u + 1 + 3 + 1);
    // Tag 96 and not 97, because no command MAC key is set; the response keys change only the
    // outer Le.
    EXPECT_EQ(toHex(cmd), toHex(cat({hexBytes("0C B0 00 00 03 96 01"), {uint8_t(c.le), uint8_t(c.outer)}})));
  }
  // Newer cards may ask for a protected answer above 255 bytes (extended Le).
  ctx.osVersion = 0;
  slot.atr = hexBytes("3B D2 18 00 81 31 FE 58 C8 05 11");
  slot.clear();
  SmDef def{};
  setEntry(def.respEnc, Bytes(kKey40), OS4_SM_3DES_CBC);
  setEntry(def.respMac, Bytes(kKey40), 0x82);
  // The zero byte after the header switches to extended lengths: Lc is 00 03 and Le 01 0D. That is
  // 269, from 250 padded to 256, plus 3 and 10.
  slot.expect("0C B0 00 00 00 00 03 96 01 FA 01 0D", "6A 82");
  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0xB0, 0, 0, 250);
  EXPECT_EQ(os4_apduSend(&ctx, &def, OS4_SM_RESPONSE, &apdu), VX_E_NOT_FOUND);
  EXPECT_TRUE(slot.ok()) << slot.report();
}

// ---- Response unwrapping ---------------------------------------------------

struct UnwrapFixture : Os4Fixture {
  SmDef def{};
  EncKey ek{kKeyA};
  MacKey mk{kKey40, 0x83};
  // The answer's MAC also covers the header of the command it belongs to, in its sent form with
  // CLA 0C. It must therefore match the command that read() sends.
  const uint8_t hdr[4] = {0x0C, 0xB0, 0x00, 0x00};
  // Adds response keys only, so the command itself goes out without a MAC.
  void keys(bool enc, bool withMac) {
    if (enc) setEntry(def.respEnc, ek.key, OS4_SM_3DES_CBC);
    if (withMac) setEntry(def.respMac, mk.key, mk.algo);
  }
  // Queues the answer with status 90 00 and sends a READ BINARY. On return apdu holds the
  // unwrapped data, with its length in Le.
  unsigned long read(const Bytes& answer, ApduBuffer& apdu, int32_t le = 16) {
    slot.expectAny(cat({answer, {0x90, 0x00}}));
    apduInit(&apdu, 0x00, 0xB0, 0, 0, le);
    return os4_apduSend(&ctx, &def, OS4_SM_RESPONSE, &apdu);
  }
};

TEST_F(UnwrapFixture, EncryptedAndMacedAnswerIsDecrypted) {
  keys(true, true);
  Bytes plain = hexBytes("00112233445566778899AABBCCDDEEFF");
  ApduBuffer apdu;
  ASSERT_EQ(read(wrapAnswer(hdr, plain, &ek, &mk), apdu), 0u);
  // The answer was 37 bytes: 87 19 01, 24 of cryptogram and 10 for the MAC object. Unwrapping puts
  // the plain length back into Le.
  EXPECT_EQ(apdu.Le, 16);
  EXPECT_EQ(toHex(apdu.data, 16), toHex(plain));
}

TEST_F(UnwrapFixture, CounterGoesIntoBothMacs) {
  keys(false, true);
  setEntry(def.cmdMac, mk.key, mk.algo);
  def.sscFlag = 1;
  def.ssc = 7;
  Bytes plain = hexBytes("0102030405");
  // The command MAC uses 0007, the answer's 0008.
  slot.expectWith([&](const Bytes&) {
    return cat({wrapAnswer(hdr, plain, nullptr, &mk, hexBytes("00 08")), {0x90, 0x00}});
  });
  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0xB0, 0, 0, 5);
  ASSERT_EQ(os4_apduSend(&ctx, &def, OS4_SM_COMMAND | OS4_SM_RESPONSE, &apdu), 0u);
  // Each MAC uses the counter and then raises it by one: 7 for the command, 8 for the answer, 9
  // left for the next command.
  EXPECT_EQ(def.ssc, 9);
  EXPECT_EQ(toHex(apdu.data, 5), toHex(plain));
}

TEST_F(UnwrapFixture, PlainObjectWithoutMacKeyIsAccepted) {
  keys(false, false);
  ApduBuffer apdu;
  // 81 while no response MAC key is active: taken without a MAC check.
  ASSERT_EQ(read(hexBytes("81 03 0A 0B 0C 8E 08 00 00 00 00 00 00 00 00"), apdu), 0u);
  EXPECT_EQ(toHex(apdu.data, size_t(apdu.Le)), "0A 0B 0C");
  // A status object carries no data.
  slot.clear();
  ASSERT_EQ(read(hexBytes("99 02 90 00"), apdu), 0u);
  EXPECT_EQ(apdu.Le, 0);
  // An empty answer without response keys.
  slot.clear();
  ASSERT_EQ(read({}, apdu), 0u);
  EXPECT_EQ(apdu.Le, 0);
}

// Each answer breaks one rule for a host that holds both response keys. All must fail with the
// same error and leave no data behind.
TEST_F(UnwrapFixture, TamperedAnswersAreRefused) {
  keys(true, true);
  Bytes plain = hexBytes("00112233445566778899AABBCCDDEEFF");
  Bytes good = wrapAnswer(hdr, plain, &ek, &mk);
  struct Case {
    const char* name;
    Bytes answer;
  };
  Bytes wrongMac = good;
  wrongMac.back() ^= 1;
  Bytes trailing = cat({good, {0x00, 0x00}});
  Bytes shortMac(good.begin(), good.end() - 1);
  Bytes wrongCrypt = good;
  // Index 5 is the third cryptogram byte, after tag, length and the 01 byte.
  wrongCrypt[5] ^= 0x40;  // MAC no longer matches
  Bytes pastEnd = good;
  pastEnd[1] = 0xF0;  // object length beyond the answer
  // Bad padding under a valid MAC: encrypt a block without method 2 padding.
  Bytes crypt = cbc(ek.key, ek.iv, hexBytes("0102030405060708"), true);
  Bytes badPadObj = cat({{0x87, 0x09, 0x01}, crypt});
  Bytes macIn = cat({mk.pad(Bytes(hdr, hdr + 4)), mk.pad(badPadObj)});
  Bytes badPad = cat({badPadObj, {0x8E, 0x08}, mac(mk.key, true, macIn)});
  // L = 0 on 87 under a valid MAC.
  Bytes emptyObj = {0x87, 0x00};
  Bytes emptyCrypt =
      cat({emptyObj, {0x8E, 0x08}, mac(mk.key, true, cat({mk.pad(Bytes(hdr, hdr + 4)), mk.pad(emptyObj)}))});
  // Partial block under a valid MAC.
  Bytes partialObj = {0x87, 0x05, 0x01, 1, 2, 3, 4};
  // Length 5 covers the 01 byte and 4 bytes of cryptogram, half a DES block, which cannot be
  // decrypted.
  Bytes partial = cat(
      {partialObj, {0x8E, 0x08}, mac(mk.key, true, cat({mk.pad(Bytes(hdr, hdr + 4)), mk.pad(partialObj)}))});
  // Even tag while a MAC key is active.
  Bytes even = good;
  // 86 is the tag for a cryptogram no MAC covers, so it may not pass while the host demands one.
  even[0] = 0x86;
  const Case cases[] = {{"wrong MAC", wrongMac},
                        {"trailing bytes", trailing},
                        {"short MAC", shortMac},
                        {"changed crypt", wrongCrypt},
                        {"length past end", pastEnd},
                        {"bad padding", badPad},
                        {"empty cryptogram", emptyCrypt},
                        {"partial block", partial},
                        {"even tag", even},
                        {"one byte", {0x87}}};
  for (const Case& c : cases) {
    slot.clear();
    ApduBuffer apdu;
    EXPECT_EQ(read(c.answer, apdu), VX_E_GENERIC) << c.name;
    // Le is set to 0 on failure, so a caller that ignores the return code finds no data length to
    // use.
    EXPECT_EQ(apdu.Le, 0) << c.name;
  }
}

TEST_F(UnwrapFixture, CryptogramWithoutEncryptionKeyIsRefused) {
  keys(false, true);
  // The card encrypts, but the host holds only the MAC key. It must fail rather than hand out the
  // cryptogram as if it were data.
  EncKey other{kKeyA};
  ApduBuffer apdu;
  EXPECT_EQ(read(wrapAnswer(hdr, hexBytes("0102"), &other, &mk), apdu), VX_E_GENERIC);
}

// ---- Status words, accounting, dry run -----------------------------------

TEST_F(Os4Fixture, StatusWordTable) {
  // Checks each status word twice, in os4_statusToError directly and as the result of a sent
  // command. 63 00 counts as a wrong PIN while 63 C2 is only a generic error, and 69 84 is a wrong
  // PIN where 69 82 is a denied access.
  struct Case {
    const char* sw;
    unsigned long rv;
  } cases[] = {{"90 00", 0},
               {"63 00", VX_E_PIN_INCORRECT},
               {"63 C2", VX_E_GENERIC},
               {"64 00", VX_E_GENERAL},
               {"69 82", VX_E_ACCESS_DENIED},
               {"69 83", VX_E_PIN_LOCKED},
               {"69 84", VX_E_PIN_INCORRECT},
               {"6A 80", VX_E_BAD_ARGUMENT},
               {"6A 81", VX_E_NOT_SUPPORTED},
               {"6A 82", VX_E_NOT_FOUND},
               {"6A 83", VX_E_NOT_FOUND},
               {"6A 88", VX_E_NOT_FOUND},
               {"6A 84", VX_E_CARD_MEMORY_FULL},
               {"6A 89", VX_E_ALREADY_EXISTS},
               {"6A 8A", VX_E_ALREADY_EXISTS},
               {"6A 86", VX_E_GENERIC},
               {"6F 00", VX_E_GENERIC}};
  for (const Case& c : cases) {
    Bytes sw = hexBytes(c.sw);
    EXPECT_EQ(os4_statusToError(uint16_t(sw[0] << 8 | sw[1])), c.rv) << c.sw;
    slot.clear();
    slot.expectAny(sw);
    ApduBuffer apdu;
    apduInit(&apdu, 0x00, 0xA4, 0, 0x0C, 0);
    EXPECT_EQ(os4_apduSend(&ctx, nullptr, 0, &apdu), c.rv) << c.sw;
  }
}

TEST_F(Os4Fixture, DryRunCountsAndSendsNothing) {
  ctx.dryRun = 1;
  ctx.bytesSent = 10;
  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0xB0, 0, 0, APDU_LE_MAX);
  apdu.SW = 0x6A82;
  EXPECT_EQ(os4_apduSend(&ctx, nullptr, 0, &apdu), 0u);
  // Each command counts 9 bytes plus its data: 10 + 9 here, and 9 + 100 for the write below.
  EXPECT_EQ(ctx.bytesSent, 19u);
  EXPECT_EQ(apdu.Le, 0);  // reads as an empty successful answer
  EXPECT_EQ(apdu.SW, 0x9000);
  apduInit(&apdu, 0x00, 0xD6, 0, 0, 0);
  apduAdd(&apdu, nullptr, 100);
  SmDef def{};
  setEntry(def.cmdMac, Bytes(kKey40), 0x82);
  EXPECT_EQ(os4_apduSend(&ctx, &def, OS4_SM_COMMAND, &apdu), 0u);
  EXPECT_EQ(ctx.bytesSent, 19u + 109u);  // the plain length counts
  EXPECT_EQ(slot.apduCalls, 0);
}

// What the callback has seen and what it shall return; anything but 0 stops the command.
struct Progress {
  std::vector<uint32_t> percents;
  CK_RV answer = 0;
};

CK_RV onProgress(void* p, uint32_t percent) {
  auto* pr = static_cast<Progress*>(p);
  pr->percents.push_back(percent);
  return pr->answer;
}

TEST_F(Os4Fixture, ProgressUsesCountBeforeTheCommandAndMayCancel) {
  Progress pr;
  ctx.progressCallback = onProgress;
  ctx.progressContext = &pr;
  ctx.bytesTotal = 1000;
  ctx.bytesSent = 250;
  slot.expect("00 A4 00 0C 02 50 00", "90 00");
  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0xA4, 0, 0x0C, 0);
  apduAddWord(&apdu, 0x5000);
  EXPECT_EQ(os4_apduSend(&ctx, nullptr, 0, &apdu), 0u);
  EXPECT_EQ(ctx.bytesSent, 261u);
  pr.answer = CKR_FUNCTION_CANCELED;
  apduInit(&apdu, 0x00, 0xA4, 0, 0x0C, 0);
  EXPECT_EQ(os4_apduSend(&ctx, nullptr, 0, &apdu), CKR_FUNCTION_CANCELED);
  // 250 of 1000 is 25 percent. The first command adds 9 + 2 and makes 261, reported as 26 with the
  // fraction cut off. The second is cancelled in the callback, so it never reaches the slot.
  EXPECT_EQ(pr.percents, (std::vector<uint32_t>{25, 26}));
  EXPECT_EQ(slot.apduCalls, 1);
  EXPECT_TRUE(slot.ok()) << slot.report();
}

// ---- OS version, BER lengths, SELECT answers ------------------------------

TEST_F(Os4Fixture, OsVersionFromAtrIsReadOnce) {
  EXPECT_EQ(os4_getOsVersion(&ctx), 0x05C8);
  EXPECT_TRUE(os4_isNewer(&ctx));
  EXPECT_EQ(os4_getOsVersion(&ctx), 0x05C8);
  // The second query is answered from ctx.
  EXPECT_EQ(slot.atrCalls, 1);

  CardContext other{};
  slot.attach(&other);
  slot.atr = hexBytes("3B 02");
  // An ATR too short to hold a version gives 0, which is not kept as a result, so the next call
  // asks the card again.
  EXPECT_EQ(os4_getOsVersion(&other), 0);
  slot.atr = hexBytes("3B 02 C8 03 17");
  EXPECT_EQ(os4_getOsVersion(&other), 0x03C8);  // tried again
  EXPECT_FALSE(os4_isNewer(&other));
  CardContext failing{};
  slot.attach(&failing);
  slot.atrResult = CKR_TOKEN_NOT_PRESENT;
  EXPECT_EQ(os4_getOsVersion(&failing), 0);
}

// berTlv returns the position behind the length field and stores the length: 7F stands for itself,
// 81 is followed by one byte and 82 by two, high byte first.
TEST(Os4Ber, LengthForms) {
  uint32_t n = 0;
  const uint8_t a[] = {0x7F, 0x00}, b[] = {0x81, 0xC8}, c[] = {0x82, 0x01, 0x02};
  EXPECT_EQ(berTlv(a, &n), a + 1);
  EXPECT_EQ(n, 0x7Fu);
  EXPECT_EQ(berTlv(b, &n), b + 2);
  EXPECT_EQ(n, 0xC8u);
  EXPECT_EQ(berTlv(c, &n), c + 3);
  EXPECT_EQ(n, 0x102u);
  // The bounded form takes an end pointer and returns null when the length field itself runs past
  // it, as with 82 01 cut off before its last byte.
  EXPECT_EQ(berTlvBounded(c, c + 2, &n), nullptr);
  EXPECT_EQ(berTlvBounded(b, b + 1, &n), nullptr);
  EXPECT_EQ(berTlvBounded(a, a, &n), nullptr);
}

// Builds a buffer as os4_apduSend leaves it, since parse_SELECT takes the answer length from Le.
// The check avoids memcpy from the null pointer an empty vector may hold.
ApduBuffer answer(const Bytes& b) {
  ApduBuffer apdu;
  if (!b.empty()) std::memcpy(apdu.data, b.data(), b.size());
  apdu.Le = int32_t(b.size());
  return apdu;
}

TEST_F(Os4Fixture, ParseSelectNewerAndOlder) {
  Os4SelectInfo info;
  // Newer EF: size from tag 80.
  ApduBuffer ef = answer(
      hexBytes("62 1A 80 02 01 00 81 02 02 00 82 01 01 83 02 50 01 86 03 00 01 FF CB 02 12 FF 99 01 00"));
  ASSERT_EQ(parse_SELECT(&ctx, &ef, &info), 0u);
  EXPECT_EQ(info.type, 0x01);
  EXPECT_EQ(info.fileId, 0x5001);
  // Tag 81 in the same answer holds 0x200, so reading the wrong tag would show. The older branch
  // below expects just that value.
  EXPECT_EQ(info.size, 0x100);
  // The object has only 3 bytes; the other 7 keep the FF filling.
  EXPECT_EQ(toHex(info.ac, 10), "00 01 FF FF FF FF FF FF FF FF");
  EXPECT_EQ(toHex(info.sm, 3), "12 FF FF");
  // Newer DF: size 81, second size from 85 bytes 2-3; name.
  ApduBuffer df = answer(hexBytes("62 16 81 02 10 00 82 01 38 83 02 66 66 84 03 54 56 53 85 04 00 00 02 00"));
  ASSERT_EQ(parse_SELECT(&ctx, &df, &info), 0u);
  EXPECT_EQ(info.type, OS4_FILE_TYPE_DF);
  EXPECT_EQ(info.size, 0x1000);
  EXPECT_EQ(info.secondSize, 0x200);
  EXPECT_EQ(info.nameLength, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.name), 3), "TVS");
  // Older: the same DF answer swaps the two sizes, and an EF uses tag 81.
  ctx.osVersion = 0x03C8;
  ASSERT_EQ(parse_SELECT(&ctx, &df, &info), 0u);
  EXPECT_EQ(info.size, 0x200);
  EXPECT_EQ(info.secondSize, 0x1000);
  ASSERT_EQ(parse_SELECT(&ctx, &ef, &info), 0u);
  EXPECT_EQ(info.size, 0x200);
  // Long name and access conditions are cut to their fields.
  ApduBuffer longer =
      answer(hexBytes("62 20 84 12 000102030405060708090A0B0C0D0E0F1011 86 0B 0102030405060708090A0B"));
  ASSERT_EQ(parse_SELECT(&ctx, &longer, &info), 0u);
  // The name has 18 bytes and is cut to 16; of 11 access conditions the first 10 are kept, so the
  // last one stored is 0A.
  EXPECT_EQ(info.nameLength, 16);
  EXPECT_EQ(info.ac[9], 0x0A);
}

TEST_F(Os4Fixture, ParseSelectStopsAtObjectsRunningPastTheEnd) {
  Os4SelectInfo info;
  // Tag 84 claims 16 bytes but 2 are left. The call fails although the file id before it was
  // readable.
  ApduBuffer bad = answer(hexBytes("62 08 83 02 50 01 84 10 41 42"));
  EXPECT_EQ(parse_SELECT(&ctx, &bad, &info), VX_E_GENERIC);
  ApduBuffer odd = answer(hexBytes("62 05 83 02 50 01 84"));  // one byte left: ignored
  EXPECT_EQ(parse_SELECT(&ctx, &odd, &info), 0u);
  EXPECT_EQ(info.fileId, 0x5001);
  ApduBuffer empty = answer({});
  EXPECT_EQ(parse_SELECT(&ctx, &empty, &info), 0u);
  // No data is not an error: the call succeeds and the access conditions keep their FF filling.
  EXPECT_EQ(info.ac[0], 0xFF);
}

TEST(Os4SmDef, WipesItselfAtScopeEnd) {
  // The object lives in a buffer that outlasts it, so the bytes can still be read after the
  // destructor has run. Placement new needs the alignment and the explicit destructor call.
  alignas(SmDef) unsigned char storage[sizeof(SmDef)];
  auto* def = new (storage) SmDef{};
  std::memset(def->cmdMac.key, 0x5A, 16);
  def->cmdMac.keyLen = 16;
  def->~SmDef();
  // Checks the whole object and not just the key set above, so a field added later without being
  // wiped would also fail here if it held a nonzero value.
  for (unsigned char c : storage) ASSERT_EQ(c, 0);
}

}  // namespace
