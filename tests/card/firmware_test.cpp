// Token firmware channel against a fake firmware behind the slot's Ioctl:
// control-code framing byte for byte, fw type flags and versions, the length
// limits of firmware requests, and replies that are refused (status byte set,
// short, long, empty, slot engine errors).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "card/firmware.h"
#include "support/doubles/card_slot.h"
#include "support/doubles/fw_firmware.h"
#include "varnex/vxdefs.h"

namespace {

using vxtest::Bytes;
using vxtest::hexBytes;

// Canonical hex text of a hex text (upper case, one blank between bytes).
std::string H(const std::string& hex) { return vxtest::toHex(hexBytes(hex)); }

// Counting bytes make a shifted or cut copy visible. The values wrap after 255, so range(256) ends
// in a zero byte.
Bytes range(size_t n, uint8_t first = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
  return b;
}

class FirmwareTest : public ::testing::Test {
 protected:
  // The fake firmware is built on the slot, hence the order of the members below: slot, context,
  // firmware.
  FirmwareTest() : fw(slot) { slot.attach(&ctx); }
  vxtest::CardSlot slot;
  CardContext ctx{};
  vxtest::FakeFirmware fw;

  // Sets the token's identity without a request, so the log starts empty and holds just what the
  // call under test sends.
  void token(uint16_t productId, uint16_t word) {
    ctx.productId = productId;
    ctx.firmwareVersion = word;
  }
};

// In a plain word the low byte is the major version and the high byte the minor one, so 0x0301 is
// 1.3. The type follows from product id and major version, as 0x0700 shows with 18 for major 1 and
// 34 for major 2.
TEST_F(FirmwareTest, TypeFlagsAndVersions) {
  struct Row {
    uint16_t product, word;
    uint32_t type;
    uint16_t version;
  } rows[] = {
      {0x0000, 0x0000, 1, 0x0000},   // no firmware
      {0x0000, 0x0304, 1, 0x0000},   // a word without product id is ignored
      {0x0700, 0x0301, 18, 0x0301},  // generation 0x700, major 1
      {0x0700, 0x0002, 34, 0x0002},  // generation 0x700, major 2: configuration block
      {0x0600, 0x0301, 8, 0x0301},
      {0x0600, 0x0005, 32, 0x0005},
      {0x0601, 0x0000, 32, 0x0000},  // only 0x600 itself is early
      {0x0123, 0xA5C3, 4, 0x0500},   // packed word: minor = top three bits (101b)
      {0x05FF, 0xFFFF, 4, 0x0700},
      {0x0800, 0x0102, 34, 0x0102},
  };
  for (const Row& r : rows) {
    token(r.product, r.word);
    EXPECT_EQ(fwGetType(&ctx), r.type) << std::hex << r.product << " " << r.word;
    EXPECT_EQ(fwGetVersion(&ctx), r.version) << std::hex << r.product << " " << r.word;
  }
  // Type and version are worked out from the context alone, so they can be asked before every
  // request at no cost.
  EXPECT_TRUE(fw.log.empty());
}

TEST_F(FirmwareTest, BasicInformationIsAskedOnceAndStored) {
  fw.productId = 0x0700;
  fw.firmwareWord = 0x0301;
  fw.serial = 0x12345678;
  ASSERT_EQ(fwGetBasicInfo(&ctx), CKR_OK);
  ASSERT_EQ(fw.log.size(), 1u);
  EXPECT_EQ(fw.log[0].code, FW_CONTROL_CODE);
  EXPECT_EQ(fw.log[0].function, 2u);
  EXPECT_TRUE(fw.log[0].payload.empty());
  // This request has a function number of its own, no payload and no status byte: the reply is the
  // bare record of 8 bytes.
  EXPECT_EQ(fw.log[0].capacity, 8u);
  EXPECT_EQ(ctx.productId, 0x0700);
  EXPECT_EQ(ctx.firmwareVersion, 0x0301);
  EXPECT_EQ(ctx.tokenSerial, 0x12345678u);
  // A nonzero product id in the context marks the information as known, so the second call
  // succeeds without asking.
  EXPECT_EQ(fwGetBasicInfo(&ctx), CKR_OK);
  EXPECT_EQ(fw.log.size(), 1u);
}

// As zero is also the value of a context that was never filled, such a token cannot be told from
// one not yet asked, and each call sends a request.
TEST_F(FirmwareTest, BasicInformationWithProductIdZeroIsAskedAgain) {
  ASSERT_EQ(fwGetBasicInfo(&ctx), CKR_OK);
  ASSERT_EQ(fwGetBasicInfo(&ctx), CKR_OK);
  EXPECT_EQ(fw.log.size(), 2u);
  EXPECT_EQ(fwGetType(&ctx), FWTYPE_NO_FIRMWARE);
}

TEST_F(FirmwareTest, BasicInformationOfWrongLengthChangesNothing) {
  // The eight bytes themselves are in order; only the reported length is wrong. Nine is refused as
  // well, so a longer reply is not simply cut.
  for (long reported : {7L, 0L, 9L}) {
    fw.next({CKR_OK, range(8), reported});
    EXPECT_EQ(fwGetBasicInfo(&ctx), CKR_DEVICE_ERROR) << reported;
    EXPECT_EQ(ctx.productId, 0);
    EXPECT_EQ(ctx.firmwareVersion, 0);
    EXPECT_EQ(ctx.tokenSerial, 0u);
  }
  // An error of the slot engine is passed on unchanged, whereas a bad length becomes
  // CKR_DEVICE_ERROR.
  fw.basicInfoResult = 0xFFFF0017UL;
  EXPECT_EQ(fwGetBasicInfo(&ctx), 0xFFFF0017UL);
  EXPECT_EQ(ctx.productId, 0);
}

// A request is C0 for reading, the request number, then value, index and length as words with the
// low byte first. The length is the data plus one status byte, so 20 bytes of OTP are asked as 15
// 00.
TEST_F(FirmwareTest, RequestFramingIsByteExact) {
  token(0x0700, 0x0002);
  unsigned char out[20];
  // fwCalcOTP sends index 1 for slot 0 and index 2 for slot 7, while fwJcOTPCalculate puts its
  // argument into the index as it is. The four answers differ, so a mixed-up index would show in
  // the data.
  fw.answer(0xA5, 0, 1, range(20));
  fw.answer(0xA5, 0, 2, range(20, 0x40));
  ASSERT_EQ(fwCalcOTP(&ctx, 0, out), CKR_OK);
  EXPECT_EQ(Bytes(out, out + 20), range(20));
  ASSERT_EQ(fwCalcOTP(&ctx, 7, out), CKR_OK);
  EXPECT_EQ(Bytes(out, out + 20), range(20, 0x40));
  fw.answer(0x8A, 3, 0, range(20, 0x80));
  fw.answer(0x8A, 3, 1, range(20, 0xA0));
  ASSERT_EQ(fwJcOTPCalculate(&ctx, 0, out), CKR_OK);
  EXPECT_EQ(Bytes(out, out + 20), range(20, 0x80));
  ASSERT_EQ(fwJcOTPCalculate(&ctx, 1, out), CKR_OK);
  EXPECT_EQ(Bytes(out, out + 20), range(20, 0xA0));
  // There is no data to return, but the status byte is still asked, which gives the length 01 00.
  fw.answer(0x8A, 2, 0, {});
  EXPECT_EQ(fwJcOTPDestroy(&ctx), CKR_OK);
  fw.answer(0xA9, 1, 1, range(9));
  fw.answer(0x8A, 0, 0, range(6));
  fw.answer(0x8A, 0, 1, range(12));
  unsigned char d[9], info[6], attr[12];
  EXPECT_EQ(fwJcGetOTPDecsriptor(&ctx, d), CKR_OK);
  EXPECT_EQ(fwJcGetOTPInfo(&ctx, info), CKR_OK);
  EXPECT_EQ(fwJcGetOTPAttr(&ctx, attr), CKR_OK);
  EXPECT_EQ(Bytes(attr, attr + 12), range(12));
  EXPECT_EQ(fwResetCard(&ctx), CKR_OK);

  const std::vector<std::string> want = {
      H("C0 A5 00 00 01 00 15 00"), H("C0 A5 00 00 02 00 15 00"), H("C0 8A 03 00 00 00 15 00"),
      H("C0 8A 03 00 01 00 15 00"), H("C0 8A 02 00 00 00 01 00"), H("C0 A9 01 00 01 00 0A 00"),
      H("C0 8A 00 00 00 00 07 00"), H("C0 8A 00 00 01 00 0D 00"),
  };
  // Eight lines for nine requests: the reset has no payload to show and is checked by itself
  // below.
  EXPECT_EQ(fw.requestsHex(), want);
  // Every device-to-host request hands a reply buffer of the asked length.
  for (const vxtest::FwRequest& r : fw.log) {
    EXPECT_EQ(r.code, FW_CONTROL_CODE);
    if (r.function == 1) {
      ASSERT_TRUE(r.hasReply);
      // Bytes 6 and 7 of the payload are the length word. The buffer has to match it, because the
      // reply is judged by its exact length.
      EXPECT_EQ(r.capacity, CK_ULONG(r.payload[6] | r.payload[7] << 8));
    }
  }
  const vxtest::FwRequest& reset = fw.log.back();
  EXPECT_EQ(reset.function, 3u);
  EXPECT_TRUE(reset.payload.empty());
  EXPECT_FALSE(reset.hasReply);
}

// Three steps in fixed order: request 27 carries the guard word, 25 starts without data, and A7
// reads back the status.
TEST_F(FirmwareTest, OtpArmingSendsTheGuardThenStartsAndChecksTheStatus) {
  token(0x0700, 0x0002);
  fw.answer(0xA7, 0, 0, {});
  ASSERT_EQ(fwInitOTP(&ctx), CKR_OK);
  // The guard travels low byte first like the words of the header.
  const unsigned char lo = FW_OTP_GUARD & 0xFF, hi = FW_OTP_GUARD >> 8;
  Bytes guard = hexBytes("40 27 00 00 00 00 02 00");
  guard.push_back(lo);
  guard.push_back(hi);
  const std::vector<std::string> want = {vxtest::toHex(guard), H("40 25 00 00 00 00 00 00"),
                                         H("C0 A7 00 00 00 00 01 00")};
  EXPECT_EQ(fw.requestsHex(), want);
  ASSERT_EQ(fw.log.size(), 3u);
  EXPECT_FALSE(fw.log[0].hasReply);
  EXPECT_FALSE(fw.log[1].hasReply);
  EXPECT_EQ(fw.log[2].capacity, 1u);

  // A refused step ends the sequence; a nonzero status fails it.
  fw.log.clear();
  // With the first step refused, neither the start nor the status request may follow, so the log
  // holds one entry.
  fw.hostToDeviceResult = 0xFFFF0017UL;
  EXPECT_EQ(fwInitOTP(&ctx), 0xFFFF0017UL);
  EXPECT_EQ(fw.log.size(), 1u);
  fw.hostToDeviceResult = CKR_OK;
  // The last argument is the status byte. The transfer itself succeeds, and only this byte makes
  // the call fail.
  fw.answer(0xA7, 0, 0, {}, 0x05);
  EXPECT_EQ(fwInitOTP(&ctx), CKR_DEVICE_ERROR);
}

// The data is the duration byte, 8 bytes of parameters and the key: 1 + 8 + 20 = 29, sent as 1D
// 00. The argument 0x99 appears nowhere in the expected bytes.
TEST_F(FirmwareTest, AppletOtpSetUpCarriesDurationParametersAndKey) {
  token(0x0800, 0x0002);
  const Bytes key = range(20, 0x30), params = range(8, 0xE0);
  fw.answer(0xA7, 0, 0, {0x00});
  ASSERT_EQ(fwJcOTPInit(&ctx, 0x1E, 0x99, key.data(), key.size(), params.data()), CKR_OK);
  Bytes first = hexBytes("40 0A 01 00 00 00 1D 00 1E");
  first.insert(first.end(), params.begin(), params.end());
  first.insert(first.end(), key.begin(), key.end());
  const std::vector<std::string> want = {vxtest::toHex(first), H("C0 A7 00 00 00 00 02 00")};
  EXPECT_EQ(fw.requestsHex(), want);

  // Here the state is a data byte in front of the status byte, hence the length 2 in the request.
  // A value of 1 fails the call although the status byte is zero.
  fw.answer(0xA7, 0, 0, {0x01});
  EXPECT_EQ(fwJcOTPInit(&ctx, 0x1E, 0, key.data(), key.size(), params.data()), CKR_DEVICE_ERROR);

  // Keys of up to 56 bytes are sent; longer ones are refused before sending.
  fw.log.clear();
  fw.answer(0xA7, 0, 0, {0x00});
  const Bytes big = range(57);
  EXPECT_EQ(fwJcOTPInit(&ctx, 1, 0, big.data(), 57, params.data()), CKR_KEY_SIZE_RANGE);
  EXPECT_TRUE(fw.log.empty());
  EXPECT_EQ(fwJcOTPInit(&ctx, 1, 0, big.data(), 56, params.data()), CKR_OK);
  ASSERT_EQ(fw.log.size(), 2u);
  // Header of 8 bytes, then 1 + 8 + 56 = 65 bytes of data for the longest key.
  EXPECT_EQ(fw.log[0].payload.size(), 8u + 65u);
}

// The limits differ by direction. Reading needs room for the status byte, so 254 bytes of data
// already fill a length of FF; writing has none and may send 255.
TEST_F(FirmwareTest, RequestLengthLimits) {
  token(0x0800, 0x0002);
  std::vector<unsigned char> out(300, 0xEE);
  fw.answer(0x77, 0, 0, range(254));
  EXPECT_EQ(vsrDeviceToHost(&ctx, 0x77, 0, 0, 254, out.data()), CKR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 254), range(254));
  // The status byte must not end up behind the caller's data.
  EXPECT_EQ(out[254], 0xEE);
  ASSERT_EQ(fw.log.size(), 1u);
  EXPECT_EQ(fw.log[0].payloadHex(), H("C0 77 00 00 00 00 FF 00"));
  EXPECT_EQ(vsrDeviceToHost(&ctx, 0x77, 0, 0, 255, out.data()), CKR_FUNCTION_FAILED);
  // The largest number would wrap to 0 when the status byte is added, so a limit tested only after
  // the addition would let it pass.
  EXPECT_EQ(vsrDeviceToHost(&ctx, 0x77, 0, 0, ~CK_ULONG(0), out.data()), CKR_FUNCTION_FAILED);
  EXPECT_EQ(fw.log.size(), 1u);

