// Character conversions: the strict UTF-8 codec, UTF-16 surrogates, the
// terminator and capacity rules, the locale-text routes and locale isolation.
#include "TOOL/conv.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <locale.h>
#include <string>
#include <thread>
#include <vector>

#include "TOOL/memory.h"
#include "varnex/vxtool.h"

namespace {

using U32 = std::vector<uint32_t>;
using U16 = std::vector<uint16_t>;

U32 utf8ToUtf32(const std::string& s) {
  long n = conv_utf8_to_utf32(nullptr, 0, s.data(), long(s.size()));
  U32 out(size_t(n) + 1, 0xEEEEEEEE);
  long w = conv_utf8_to_utf32(out.data(), long(out.size()), s.data(), long(s.size()));
  EXPECT_EQ(w, n) << "count query and write differ";
  out.resize(size_t(w));
  return out;
}

std::string utf32ToUtf8(const U32& s) {
  long n = conv_utf32_to_utf8(nullptr, 0, s.data(), long(s.size()));
  std::string out(size_t(n) + 1, '\xEE');
  long w = conv_utf32_to_utf8(out.data(), long(out.size()), s.data(), long(s.size()));
  EXPECT_EQ(w, n);
  out.resize(size_t(w));
  return out;
}

// Runs f with the calling thread switched to the built-in C.UTF-8 locale.
template <class F>
void withThreadUtf8Locale(F f) {
  locale_t loc = newlocale(LC_ALL_MASK, "C.UTF-8", locale_t(0));
  ASSERT_NE(loc, locale_t(0));
  locale_t old = uselocale(loc);
  f();
  uselocale(old);
  freelocale(loc);
}

TEST(ConvUtf8, ValidSequencesDecodeAndEncodeBack) {
  struct Case {
    const char* utf8;
    U32 cps;
  } cases[] = {
      {"", {}},
      {"A", {0x41}},
      {"\x7F", {0x7F}},
      {"\xC2\x80", {0x80}},
      {"\xC3\xA9", {0xE9}},
      {"\xDF\xBF", {0x7FF}},
      {"\xE0\xA0\x80", {0x800}},
      {"\xE2\x82\xAC", {0x20AC}},
      {"\xED\x9F\xBF", {0xD7FF}},
      {"\xEE\x80\x80", {0xE000}},
      {"\xEF\xBF\xBF", {0xFFFF}},
      {"\xF0\x90\x80\x80", {0x10000}},
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"\xF4\x8F\xBF\xBF", {0x10FFFF}},
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", {0x61, 0xE9, 0x20AC, 0x1F600, 0x7A}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8ToUtf32(c.utf8), c.cps) << c.utf8;
    EXPECT_EQ(utf32ToUtf8(c.cps), c.utf8);
  }
}

TEST(ConvUtf8, InvalidSequencesGiveZero) {
  const char* cases[] = {
      "\x80",              // stray continuation byte
      "A\xBF",             // stray continuation after ASCII
      "\xC0\x80",          // overlong NUL
      "\xC1\xBF",          // overlong
      "\xE0\x80\x80",      // overlong three-byte
      "\xE0\x9F\xBF",      // overlong three-byte
      "\xF0\x80\x80\x80",  // overlong four-byte
      "\xF0\x8F\xBF\xBF",  // overlong four-byte
      "\xED\xA0\x80",      // high surrogate
      "\xED\xBF\xBF",      // low surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  // lead byte beyond range
      "\xFF",
      "\xFE",
      "A\xC3",              // truncated two-byte
      "\xE2\x82",           // truncated three-byte
      "\xF0\x9F\x98",       // truncated four-byte
      "\xC3\x41",           // bad continuation
      "\xE2\x28\xA1",       // bad continuation
      "\xF0\x9F\x98\x41",   // bad last continuation
      "good\xC3\xA9 then \xC3",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c)));
    EXPECT_EQ(conv_utf8_to_utf32(nullptr, 0, c, -1), 0);
    uint32_t out[32];
    out[0] = 0xEEEEEEEE;
    EXPECT_EQ(conv_utf8_to_utf32(out, 32, c, -1), 0);
    EXPECT_EQ(out[0], 0xEEEEEEEEu) << "nothing is written for an invalid source";
    uint16_t o16[32];
    EXPECT_EQ(conv_utf8_to_utf16(o16, 32, c, -1), 0);
    EXPECT_EQ(conv_utf8_to_utf16be(o16, 32, c, -1), 0);
    char oc[64];
    EXPECT_EQ(conv_utf8_to_char(oc, 64, c, -1), 0);
  }
}

