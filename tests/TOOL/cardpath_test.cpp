// Card paths: building, comparing, printing, and the depth limit.
#include "TOOL/cardPath.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Exercises the card path functions on records that start out filled with 0xA5 bytes, so a length
// or identifier that sc_initPath failed to set would show up. Paths are built by init and push,
// shortened by pop, and rendered by sc_getPathStr into the record's own text buffer. That buffer
// is refreshed only when the text is asked for, so it can lag behind the identifiers. The death
// tests at the end cover depths outside the allowed range.
CardPath freshPath() {
  CardPath p;
  std::memset(&p, 0xA5, sizeof p);  // garbage that init must not depend on
  return p;
}

TEST(CardPath, InitStopsAtFirstZero) {
  struct Case {
    uint16_t ids[6];
    int length;
    const char* text;
  } cases[] = {
      {{0x6666, 0x5000, 0x0071, 0, 0, 0}, 3, "6666_5000_0071"},
      {{0x6666, 0, 0x5000, 0, 0, 0}, 1, "6666"},
      {{0, 0x5000, 0, 0, 0, 0}, 0, ""},
      {{0, 0, 0, 0, 0, 0}, 0, ""},
      {{0x3F00, 0xABCD, 0x0001, 0xFFFF, 0x0A0B, 0x1000}, 6, "3f00_abcd_0001_ffff_0a0b_1000"},
  };
  for (const Case& c : cases) {
    CardPath p = freshPath();
    // A zero ends the path even when identifiers follow: 0x6666, 0, 0x5000 gives length 1 and the
    // text "6666".
    sc_initPath(&p, c.ids[0], c.ids[1], c.ids[2], c.ids[3], c.ids[4], c.ids[5]);
    EXPECT_EQ(p.length, c.length);
    EXPECT_STREQ(sc_getPathStr(&p), c.text);
  }
}

TEST(CardPath, PushPopAndLast) {
  CardPath p = freshPath();
  sc_initPath(&p, 0x6666);
  EXPECT_EQ(sc_getPathLast(&p), 0x6666);
  EXPECT_EQ(sc_pushPath(&p, 0x5000), 2);
  EXPECT_EQ(sc_getPathLast(&p), 0x5000);
  EXPECT_EQ(sc_popPath(&p), 0x5000);
  EXPECT_EQ(sc_popPath(&p), 0x6666);
  // The empty path is the master file.
  EXPECT_EQ(p.length, 0);
  EXPECT_EQ(sc_getPathLast(&p), 0x3F00);
  EXPECT_STREQ(sc_getPathStr(&p), "");
  // Popping an empty path returns 0, not the 0x3F00 that sc_getPathLast reports, and the length
  // must not go negative.
  EXPECT_EQ(sc_popPath(&p), 0);
  EXPECT_EQ(p.length, 0);
}

TEST(CardPath, EmptyTextIsSharedAndLeavesBufferAlone) {
  CardPath p = freshPath();
  sc_initPath(&p, 0x1234);
  sc_getPathStr(&p);
  sc_popPath(&p);
  const char* t = sc_getPathStr(&p);
  EXPECT_STREQ(t, "");
  EXPECT_NE(t, p.text);
  EXPECT_STREQ(p.text, "1234");  // the old text stays in the buffer
}

TEST(CardPath, SixteenIdentifiersFillTheTextExactly) {
  CardPath p = freshPath();
  sc_initPath(&p);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(sc_pushPath(&p, uint16_t(0xF000 + i)), i + 1);
  const char* t = sc_getPathStr(&p);
  // Sixteen groups of four digits plus 15 underscores make 79 characters, 80 with the terminator;
  // the last group starts at 15 * 5 = 75.
  EXPECT_EQ(std::strlen(t), 79u);
  EXPECT_EQ(std::string(t, 15), "f000_f001_f002_");
  EXPECT_EQ(std::string(t + 75), "f00f");
}

TEST(CardPath, EqualityIgnoresText) {
  CardPath a = freshPath(), b = freshPath();
  sc_initPath(&a, 0x3F00, 0x5015);
  sc_initPath(&b, 0x3F00, 0x5015);
  std::strcpy(a.text, "one");
  std::strcpy(b.text, "other");
  a.id[5] = 1;  // identifiers beyond the length do not count either
  b.id[5] = 2;
  EXPECT_EQ(sc_equPath(&a, &b), 1);
  sc_pushPath(&b, 0x4401);
  EXPECT_EQ(sc_equPath(&a, &b), 0);
  sc_popPath(&b);
  b.id[1] = 0x5016;
  EXPECT_EQ(sc_equPath(&a, &b), 0);
  CardPath e1 = freshPath(), e2 = freshPath();
  sc_initPath(&e1);
  sc_initPath(&e2);
  EXPECT_EQ(sc_equPath(&e1, &e2), 1);
}

TEST(CardPath, CopyTakesTheWholeRecord) {
  CardPath a = freshPath(), b = freshPath();
  sc_initPath(&a, 0x6666, 0x5000);
  sc_getPathStr(&a);
  // b was never initialised, so its length, identifiers and text can come only from this copy.
  sc_copyPath(&b, &a);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  EXPECT_STREQ(b.text, "6666_5000");
  sc_copyPath(&b, &b);
  EXPECT_EQ(b.length, 2);
}

TEST(CardPathDeathTest, SeventeenthPushStopsTheProcess) {
  CardPath p = freshPath();
  sc_initPath(&p);
  for (int i = 0; i < 16; ++i) sc_pushPath(&p, 0x1000);
  // The statement runs in a child process, so the parent's p keeps its 16 identifiers.
  EXPECT_DEATH(sc_pushPath(&p, 0x2000), "path->length<16");
}

TEST(CardPathDeathTest, BrokenDepthStopsTheProcess) {
  CardPath p = freshPath();
  p.length = 40;
  EXPECT_DEATH(sc_getPathStr(&p), "assertion failed");
  p.length = -1;
  EXPECT_DEATH(sc_getPathLast(&p), "assertion failed");
}

}  // namespace