  const Bytes data = range(256);
  // Value and index have different bytes in each half, so a swapped order shows: 0x1234 goes out
  // as 34 12.
  EXPECT_EQ(vsrHostToDevice(&ctx, 0x11, 0x1234, 0x5678, 255, data.data()), CKR_OK);
  ASSERT_EQ(fw.log.size(), 2u);
  Bytes want = hexBytes("40 11 34 12 78 56 FF 00");
  want.insert(want.end(), data.begin(), data.begin() + 255);
  EXPECT_EQ(fw.log[1].payload, want);
  EXPECT_EQ(vsrHostToDevice(&ctx, 0x11, 0, 0, 256, data.data()), CKR_FUNCTION_FAILED);
  EXPECT_EQ(fw.log.size(), 2u);
}

// A reply counts only if it has exactly the asked bytes plus a status byte of zero. For 4 bytes
// that is a length of 5, and the last byte decides.
TEST_F(FirmwareTest, RepliesThatAreNotDataAndAZeroStatusAreRefused) {
  token(0x0800, 0x0002);
  struct Row {
    const char* what;
    vxtest::FakeFirmware::Reply reply;
    CK_RV rv;
  } rows[] = {
      {"status byte set", {CKR_OK, hexBytes("01 02 03 04 01"), -1}, CKR_DEVICE_ERROR},
      {"short by one", {CKR_OK, hexBytes("01 02 03 04"), -1}, CKR_DEVICE_ERROR},
      {"only a status byte", {CKR_OK, hexBytes("00"), -1}, CKR_DEVICE_ERROR},
      {"no bytes", {CKR_OK, {}, -1}, CKR_DEVICE_ERROR},
      {"longer than asked", {CKR_OK, hexBytes("01 02 03 04 00"), 6}, CKR_DEVICE_ERROR},
      {"slot engine error", {0xFFFF0014UL, {}, -1}, 0xFFFF0014UL},
  };
  for (const Row& r : rows) {
    fw.next(r.reply);
    unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(vsrDeviceToHost(&ctx, 0x55, 0, 0, 4, out), r.rv) << r.what;
    // The caller's buffer has to stay untouched on every failure, even where four good bytes came
    // with a bad status.
    EXPECT_EQ(Bytes(out, out + 4), Bytes(4, 0xEE)) << r.what;
  }
  // The exact answer is accepted.
  fw.next({CKR_OK, hexBytes("01 02 03 04 00"), -1});
  unsigned char out[4] = {};
  EXPECT_EQ(vsrDeviceToHost(&ctx, 0x55, 0, 0, 4, out), CKR_OK);
  EXPECT_EQ(Bytes(out, out + 4), hexBytes("01 02 03 04"));
  // A status-only request needs exactly the status byte.
  fw.next({CKR_OK, {}, -1});
  // Without any data asked, an empty reply is still a failure, because the status byte is missing.
  EXPECT_EQ(fwJcOTPDestroy(&ctx), CKR_DEVICE_ERROR);
  fw.next({CKR_OK, hexBytes("00"), -1});
  EXPECT_EQ(fwJcOTPDestroy(&ctx), CKR_OK);
}