TEST(ConvUtf8, InvalidCodePointsDoNotEncode) {
  const U32 cases[] = {{0xD800}, {0xDBFF}, {0xDC00}, {0xDFFF}, {0x110000}, {0xFFFFFFFF}, {0x41, 0xD800, 0x42}};
  for (const U32& c : cases) {
    char out[16] = {'Q'};
    EXPECT_EQ(conv_utf32_to_utf8(nullptr, 0, c.data(), long(c.size())), 0);
    EXPECT_EQ(conv_utf32_to_utf8(out, 16, c.data(), long(c.size())), 0);
  }
}

TEST(ConvUtf8, SourceEndsAtFirstZeroAndNullIsEmpty) {
  EXPECT_EQ(conv_utf8_to_utf32(nullptr, 0, "AB\0CD", 5), 2);
  EXPECT_EQ(conv_utf8_to_utf32(nullptr, 0, "ABCD", 2), 2);
  EXPECT_EQ(conv_utf8_to_utf32(nullptr, 0, nullptr, -1), 0);
  const uint32_t s[] = {0x41, 0, 0x42};
  EXPECT_EQ(conv_utf32_to_utf8(nullptr, 0, s, 3), 1);
  EXPECT_EQ(conv_utf32_to_utf8(nullptr, 0, s, -1), 1);
}

// Library-style results get a terminator when it fits; capacity one short of
// the text truncates on a character boundary without a terminator.
TEST(ConvUtf8, TerminatorAndCapacity) {
  uint32_t out[4];
  std::fill(out, out + 4, 0xEEEEEEEE);
  EXPECT_EQ(conv_utf8_to_utf32(out, 4, "abc", -1), 3);
  EXPECT_EQ(out[3], 0u);
  std::fill(out, out + 4, 0xEEEEEEEE);
  EXPECT_EQ(conv_utf8_to_utf32(out, 3, "abc", -1), 3);
  EXPECT_EQ(out[3], 0xEEEEEEEEu);
  std::fill(out, out + 4, 0xEEEEEEEE);
  EXPECT_EQ(conv_utf8_to_utf32(out, 2, "abc", -1), 2);
  EXPECT_EQ(out[2], 0xEEEEEEEEu);
  EXPECT_EQ(conv_utf8_to_utf32(out, 0, "abc", -1), 0);

  const uint32_t text[] = {0xE9, 0x20AC};  // 2 + 3 bytes
  char b[8];
  std::memset(b, 'Q', sizeof b);
  EXPECT_EQ(conv_utf32_to_utf8(b, 8, text, 2), 5);
  EXPECT_EQ(b[5], 0);
  std::memset(b, 'Q', sizeof b);
  EXPECT_EQ(conv_utf32_to_utf8(b, 5, text, 2), 5);
  EXPECT_EQ(b[5], 'Q');
  std::memset(b, 'Q', sizeof b);
  EXPECT_EQ(conv_utf32_to_utf8(b, 4, text, 2), 2);  // the euro sign does not fit whole
  EXPECT_EQ(std::string(b, 3), std::string("\xC3\xA9\0", 3));
}

