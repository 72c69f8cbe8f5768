// Token configuration block: the host-made block of tokens without one in
// their firmware, the firmware block (length word, limits, failures), the tag
// readers with their defaults, and the model text table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "card/cfgblock.h"
#include "card/firmware.h"
#include "card/fsengine.h"
#include "cardfs/cache.h"
#include "support/doubles/card_slot.h"
#include "support/doubles/fw_firmware.h"
#include "varnex/vxdefs.h"

namespace {

using vxtest::Bytes;
using vxtest::hexBytes;

// The zero byte becomes part of the value, so the length of an item built from it counts it:
// "Varnex Alto" has 11 characters, and its length byte in the blocks below is 0C.
Bytes text(const char* s, bool zero = true) {
  Bytes b(s, s + std::strlen(s));
  if (zero) b.push_back(0);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// An item is a tag byte, one length byte and the value. The value must stay within 255 bytes,
// since the length is cut to eight bits and a longer one would announce too little.
Bytes item(uint8_t tag, const Bytes& value) {
  // Sized once and filled in place: g++ 12 at -O3 misreads inserting into a
  // vector built from a two-byte list (-Warray-bounds).
  Bytes b(2 + value.size());
  b[0] = tag;
  b[1] = uint8_t(value.size());
  std::copy(value.begin(), value.end(), b.begin() + 2);
  return b;
}

// File-system engines that offer only the configuration block: the CardOS
// one reads it from the token firmware, the applet one answers appletBlock.
CK_RV os4CfgBlock(CardContext* ctx, uint8_t* buffer, CK_ULONG* length) { return fwReadCfgBlock(ctx, buffer, length); }
// Shared by appletCfgBlock and the applet test, which has to fill it before the first read and
// empties it at its end.
Bytes appletBlock;
CK_RV appletCfgBlock(CardContext*, uint8_t* buffer, CK_ULONG* length) {
  // On entry the length is the room in the buffer, on return the bytes written. The check has to
  // come before the copy, and a refused call leaves the length as it was.
  if (*length < appletBlock.size()) return VX_E_BAD_LENGTH;
  std::memcpy(buffer, appletBlock.data(), appletBlock.size());
  *length = appletBlock.size();
  return CKR_OK;
}
// Value initialisation leaves every other operation null, so a reader that went through anything
// but getCfgBlock would crash here instead of passing unnoticed.
FileSystemEngine fsTable(uint32_t kind, CK_RV (*getCfgBlock)(CardContext*, uint8_t*, CK_ULONG*)) {
  FileSystemEngine e{};
  e.kind = kind;
  e.getCfgBlock = getCfgBlock;
  return e;
}
const FileSystemEngine kOs4Fs = fsTable(FS_KIND_CARDOS, os4CfgBlock);
const FileSystemEngine kAppletFs = fsTable(FS_KIND_APPLET, appletCfgBlock);

// A CardOS token on the maker's reader with the given basic information; a
// token with a firmware block serves `block` through request 0xAA.
struct Token {
  // Products and words are written straight into the context, so no basic information request
  // shows up in the log that the tests count. The body runs after all members exist, which is why
  // the context can be attached here.
  explicit Token(uint16_t productId, uint16_t word, const FileSystemEngine* fs = &kOs4Fs) : fw(slot) {
    slot.attach(&ctx);
    ctx.fsEngine = fs;
    ctx.productId = productId;
    ctx.firmwareVersion = word;
  }
  // Scripts both steps of the read: index 0 answers the length as a word with its high byte first,
  // index 1 the content. A block of 18 bytes is announced as 00 12.
  void block(const Bytes& b) {
    fw.answer(0xAA, 0, 0, {uint8_t(b.size() >> 8), uint8_t(b.size())});
    fw.answer(0xAA, 0, 1, b);
  }
  // The order of the members matters: fw is built on slot, so slot has to be declared first and is
  // destroyed last.
  vxtest::CardSlot slot;
  CardContext ctx{};
  vxtest::FakeFirmware fw;
};

// A token whose firmware keeps a block (fw type 34).
std::unique_ptr<Token> withBlock(const Bytes& b) {
  auto t = std::make_unique<Token>(0x0800, 0x0002);
  t->block(b);
  return t;
}

// Reads a block into a buffer of the largest size and returns just the bytes reported. The result
// code goes to rv if the caller wants it.
Bytes readBlock(CardContext* ctx, CK_RV* rv = nullptr) {
  Bytes b(CFG_BLOCK_MAX, 0xEE);
  // A start value above the limit shows that the call sets the length itself, also when it fails:
  // left alone, 12345 would break the check below.
  CK_ULONG len = 12345;
  CK_RV r = fwReadCfgBlock(ctx, b.data(), &len);
  if (rv != nullptr) *rv = r;
  EXPECT_LE(len, CFG_BLOCK_MAX);
  // Without this guard a wrong length would grow the vector and be compared as if the extra zero
  // bytes had been read.
  b.resize(len <= CFG_BLOCK_MAX ? len : 0);
  return b;
}

TEST(CfgBlock, SyntheticBlocksOfTokensWithoutFirmwareBlock) {
  // Items of the host-made block are in the order 6, 3, 7. Tag 6 holds a number with its low byte
  // first, so 01 00 is case model 1.
  const Bytes alto = cat({hexBytes("06 02 01 00 03 04 01 02 00 00 07 0C"), text("Varnex Alto")});
  struct Row {
    uint16_t product, word;
    Bytes block;
  } rows[] = {
      {0x0000, 0x0000, cat({hexBytes("06 02 00 00 03 04 01 00 00 00 07 11"), text("Varnex Alto Card")})},
      {0x0700, 0x0301,
       cat({hexBytes("06 02 02 00 03 04 01 05 00 00 07 0B"), text("Varnex Duo"), hexBytes("0B 01 01 08 01 01")})},
      {0x0123, 0x0000, alto},  // fw type 4
      {0x0600, 0x0001, alto},  // fw type 8
  };
  for (const Row& r : rows) {
    Token t(r.product, r.word);
    // Starts as an error value, so CKR_OK can only come from the call.
    CK_RV rv = 1;
    EXPECT_EQ(readBlock(&t.ctx, &rv), r.block) << std::hex << r.product;
    EXPECT_EQ(rv, CKR_OK);
    // A size query gives the same length.
    CK_ULONG len = 0;
    EXPECT_EQ(fwReadCfgBlock(&t.ctx, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, r.block.size());
    EXPECT_TRUE(t.fw.log.empty()) << "the synthetic block needs no firmware request";
  }
  Token plain(0, 0);
  // 4 bytes for item 6, 6 for item 3 and 2 + 17 for the name with its zero byte make 29.
  EXPECT_EQ(readBlock(&plain.ctx).size(), 29u);
}

TEST(CfgBlock, FirmwareBlockIsReadByLengthThenContent) {
  // The items take 6, 3 and 8 bytes, 17 in all. Each request asks for one byte more, the status
  // byte: 03 for the length word and 12 hex, which is 18, for the block.
  const Bytes b = cat({item(3, hexBytes("02 03 04 05")), item(5, {7}), item(7, text("Pro X"))});
  auto t = withBlock(b);
  EXPECT_EQ(readBlock(&t->ctx), b);
  const std::vector<std::string> want = {vxtest::toHex(hexBytes("C0 AA 00 00 00 00 03 00")),
                                         vxtest::toHex(hexBytes("C0 AA 00 00 01 00 12 00"))};
  EXPECT_EQ(t->fw.requestsHex(), want);
  // A size query works without a buffer.
  CK_ULONG len = 0;
  EXPECT_EQ(fwReadCfgBlock(&t->ctx, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, b.size());
}

TEST(CfgBlock, FirmwareBlockLimitsAndFailures) {
  {  // declared above 256: the generic error with the declared length
    Token t(0x0800, 0x0002);
    // 0x0101 is 257, one above the limit. The second request is not sent, as the single log entry
    // shows.
    t.fw.answer(0xAA, 0, 0, {0x01, 0x01});
    unsigned char buf[CFG_BLOCK_MAX];
    std::memset(buf, 0xEE, sizeof buf);
    // With no room at all a size check would give VX_E_BAD_LENGTH, so the generic error also shows
    // that the limit is tested before the room.
    CK_ULONG len = 0;
    EXPECT_EQ(fwReadCfgBlock(&t.ctx, buf, &len), VX_E_GENERIC);
    EXPECT_EQ(len, 0x101u);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(t.fw.log.size(), 1u);
  }
  // Both sizes pass the limit of 256, but a request carries at most 254 data bytes beside the
  // status byte. This case counts as success with an empty block, unlike the failed requests
  // further down.
  for (size_t n : {255u, 256u}) {  // more than a request carries: empty
    auto t = withBlock(Bytes(n, 0x42));
    CK_RV rv = 1;
    EXPECT_TRUE(readBlock(&t->ctx, &rv).empty()) << n;
    EXPECT_EQ(rv, CKR_OK);
  }
  {  // 254 bytes still fit
    // Tag and length byte plus 252 bytes of value give 254, the largest block one request can
    // bring.
    Bytes b = item(7, Bytes(252, 'a'));
    auto t = withBlock(b);
    EXPECT_EQ(readBlock(&t->ctx), b);
  }
  {  // a buffer smaller than the block: the needed length, nothing copied
    auto t = withBlock(item(7, text("Varnex Pro")));
    unsigned char buf[CFG_BLOCK_MAX];
    std::memset(buf, 0xEE, sizeof buf);
    // The block has 2 + 11 = 13 bytes, so the room is short by exactly one.
    CK_ULONG len = 12;
    EXPECT_EQ(fwReadCfgBlock(&t->ctx, buf, &len), VX_E_BAD_LENGTH);
    EXPECT_EQ(len, 13u);
    EXPECT_EQ(buf[0], 0xEE);
  }
  // A failed request is the token's failure, never an empty block (which the
  // card file system would cache as the token's block).
  {  // the length request fails
    Token t(0x0800, 0x0002);
    CK_RV rv = CKR_OK;
    EXPECT_TRUE(readBlock(&t.ctx, &rv).empty());
    EXPECT_NE(rv, CKR_OK);
  }
  {  // the block comes back short
    Token t(0x0800, 0x0002);
    // The length word promises 16 bytes, but only 8 and the status byte arrive. A short reply has
    // to fail as a whole; the part that came is not handed out.
    t.fw.answer(0xAA, 0, 0, {0x00, 0x10});
    t.fw.answer(0xAA, 0, 1, Bytes(8, 0x01));
    CK_RV rv = CKR_OK;
    EXPECT_TRUE(readBlock(&t.ctx, &rv).empty());
    EXPECT_NE(rv, CKR_OK);
  }
}

// Each row is one block run through every reader. Items 3, 6, 8, 9 and 11 count only with their
// exact length, while the colour takes the first byte of a longer value and the date the first
// four.
TEST(CfgBlock, TagReadersAndTheirDefaults) {
  struct Row {
    const char* what;
    Bytes block;
    const char* hw;         // fwGetHwInfo
    uint32_t caseModel;
    int color;
    // Production time is in seconds since 1970, low byte first on CardOS: 80 E1 2A 5A is
    // 0x5A2AE180 = 1512759680, which is day 17508 and so 20171208. Four bytes FF mean no date,
    // four zero bytes are 19700101.
    const char* date;       // eight characters, "" for zero bytes
    // The three battery answers come from item 11. Any nonzero value here means a battery; 0x82
    // adds measuring but is not replaceable, while 2 is replaceable without measuring.
    int lcd, storage, battery, measuring, replaceable;
  } rows[] = {
      {"empty block", {}, "00 00 00 00", 1, -1, "", 0, 0, 0, 0, 0},
      {"all items",
       cat({item(3, hexBytes("01 05 09 0A")), item(4, hexBytes("80 E1 2A 5A")), item(5, {3}),
            item(6, hexBytes("03 01")), item(8, {1}), item(9, {4}), item(11, {0x82})}),
       "01 05 09 0A", 0x0103, 3, "20171208", 1, 1, 1, 1, 0},
      {"wrong lengths are ignored",
       cat({item(3, hexBytes("01 05 09")), item(6, hexBytes("03 00 00")), item(8, {1, 1}), item(9, {}),
            item(11, {2, 0})}),
       "00 00 00 00", 1, -1, "", 0, 0, 0, 0, 0},
      {"no production time, longer colour", cat({item(4, hexBytes("FF FF FF FF")), item(5, {9, 9}), item(11, {2})}),
       "00 00 00 00", 1, 9, "", 0, 0, 1, 0, 1},
      {"zero bytes mean absent", cat({item(8, {0}), item(9, {0}), item(11, {0}), item(4, hexBytes("00 00 00 00 01"))}),
       "00 00 00 00", 1, -1, "19700101", 0, 0, 0, 0, 0},
      {"first of two items counts", cat({item(6, hexBytes("05 00")), item(6, hexBytes("07 00"))}), "00 00 00 00", 5,
       -1, "", 0, 0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto t = withBlock(r.block);
    CardContext* ctx = &t->ctx;
    // Filled with a pattern because a missing item has to be written as zero bytes, not left to
    // the caller's old content.
    unsigned char hw[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    fwGetHwInfo(ctx, hw);
    EXPECT_EQ(vxtest::toHex(hw, 4), vxtest::toHex(hexBytes(r.hw)));
    // The version is the first two bytes of the hardware item with the low byte first: 01 05 gives
    // 0x0501.
    EXPECT_EQ(fwGetHardwareVersion(ctx), uint16_t(hw[0] | hw[1] << 8));
    EXPECT_EQ(fwGetCaseModel(ctx), r.caseModel);
    EXPECT_EQ(fwGetRealColor(ctx), r.color);
    CK_DATE d;
    std::memset(&d, 0xEE, sizeof d);
    fwGetProductionDate(ctx, &d);
    // CK_DATE is eight characters without a closing zero, so the length has to be given.
    std::string date(reinterpret_cast<const char*>(&d), sizeof d);
    EXPECT_EQ(date, *r.date ? std::string(r.date) : std::string(8, '\0'));
    EXPECT_EQ(fwHasLCD(ctx), r.lcd);
    EXPECT_EQ(fwHasMassStorage(ctx), r.storage);
    EXPECT_EQ(fwHasBattery(ctx), r.battery);
    EXPECT_EQ(fwBatteryHwMeasuring(ctx), r.measuring);
    EXPECT_EQ(fwIsBatteryReplaceable(ctx), r.replaceable);
  }
}

TEST(CfgBlock, SyntheticValuesOfTheDuo) {
  Token t(0x0700, 0x0301);
  EXPECT_EQ(fwHasLCD(&t.ctx), 1);
  EXPECT_EQ(fwHasBattery(&t.ctx), 1);
  EXPECT_EQ(fwGetCaseModel(&t.ctx), 2u);
  EXPECT_EQ(fwGetHardwareVersion(&t.ctx), 0x0501);  // 1.5
  EXPECT_EQ(fwGetRealColor(&t.ctx), -1);
  // The tag readers work on the host-made block, but this call reports only a block the token
  // itself keeps.
  EXPECT_EQ(fwGetHardwareInternal(&t.ctx, nullptr), 0u) << "no firmware block";
}

TEST(CfgBlock, ProductName) {
  struct Row {
    const char* what;
    Bytes block;
    std::string name;
  } rows[] = {
      {"with its zero byte", item(7, text("Varnex Pro")), "Varnex Pro"},
      {"without a zero byte", item(7, text("ABC", false)), "ABC"},
      {"cut at the first zero byte", item(7, hexBytes("41 42 00 43 44")), "AB"},
      {"no name", item(5, {1}), ""},
      {"empty value", cat({item(7, {}), item(5, {1})}), ""},
      {"name of 252 bytes", item(7, Bytes(252, 'n')), std::string(252, 'n')},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto t = withBlock(r.block);
    // A null buffer asks for the size, which includes the closing zero byte even where the item
    // has none or no name exists: the smallest answer is 1.
    const CK_ULONG size = fwGetProductName(&t->ctx, nullptr);
    EXPECT_EQ(size, r.name.size() + 1);
    // One character more than the size serves as a guard against writing too far.
    std::vector<char> buf(size + 1, '#');
    EXPECT_EQ(fwGetProductName(&t->ctx, buf.data()), size);
    EXPECT_EQ(std::string(buf.data(), size), r.name + std::string(1, '\0'));
    EXPECT_EQ(buf[size], '#') << "nothing written past the size";
  }
  Token plain(0, 0);
  EXPECT_EQ(fwGetProductName(&plain.ctx, nullptr), 17u);
}

TEST(CfgBlock, HardwareInternalIsTheWholeFirmwareBlock) {
  // Item 13 has no reader in these tests, yet it has to come back with the rest, because the block
  // is passed on raw.
  const Bytes b = cat({item(3, hexBytes("01 02 03 04")), item(13, hexBytes("00 07"))});
  auto t = withBlock(b);
  ASSERT_EQ(fwGetHardwareInternal(&t->ctx, nullptr), b.size());
  Bytes out(b.size());
  EXPECT_EQ(fwGetHardwareInternal(&t->ctx, out.data()), b.size());
  EXPECT_EQ(out, b);
  Token plain(0, 0);
  EXPECT_EQ(fwGetHardwareInternal(&plain.ctx, nullptr), 0u);
}

TEST(CfgBlock, ModelText) {
  Bytes build(24, 0);
  // The build number is four bytes from offset 11 with the high byte first, so 77 in the last of
  // them is build 77.
  build[14] = 77;
  struct Row {
    uint16_t product, word;
    std::string model;
  } rows[] = {
      {0x0600, 0x0301, "Token P0600 F1.3"},
      {0x0700, 0x0301, "Token P0700 F1.3.77"},
      {0x0800, 0x0203, "Token 1.2.3.4 3.2.77"},
      // Packed word 0xA5C3: bits 0-2 = 3, 3-7 = 24, 8-12 = 5, 13-15 = 5.
      {0x0123, 0xA5C3, "Token P0123 F3.24.5.5"},
      {0x0000, 0x0000, "Token P0000 F0.0.0.0"},
  };
  // Every row gets the same hardware item and build answer, so the differences in the text come
  // from product and word alone. Word 0x0301 reads as 1.3, low byte first, and the build appears
  // only for 0x0700 and 0x0800.
  for (const Row& r : rows) {
    Token t(r.product, r.word);
    t.block(item(3, hexBytes("01 02 03 04")));
    t.fw.answer(0xA0, 0, 0, build);
    const CK_ULONG size = fwGetModel(&t.ctx, nullptr);
    EXPECT_EQ(size, r.model.size() + 1) << r.model;
    std::vector<char> buf(size, '#');
    EXPECT_EQ(fwGetModel(&t.ctx, buf.data()), size);
    EXPECT_EQ(std::string(buf.data()), r.model);
    EXPECT_EQ(buf[size - 1], '\0');
  }
  // A failing build request gives build 0.
  Token t(0x0700, 0x0301);
  char buf[64];
  fwGetModel(&t.ctx, buf);
  EXPECT_STREQ(buf, "Token P0700 F1.3.0");
}

TEST(CfgBlock, ReadersAnswerFromTheTokenDataCache) {
  auto t = withBlock(cat({item(6, hexBytes("04 00")), item(8, {1}), item(7, text("Cached"))}));
  const char serial[17] = "CFGTEST0001     ";
  const unsigned char marker[16] = {1, 2, 3};
  // The cache must be set up and a transaction begun with a marker before the readers can keep the
  // block in it.
  ASSERT_EQ(vxCacheInit(&t->ctx.pubCache, 1, serial), 0u);
  ASSERT_EQ(vxCacheBeginTransaction(&t->ctx.pubCache, marker), 0u);
  EXPECT_EQ(fwGetCaseModel(&t->ctx), 4u);
  // The first reader pays for both requests. The count is kept so that the later readers can be
  // shown to add none.
  const size_t requests = t->fw.log.size();
  EXPECT_EQ(requests, 2u) << "length and block";
  EXPECT_EQ(fwHasLCD(&t->ctx), 1);
  EXPECT_EQ(fwGetProductName(&t->ctx, nullptr), 7u);
  // 4 bytes for item 6, 3 for item 8 and 9 for the name make 16: the whole block comes from the
  // cache too.
  EXPECT_EQ(fwGetHardwareInternal(&t->ctx, nullptr), 16u);
  EXPECT_EQ(t->fw.log.size(), requests);
  vxCacheFree(&t->ctx.pubCache);
}

TEST(CfgBlock, AppletTokensKeepBigEndianNumbersAndTheirWholeBlock) {
  // The same moment and case model as for CardOS, with the bytes turned round: 5A 2A E1 80 is
  // again 20171208, and 00 03 is 3. The empty item 12 must not stop the search or shorten the
  // whole block.
  appletBlock = cat({item(4, hexBytes("5A 2A E1 80")), item(6, hexBytes("00 03")), item(7, text("Varnex JC")),
                     item(12, {}), item(13, hexBytes("01 02"))});
  Token t(0, 0, &kAppletFs);
  CK_DATE d;
  fwGetProductionDate(&t.ctx, &d);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d), 8), "20171208");
  EXPECT_EQ(fwGetCaseModel(&t.ctx), 3u);
  EXPECT_EQ(fwGetProductName(&t.ctx, nullptr), 10u);
  // Applet tokens have a whole block whatever their firmware.
  EXPECT_EQ(fwGetHardwareInternal(&t.ctx, nullptr), appletBlock.size());
  Bytes whole(appletBlock.size());
  fwGetHardwareInternal(&t.ctx, whole.data());
  EXPECT_EQ(whole, appletBlock);
  char model[64];
  EXPECT_EQ(fwGetModel(&t.ctx, model), 9u);
  EXPECT_STREQ(model, "Token JC");
  // An applet token with a product id gets its model text from product and word; "Token JC" is for
  // the one without.
  Token early(0x0600, 0x0301, &kAppletFs);
  fwGetModel(&early.ctx, model);
  EXPECT_STREQ(model, "Token P0600 F1.3");
  EXPECT_TRUE(t.fw.log.empty());
  // The block outlives the test, so it is emptied here for whatever runs next.
  appletBlock.clear();
}

}  // namespace