TEST_F(FirmwareTest, BuildAndClientlessVersions) {
  // The filler is not zero, so a build read from the wrong offset would not give the expected
  // number. Bytes 11 to 14 are 00 01 02 03 with the high byte first, which is 0x010203.
  Bytes record(24, 0x11);
  record[11] = 0x00;
  record[12] = 0x01;
  record[13] = 0x02;
  record[14] = 0x03;
  fw.answer(0xA0, 0, 0, record);
  fw.answer(0xA9, 3, 0, hexBytes("09 02 07 09"));

  token(0x0800, 0x0002);  // fw type 34
  uint32_t build = 99;
  EXPECT_EQ(fwGetBuild(&ctx, &build), CKR_OK);
  EXPECT_EQ(build, 0x010203u);
  EXPECT_EQ(fwGetBuildNumber(&ctx), 0x010203u);
  // The version is taken from the second and third byte of the answer; the two bytes 09 around
  // them do not enter it.
  EXPECT_EQ(fwGetClientlessVersion(&ctx), 0x0702);  // major 2, minor 7
  EXPECT_EQ(fw.requestsHex().back(), H("C0 A9 03 00 00 00 05 00"));
  token(0x0700, 0x0001);  // fw type 18: build yes, clientless no
  EXPECT_EQ(fwGetBuildNumber(&ctx), 0x010203u);
  size_t before = fw.log.size();
  EXPECT_EQ(fwGetClientlessVersion(&ctx), 0);
  EXPECT_EQ(fw.log.size(), before);

  // Types that are never asked.
  for (uint16_t product : {0x0000, 0x0123, 0x0600}) {
    token(product, 0x0001);
    before = fw.log.size();
    EXPECT_EQ(fwGetBuildNumber(&ctx), 0u) << product;
    EXPECT_EQ(fwGetClientlessVersion(&ctx), 0) << product;
    EXPECT_EQ(fw.log.size(), before) << product;
  }

  // Failures answer 0.
  token(0x0800, 0x0002);
  // Ten bytes instead of 24 and a status byte. The number is set to 0 even though the call fails,
  // so a caller that ignores the result does not use the old 99.
  fw.next({CKR_OK, Bytes(10, 0), -1});
  build = 99;
  EXPECT_EQ(fwGetBuild(&ctx, &build), CKR_DEVICE_ERROR);
  EXPECT_EQ(build, 0u);
  fw.next({0xFFFF0014UL, {}, -1});
  EXPECT_EQ(fwGetClientlessVersion(&ctx), 0);
}