TEST(ConvUtf16, SurrogatePairsAndStops) {
  struct Case {
    U16 in;
    U32 out;
  } cases[] = {
      {{0xD83D, 0xDE00}, {0x1F600}},
      {{0x41, 0xD800, 0xDC00, 0x42}, {0x41, 0x10000, 0x42}},
      {{0xDBFF, 0xDFFF}, {0x10FFFF}},
      {{0x41, 0xD83D}, {0x41}},               // lone high surrogate at the end stops before it
      {{0x41, 0xD83D, 0x42, 0x43}, {0x41}},   // high surrogate without a low one stops
      {{0xD83D, 0xD83D, 0xDE00}, {}},         // two highs
      {{0xDC00, 0x41}, {0xDC00, 0x41}},       // a lone low surrogate is taken as it is
      {{0x41, 0x0000, 0x42}, {0x41, 0, 0x42}},  // explicit length passes zero units
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    long n = conv_utf16_to_utf32(nullptr, 0, c.in.data(), long(c.in.size()));
    EXPECT_EQ(n, long(c.out.size()));
    U32 out(c.out.size() + 2, 0xEEEEEEEE);
    EXPECT_EQ(conv_utf16_to_utf32(out.data(), long(out.size()), c.in.data(), long(c.in.size())), n);
    EXPECT_EQ(out[size_t(n)], 0xEEEEEEEEu) << "no terminator after own UTF-16 decoding";
    out.resize(size_t(n));
    EXPECT_EQ(out, c.out);
  }
  // The destination being full stops too.
  const uint16_t three[] = {0x61, 0x62, 0x63};
  uint32_t two[2];
  EXPECT_EQ(conv_utf16_to_utf32(two, 2, three, 3), 2);
  // Terminated source.
  const uint16_t z[] = {0x61, 0x62, 0};
  EXPECT_EQ(conv_utf16_to_utf32(nullptr, 0, z, -1), 2);
}

TEST(ConvUtf16, EncodeFromUtf32) {
  struct Case {
    U32 in;
    U16 out;
  } cases[] = {
      {{0x1F600}, {0xD83D, 0xDE00}},
      {{0x41, 0xFFFF, 0x10000}, {0x41, 0xFFFF, 0xD800, 0xDC00}},
      {{0xD800, 0xDFFF}, {0xD800, 0xDFFF}},  // copied as they are
      {{0x41, 0x110000, 0x42}, {0x41}},      // stops above U+10FFFF
      {{0x10FFFF}, {0xDBFF, 0xDFFF}},
  };
  for (const Case& c : cases) {
    long n = conv_utf32_to_utf16(nullptr, 0, c.in.data(), long(c.in.size()));
    EXPECT_EQ(n, long(c.out.size()));
    U16 out(c.out.size() + 1, 0xEEEE);
    EXPECT_EQ(conv_utf32_to_utf16(out.data(), long(out.size()), c.in.data(), long(c.in.size())), n);
    EXPECT_EQ(out[size_t(n)], 0xEEEE);
    out.resize(size_t(n));
    EXPECT_EQ(out, c.out);
  }
  // A pair is written whole or not at all.
  const uint32_t two[] = {0x41, 0x1F600};
  uint16_t o[3] = {0xEEEE, 0xEEEE, 0xEEEE};
  EXPECT_EQ(conv_utf32_to_utf16(o, 2, two, 2), 1);
  EXPECT_EQ(o[1], 0xEEEE);
}

TEST(ConvUtf16, Utf8RoutesThroughUtf32) {
  const char* smile = "A\xF0\x9F\x98\x80\xC3\xA9";
  EXPECT_EQ(conv_utf8_to_utf16(nullptr, 0, smile, -1), 4);
  uint16_t u[8] = {};
  std::fill(u, u + 8, 0xEEEE);
  ASSERT_EQ(conv_utf8_to_utf16(u, 8, smile, -1), 4);
  EXPECT_EQ(U16(u, u + 5), (U16{0x41, 0xD83D, 0xDE00, 0xE9, 0xEEEE}));
  // Capacity inside the pair stops before it.
  EXPECT_EQ(conv_utf8_to_utf16(u, 2, smile, -1), 1);

  char back[16];
  EXPECT_EQ(conv_utf16_to_utf8(nullptr, 0, u, 4), 7);
  ASSERT_EQ(conv_utf8_to_utf16(u, 8, smile, -1), 4);
  EXPECT_EQ(conv_utf16_to_utf8(back, 16, u, 4), 7);
  EXPECT_STREQ(back, smile);
  // A lone low surrogate passes UTF-16 decoding but is no UTF-8 character.
  const uint16_t lone[] = {0x41, 0xDC00};
  EXPECT_EQ(conv_utf16_to_utf8(back, 16, lone, 2), 0);
  // A bad high surrogate at the start leaves nothing to convert.
  const uint16_t bad[] = {0xD800, 0x41};
  EXPECT_EQ(conv_utf16_to_utf8(back, 16, bad, 2), 0);
}

