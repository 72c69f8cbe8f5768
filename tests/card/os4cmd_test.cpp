// CardOS command set against the scripted slot: byte-exact commands (with
// their version branches), answer parsing and the bounds on card answers.
#include <gtest/gtest.h>

#include <cstring>

#include "PKCS11/pkcs.h"
#include "card/apdu.h"
#include "card/os4.h"
#include "card/os4_ref.h"
#include "support/doubles/card_slot.h"
#include "varnex/vxdefs.h"
#include "varnex/vxtool.h"

using namespace os4ref;
using vxtest::CardSlot;
using vxtest::hexBytes;
using vxtest::toHex;

namespace {

// The two answers differ in the last two bytes. The final byte is the XOR of the bytes after 3B,
// so changing 05 to 03 also turns 11 into 17. Anyone editing these strings has to recompute it.
const char* kNewerAtr = "3B D2 18 00 81 31 FE 58 C8 05 11";
const char* kOlderAtr = "3B D2 18 00 81 31 FE 58 C8 03 17";

// GoogleTest builds a new fixture for each test, so slot script, context and call counter start
// fresh. A test first scripts the expected command with its answer, then calls the os4 function,
// and lets check() turn the slot's verdict into a failure with its report.
struct Os4Cmd : ::testing::Test {
  CardSlot slot;
  CardContext ctx{};
  void SetUp() override { slot.attach(&ctx); }
  // Sets the ATR and also zeroes osVersion, so that a version found earlier in the same test does
  // not outlive the card change. Tests switch generations midway and then expect different bytes
  // from the same call.
  void older() {
    slot.atr = hexBytes(kOlderAtr);
    ctx.osVersion = 0;
  }
  void newer() {
    slot.atr = hexBytes(kNewerAtr);
    ctx.osVersion = 0;
  }
  void check() { EXPECT_TRUE(slot.ok()) << slot.report(); }
};

// Consecutive values make a shifted or swapped piece visible in a comparison. They wrap at 256:
// fill(300, 7) holds 0 at index 249, because 7 + 249 = 256.
Bytes fill(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i);
  return b;
}

// Appends the success status word 90 00 to the answer data; with no argument the answer is the
// status word alone.
Bytes ok(const Bytes& data = {}) { return cat({data, {0x90, 0x00}}); }

TEST_F(Os4Cmd, WriteInPiecesOf225) {
  Bytes data = fill(500);
  // P1 and P2 carry the running offset: 100 is 0x0064, 100 + 225 = 325 is 0x0145, and 325 + 225 =
  // 550 is 0x0226. The last piece holds the remaining 500 - 450 = 50 bytes, 0x32.
  slot.expect(cat({hexBytes("00 D6 00 64 E1"), Bytes(data.begin(), data.begin() + 225)}), ok());
  slot.expect(cat({hexBytes("00 D6 01 45 E1"), Bytes(data.begin() + 225, data.begin() + 450)}), ok());
  slot.expect(cat({hexBytes("00 D6 02 26 32"), Bytes(data.begin() + 450, data.end())}), ok());
  EXPECT_EQ(os4_WRITE(&ctx, nullptr, 100, data.data(), 500), 0u);
  check();
  // Size 0 sends nothing; a failing piece stops the rest.
  slot.clear();
  EXPECT_EQ(os4_WRITE(&ctx, nullptr, 0, data.data(), 0), 0u);
  EXPECT_EQ(slot.apduCalls, 0);
  // 500 bytes would need three pieces. The second one fails with 6A 84, so the count since clear()
  // must stay at 2 and that status becomes the return code.
  slot.expectAny(ok()).expectAny(hexBytes("6A 84"));
  EXPECT_EQ(os4_WRITE(&ctx, nullptr, 0, data.data(), 500), VX_E_CARD_MEMORY_FULL);
  EXPECT_EQ(slot.apduCalls, 2);
  // An offset range past 0xFFFF cannot be addressed.
  EXPECT_EQ(os4_WRITE(&ctx, nullptr, 0xFF00, data.data(), 500), VX_E_BAD_ARGUMENT);
}

