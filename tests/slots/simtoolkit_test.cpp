// The simulator toolkit: command APDU cases, the response builder's Le cut,
// the simulator TLV form and its bounded readers, the card image TLV writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "slots/simtoolkit.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Filler data counts up from 0xA0 and wraps at 256, so index 96 holds 0x00. The parser tests
// compare only the data pointer and Lc, never these values.
Bytes command(std::initializer_list<int> head, size_t dataLen = 0, std::initializer_list<int> tail = {}) {
  Bytes b;
  for (int v : head) b.push_back(uint8_t(v));
  for (size_t i = 0; i < dataLen; ++i) b.push_back(uint8_t(0xA0 + i));
  for (int v : tail) b.push_back(uint8_t(v));
  return b;
}

// One row holds a command, the two limits it is parsed under and the context fields expected
// afterwards.
struct Case {
  const char* name;
  Bytes cmd;
  // Room for response data, and what an Le of zero is cut to: a short Le 00 means 256, but gives
  // 100 when the capacity is 100.
  int32_t capacity;
  // Goes into ctx.maxDataLength before the parse. Zero sets no limit; 300 caps the command at 300
  // bytes and Le at 298, two less.
  uint16_t maxData;
  int parsed;
  int32_t lc, le;
  uint32_t extended;
  // Counted from the start of the command: 5 behind a one-byte Lc, 7 behind the extended 00 and
  // two-byte Lc.
  int dataOffset;  // -1: no data
};