TEST(ConvUtf16, StoredByteOrders) {
  uint16_t u[4];
  ASSERT_EQ(conv_utf8_to_utf16be(u, 4, "A", -1), 1);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(u);
  EXPECT_EQ(b[0], 0x00);
  EXPECT_EQ(b[1], 0x41);
  ASSERT_EQ(conv_utf8_to_utf16le(u, 4, "A", -1), 1);
  EXPECT_EQ(b[0], 0x41);
  EXPECT_EQ(b[1], 0x00);
  ASSERT_EQ(conv_utf8_to_utf16be(u, 4, "\xF0\x9F\x98\x80\xE2\x82\xAC", -1), 3);
  EXPECT_EQ(std::vector<unsigned char>(b, b + 6), (std::vector<unsigned char>{0xD8, 0x3D, 0xDE, 0x00, 0x20, 0xAC}));
  ASSERT_EQ(conv_utf8_to_utf16le(u, 4, "\xF0\x9F\x98\x80\xE2\x82\xAC", -1), 3);
  EXPECT_EQ(std::vector<unsigned char>(b, b + 6), (std::vector<unsigned char>{0x3D, 0xD8, 0x00, 0xDE, 0xAC, 0x20}));
  EXPECT_EQ(conv_utf8_to_utf16be(nullptr, 0, "abc", -1), 3);
}

// The test process runs in the "C" locale: UTF-8 routes work regardless, and
// locale-text routes follow the calling thread's locale.
TEST(ConvLocale, Utf8RoutesIgnoreTheLocale) {
  ASSERT_STREQ(setlocale(LC_CTYPE, nullptr), "C");
  EXPECT_EQ(utf8ToUtf32("\xC3\xA9\xE2\x82\xAC"), (U32{0xE9, 0x20AC}));
  withThreadUtf8Locale([] { EXPECT_EQ(utf8ToUtf32("\xC3\xA9\xE2\x82\xAC"), (U32{0xE9, 0x20AC})); });
  EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "C");
}

TEST(ConvLocale, LocaleTextFollowsTheThreadLocale) {
  // ASCII in the C locale.
  uint32_t w[8];
  std::fill(w, w + 8, 0xEEEEEEEE);
  EXPECT_EQ(conv_char_to_utf32(w, 8, "abc", -1), 3);
  EXPECT_EQ(U32(w, w + 4), (U32{'a', 'b', 'c', 0}));
  char c[8];
  EXPECT_EQ(conv_utf32_to_char(c, 8, w, 3), 3);
  EXPECT_STREQ(c, "abc");
  // The C locale has no e-acute: the UTF-8 to locale route fails.
  EXPECT_EQ(conv_utf8_to_char(c, 8, "\xC3\xA9", -1), 0);

  withThreadUtf8Locale([] {
    uint16_t u[8];
    EXPECT_EQ(conv_char_to_utf16(u, 8, "\xC3\xA9\xF0\x9F\x98\x80", -1), 3);
    EXPECT_EQ(U16(u, u + 3), (U16{0xE9, 0xD83D, 0xDE00}));
    char t[16];
    std::memset(t, 'Q', sizeof t);
    EXPECT_EQ(conv_utf16_to_char(t, 16, u, 3), 6);
    EXPECT_STREQ(t, "\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(conv_char_to_utf8(nullptr, 0, "\xC3\xA9", -1), 2);
    EXPECT_EQ(conv_utf8_to_char(t, 16, "\xE2\x82\xAC", -1), 3);
    EXPECT_STREQ(t, "\xE2\x82\xAC");
    // Whole characters only, terminator when it fits.
    std::memset(t, 'Q', sizeof t);
    EXPECT_EQ(conv_utf8_to_char(t, 4, "\xC3\xA9\xE2\x82\xAC", -1), 2);
    EXPECT_EQ(std::string(t, 3), std::string("\xC3\xA9\0", 3));
    // Invalid locale text gives 0.
    EXPECT_EQ(conv_char_to_utf32(nullptr, 0, "a\xFF", -1), 0);
    EXPECT_EQ(conv_char_to_utf16(u, 8, "\xC3", -1), 0);
  });
}

TEST(ConvLocale, ThreadsWithDifferentLocalesConvertConcurrently) {
  // One locale object, made before and freed after the threads.
  locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", locale_t(0));
  ASSERT_NE(utf8, locale_t(0));
  std::vector<std::thread> threads;
  std::vector<int> failures(6, 0);
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([i, utf8, &failures] {
      bool useUtf8 = i % 2 == 0;
      locale_t old = useUtf8 ? uselocale(utf8) : locale_t(0);
      for (int k = 0; k < 2000; ++k) {
        uint16_t u[8];
        char back[16];
        if (conv_utf8_to_utf16(u, 8, "\xC3\xA9x", -1) != 2 || conv_utf16_to_utf8(back, 16, u, 2) != 3 ||
            std::strcmp(back, "\xC3\xA9x") != 0)
          ++failures[size_t(i)];
        long expect = useUtf8 ? 2 : 0;
        if (conv_utf8_to_char(back, 16, "\xC3\xA9", -1) != expect) ++failures[size_t(i)];
      }
      if (useUtf8) uselocale(old);
    });
  }
  for (auto& t : threads) t.join();
  freelocale(utf8);
  for (int f : failures) EXPECT_EQ(f, 0);
  EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "C");
}

