// APDU builder: encoding of the short and extended forms, the TLV helpers,
// overflow, and the split of the answer into data and status word.
#include <gtest/gtest.h>

#include <cstring>

#include "PKCS11/pkcs.h"
#include "TOOL/threaddata.h"
#include "card/apdu.h"
#include "support/doubles/card_slot.h"
#include "varnex/vxdefs.h"

using vxtest::Bytes;
using vxtest::CardSlot;
using vxtest::hexBytes;
using vxtest::toHex;

namespace {

// gtest builds a new fixture for each test, so scripted answers and recorded calls don't carry
// over. SetUp ties the slot double to ctx, and apduSend reaches it through that context.
struct ApduFixture : ::testing::Test {
  CardSlot slot;
  CardContext ctx{};
  void SetUp() override { slot.attach(&ctx); }
};

// Values count up and wrap after 255, so byte 256 of a longer run is 0 again. A shifted or lost
// byte therefore shows up in comparisons.
Bytes seq(int n, int start = 0) {
  Bytes b(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) b[size_t(i)] = uint8_t(start + i);
  return b;
}

// An le of -1 asks for the maximum and is sent as 00, or 00 00 in extended form. It differs from
// 256, which forces the extended form and is sent as 01 00. 65536 doesn't fit two bytes and also
// becomes 00 00.
struct EncodingCase {
  const char* name;
  int lc;
  int32_t le;
  bool forceExtended;
  const char* before;  // expected bytes after the header, before the data
  const char* after;   // expected bytes after the data
};

// Lets gtest show the case name in messages instead of a dump of the struct's bytes.
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

class ApduEncoding : public ApduFixture, public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(ApduEncoding, HeaderLcDataLe) {
  const EncodingCase& c = GetParam();
  Bytes body = seq(c.lc, 1);
  Bytes expected = {0x00, 0xB0, 0x12, 0x34};
  Bytes b = hexBytes(c.before), a = hexBytes(c.after);
  expected.insert(expected.end(), b.begin(), b.end());
  expected.insert(expected.end(), body.begin(), body.end());
  expected.insert(expected.end(), a.begin(), a.end());
  slot.expect(expected, hexBytes("9000"));

  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0xB0, 0x12, 0x34, c.le);
  apdu.forceExtended = c.forceExtended ? 1 : 0;
  if (c.lc) {
    ASSERT_NE(apduAdd(&apdu, body.data(), c.lc), nullptr);
  }
  EXPECT_EQ(apduSend(&ctx, &apdu), 0u);
  EXPECT_TRUE(slot.ok()) << slot.report();
  ASSERT_EQ(slot.capacities.size(), 1u);
  // 320 bytes hold the longest answer tested below: 318 data bytes and two for the status word.
  EXPECT_EQ(slot.capacities[0], 320u);
  EXPECT_EQ(apdu.SW, 0x9000);
  // Le changes meaning during the send: before, it is the length asked for, afterwards the number
  // of data bytes received. The answer here is only 90 00, so it is 0.
  EXPECT_EQ(apdu.Le, 0);
}

// Either length above 255 switches the whole command to extended form. Le takes an extra leading
// 00 only when there is no data, as in 00 01 2C for 300. The longest command is 4 + 3 + 311 + 2 =
// 320 bytes.
INSTANTIATE_TEST_SUITE_P(
    Forms, ApduEncoding,
    ::testing::Values(EncodingCase{"HeaderAlone", 0, 0, false, "", ""},
                      EncodingCase{"ShortDataLeMax", 5, -1, false, "05", "00"},
                      EncodingCase{"ShortLeOnly", 0, 255, false, "", "FF"},
                      EncodingCase{"ShortData255", 255, 0, false, "FF", ""},
                      EncodingCase{"ExtendedDataLeMax", 300, -1, false, "00 01 2C", "00 00"},
                      EncodingCase{"ExtendedLeOnly", 0, 300, false, "", "00 01 2C"},
                      EncodingCase{"ExtendedLeMaxNoData", 0, 256, false, "", "00 01 00"},
                      EncodingCase{"ExtendedBecauseOfLe", 100, 256, false, "00 00 64", "01 00"},
                      EncodingCase{"ExtendedBecauseOfLc", 256, 0, false, "00 01 00", ""},
                      EncodingCase{"ForcedExtended", 8, -1, true, "00 00 08", "00 00"},
                      EncodingCase{"ForcedExtendedNoData", 0, -1, true, "", "00 00 00"},
                      EncodingCase{"LongestCommand", 311, 65536, false, "00 01 37", "00 00"}),
    [](const ::testing::TestParamInfo<EncodingCase>& i) { return std::string(i.param.name); });