// The total length decides between the forms. 00 2A 9E 9A 02, two data bytes and 10 make 8 bytes:
// 5 + 2 leaves one, so Le is 16. In the extended case 4, 7 + 3 of 12 bytes leaves two, 01 02, so
// Le is 258. Any remainder that fits no form is refused, as with P3 = 3 followed by five bytes.
TEST(SimApduParse, CaseTable) {
  const Case cases[] = {
      {"case 1", command({0x00, 0xA4, 0x00, 0x00}), 298, 0, 1, 0, 0, 0, -1},
      {"case 2 Le 00 cut to 256", command({0x00, 0x84, 0x00, 0x00, 0x00}), 298, 0, 1, 0, 256, 0, -1},
      {"case 2 Le 00 small capacity", command({0x00, 0x84, 0x00, 0x00, 0x00}), 100, 0, 1, 0, 100, 0, -1},
      {"case 2 Le 8", command({0x00, 0x84, 0x00, 0x00, 0x08}), 298, 0, 1, 0, 8, 0, -1},
      {"case 3", command({0x00, 0xD6, 0x00, 0x00, 0x03}, 3), 298, 0, 1, 3, 0, 0, 5},
      {"case 4", command({0x00, 0x2A, 0x9E, 0x9A, 0x02}, 2, {0x10}), 298, 0, 1, 2, 16, 0, 5},
      {"case 4 Le 00", command({0x00, 0x2A, 0x9E, 0x9A, 0x02}, 2, {0x00}), 298, 0, 1, 2, 256, 0, 5},
      {"6 bytes with P3 0", command({0x00, 0xB0, 0x00, 0x00, 0x00, 0x01}), 298, 0, 0, 0, 0, 0, -1},
      {"short P3 with a wrong length", command({0x00, 0xD6, 0x00, 0x00, 0x03}, 5), 298, 0, 0, 0, 0, 0, -1},
      // P3 = 2 and the extended reading (E = 0x0002, L = 9) would fit, but a
      // nonzero P3 never tries the extended forms.
      {"short P3 not read as extended", command({0x00, 0xD6, 0x00, 0x00, 0x02, 0x00, 0x02, 0x11, 0x22}), 298, 0, 0, 0,
       0, 0, -1},
      {"extended case 2", command({0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x00}), 2000, 0, 1, 0, 256, 1, -1},
      {"extended case 2 Le 0000 is capacity", command({0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x00}), 1500, 0, 1, 0,
       1500, 1, -1},
      {"extended case 3", command({0x00, 0xD6, 0x00, 0x00, 0x00, 0x01, 0x04}, 260), 298, 0, 1, 260, 0, 1, 7},
      {"extended case 4", command({0x00, 0x2A, 0x80, 0x86, 0x00, 0x00, 0x03}, 3, {0x01, 0x02}), 600, 0, 1, 3, 258, 1,
       7},
      {"extended case 4 Le 0000", command({0x00, 0x2A, 0x80, 0x86, 0x00, 0x00, 0x03}, 3, {0x00, 0x00}), 600, 0, 1, 3,
       600, 1, 7},
      {"extended wrong length", command({0x00, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x05}, 3), 298, 0, 0, 0, 0, 0, -1},
      {"max data cuts Le", command({0x00, 0xB0, 0x00, 0x00, 0x00, 0x02, 0x00}), 2000, 300, 1, 0, 298, 1, -1},
      {"max data cuts capacity", command({0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x00}), 2000, 300, 1, 0, 298, 1, -1},
      // 301 bytes with E = 293: cut to 300 bytes, it is read as extended
      // case 3 whose data ends before the dropped last byte.
      {"max data reads 301 bytes as case 3", command({0x00, 0xD6, 0x00, 0x00, 0x00, 0x01, 0x25}, 293, {0x00}), 298,
       300, 1, 293, 0, 1, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh zeroed context for each row, so no field can pass on a value left by the row before.
    SimApduCtx ctx{};
    ctx.maxDataLength = c.maxData;
    unsigned char out[2100];
    // A wrong result here ends the whole test, so the rows after it are not run.
    ASSERT_EQ(simApduParse(&ctx, c.cmd.data(), int32_t(c.cmd.size()), out, c.capacity), c.parsed);
    // For refused commands the context is not checked; the zeros in those rows are fillers, not
    // expectations.
    if (c.parsed == 0) continue;
    EXPECT_EQ(ctx.lc, c.lc);
    EXPECT_EQ(ctx.le, c.le);
    EXPECT_EQ(ctx.extended, c.extended);
    // The data pointer must point into the caller's command, not to a copy, so the command buffer
    // has to outlive every use of the context.
    if (c.dataOffset < 0)
      EXPECT_EQ(ctx.data, nullptr);
    else
      EXPECT_EQ(ctx.data, c.cmd.data() + c.dataOffset);
    EXPECT_EQ(ctx.cla, c.cmd[0]);
    EXPECT_EQ(ctx.ins, c.cmd[1]);
    // P1 is the high byte: 9E 9A gives 0x9E9A.
    EXPECT_EQ(ctx.p1p2, uint16_t((c.cmd[2] << 8) | c.cmd[3]));
    EXPECT_EQ(ctx.responseLength, 0);
    EXPECT_EQ(ctx.maxDataLength, c.maxData);
  }
}

// One context serves all four parses. The flag set by the first must be gone after the last, so a
// reused context keeps no stale secure messaging state.
TEST(SimApduParse, HeaderFieldsAndShortCommands) {
  SimApduCtx ctx{};
  unsigned char out[16];
  const unsigned char c1[] = {0x0C, 0xB0, 0x81, 0x02};
  ASSERT_EQ(simApduParse(&ctx, c1, 4, out, 14), 1);
  // CLA 0x0C sets the flag, while 0x08 alone, further down, does not.
  EXPECT_EQ(ctx.secureMessaging, 1u);
  EXPECT_EQ(ctx.p1, 0x81);
  EXPECT_EQ(ctx.p2, 0x02);
  EXPECT_EQ(ctx.p1p2, 0x8102);
  // Three bytes are less than the four-byte header, and a null command is refused whatever length
  // comes with it.
  const unsigned char c2[] = {0x08, 0xB0, 0x00};
  EXPECT_EQ(simApduParse(&ctx, c2, 3, out, 14), 0);
  EXPECT_EQ(simApduParse(&ctx, nullptr, 4, out, 14), 0);
  const unsigned char c3[] = {0x08, 0xB0, 0x00, 0x00};
  ASSERT_EQ(simApduParse(&ctx, c3, 4, out, 14), 1);
  EXPECT_EQ(ctx.secureMessaging, 0u);
}

// responseLength counts the bytes offered, not those stored. With Le 8, ten bytes store eight,
// return 0 for the cut and leave the count at 10; one more byte stores nothing but still makes it
// 11.
TEST(SimApduOut, KeepsLeBytesAndCountsAll) {
  SimApduCtx ctx{};
  unsigned char out[64];
  // The fill differs from every byte written, so a write past the limit shows up.
  std::memset(out, 0xEE, sizeof out);
  const unsigned char cmd[] = {0x00, 0xB0, 0x00, 0x00, 0x08};
  ASSERT_EQ(simApduParse(&ctx, cmd, 5, out, 62), 1);
  unsigned char ten[10];
  for (int i = 0; i < 10; ++i) ten[i] = uint8_t(i + 1);
  EXPECT_EQ(simApduOut(&ctx, ten, 10), 0);
  EXPECT_EQ(ctx.responseLength, 10);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], i + 1);
  EXPECT_EQ(out[8], 0xEE);  // nothing beyond Le
  EXPECT_EQ(simApduOutByte(&ctx, 0x55), 0);
  EXPECT_EQ(ctx.responseLength, 11);
}

