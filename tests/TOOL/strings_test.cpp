// Bounded texts and minimal big-endian numbers.
#include "TOOL/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(StdStrings, StrnlenStopsAtZeroOrLimit) {
  const char buf[6] = {'a', 'b', 0, 'c', 'd', 'e'};
  EXPECT_EQ(std_strnlen(buf, 6), 2u);
  EXPECT_EQ(std_strnlen(buf, 1), 1u);
  // Starts at 'c', the last three bytes of the array, so reading past the limit would leave it.
  EXPECT_EQ(std_strnlen(buf + 3, 3), 3u);  // no zero within the limit
  EXPECT_EQ(std_strnlen(buf, 0), 0u);
}

TEST(StdStrings, StrchrAndStrrchr) {
  const char* s = "a_b_c";
  EXPECT_EQ(std_strchr(s, '_'), s + 1);
  EXPECT_EQ(std_strrchr(s, '_'), s + 3);
  EXPECT_EQ(std_strchr(s, 'x'), nullptr);
  // Searching for 0 finds the terminator, here at index 5.
  EXPECT_EQ(std_strrchr(s, 0), s + 5);
}

// The size is that of the whole destination, terminator included: "hello" needs 6, and 5 leaves
// room for "hell".
TEST(StdStrings, StrcpynBoundsAndTerminates) {
  struct Case {
    const char* src;
    size_t size;
    const char* expect;
  } cases[] = {
      {"hello", 10, "hello"}, {"hello", 6, "hello"}, {"hello", 5, "hell"},
      {"hello", 2, "h"},      {"hello", 1, ""},      {"", 4, ""},
  };
  for (const Case& c : cases) {
    char dst[12];
    std::memset(dst, 'X', sizeof dst);
    EXPECT_EQ(std_strcpyn(dst, c.src, c.size), dst);
    EXPECT_STREQ(dst, c.expect) << c.src << " size " << c.size;
    // Nothing beyond the terminator is written.
    size_t n = std::strlen(c.expect);
    // For "hell" the terminator is at index 4 and index 5 must still hold the fill. The rest is
    // not padded with zeros as strncpy would do.
    EXPECT_EQ(dst[n + 1], 'X');
  }
  char untouched[2] = {'Q', 'Q'};
  // With size 0 there is no room even for a terminator, so nothing is written.
  std_strcpyn(untouched, "abc", 0);
  EXPECT_EQ(untouched[0], 'Q');
}

// Here too the size counts the whole destination, not the part to add as in strncat. With size 5,
// "ab" and "cdef" give four characters and the terminator.
TEST(StdStrings, StrcatnBoundsAndTerminates) {
  struct Case {
    const char* start;
    const char* add;
    size_t size;
    const char* expect;
  } cases[] = {
      {"ab", "cd", 10, "abcd"}, {"ab", "cdef", 5, "abcd"}, {"ab", "cd", 3, "ab"},
      {"ab", "cd", 4, "abc"},   {"", "xyz", 3, "xy"},      {"abc", "d", 3, "abc"},
  };
  for (const Case& c : cases) {
    char dst[16];
    std::memset(dst, 'X', sizeof dst);
    std::strcpy(dst, c.start);
    EXPECT_EQ(std_strcatn(dst, c.add, c.size), dst);
    EXPECT_STREQ(dst, c.expect) << c.start << "+" << c.add << " size " << c.size;
    // The second bound is for the row with "abc" and size 3: the text is already longer than the
    // size allows and stays as it is.
    EXPECT_LT(std::strlen(dst), std::max<size_t>(c.size, std::strlen(c.start) + 1));
  }
  // A destination with no terminator within size stays as it is.
  char full[4] = {'a', 'b', 'c', 'd'};
  std_strcatn(full, "x", 4);
  EXPECT_EQ(std::memcmp(full, "abcd", 4), 0);
}

TEST(StdStrings, CaseMappingKeepsHighBytes) {
  // The two high bytes are an upper and lower case pair in Latin-1. They must stay, as only ASCII
  // letters are mapped. An array is needed because the text is changed in place.
  char s[] = "Ab-Z\xC4\xE4z09";
  EXPECT_EQ(std_strupr(s), s);
  EXPECT_STREQ(s, "AB-Z\xC4\xE4Z09");
  EXPECT_STREQ(std_strlwr(s), "ab-z\xC4\xE4z09");
}

TEST(StdStrings, CaseInsensitiveComparisons) {
  EXPECT_EQ(std_stricmp("Log", "LOG"), 0);
  EXPECT_LT(std_stricmp("abc", "ABD"), 0);
  // When one text is the start of the other, the longer one is greater.
  EXPECT_GT(std_stricmp("abcd", "ABC"), 0);
  EXPECT_EQ(std_memicmp("OLDKEY", "oldkey", 6), 0);
  EXPECT_NE(std_memicmp("OLDKEY", "OLDKEX", 6), 0);
  // The result is the difference of the first two bytes that differ, 1 here, whichever case they
  // are folded to.
  EXPECT_EQ(std_memicmp("OLDKEY", "OLDKEX", 6), 'Y' - 'X');
  EXPECT_EQ(std_memicmp("abc", "xyz", 0), 0);
  // Bytes compare unsigned and past zero bytes.
  EXPECT_GT(std_memicmp("a\0\xF0", "A\0\x10", 3), 0);
}