TEST_F(ApduFixture, OverflowReturnsNullAndSendFailsWithoutSlotCall) {
  ApduBuffer apdu;
  apduInit(&apdu, 0, 0xD6, 0, 0, 0);
  Bytes body = seq(311);
  ASSERT_NE(apduAdd(&apdu, body.data(), 311), nullptr);
  EXPECT_EQ(apduAdd(&apdu, body.data(), 0), apdu.data + 311);  // n = 0: the current end
  EXPECT_EQ(apduAddByte(&apdu, 1), nullptr);
  // The buffer takes 311 data bytes. The failed add still moves Lc to 312, which marks the
  // overflow for good, so a caller may chain several adds and rely on apduSend to refuse the
  // result.
  EXPECT_EQ(apdu.Lc, 312);
  EXPECT_EQ(apduAddByte(&apdu, 1), nullptr);  // stays overflowed
  EXPECT_EQ(apduSend(&ctx, &apdu), VX_E_GENERIC);
  EXPECT_EQ(slot.apduCalls, 0);
}

TEST_F(ApduFixture, ReserveKeepsBytesAndReturnsTheirAddress) {
  ApduBuffer apdu;
  apduInit(&apdu, 0, 0, 0, 0, 0);
  apdu.data[0] = 0xAA;
  apdu.data[1] = 0xBB;
  // A null source reserves bytes without writing, so data placed there beforehand becomes part of
  // the command.
  uint8_t* p = apduAdd(&apdu, nullptr, 2);
  ASSERT_EQ(p, apdu.data);
  EXPECT_EQ(apdu.data[0], 0xAA);
  EXPECT_EQ(apdu.Lc, 2);
  EXPECT_EQ(apduAddWord(&apdu, 0x1234), apdu.data + 2);
  EXPECT_EQ(toHex(apdu.data, 4), "AA BB 12 34");
}

TEST_F(ApduFixture, TagLengthsCountSubTagsAndLaterBytes) {
  ApduBuffer apdu;
  apduInit(&apdu, 0, 0, 0, 0, 0);
  uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  apduAddTag(&apdu, 0x62, nullptr, 0);
  apduAddSubTag(&apdu, 0x81, eight, 8);
  apduAddSubTagWord(&apdu, 0x83, 0x5000);
  apduAddByte(&apdu, 0x99);  // counted in the open sub-tag 83 and the tag
  // Sub-tag 81 takes 2 + 8 bytes, 83 takes 2 + 2, and the loose byte adds 1, which gives 15. The
  // length byte of 83 is at index 13, after the outer header and the ten bytes of 81.
  EXPECT_EQ(apdu.data[1], 8 + 2 + 4 + 1);
  EXPECT_EQ(apdu.data[2 + 10 + 1], 3);  // 83's length byte
  // The next tag closes both.
  apduAddTagByte(&apdu, 0x86, 0x01);
  apduAddByte(&apdu, 0x02);
  EXPECT_EQ(apdu.data[1], 15);
  // The new tag starts at 17, after the two header bytes and 15 bytes of content. The loose 02 now
  // counts for 86 only, and the outer length stays at 15.
  EXPECT_EQ(toHex(apdu.data + 17, 4), "86 02 01 02");
  EXPECT_EQ(apdu.Lc, 21);
}