TEST(SimApduOut, NeverBeyondCapacityEvenWithALargerLe) {
  SimApduCtx ctx{};
  unsigned char out[6];
  std::memset(out, 0xEE, sizeof out);
  const unsigned char cmd[] = {0x00, 0xB0, 0x00, 0x00, 0xFF};  // Le 255, capacity 4
  ASSERT_EQ(simApduParse(&ctx, cmd, 5, out, 4), 1);
  // A null source stands for zero bytes. Four of the six fit the capacity, so the result is 0
  // although Le would allow 255.
  EXPECT_EQ(simApduOut(&ctx, nullptr, 6), 0);
  EXPECT_EQ(ctx.responseLength, 6);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], 0);
  EXPECT_EQ(out[4], 0xEE);
  EXPECT_EQ(out[5], 0xEE);
}

// A length byte of FF announces a two-byte length, so 254 is the longest short form. The two
// blocks take 2 + 254 = 256 and 4 + 255 = 259 bytes, 515 in all and below the capacity of 598, so
// both calls return 1.
TEST(SimApduOut, TlvForms) {
  SimApduCtx ctx{};
  std::vector<unsigned char> out(600, 0xEE);
  const unsigned char cmd[] = {0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x00};  // Le = capacity
  ASSERT_EQ(simApduParse(&ctx, cmd, 7, out.data(), 598), 1);
  unsigned char v[255];
  for (int i = 0; i < 255; ++i) v[i] = uint8_t(i);
  EXPECT_EQ(simApduOutTlv(&ctx, 0x8F, 254, v), 1);
  ASSERT_EQ(ctx.responseLength, 256);
  EXPECT_EQ(out[0], 0x8F);
  EXPECT_EQ(out[1], 0xFE);
  EXPECT_EQ(out[2], 0x00);
  EXPECT_EQ(simApduOutTlv(&ctx, 0x8F, 255, v), 1);
  ASSERT_EQ(ctx.responseLength, 256 + 259);
  EXPECT_EQ(out[256], 0x8F);
  EXPECT_EQ(out[257], 0xFF);
  EXPECT_EQ(out[258], 0x00);
  EXPECT_EQ(out[259], 0xFF);
  EXPECT_EQ(out[260], 0x00);
  // The second value starts at 256 + 4 = 260, so this is its last byte, index 254.
  EXPECT_EQ(out[260 + 254], 254);

  // The count is also the write position, so setting it to zero starts the response over without
  // another parse. The three blocks then take 3 + 4 + 6 = 13 bytes.
  ctx.responseLength = 0;
  simApduOutTlvByte(&ctx, 0x01, 0x7A);
  simApduOutTlvWord(&ctx, 0x02, 0x1234);
  simApduOutTlvDWord(&ctx, 0x03, 0xA1B2C3D4);
  const unsigned char expect[] = {0x01, 0x01, 0x7A, 0x02, 0x02, 0x12, 0x34, 0x03, 0x04, 0xA1, 0xB2, 0xC3, 0xD4};
  ASSERT_EQ(ctx.responseLength, int32_t(sizeof expect));
  EXPECT_EQ(0, std::memcmp(out.data(), expect, sizeof expect));
}

TEST(SimApduOut, TlvCutAtLe) {
  SimApduCtx ctx{};
  unsigned char out[16];
  const unsigned char cmd[] = {0x00, 0xB0, 0x00, 0x00, 0x03};
  ASSERT_EQ(simApduParse(&ctx, cmd, 5, out, 14), 1);
  EXPECT_EQ(simApduOutTlvWord(&ctx, 0x80, 0x0102), 0);  // header fits, value does not
  // Header and value count in full, 2 + 2, although Le is 3.
  EXPECT_EQ(ctx.responseLength, 4);
}

