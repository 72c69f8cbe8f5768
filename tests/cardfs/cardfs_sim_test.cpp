// The cached card file system on the in-process CardOS card: what it writes
// is what the card holds (read past the caches), cache hits cost no command,
// creation with contents goes through create, write and PUT DATA FCI, resize
// makes the file again empty, and the card's own refusals keep the caches.
#include <gtest/gtest.h>

#include <cstring>

#include "cardfs/cache.h"
#include "cardfs/cardfs.h"
#include "support/doubles/f5core_card.h"

using vxtest::Bytes;
using vxtest::F5Os4Card;
using vxtest::hexBytes;

namespace {

constexpr uint8_t kEF = 0x01;

CardPath mk(std::initializer_list<uint16_t> ids) {
  CardPath p{};
  for (uint16_t id : ids) sc_pushPath(&p, id);
  return p;
}

struct CardFsSim : ::testing::Test {
  F5Os4Card card;
  const CardPath file = mk({0x6666, 0x5000, 0x0A01});
  const std::vector<uint16_t> raw = {0x6666, 0x5000, 0x0A01};
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(card.setUp(&why)) << why;
    ASSERT_TRUE(card.format());
  }
};

TEST_F(CardFsSim, CreateWriteReadAndTheCardAgree) {
  const Bytes ac = hexBytes("00 01 FF FF FF 00 01 00 FF FF");  // update and administration need key 01
  const Bytes data = hexBytes("00112233445566778899");
  const int creates = card.countIns(0xE0), updates = card.countIns(0xD6), puts = card.countIns(0xDA);
  ASSERT_EQ(cardfs_create(&card.ctx, &file, kEF, 10, ac.data(), nullptr, data.data()), 0ul);
  EXPECT_EQ(card.countIns(0xE0), creates + 1);  // CREATE FILE
  EXPECT_EQ(card.countIns(0xD6), updates + 1);  // UPDATE BINARY
  EXPECT_EQ(card.countIns(0xDA), puts + 1);     // PUT DATA FCI with the requested conditions
  EXPECT_TRUE(sc_equPath(&card.ctx.currentPath, &file));

  // Served from the cache without a command.
  const int before = card.commands();
  uint8_t buf[10];
  ASSERT_EQ(cardfs_read(&card.ctx, &file, 0, buf, 10), 0ul);
  EXPECT_EQ(Bytes(buf, buf + 10), data);
  EXPECT_EQ(card.commands(), before);

  // The card enforces the conditions set at the end: updating now needs key 01.
  const Bytes change = hexBytes("AA");
  EXPECT_EQ(cardfs_write(&card.ctx, &file, 3, change.data(), 1), VX_E_ACCESS_DENIED);
  ASSERT_EQ(cardfs_read(&card.ctx, &file, 0, buf, 10), 0ul);  // the caches stay
  EXPECT_EQ(card.commands(), before + 1);
  EXPECT_EQ(card.readRaw(raw, 10), data);
}

TEST_F(CardFsSim, PartialWritesReachTheCardAndTheCache) {
  const Bytes ac(10, 0x00);
  const Bytes data = hexBytes("00112233445566778899");
  ASSERT_EQ(cardfs_create(&card.ctx, &file, kEF, 10, ac.data(), nullptr, data.data()), 0ul);
  const int reads = card.countIns(0xB0);
  const Bytes part = hexBytes("22 EE FF 55");
  ASSERT_EQ(cardfs_write(&card.ctx, &file, 2, part.data(), 4), 0ul);
  const Bytes expected = hexBytes("00 11 22 EE FF 55 66 77 88 99");
  EXPECT_EQ(card.readRaw(raw, 10), expected);
  card.ctx.currentPath.length = -1;
  uint8_t buf[10];
  const int before = card.commands();
  ASSERT_EQ(cardfs_read(&card.ctx, &file, 0, buf, 10), 0ul);
  EXPECT_EQ(Bytes(buf, buf + 10), expected);
  EXPECT_LE(card.commands(), before + 1);     // at most the SELECT, no READ
  EXPECT_EQ(card.countIns(0xB0), reads + 1);  // only readRaw read the file
}

TEST_F(CardFsSim, ResizeMakesTheFileAgainEmptyWithItsConditions) {
  const Bytes ac = hexBytes("00 00 FF FF FF 00 00 00 FF FF");
  const Bytes data = hexBytes("0102030405");
  ASSERT_EQ(cardfs_create(&card.ctx, &file, kEF, 5, ac.data(), nullptr, data.data()), 0ul);
  ASSERT_EQ(cardfs_resize(&card.ctx, &file, 8), 0ul);
  EXPECT_EQ(card.readRaw(raw, 8), Bytes(8, 0));
  card.forgetCaches();
  FsFileInfo info;
  ASSERT_EQ(cardfs_getFileInfo(&card.ctx, &file, &info), 0ul);
  EXPECT_EQ(fsInfoSize(&info), 8);
  EXPECT_EQ(info.ac[0], 0x00);
  EXPECT_EQ(info.ac[1], 0x00);
}

TEST_F(CardFsSim, DeleteAndTheDirectoryListing) {
  const CardPath dir = mk({0x6666, 0x5000});
  const Bytes ac(10, 0x00);
  const Bytes data = hexBytes("AB");
  uint16_t* ids = nullptr;
  CK_ULONG n = 0;
  ASSERT_EQ(cardfs_directory(&card.ctx, &dir, &ids, &n), 0ul);
  const CK_ULONG first = n;
  vxFreeMemory(ids);
  ASSERT_EQ(cardfs_create(&card.ctx, &file, kEF, 1, ac.data(), nullptr, data.data()), 0ul);
  ids = nullptr;
  ASSERT_EQ(cardfs_directory(&card.ctx, &dir, &ids, &n), 0ul);
  EXPECT_EQ(n, first + 1);
  vxFreeMemory(ids);

  ASSERT_EQ(cardfs_delete(&card.ctx, &file), 0ul);
  const int before = card.commands();
  EXPECT_EQ(cardfs_select(&card.ctx, &file), VX_E_NOT_FOUND);
  EXPECT_EQ(card.commands(), before);
  // The card agrees: another process sees the file gone and the listing back.
  card.forgetCaches();
  EXPECT_EQ(cardfs_select(&card.ctx, &file), VX_E_NOT_FOUND);
  ids = nullptr;
  ASSERT_EQ(cardfs_directory(&card.ctx, &dir, &ids, &n), 0ul);
  EXPECT_EQ(n, first);
  vxFreeMemory(ids);
}

TEST_F(CardFsSim, ARecordFileIsWrittenRecordByRecordAndReadBackInTheSameForm) {
  const Bytes ac(10, 0x00);
  Bytes data = hexBytes("10 02 AA BB 11 03 01 00 01");
  data.resize(40, 0x00);  // a zero tag ends the records
  ASSERT_EQ(cardfs_create(&card.ctx, &file, 5, 40, ac.data(), nullptr, data.data()), 0ul);
  card.forgetCaches();
  uint8_t buf[40];
  std::memset(buf, 0xEE, sizeof buf);
  ASSERT_EQ(cardfs_read(&card.ctx, &file, 0, buf, 40), 0ul);
  EXPECT_EQ(Bytes(buf, buf + 40), data);
}

}  // namespace