TEST_F(ApduFixture, TagLengthCannotWrap) {
  ApduBuffer apdu;
  apduInit(&apdu, 0, 0xE0, 0, 0, 0);
  Bytes v = seq(250);
  apduAddTag(&apdu, 0x62, nullptr, 0);
  ASSERT_NE(apduAdd(&apdu, v.data(), 250), nullptr);
  ASSERT_NE(apduAddTagByte(&apdu, 0x81, 1), nullptr);  // a new tag starts at 0
  apduInit(&apdu, 0, 0xE0, 0, 0, 0);
  apduAddTag(&apdu, 0x62, nullptr, 0);
  apduAddSubTag(&apdu, 0x8F, v.data(), 250);
  // The length is a single byte, so 255 is the most a tag can count. The next byte would turn it
  // to 0, so the add fails and apduSend refuses the command just as after a full buffer.
  ASSERT_NE(apduAddSubTagByte(&apdu, 0x86, 0), nullptr);  // 2 + 250 + 3: 255 still fits
  EXPECT_EQ(apduAddByte(&apdu, 0), nullptr);              // 256 would wrap
  EXPECT_EQ(apduSend(&ctx, &apdu), VX_E_GENERIC);
  EXPECT_EQ(slot.apduCalls, 0);
}

TEST_F(ApduFixture, TwoSubTagsOfEightAndThreeGiveFifteen) {
  ApduBuffer apdu;
  apduInit(&apdu, 0, 0, 0, 0, 0);
  uint8_t v[8] = {};
  apduAddTag(&apdu, 0x7C, nullptr, 0);
  apduAddSubTag(&apdu, 0x82, v, 8);
  apduAddSubTag(&apdu, 0x81, v, 3);
  EXPECT_EQ(apdu.data[1], 15);
}

TEST_F(ApduFixture, LongTagHeaderForms) {
  ApduBuffer apdu;
  apduInit(&apdu, 0, 0, 0, 0, 0);
  Bytes v = seq(254);
  ASSERT_NE(apduAddLongTag(&apdu, 0x8F, v.data(), 254), nullptr);
  EXPECT_EQ(apdu.data[1], 254);
  apduInit(&apdu, 0, 0, 0, 0, 0);
  v = seq(255);
  uint8_t* p = apduAddLongTag(&apdu, 0x8F, v.data(), 255);
  // 254 is the last length with a one-byte field. From 255 on the header is four bytes: the tag,
  // FF and a two-byte length.
  ASSERT_EQ(p, apdu.data + 4);
  EXPECT_EQ(toHex(apdu.data, 4), "8F FF 00 FF");
  // Too long for the buffer: null.
  apduInit(&apdu, 0, 0, 0, 0, 0);
  v = seq(310);
  // The value alone would fit, but 310 + 4 is 314 and the limit is 311.
  EXPECT_EQ(apduAddLongTag(&apdu, 0x8F, v.data(), 310), nullptr);
}

TEST_F(ApduFixture, LongTagLeavesSubTagOpen) {
  ApduBuffer apdu;
  apduInit(&apdu, 0, 0, 0, 0, 0);
  apduAddTag(&apdu, 0x62, nullptr, 0);
  apduAddSubTag(&apdu, 0xA1, nullptr, 0);
  uint8_t v[3] = {7, 8, 9};
  apduAddLongTag(&apdu, 0x8F, v, 3);
  EXPECT_EQ(apdu.data[1], 2);  // tag closed before the long tag
  // The long tag takes five bytes, 8F 03 07 08 09, and they go to A1 only. Tag 62 keeps its 2, the
  // bare header of A1.
  EXPECT_EQ(apdu.data[3], 5);  // sub-tag counted the long tag
}