TEST_F(Os4Cmd, ReadBinaryLimitsAndExactAnswers) {
  uint8_t out[400];
  // Both lengths are refused before anything reaches the card, which the zero call count proves.
  // 303 is rejected although the buffer has 400 bytes, so the limit does not come from the
  // caller's buffer.
  EXPECT_EQ(os4_READ_BINARY(&ctx, nullptr, 0, out, 303), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(os4_READ_BINARY(&ctx, nullptr, 0, out, 0), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(slot.apduCalls, 0);
  Bytes content = fill(300, 7);
  // 300 does not fit a one-byte Le, whose maximum is 256, so the length goes out in the extended
  // form 00 01 2C, where 0x012C = 300.
  slot.expect(hexBytes("00 B0 00 00 00 01 2C"), ok(content));
  ASSERT_EQ(os4_READ_BINARY(&ctx, nullptr, 0, out, 300), 0u);
  EXPECT_EQ(Bytes(out, out + 300), content);
  check();
  // A short answer is an error, not stale bytes reported as data.
  slot.clear();
  // One byte too few and, below, one byte too many are both errors: the answer has to match the 16
  // bytes asked for exactly.
  slot.expect("00 B0 00 10 10", ok(fill(15)));
  EXPECT_EQ(os4_READ_BINARY(&ctx, nullptr, 16, out, 16), VX_E_GENERIC);
  slot.expect("00 B0 00 10 10", ok(fill(17)));
  EXPECT_EQ(os4_READ_BINARY(&ctx, nullptr, 16, out, 16), VX_E_GENERIC);
  check();
}

TEST_F(Os4Cmd, ReadInPiecesStopsAtFirstFailure) {
  uint8_t out[300] = {};
  slot.expect("00 B0 00 00 E1", ok(fill(225)));
  // The second piece starts at offset 225 (00 E1) and asks for 300 - 225 = 75 bytes (4B). Its
  // scripted content continues the first piece's values at 225, so the joined result equals
  // fill(300).
  slot.expect("00 B0 00 E1 4B", ok(fill(75, 225)));
  ASSERT_EQ(os4_READ(&ctx, nullptr, 0, out, 300), 0u);
  EXPECT_EQ(Bytes(out, out + 300), fill(300));
  check();
  slot.clear();
  // One command is scripted for a two-piece read: after the 6A 82 no second piece may follow, and
  // the status comes back as VX_E_NOT_FOUND.
  slot.expect("00 B0 00 00 E1", hexBytes("6A 82"));
  EXPECT_EQ(os4_READ(&ctx, nullptr, 0, out, 300), VX_E_NOT_FOUND);
  check();
}

TEST_F(Os4Cmd, ProtectedReadUnwrapsTheAnswer) {
  MacKey mk{hexBytes("404142434445464748494A4B4C4D4E4F"), 0x82};
  EncKey ek{hexBytes("0123456789ABCDEF FEDCBA9876543210")};
  SmDef def{};
  // Just the two response entries are filled. The command therefore carries no MAC or cryptogram
  // of its own, while the answer must be verified and decrypted.
  setEntry(def.respMac, mk.key, mk.algo);
  setEntry(def.respEnc, ek.key, OS4_SM_3DES_CBC);
  Bytes content = fill(16, 0x40);
  // The answer's MAC covers these four bytes, zero-padded to a block, ahead of the data object.
  // They must equal the first four bytes of the command scripted below, or the verification fails.
  const uint8_t hdr[4] = {0x0C, 0xB0, 0x00, 0x20};
  // 16 bytes under encryption and MAC: 24 + 13 = 37 (0x25) as the outer Le.
  slot.expect(hexBytes("0C B0 00 20 03 96 01 10 25"), ok(wrapAnswer(hdr, content, &ek, &mk)));
  uint8_t out[16];
  ASSERT_EQ(os4_READ_BINARY(&ctx, &def, 0x20, out, 16), 0u);
  EXPECT_EQ(Bytes(out, out + 16), content);
  check();
}

TEST_F(Os4Cmd, SelectForms) {
  slot.expect("00 A4 00 0C", ok());
  // A null path is valid with count 0 and gives a bare header. With count 2, as in the last
  // refusal below, the same null pointer is an argument error.
  EXPECT_EQ(os4_SELECT_FILE(&ctx, nullptr, 0, nullptr), 0u);
  const uint16_t path[] = {0x6666, 0x5000};
  slot.expect("00 A4 08 0C 04 66 66 50 00", ok());
  EXPECT_EQ(os4_SELECT_FILE(&ctx, path, 2, nullptr), 0u);
  // Channel 7 appears in the class byte as 03, matching its low two bits (7 & 3 = 3), so the
  // caller's number is not copied whole.
  slot.expect("03 A4 08 0C 02 66 66", ok());
  EXPECT_EQ(os4_SELECT_FILE_IN_CHANNEL(&ctx, 7, path, 1, nullptr), 0u);
  slot.expect("00 A4 00 0C 02 3F 00", ok());
  EXPECT_EQ(os4_SELECT_BY_ID(&ctx, 0x3F00, nullptr), 0u);
  // File id 0 means no id: the data field disappears and the command equals the one for an empty
  // path.
  slot.expect("00 A4 00 0C", ok());
  EXPECT_EQ(os4_SELECT_BY_ID(&ctx, 0, nullptr), 0u);
  slot.expect("00 A4 04 0C 03 54 56 53", ok());
  EXPECT_EQ(os4_SELECT_BY_NAME(&ctx, reinterpret_cast<const uint8_t*>("TVS"), 3, nullptr), 0u);
  EXPECT_EQ(os4_SELECT_BY_NAME(&ctx, nullptr, 0, nullptr), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(os4_SELECT_FILE(&ctx, nullptr, 2, nullptr), VX_E_BAD_ARGUMENT);
  // With info: P2 00, Le maximum, the FCP parsed.
  Os4SelectInfo info;
  // Passing an info pointer changes the command as well as the result: P2 turns from 0C to 00 and
  // an Le byte is added, so the card returns the template that fills fileId and size.
  slot.expect("00 A4 00 00 00", ok(hexBytes("62 0C 80 02 00 40 82 01 01 83 02 00 01")));
  ASSERT_EQ(os4_SELECT_FILE(&ctx, nullptr, 0, &info), 0u);
  EXPECT_EQ(info.fileId, 1);
  EXPECT_EQ(info.size, 0x40);
  slot.expect("00 A4 00 00 02 50 01 00", hexBytes("6A 82"));
  EXPECT_EQ(os4_SELECT_BY_ID(&ctx, 0x5001, &info), VX_E_NOT_FOUND);
  check();
}

TEST_F(Os4Cmd, ChangeKeyClassByVersion) {
  Bytes key = fill(16, 0x10);
  older();
  // The next two calls have identical arguments. The older card gets class 00 with P1 21, the
  // newer one class 90 with P1 10.
  slot.expect(cat({hexBytes("00 24 21 05 10"), key}), ok());
  EXPECT_EQ(os4_CHANGE_KEY(&ctx, nullptr, 0x05, 2, 0x82, key.data(), 16), 0u);
  newer();
  slot.expect(cat({hexBytes("90 24 10 05 10"), key}), ok());
  EXPECT_EQ(os4_CHANGE_KEY(&ctx, nullptr, 0x05, 2, 0x82, key.data(), 16), 0u);
  // On the newer card the algorithm argument picks the class too: 0x87 goes out under class 00
  // with P1 01, whereas 0x82, with the other arguments unchanged, uses class 90 with P1 00.
  slot.expect(cat({hexBytes("00 24 01 81 10"), key}), ok());
  EXPECT_EQ(os4_CHANGE_KEY(&ctx, nullptr, 0x81, 0, 0x87, key.data(), 16), 0u);
  slot.expect(cat({hexBytes("90 24 00 81 10"), key}), ok());
  EXPECT_EQ(os4_CHANGE_KEY(&ctx, nullptr, 0x81, 0, 0x82, key.data(), 16), 0u);
  check();
}

TEST_F(Os4Cmd, PutDataOciLayout) {
  uint8_t ac[10];
  std::memset(ac, 0xFF, 10);
  uint8_t sm[24] = {};
  // ac all FF gives 86 01 FF; sm all 00 gives no security-attribute tag.
  slot.expect("00 DA 01 6E 17 83 02 09 81 85 08 77 A5 0A 55 FF FF 11 04 86 01 FF 8F 04 31 32 33 34", ok());
  // In the 83 object the second byte is the reference. The first works out in all three layouts
  // here as the fifth argument times 8 plus the fourth: 1 * 8 + 1 = 09, then 2 * 8 + 0 = 10 and 2
  // * 8 + 1 = 11.
  EXPECT_EQ(os4_PUT_DATA_OCI(&ctx, nullptr, 0x81, 1, 1, 0x0A, 0x03, 0x35, 0x11, 0x5A54, 4,
                             reinterpret_cast<const uint8_t*>("1234"), 4, ac, sm),
            0u);
  // The 0x20 bit: algo 0x0C only for object type 0; older cards use tag 8B.
  older();
  // The access table now has two meaningful bytes followed by FF, so the 86 object shrinks to 00
  // 01. In sm, the FF at index 2 and the zeros after it are left out, giving 12 34.
  ac[0] = 0x00;
  ac[1] = 0x01;
  sm[0] = 0x12;
  sm[1] = 0x34;
  sm[2] = 0xFF;
  // With no key value the 8F object is still sent, with length 0. Lc is 4 + 10 + 4 + 4 + 2 = 24,
  // or 0x18.
  slot.expect("00 DA 01 6E 18 83 02 10 02 85 08 20 00 0C 00 FF FF 00 00 86 02 00 01 8B 02 12 34 8F 00", ok());
  EXPECT_EQ(os4_PUT_DATA_OCI(&ctx, nullptr, 0x02, 0, 2, 0x0C, 0, 0, 0, 0, 0, nullptr, 0, ac, sm), 0u);
  slot.expect("00 DA 01 6E 18 83 02 11 02 85 08 00 00 0C 00 FF FF 00 00 86 02 00 01 8B 02 12 34 8F 00", ok());
  EXPECT_EQ(os4_PUT_DATA_OCI(&ctx, nullptr, 0x02, 1, 2, 0x0C, 0, 0, 0, 0, 0, nullptr, 0, ac, sm), 0u);
  EXPECT_EQ(os4_PUT_DATA_OCI(&ctx, nullptr, 0x02, 1, 2, 0x0C, 0, 0, 0, 0, 0, nullptr, 0, nullptr, sm),
            VX_E_BAD_ARGUMENT);
  check();
}

TEST_F(Os4Cmd, CreateFileByVersion) {
  // The trailing FF entries are cut, so these ten bytes are sent as 86 03 00 01 02 in the commands
  // below.
  uint8_t ac[10] = {0x00, 0x01, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  uint8_t sm[24] = {0x10, 0x11};
  std::memset(sm + 2, 0xFF, 22);
  older();
  // For type 0x38 the older card takes the size in tag 85 (4096 is 00 10 00) and zeros in tag 81.
  // For type 0x01 it is the reverse: 128 goes into 81 as 00 80 and 85 holds zeros.
  slot.expect(
      "00 E0 00 00 1D 6F 1B 81 02 00 00 82 03 38 21 00 83 02 66 66 85 03 00 10 00 86 03 00 01 02 8B 02 10 11",
      ok());
  EXPECT_EQ(os4_CREATE_FILE(&ctx, nullptr, 0x38, 0x6666, 4096, ac, sm), 0u);
  slot.expect("00 E0 00 00 19 6F 17 81 02 00 80 82 03 01 21 00 83 02 00 01 85 03 00 00 00 86 03 00 01 02",
              ok());
  EXPECT_EQ(os4_CREATE_FILE(&ctx, nullptr, 0x01, 0x0001, 128, ac, nullptr), 0u);
  newer();
  // The newer card uses outer tag 62, a one-byte 82 and 85, and tag CB instead of 8B. The size tag
  // depends on the type: 80 for type 0x01 here, 81 for type 0x38 below.
  slot.expect("00 E0 00 00 19 62 17 80 02 00 80 82 01 01 83 02 00 01 85 01 00 86 03 00 01 02 CB 02 10 11",
              ok());
  EXPECT_EQ(os4_CREATE_FILE(&ctx, nullptr, 0x01, 0x0001, 128, ac, sm), 0u);
  // A null sm just drops the security-attribute object, which shortens the template from 17 to 13.
  // A null ac, as tested next, is refused.
  slot.expect("00 E0 00 00 15 62 13 81 02 10 00 82 01 38 83 02 66 66 85 01 00 86 03 00 01 02", ok());
  EXPECT_EQ(os4_CREATE_FILE(&ctx, nullptr, 0x38, 0x6666, 4096, ac, nullptr), 0u);
  EXPECT_EQ(os4_CREATE_FILE(&ctx, nullptr, 0x38, 0x6666, 4096, nullptr, nullptr), VX_E_BAD_ARGUMENT);
  check();
}

TEST_F(Os4Cmd, PutDataFciAndSeci) {
  uint8_t ac[10];
  std::memset(ac, 0xFF, 10);
  // Cutting applies to trailing FF bytes alone. With a value at index 5 the five FF bytes before
  // it stay, because a byte's position gives it its meaning, and the object has 6 bytes.
  ac[5] = 0x81;
  slot.expect("00 DA 01 62 0D 84 03 54 56 53 86 06 FF FF FF FF FF 81", ok());
  EXPECT_EQ(os4_PUT_DATA_FCI(&ctx, nullptr, reinterpret_cast<const uint8_t*>("TVS"), 3, ac, nullptr), 0u);
  older();
  // The older card changes P2 and not just the contents: 6F instead of 62. A null name with length
  // 0 leaves the 84 object out.
  slot.expect("00 DA 01 6F 08 86 06 FF FF FF FF FF 81", ok());
  EXPECT_EQ(os4_PUT_DATA_FCI(&ctx, nullptr, nullptr, 0, ac, nullptr), 0u);
  EXPECT_EQ(os4_PUT_DATA_FCI(&ctx, nullptr, nullptr, 0, nullptr, nullptr), VX_E_BAD_ARGUMENT);
  const uint8_t seci[6] = {1, 2, 3, 4, 5, 6};
  slot.expect("00 DA 01 6D 0E 83 01 32 86 01 00 8F 06 01 02 03 04 05 06", ok());
  EXPECT_EQ(os4_PUT_DATA_SECI(&ctx, nullptr, 0x32, 0x00, seci), 0u);
  EXPECT_EQ(os4_PUT_DATA_SECI(&ctx, nullptr, 0x32, 0x00, nullptr), VX_E_BAD_ARGUMENT);
  check();
}

TEST_F(Os4Cmd, SimpleCommands) {
  slot.expect("00 22 F1 B6 03 83 01 12", ok());
  EXPECT_EQ(os4_MSE_SET(&ctx, 0xB6, 0x12), 0u);
  slot.expect("00 22 F3 03", ok());
  EXPECT_EQ(os4_MSE_RESTORE(&ctx, 0x03), 0u);
  slot.expect("00 E4 00 00 02 50 01", ok());
  EXPECT_EQ(os4_DELETE_FILE(&ctx, nullptr, 0x5001), 0u);
  slot.expect("80 10 00 00", ok());
  EXPECT_EQ(os4_PHASE_CONTROL(&ctx), 0u);
  // The argument works inversely to P2: 1 sends 00 and 0 sends 80.
  slot.expect("80 EA 00 00", ok()).expect("80 EA 00 80", ok());
  EXPECT_EQ(os4_RESET_SECURITY_STATUS(&ctx, 1), 0u);
  EXPECT_EQ(os4_RESET_SECURITY_STATUS(&ctx, 0), 0u);
  // Opening and closing differ in P1, 00 against 80; the channel number goes into P2 in both.
  slot.expect("00 70 00 01", ok()).expect("00 70 80 01", ok());
  EXPECT_EQ(os4_OPEN_CHANNEL(&ctx, 1), 0u);
  EXPECT_EQ(os4_CLOSE_CHANNEL(&ctx, 1), 0u);
  slot.expect("00 20 00 81 04 31 32 33 34", ok());
  EXPECT_EQ(os4_VERIFY(&ctx, nullptr, 0x81, reinterpret_cast<const uint8_t*>("1234"), 4), 0u);
  slot.expect("00 82 00 81 08 01 02 03 04 05 06 07 08", ok());
  const uint8_t crypt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(os4_EXTERNAL_AUTHENTICATE(&ctx, nullptr, 0x81, crypt, 8), 0u);
  slot.expect("80 86 00 00 08 01 02 03 04 05 06 07 08", ok());
  EXPECT_EQ(os4_GIVE_RANDOM(&ctx, crypt, 8), 0u);
  slot.expect("00 DA 02 C0 03 3B 02 14", ok());
  // The temporary vector behind data() lives until the end of the full expression, so the pointer
  // stays valid for the whole call. It must not be kept beyond that.
  EXPECT_EQ(os4_PUT_DATA_ATR(&ctx, nullptr, hexBytes("3B 02 14").data(), 3), 0u);
  slot.expect("00 DA 02 CB 02 AA BB", ok());
  EXPECT_EQ(os4_PUT_DATA_CD(&ctx, hexBytes("AA BB").data(), 2), 0u);
  // The class byte is 84, yet the four key bytes go out exactly as given: this call adds neither
  // encryption nor a MAC.
  slot.expect("84 24 00 01 04 DE AD BE EF", ok());
  EXPECT_EQ(os4_CHANGE_SYSTEM_KEY_Fabric(&ctx, 1, hexBytes("DE AD BE EF").data(), 4), 0u);
  // The function builds the record itself from tag and length, so Lc is 2 + 3 = 5.
  slot.expect("00 E2 00 00 05 10 03 01 02 03", ok());
  EXPECT_EQ(os4_APPEND_TLV_RECORD(&ctx, 0x10, hexBytes("01 02 03").data(), 3), 0u);
  EXPECT_EQ(os4_APPEND_TLV_RECORD(&ctx, 0x10, nullptr, 3), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(os4_VERIFY(&ctx, nullptr, 0x81, nullptr, 4), VX_E_BAD_ARGUMENT);
  check();
}

TEST_F(Os4Cmd, AnswersCopiedWithinTheirBounds) {
  // This buffer is shared by the cases below, and len is both capacity on entry and length on
  // return. It has to be set again before each call that uses it.
  uint8_t out[300];
  uint32_t len = sizeof out;
  // PSO ENCRYPT drops the padding indicator: 129 bytes give 128.
  slot.expect(cat({hexBytes("00 2A 86 80 04 01 02 03 04 00")}), ok(fill(129)));
  ASSERT_EQ(os4_PSO_ENCRYPT(&ctx, nullptr, hexBytes("01 02 03 04").data(), 4, out, &len), 0u);
  EXPECT_EQ(len, 128u);
  EXPECT_EQ(out[0], 1);
  // An answer without data lacks even the padding indicator that would be dropped, so it is an
  // error and not an empty result.
  slot.expectAny(ok());
  len = sizeof out;
  EXPECT_EQ(os4_PSO_ENCRYPT(&ctx, nullptr, out, 4, out, &len), VX_E_GENERIC);
  // PSO DECRYPT sends 00 before the input; a short output is refused.
  Bytes block = fill(128, 3);
  // Lc counts the leading 00: 1 + 128 = 129, or 0x81. The trailing 00 is Le.
  slot.expect(cat({hexBytes("00 2A 80 86 81 00"), block, {0x00}}), ok(fill(128)));
  // One byte of room is missing. The call fails but stores the needed 128 in len, so a caller can
  // retry with a larger buffer.
  len = 127;
  EXPECT_EQ(os4_PSO_DECRYPT(&ctx, nullptr, block.data(), 128, out, &len), VX_E_BAD_LENGTH);
  EXPECT_EQ(len, 128u);
  // GET DATA and READ TLV RECORD.
  slot.expect("00 CA 01 86 00", ok(fill(10)));
  len = 10;
  ASSERT_EQ(os4_GET_DATA(&ctx, 0x86, out, &len), 0u);
  EXPECT_EQ(len, 10u);
  slot.expect("00 CA 01 86 00", ok(fill(11)));
  len = 10;
  EXPECT_EQ(os4_GET_DATA(&ctx, 0x86, out, &len), VX_E_BAD_LENGTH);
  // The record's tag and length byte are removed, so a capacity of 3 is enough for a 5-byte
  // answer. The one-byte answer further down has no length byte to read and is rejected.
  slot.expect("00 B2 10 00 00", ok(hexBytes("10 03 AA BB CC")));
  len = 3;
  ASSERT_EQ(os4_READ_TLV_RECORD(&ctx, nullptr, 0x10, out, &len), 0u);
  EXPECT_EQ(toHex(out, len), "AA BB CC");
  slot.expect("00 B2 10 00 00", ok(hexBytes("10")));
  len = 3;
  EXPECT_EQ(os4_READ_TLV_RECORD(&ctx, nullptr, 0x10, out, &len), VX_E_GENERIC);
  // GET CHALLENGE must answer exactly the length asked for.
  slot.expect("00 84 00 00 08", ok(fill(8, 0x30)));
  ASSERT_EQ(os4_GET_CHALLENGE(&ctx, out, 8), 0u);
  EXPECT_EQ(toHex(out, 8), toHex(fill(8, 0x30)));
  slot.expect("00 84 00 00 08", ok(fill(4)));
  EXPECT_EQ(os4_GET_CHALLENGE(&ctx, out, 8), VX_E_GENERIC);
  // MUTUAL AUTHENTICATE: 8 bytes from offset 4; shorter answers refused.
  const uint8_t challenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t result[8] = {};
  // The 7C object holds the challenge (10 bytes) and AA BB with its tag and length (4 bytes),
  // hence 0E. Together with the A4 and B4 objects the data is 16 + 5 + 6 = 27 bytes, or 1B.
  slot.expect(
      "00 83 00 01 1B 7C 0E 82 08 01 02 03 04 05 06 07 08 81 02 AA BB A4 03 83 01 05 B4 04 84 02 10 07 00",
      ok(fill(12)));
  ASSERT_EQ(
      os4_MUTUAL_AUTHENTICATE(&ctx, nullptr, 1, 5, 7, 0, hexBytes("AA BB").data(), 2, challenge, result), 0u);
  EXPECT_EQ(toHex(result, 8), toHex(fill(8, 4)));
  // Taking 8 bytes from offset 4 needs at least 12, so 11 is one too few.
  slot.expectAny(ok(fill(11)));
  EXPECT_EQ(os4_MUTUAL_AUTHENTICATE(&ctx, nullptr, 1, 5, 0, 1, nullptr, 0, challenge, result), VX_E_GENERIC);
  // INTERNAL AUTHENTICATE copies the smaller of both lengths.
  slot.expect("00 88 00 02 08 01 02 03 04 05 06 07 08 00", ok(fill(20)));
  // The card returns 20 bytes and 12 fit: the result is cut without an error. GET DATA above
  // refuses an answer that does not fit.
  len = 12;
  ASSERT_EQ(os4_INTERNAL_AUTHENTICATE(&ctx, nullptr, 2, challenge, 8, out, &len), 0u);
  EXPECT_EQ(len, 12u);
  check();
}

// Builds n directory entries of 9 bytes with file ids counting up from 0x1000 + from, so a test
// can tell from an id whether an entry was lost or repeated.
Bytes entries(int from, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) {
    const int fid = 0x1000 + from + i;
    Bytes e = {0x6F, 0x07, 0x82, 0x01, 0x01, 0x86, 0x02, uint8_t(fid >> 8), uint8_t(fid)};
    b.insert(b.end(), e.begin(), e.end());
  }
  return b;
}

TEST_F(Os4Cmd, DirectoryRepeatsAfterPartialEntry) {
  // 28 entries and a partial one, then the remaining 3.
  Bytes first = cat({entries(0, 28), hexBytes("6F 07 82 01")});
  slot.expect("80 16 02 00 00", ok(first));
  // P2 is the number of complete entries already taken, 28 = 1C; the cut entry is not counted and
  // comes again in full. This answer ends on an entry boundary, which stops the loop.
  slot.expect("80 16 02 1C 00", ok(entries(28, 3)));
  // A null list asks the function to allocate one. The caller then owns it and has to release it
  // with vxFreeMemory.
  uint16_t* list = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(os4_DIRECTORY(&ctx, 2, &list, &count), 0u);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(count, 31u);
  EXPECT_EQ(list[0], 0x1000);
  EXPECT_EQ(list[30], 0x101E);
  vxFreeMemory(list);
  check();
}

TEST_F(Os4Cmd, DirectoryCapacityAndShape) {
  // A non-null list is the caller's own array, with count as its capacity. Three entries exceed 2,
  // so the call fails and must leave the caller's pointer alone.
  uint16_t mine[2];
  uint16_t* list = mine;
  uint32_t count = 2;
  slot.expectAny(ok(entries(0, 3)));
  EXPECT_EQ(os4_DIRECTORY(&ctx, 2, &list, &count), VX_E_BAD_LENGTH);
  EXPECT_EQ(list, mine);
  // A malformed entry fails and frees the allocated list.
  list = nullptr;
  Bytes bad = entries(0, 2);
  // Each entry has 9 bytes, so index 11 is the third byte of the second entry, its tag 82. The
  // first entry is valid, which means the failure comes after parsing has begun.
  bad[9 + 2] = 0x83;
  slot.expectAny(ok(bad));
  EXPECT_EQ(os4_DIRECTORY(&ctx, 2, &list, &count), VX_E_GENERIC);
  EXPECT_EQ(list, nullptr);
  // A card that sends full answers of 35 entries cannot run past the
  // allocated list: 245 entries, then 10 and a partial one, then 35 more.
  slot.clear();
  // The 3-byte fragment after 35 entries makes the function ask again. Seven rounds give 245
  // entries, the next brings 255, and the last answer must then be refused as a whole.
  for (int i = 0; i < 7; ++i) slot.expectAny(ok(cat({entries(35 * i, 35), hexBytes("6F 07 82")})));
  slot.expectAny(ok(cat({entries(245, 10), hexBytes("6F")})));
  slot.expectAny(ok(cat({entries(255, 35), hexBytes("6F 07 82")})));
  list = nullptr;
  EXPECT_EQ(os4_DIRECTORY(&ctx, 2, &list, &count), VX_E_BAD_LENGTH);
  EXPECT_EQ(list, nullptr);
  check();
}

TEST_F(Os4Cmd, GenerateKeyPair1024) {
  // Newer card, exponent 65537 sent with its length byte.
  Bytes modulus = fill(128, 0x80);
  // The modulus begins with 0x80, so as an ASN.1 integer it needs a leading 00 to stay positive.
  // Its length is therefore 0x81 = 129, and the 00 must not reach the 128-byte output.
  Bytes answer = cat({hexBytes("30 81 8B 02 81 81 00"), modulus, hexBytes("02 03 04 00 01 00 01")});
  slot.expect("00 46 80 00 0D 20 05 50 01 00 10 00 18 04 00 01 00 01 00", ok(answer));
  uint8_t mod[128];
  uint32_t e = 0;
  ASSERT_EQ(os4_GENERATE_KEY_PAIR_OUTPUT(&ctx, nullptr, 5, 0x5001, 65537, 1024, mod, &e), 0u);
  EXPECT_EQ(Bytes(mod, mod + 128), modulus);
  EXPECT_EQ(e, 65537u);
  // Older card: no exponent sent; without outputs P1 is 00.
  older();
  slot.expect("00 46 00 00 08 20 05 50 01 00 10 00 18 00", ok());
  EXPECT_EQ(os4_GENERATE_KEY_PAIR(&ctx, nullptr, 5, 0x5001, 65537, 1024), 0u);
  check();
  // Answers that do not match the request.
  newer();
  // Each answer breaks one thing: a modulus of 127 bytes, an exponent of value 0, an exponent
  // length of 0x40 with two bytes left, a modulus length of 129 with three bytes left, and a
  // header without contents. The name identifies the failing case, since all share one loop.
  struct Bad {
    const char* name;
    Bytes answer;
  } bad[] = {
      {"modulus length",
       cat({hexBytes("30 81 8B 02 81 80 00"), fill(127), hexBytes("02 03 04 00 01 00 01")})},
      {"zero exponent", cat({hexBytes("30 81 8B 02 81 81 00"), modulus, hexBytes("02 03 04 00 00 00 00")})},
      {"exponent past end", cat({hexBytes("30 81 8B 02 81 81 00"), modulus, hexBytes("02 03 40 00 01")})},
      {"modulus past end", hexBytes("30 81 8B 02 81 81 00 01 02")},
      {"too short", hexBytes("30 81")},
  };
  for (const Bad& b : bad) {
    slot.clear();
    slot.expectAny(ok(b.answer));
    EXPECT_EQ(os4_GENERATE_KEY_PAIR_OUTPUT(&ctx, nullptr, 5, 0x5001, 65537, 1024, mod, &e), VX_E_GENERIC)
        << b.name;
  }
}

TEST_F(Os4Cmd, GenerateKeyPair2048UsesExtendedForm) {
  Bytes modulus = fill(256, 1);
  // The answer has 5 + 265 = 270 bytes, more than a short Le can request, so the command uses
  // extended lengths: 00 00 0B for 11 data bytes and 00 00 at the end. Here the exponent is sent
  // as three bytes without a length byte.
  Bytes answer = cat({hexBytes("7F 49 82 01 09 81 82 01 00"), modulus, hexBytes("82 03 01 00 01")});
  slot.expect("00 46 80 00 00 00 0B 20 05 50 01 00 10 00 18 01 00 01 00 00", ok(answer));
  uint8_t mod[256];
  uint32_t e = 0;
  ASSERT_EQ(os4_GENERATE_KEY_PAIR_OUTPUT(&ctx, nullptr, 5, 0x5001, 65537, 2048, mod, &e), 0u);
  EXPECT_EQ(Bytes(mod, mod + 256), modulus);
  EXPECT_EQ(e, 65537u);
  check();
  // Three length faults: an exponent claiming 256 bytes with one left, a long-form length with its
  // second byte cut off, and a modulus claiming 0x0140 = 320 bytes where 256 follow and the output
  // holds 256.
  Bytes pastEnd = cat({hexBytes("7F 49 82 01 09 81 82 01 00"), modulus, hexBytes("82 82 01 00 01")});
  Bytes berCut = hexBytes("7F 49 82 01");
  Bytes longMod = cat({hexBytes("7F 49 82 01 09 81 82 01 40"), modulus});
  for (const Bytes& b : {pastEnd, berCut, longMod}) {
    slot.clear();
    slot.expectAny(ok(b));
    EXPECT_EQ(os4_GENERATE_KEY_PAIR_OUTPUT(&ctx, nullptr, 5, 0x5001, 65537, 2048, mod, &e), VX_E_GENERIC);
  }
}

TEST_F(Os4Cmd, FormatAndSystemKeyCommandsAreProtected) {
  const Bytes key = hexBytes("404142434445464748494A4B4C4D4E4F");
  uint8_t ac[10] = {0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  uint8_t sm[24] = {};
  sm[0] = 0x33;
  // Access and security tables are sent in full here, FF and zeros included, unlike in CREATE
  // FILE. The contents are 4 + 3 + 12 + 26 = 45 bytes, or 2D.
  Bytes plainTemplate = cat({hexBytes("62 2D 81 02 20 00 85 01 10 86 0A"), Bytes(ac, ac + 10),
                             hexBytes("CB 18"), Bytes(sm, sm + 24)});
  // The callback undoes the protection with the reference cipher, so a mismatch shows up in
  // readable plaintext. It captures locals by reference, which works because the command is sent
  // while this test is still running.
  slot.expectWith([&](const Bytes& cmd) {
    EXPECT_EQ(toHex(Bytes(cmd.begin(), cmd.begin() + 4)), "84 40 00 01");
    Bytes crypt(cmd.begin() + 5, cmd.end());
    EXPECT_EQ(cmd[4], crypt.size());
    Bytes plain = cbc(key, Bytes(8, 0), crypt, false);
    // The MAC is computed over the plain template before encryption. Its header leaves out the
    // class byte and uses the length including the MAC, 47 + 8 = 55. Template and MAC are then
    // padded to 56 bytes and encrypted together.
    Bytes expectMac =
        mac(key, true, padZero(cat({{0x40, 0x00, 0x01, uint8_t(plainTemplate.size() + 8)}, plainTemplate})));
    EXPECT_EQ(toHex(padM2(cat({plainTemplate, expectMac}))), toHex(plain));
    return ok();
  });
  EXPECT_EQ(os4_FORMAT(&ctx, key.data(), 0x2000, 1, ac, sm), 0u);
  EXPECT_EQ(os4_FORMAT(&ctx, key.data(), 0x2000, 1, nullptr, sm), VX_E_BAD_ARGUMENT);
  // With a fixed key and no template to send, the command is always the same, so its 16 encrypted
  // bytes can be compared literally.
  slot.expect("84 06 00 00 10 98 5F 7C C5 33 3E 86 E6 A3 17 F6 08 2A 79 73 D4", ok());
  EXPECT_EQ(os4_ERASE_FILES(&ctx, key.data()), 0u);
  // CHANGE SYSTEM KEY: the new key under the current one.
  const Bytes newKey = fill(16, 0xA0);
  slot.expectWith([&](const Bytes& cmd) {
    EXPECT_EQ(toHex(Bytes(cmd.begin(), cmd.begin() + 5)), "84 24 00 02 20");
    // Decrypting with the current key shows which key was used for encryption. The new key fills
    // the first two blocks; the rest of the 32 bytes is not compared.
    Bytes plain = cbc(key, Bytes(8, 0), Bytes(cmd.begin() + 5, cmd.end()), false);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 16), newKey);
    return ok();
  });
  EXPECT_EQ(os4_CHANGE_SYSTEM_KEY(&ctx, 2, key.data(), newKey.data()), 0u);
  // Older cards: 6F { 85 03 flag size ... }.
  older();
  slot.expectWith([&](const Bytes& cmd) {
    Bytes plain = cbc(key, Bytes(8, 0), Bytes(cmd.begin() + 5, cmd.end()), false);
    EXPECT_EQ(toHex(Bytes(plain.begin(), plain.begin() + 9)), "6F 11 85 03 00 20 00 86 0A");
    return ok();
  });
  EXPECT_EQ(os4_FORMAT(&ctx, key.data(), 0x2000, 0, ac, nullptr), 0u);
  check();
}

TEST_F(Os4Cmd, DryRunLeavesOutputsUntouched) {
  ctx.dryRun = 1;
  uint8_t out[64];
  // Recognisable fill values stand in every output, so even a write of zeros would be noticed. A
  // caller gets success in a dry run and must not treat the outputs as card data.
  std::memset(out, 0x5A, sizeof out);
  EXPECT_EQ(os4_READ(&ctx, nullptr, 0, out, 64), 0u);
  EXPECT_EQ(os4_READ_BINARY(&ctx, nullptr, 0, out, 64), 0u);
  EXPECT_EQ(os4_GET_CHALLENGE(&ctx, out, 8), 0u);
  uint32_t len = 64;
  EXPECT_EQ(os4_GET_DATA(&ctx, 1, out, &len), 0u);
  EXPECT_EQ(len, 64u);
  Os4SelectInfo info;
  std::memset(&info, 0x77, sizeof info);
  EXPECT_EQ(os4_SELECT_FILE(&ctx, nullptr, 0, &info), 0u);
  EXPECT_EQ(info.fileId, 0x7777);
  uint16_t* list = nullptr;
  uint32_t count = 9;
  EXPECT_EQ(os4_DIRECTORY(&ctx, 2, &list, &count), 0u);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 9u);
  uint32_t e = 0x5A5A;
  // The buffer has 64 bytes while a 1024-bit modulus takes 128, so this call depends on a dry run
  // writing nothing.
  EXPECT_EQ(os4_GENERATE_KEY_PAIR_OUTPUT(&ctx, nullptr, 1, 0x5001, 0, 1024, out, &e), 0u);
  EXPECT_EQ(e, 0x5A5Au);
  for (uint8_t b : out) ASSERT_EQ(b, 0x5A);
  EXPECT_EQ(slot.apduCalls, 0);
  // Every command was counted: READ (64 bytes in one piece, Lc 0).
  EXPECT_GT(ctx.bytesSent, 0u);
}

}  // namespace