// The return value is the length of the full text without the terminator, as with snprintf. 123456
// into 4 bytes leaves "123" and returns 6, so a result not below the size means the text was cut.
TEST(StdStrings, SprintfnTruncatesAndTerminates) {
  char buf[8];
  EXPECT_EQ(std_sprintfn(buf, sizeof buf, "%s_%04x", "fs", 0x5000), 7);
  EXPECT_STREQ(buf, "fs_5000");
  EXPECT_EQ(std_sprintfn(buf, 4, "%d", 123456), 6);
  EXPECT_STREQ(buf, "123");
  EXPECT_EQ(std_sprintfn(buf, 1, "%d", 9), 1);
  EXPECT_STREQ(buf, "");
}

TEST(BigEndianNumbers, SizeSaveRead) {
  struct SizeCase {
    uint32_t v;
    int size;
  } sizes[] = {{0, 0}, {1, 1}, {0xFF, 1}, {0x100, 2}, {0x12345, 3}, {0xFFFFFF, 3}, {0x1000000, 4}, {0xFFFFFFFF, 4}};
  for (const SizeCase& c : sizes) EXPECT_EQ(ee_Size(c.v), c.size) << std::hex << c.v;

  unsigned char field[4];
  // The number goes to the right end of the field, with zeros in front.
  ee_Save(field, 4, 0x012345);
  EXPECT_EQ(std::vector<unsigned char>(field, field + 4), (std::vector<unsigned char>{0x00, 0x01, 0x23, 0x45}));
  unsigned char wide[6];
  // The fill shows that saving 0 still writes all six bytes, although its size is 0.
  std::memset(wide, 0xAA, sizeof wide);
  ee_Save(wide, 6, 0);
  EXPECT_EQ(std::vector<unsigned char>(wide, wide + 6), std::vector<unsigned char>(6, 0));
  unsigned char one[1];
  ee_Save(one, 1, 0x7F);
  EXPECT_EQ(one[0], 0x7F);

  const unsigned char five[] = {0x00, 0x00, 0x01, 0x23, 0x45};
  EXPECT_EQ(ee_Read(five, 5), 0x12345u);
  const unsigned char big[] = {0x01, 0x02, 0x03, 0x04, 0x05};
  // A number that does not fit 32 bits gives 0, the same result as a true zero, so the return
  // value alone cannot tell them apart.
  EXPECT_EQ(ee_Read(big, 5), 0u);  // five significant bytes
  const unsigned char four[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  // Five bytes long, but the leading zero does not count and the other four just fit.
  EXPECT_EQ(ee_Read(four, 5), 0xFFFFFFFFu);
  const unsigned char zeros[] = {0, 0, 0};
  EXPECT_EQ(ee_Read(zeros, 3), 0u);
  EXPECT_EQ(ee_Read(zeros, 0), 0u);

  for (uint32_t v : {0u, 1u, 0x80u, 0xABCDu, 0x123456u, 0xDEADBEEFu}) {
    unsigned char f[8];
    ee_Save(f, 8, v);
    EXPECT_EQ(ee_Read(f, 8), v);
    // For 0xABCD the field holds six zeros and two significant bytes, and both size functions give
    // 2.
    EXPECT_EQ(ee_BufSize(f, 8), size_t(ee_Size(v)));
  }
}

// Numbers are equal when their values are, whatever their lengths: leading zeros are skipped,
// while the zero at the end of c makes it 256 and not 1.
TEST(BigEndianNumbers, BufSizeAndEquality) {
  const unsigned char a[] = {0x00, 0x00, 0x01};
  const unsigned char b[] = {0x01};
  const unsigned char c[] = {0x01, 0x00};
  const unsigned char z1[] = {0x00};
  const unsigned char z2[] = {0x00, 0x00, 0x00};
  EXPECT_EQ(ee_BufSize(a, 3), 1u);
  EXPECT_EQ(ee_BufSize(c, 2), 2u);
  EXPECT_EQ(ee_BufSize(z2, 3), 0u);
  EXPECT_EQ(equBigInt(a, 3, b, 1), 1);
  EXPECT_EQ(equBigInt(b, 1, a, 3), 1);
  EXPECT_EQ(equBigInt(a, 3, c, 2), 0);
  EXPECT_EQ(equBigInt(z1, 1, z2, 3), 1);
  // A number of length 0 is zero and equals a zero of any length.
  EXPECT_EQ(equBigInt(z1, 0, z2, 3), 1);
  const unsigned char d[] = {0x00, 0x02};
  EXPECT_EQ(equBigInt(b, 1, d, 2), 0);
}

}  // namespace