TEST(SimTlv, ReadersOnShortAndLongForms) {
  Bytes t = {0x84, 0x03, 0x11, 0x22, 0x33};
  EXPECT_EQ(simTlvTag(t.data()), 0x84);
  EXPECT_EQ(simTlvLen(t.data()), 3u);
  EXPECT_EQ(simTlvBlockLen(t.data()), 5u);
  EXPECT_EQ(simTlvData(t.data()), t.data() + 2);
  EXPECT_EQ(simTlvByte(t.data(), 2), 0x33);
  // An index at the length reads as 0, which a caller cannot tell from a stored zero.
  EXPECT_EQ(simTlvByte(t.data(), 3), 0);
  EXPECT_EQ(simTlvWord(t.data(), 1), 0x2233);
  EXPECT_EQ(simTlvWord(t.data(), 2), 0);  // index + 1 not below the length

  Bytes l = {0x8F, 0xFF, 0x01, 0x00};
  // Only the added bytes get the fill; the header FF 01 00, length 256, stays.
  l.resize(4 + 256, 0x5A);
  EXPECT_EQ(simTlvLen(l.data()), 256u);
  EXPECT_EQ(simTlvBlockLen(l.data()), 260u);
  EXPECT_EQ(simTlvData(l.data()), l.data() + 4);
  // The whole block must fit the given size: 4 + 256 = 260 bytes pass, 259 give null.
  EXPECT_EQ(simTlvAt(l.data(), l.size()), l.data());
  EXPECT_EQ(simTlvAt(l.data(), l.size() - 1), nullptr);

  // Every reader takes null, so the result of a failed search can be passed straight on and reads
  // as empty.
  EXPECT_EQ(simTlvTag(nullptr), 0);
  EXPECT_EQ(simTlvLen(nullptr), 0u);
  EXPECT_EQ(simTlvBlockLen(nullptr), 0u);
  EXPECT_EQ(simTlvData(nullptr), nullptr);
  EXPECT_EQ(simTlvByte(nullptr, 0), 0);
  EXPECT_EQ(simTlvWord(nullptr, 0), 0);
  EXPECT_EQ(simTlvFind(nullptr, 0x80), nullptr);
}

TEST(SimTlv, FindWalksTheCommandDataOnly) {
  // 00 DA 01 6E Lc | 83 02 00 01 | 85 08 ... | 8F 02 AA BB, then bytes
  // beyond Lc that look like a TLV of the searched tag.
  Bytes cmd = {0x00, 0xDA, 0x01, 0x6E, 0x00, 0x83, 0x02, 0x00, 0x01, 0x85, 0x08, 1, 2, 3, 4, 5, 6, 7, 8,
               0x8F, 0x02, 0xAA, 0xBB};
  // 23 bytes less the 5 of header and Lc give 18, so the 8F block ends exactly with the data. The
  // search reaches it by stepping over blocks of 4 and 10 bytes.
  cmd[4] = uint8_t(cmd.size() - 5);
  SimApduCtx ctx{};
  unsigned char out[8];
  ASSERT_EQ(simApduParse(&ctx, cmd.data(), int32_t(cmd.size()), out, 6), 1);
  const unsigned char* f = simApduFindTlv(&ctx, 0x8F);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(simTlvWord(f, 0), 0xAABB);
  EXPECT_EQ(simApduFindTlv(&ctx, 0x86), nullptr);

  // A TLV whose length runs past Lc is not handed out, nor anything after it.
  Bytes bad = {0x00, 0xDA, 0x01, 0x6E, 0x06, 0x83, 0x02, 0x00, 0x01, 0x8F, 0x09};
  // The parser checks Lc only, not the TLVs inside, so malformed data is accepted here and stopped
  // by the search. The 83 block ahead of the bad one is still found.
  ASSERT_EQ(simApduParse(&ctx, bad.data(), int32_t(bad.size()), out, 6), 1);
  EXPECT_NE(simApduFindTlv(&ctx, 0x83), nullptr);
  EXPECT_EQ(simApduFindTlv(&ctx, 0x8F), nullptr);
  // A long form whose two length bytes are missing.
  Bytes cut = {0x00, 0xDA, 0x01, 0x6E, 0x03, 0x8F, 0xFF, 0x00};
  ASSERT_EQ(simApduParse(&ctx, cut.data(), int32_t(cut.size()), out, 6), 1);
  EXPECT_EQ(simApduFindTlv(&ctx, 0x8F), nullptr);
  // No data at all.
  const unsigned char none[] = {0x00, 0xDA, 0x01, 0x6E};
  ASSERT_EQ(simApduParse(&ctx, none, 4, out, 6), 1);
  EXPECT_EQ(simApduFindTlv(&ctx, 0x83), nullptr);
}