TEST_F(FirmwareTest, ConfigurationPacketsAreSilentInADryRun) {
  token(0x0800, 0x0002);
  // A dry run reports success before anything reaches the slot, so no answers need to be scripted.
  ctx.dryRun = 1;
  EXPECT_EQ(fwGetConfig(&ctx), CKR_OK);
  EXPECT_TRUE(fw.log.empty());
  ctx.dryRun = 0;
  // The second packet's answer is not examined.
  fw.next({CKR_OK, {}, -1});
  fw.next({CKR_OK, Bytes(3, 0x77), -1});
  EXPECT_EQ(fwGetConfig(&ctx), CKR_OK);
  ASSERT_EQ(fw.log.size(), 2u);
  EXPECT_EQ(fw.log[0].payloadHex(), H("40 03 00 00 00 00 00 00"));
  EXPECT_FALSE(fw.log[0].hasReply);
  EXPECT_EQ(fw.log[1].payloadHex(), H("C0 83 00 00 00 00 0D 00"));
  // The one request here whose buffer is not as long as its length word: 64 bytes of room for an
  // asked 0D, which is 13.
  EXPECT_EQ(fw.log[1].capacity, 64u);
  // The first failure is the result.
  fw.log.clear();
  // The second packet is not sent once the first has failed.
  fw.next({0xFFFF0019UL, {}, -1});
  EXPECT_EQ(fwGetConfig(&ctx), 0xFFFF0019UL);
  EXPECT_EQ(fw.log.size(), 1u);
}