TEST(ConvHelpers, CutUtf8) {
  struct Case {
    const char* text;
    size_t length;
    size_t limit;
    size_t expect;
  } cases[] = {
      {"abc", 3, 3, 3},
      {"abc", CUT_UTF8_TERMINATED, 3, 3},
      {"abc", CUT_UTF8_TERMINATED, 10, 3},
      {"abcdef", 6, 4, 4},
      {"a\xC3\xA9", 3, 2, 1},             // does not split e-acute
      {"\xE2\x82\xAC", 3, 2, 0},
      {"\xE2\x82\xAC" "b", 4, 3, 3},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 8, 7, 4},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_utf8(c.text, c.length, c.limit), c.expect) << c.text << " " << c.limit;
}

TEST(ConvHelpers, WholeCharacterLength) {
  struct Case {
    const char* text;
    size_t n;
    size_t expect;
  } cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"a\xC3", 2, 1},                    // lead byte alone
      {"a\xC3\xA9", 3, 3},                // whole e-acute
      {"ab\xE2\x82", 4, 2},               // three-byte character cut after two
      {"ab\xE2\x82\xAC", 5, 5},
      {"\xF0\x9F\x98", 3, 0},             // four-byte character cut after three
      {"\xF0\x9F\x98\x80", 4, 4},
      {"a\xA9", 2, 2},                    // a stray continuation byte is no cut character
      {nullptr, 5, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_whole_length(c.text, c.n), c.expect) << c.n;
}

TEST(ConvHelpers, TemporaryCopies) {
  char* t = strdup_text("abcdef", 3);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "abc");
  vxFreeMemory(t);
  char* e = strdup_text("", 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e[0], 0);
  vxFreeMemory(e);
  const uint32_t cps[] = {0x41, 0x1F600, 0x42};
  uint32_t* w = strdup_utf32(cps, 2);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(U32(w, w + 3), (U32{0x41, 0x1F600, 0}));
  vxFreeMemory(w);
}

void* failingAlloc(size_t) { return nullptr; }

TEST(ConvHelpers, OutOfMemoryGivesNullAndZero) {
  vx::setSystemHeap(failingAlloc, nullptr);
  char* t = strdup_text("abc", 3);
  uint32_t* w = strdup_utf32(nullptr, 0);
  uint16_t u[4];
  long n = conv_utf8_to_utf16(u, 4, "abc", -1);
  vx::setSystemHeap(nullptr, nullptr);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(conv_utf8_to_utf16(u, 4, "abc", -1), 3);
}

}  // namespace