TEST(SimTlv, FindInsideAConstructedValue) {
  Bytes t = {0x62, 0x09, 0x82, 0x01, 0x38, 0x83, 0x02, 0x50, 0x00, 0x81, 0x01, 0xFF /* outside 62 */};
  // The template needs 2 + 9 = 11 of the 12 bytes. Its value is 82 01 38, 83 02 50 00 and 81 01,
  // which is 3 + 4 + 2 bytes; the final FF lies behind it.
  const unsigned char* root = simTlvAt(t.data(), t.size());
  ASSERT_NE(root, nullptr);
  const unsigned char* fid = simTlvFind(root, 0x83);
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(simTlvWord(fid, 0), 0x5000);
  // 81 01 lies inside the 10 value bytes only by its header: its value byte
  // is outside the template, so it is not found.
  EXPECT_EQ(simTlvFind(root, 0x81), nullptr);
  EXPECT_EQ(simTlvFind(root, 0x84), nullptr);
}

// The writers take a file descriptor, so each test gets an emptied real file and compares the
// bytes read back from it.
class SimSave : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* root = std::getenv("VARNEX_ROOT");
    // The folder must exist already, since open creates only the file. Without the variable the
    // path is /tmp/tmp/simsave.bin.
    path_ = std::string(root != nullptr ? root : "/tmp") + "/tmp/simsave.bin";
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    // TearDown also runs when the open in SetUp failed, and then there is nothing to close.
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  Bytes contents() {
    Bytes b;
    // Writer and reader share one file position. The rewind reaches the first byte, and reading to
    // the end leaves the position where a later write would append.
    lseek(fd_, 0, SEEK_SET);
    unsigned char buf[4096];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) b.insert(b.end(), buf, buf + n);
    return b;
  }
  std::string path_;
  int fd_ = -1;
};

// Each call writes at the current position, so the call order is the byte order. The brackets are
// empty TLVs, 80 00 and 81 00, and a null value is accepted with length 0, giving 35 00.
TEST_F(SimSave, WritesBothLengthFormsAndTheListBrackets) {
  unsigned char v[255];
  for (int i = 0; i < 255; ++i) v[i] = uint8_t(i ^ 0x5A);
  EXPECT_GE(simSaveTlvByte(fd_, 0x7F, 0x00), 0);
  EXPECT_GE(simSaveTlvWord(fd_, 0x01, 0x8000), 0);
  EXPECT_GE(simSaveTlvLong(fd_, 0x05, 0x01020304), 0);
  EXPECT_GE(simSaveTlvBOL(fd_), 0);
  EXPECT_GE(simSaveTlv(fd_, 0x82, v, 254), 0);
  EXPECT_GE(simSaveTlv(fd_, 0x82, v, 255), 0);
  EXPECT_GE(simSaveTlv(fd_, 0x35, nullptr, 0), 0);
  EXPECT_GE(simSaveTlvEOL(fd_), 0);
  Bytes expect = {0x7F, 0x01, 0x00, 0x01, 0x02, 0x80, 0x00, 0x05, 0x04, 1, 2, 3, 4, 0x80, 0x00, 0x82, 0xFE};
  expect.insert(expect.end(), v, v + 254);
  // 255 no longer fits the short form and is written as FF 00 FF.
  const Bytes tail = {0x82, 0xFF, 0x00, 0xFF};
  expect.insert(expect.end(), tail.begin(), tail.end());
  expect.insert(expect.end(), v, v + 255);
  const Bytes end = {0x35, 0x00, 0x81, 0x00};
  expect.insert(expect.end(), end.begin(), end.end());
  EXPECT_EQ(contents(), expect);
}

TEST_F(SimSave, FailedWritesAndUnencodableLengths) {
  // 0x10000 is one more than two length bytes can hold.
  EXPECT_LT(simSaveTlv(fd_, 0x82, nullptr, 0x10000), 0);
  EXPECT_LT(simSaveTlv(-1, 0x82, nullptr, 0), 0);
  EXPECT_LT(simSaveTlv(fd_, 0x82, nullptr, 4), 0);  // a length without a value
  // A refused call may already have written its two-byte header, such as 82 04, but nothing more.
  EXPECT_TRUE(contents().size() <= 2u);
}

}  // namespace