TEST(FirmwareNoDriver, EveryRequestFailsAndTheTokenLooksLikeAPlainCard) {
  // A slot engine without Ioctl, and one whose Ioctl refuses the code (as the
  // simulate slot does).
  vxtest::CardSlot slot;
  CardContext ctx{};
  slot.attach(&ctx);
  for (bool withIoctl : {false, true}) {
    SCOPED_TRACE(withIoctl);
    // A copy, so that clearing Ioctl for the first pass leaves the slot's own table intact. The
    // context points to it and is given the new copy in each pass.
    SlotEngine engine = *slot.engine();
    if (withIoctl)
      slot.ioctl = [](CK_ULONG, const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*) -> CK_RV { return CKR_DEVICE_ERROR; };
    else
      engine.Ioctl = nullptr;
    ctx.slotEngine = &engine;
    EXPECT_NE(fwGetBasicInfo(&ctx), CKR_OK);
    EXPECT_EQ(ctx.productId, 0);
    // Product id 0 makes the type that of a plain card, so the version, clientless and build calls
    // below answer 0 without trying the driver.
    EXPECT_EQ(fwGetType(&ctx), FWTYPE_NO_FIRMWARE);
    EXPECT_EQ(fwGetVersion(&ctx), 0);
    EXPECT_EQ(fwGetClientlessVersion(&ctx), 0);
    EXPECT_EQ(fwGetBuildNumber(&ctx), 0u);
    unsigned char out[20];
    EXPECT_NE(fwCalcOTP(&ctx, 0, out), CKR_OK);
    EXPECT_NE(fwResetCard(&ctx), CKR_OK);
  }
  // All three belong to the second pass: basic information, the OTP request and the reset. The
  // first pass has no Ioctl to call.
  EXPECT_EQ(slot.ioctlCalls, 3);
}

}  // namespace