TEST_F(ApduFixture, ResponseSplitAndStatusWordRecorded) {
  // The error value is cleared first so that one left by an earlier test can't satisfy the checks.
  setErrorInfo(2, 0);
  slot.expect("00 84 00 00 08", "01 02 03 04 05 06 07 08 90 00");
  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0x84, 0, 0, 8);
  ASSERT_EQ(apduSend(&ctx, &apdu), 0u);
  EXPECT_EQ(apdu.Le, 8);
  EXPECT_EQ(apdu.SW, 0x9000);
  EXPECT_EQ(toHex(apdu.data, 8), "01 02 03 04 05 06 07 08");
  EXPECT_EQ(getErrorInfo(2), 0u);

  slot.expect("00 A4 00 0C 02 6A 82", "6A 82");
  // The answer was written over the command data, so the buffer has to be set up again before the
  // next command.
  apduInit(&apdu, 0x00, 0xA4, 0x00, 0x0C, 0);
  apduAddWord(&apdu, 0x6A82);
  // A status word other than 9000 is no send error. The call returns 0, so callers must look at SW
  // themselves.
  EXPECT_EQ(apduSend(&ctx, &apdu), 0u);
  EXPECT_EQ(apdu.Le, 0);
  EXPECT_EQ(apdu.SW, 0x6A82);
  EXPECT_EQ(getErrorInfo(2), 0x6A82u);
  EXPECT_TRUE(slot.ok()) << slot.report();
}

TEST_F(ApduFixture, FullLengthResponseAccepted) {
  Bytes answer = seq(318);
  answer.push_back(0x90);
  answer.push_back(0x00);
  slot.expectAny(answer);
  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0xB0, 0, 0, APDU_LE_MAX);
  ASSERT_EQ(apduSend(&ctx, &apdu), 0u);
  EXPECT_EQ(apdu.Le, 318);
  EXPECT_EQ(apdu.data[317], uint8_t(317));
}

TEST_F(ApduFixture, AnswersWithoutStatusWordFail) {
  for (const char* answer : {"", "90"}) {
    // Each round starts from an empty script, so an answer left from the first can't serve the
    // second.
    slot.clear();
    setErrorInfo(1, 0);
    slot.expectAny(answer);
    ApduBuffer apdu;
    apduInit(&apdu, 0x00, 0xB0, 0, 0, 4);
    EXPECT_EQ(apduSend(&ctx, &apdu), VX_E_GENERAL) << "answer '" << answer << "'";
    EXPECT_EQ(getErrorInfo(1), 0x80100001u);
    // Le must not keep the requested 4, or a caller would read four bytes that never arrived.
    EXPECT_EQ(apdu.Le, 0);
  }
}

TEST_F(ApduFixture, SlotErrorsAndMissingArguments) {
  slot.expectFail("00 B0 00 00 04", CKR_DEVICE_REMOVED);
  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0xB0, 0, 0, 4);
  // The slot's own error code comes through unchanged, while a missing context or one without a
  // slot gives a bad argument error.
  EXPECT_EQ(apduSend(&ctx, &apdu), CKR_DEVICE_REMOVED);
  EXPECT_EQ(apduSend(nullptr, &apdu), VX_E_BAD_ARGUMENT);
  CardContext none{};
  EXPECT_EQ(apduSend(&none, &apdu), VX_E_BAD_ARGUMENT);
}

TEST(ApduWipe, ScopeEndAndExplicitWipeClearTheBuffer) {
  // The object is built in separate storage so that its bytes can be looked at after the
  // destructor ran. The check covers the full size, not just the data field.
  alignas(ApduBuffer) unsigned char storage[sizeof(ApduBuffer)];
  auto* apdu = new (storage) ApduBuffer();
  apduInit(apdu, 0, 0x20, 0, 0x81, 0);
  apduAdd(apdu, "123456", 6);
  apdu->~ApduBuffer();
  for (unsigned char c : storage) ASSERT_EQ(c, 0);

  ApduBuffer b;
  apduInit(&b, 0, 0x20, 0, 0x81, 0);
  apduAddTag(&b, 0x81, "1234", 4);
  apduWipe(&b);
  EXPECT_EQ(b.Lc, 0);
  // An explicit wipe leaves openTag at -1, while the destructor test above expects zeros
  // throughout.
  EXPECT_EQ(b.openTag, -1);
  for (unsigned char c : b.data) ASSERT_EQ(c, 0);
}

}  // namespace
