// The ini text format: line syntax, key lookup and the key-line edits.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "PROPERTY/ini.h"

namespace {

using vx::ini::find;
using vx::ini::Line;

// The value of key in section, or "<absent>".
std::string valueOf(std::string_view text, std::string_view section, std::string_view key) {
  Line line;
  // A marker is returned instead of an empty string, because "A =" is a key that exists with an
  // empty value and the two must stay apart.
  if (!find(text, section, &key, line)) return "<absent>";
  return std::string(line.value);
}

// One lookup: the text to search, the section and key asked for, and the value expected, with
// "<absent>" for a key that must not be found.
struct ReadCase {
  const char* what;
  const char* text;
  const char* section;
  const char* key;
  const char* expected;
};

// GoogleTest finds this overload through the argument's type and prints the description instead of
// the raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.what; }

class IniRead : public testing::TestWithParam<ReadCase> {};

TEST_P(IniRead, FindsValue) {
  const ReadCase& c = GetParam();
  EXPECT_EQ(valueOf(c.text, c.section, c.key), c.expected) << c.what;
}

// Each row fixes one rule of the format. Comments are cut at the last ; and keys split at the
// first =, so "x;y;z" gives "x;y" and "b=c" stays whole. Lookup stops at the first section of the
// name: a key that stands just in a second [S] is absent.
const ReadCase kReadCases[] = {
    {"CR LF and a comment after the value", "[GENERAL]\r\nPcscSlots = 4 ; four readers\r\n", "GENERAL",
     "PcscSlots", "4"},
    {"blanks inside the brackets", "[  Init\t]\nHMAC-SHA1=1\n", "Init", "HMAC-SHA1", "1"},
    {"a header without ] is ignored", "[Init\nHMAC-SHA1=1\n", "Init", "HMAC-SHA1", "<absent>"},
    {"an empty header is ignored", "[ ]\nA=1\n", "", "A", "<absent>"},
    {"key with = and nothing else", "[S]\nA =\n", "S", "A", ""},
    {"a line without = is ignored", "[S]\nA\nB=2\n", "S", "A", "<absent>"},
    {"names ignore letter case", "[pq]\npqminlen = 7\n", "PQ", "PQMINLEN", "7"},
    {"the last ; starts the comment", "[S]\nA = x;y;z\n", "S", "A", "x;y"},
    {"one ; cuts the value", "[S]\nA = x;y\n", "S", "A", "x"},
    {"the first = splits", "[S]\nA = b=c\n", "S", "A", "b=c"},
    {"a later section of the same name is not searched", "[S]\nA=1\n[T]\n[S]\nB=2\n", "S", "B", "<absent>"},
    {"the first section of the name wins", "[S]\nA=1\n[S]\nA=2\n", "S", "A", "1"},
    {"keys before the first header are never found", "A=1\n[S]\n", "S", "A", "<absent>"},
    {"the next header ends the section", "[S]\n[T]\nA=1\n", "S", "A", "<absent>"},
    {"a commented header does not end the section", "[S]\n; [T]\nA=1\n", "S", "A", "1"},
    {"blanks include control bytes", std::string_view("[S]\n\x01 A \x1f= v \x00\n", 15).data(), "S", "A",
     "v"},
    {"LF CR is one line end", "[S]\n\rA=1\n\r", "S", "A", "1"},
    {"last line without a line end", "[S]\nA=1", "S", "A", "1"},
    {"a name must match whole", "[S]\nAB=1\n", "S", "A", "<absent>"},
    {"empty buffer", "", "S", "A", "<absent>"},
};

INSTANTIATE_TEST_SUITE_P(Cases, IniRead, testing::ValuesIn(kReadCases));

TEST(IniLines, LineEndsCountAsSpecified) {
  // CR LF and LF CR are one line end; CR CR and LF LF are two (an empty line).
  struct {
    // next is the offset where the following line starts. In "a\r\nb" the pair is one line end, so
    // b starts at 3; in "a\r\rb" the second CR is an empty line of its own, so next is 2.
    std::string_view text;
    size_t next;
  } cases[] = {{"a\r\nb", 3}, {"a\n\rb", 3}, {"a\r\rb", 2}, {"a\n\nb", 2}, {"a", 1}, {"a\r", 2}};
  for (const auto& c : cases) {
    Line line = vx::ini::readLine(c.text, 0);
    // Stop is the end of the line's text without its line end, which is 1 for the single letter a
    // in all of these.
    EXPECT_EQ(line.stop, 1u) << c.text;
    EXPECT_EQ(line.next, c.next) << c.text;
  }
}

TEST(IniLines, KeyValueAndHeaderParts) {
  // Blanks around name and value are dropped, but those inside the value stay.
  Line key = vx::ini::readLine("  Name \t=  some value  ; note", 0);
  EXPECT_EQ(key.kind, Line::kKey);
  EXPECT_EQ(key.name, "Name");
  EXPECT_EQ(key.value, "some value");
  Line header = vx::ini::readLine("[ SoftwarvIvizus ] ; records", 0);
  EXPECT_EQ(header.kind, Line::kSection);
  EXPECT_EQ(header.name, "SoftwarvIvizus");
  EXPECT_EQ(vx::ini::readLine("; only a comment", 0).kind, Line::kIgnored);
}

// One edit: the text before it, the key to set, and the exact text expected after it.
struct EditCase {
  const char* what;
  const char* before;
  const char* section;
  const char* key;
  const char* value;
  const char* after;
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.what; }

class IniSet : public testing::TestWithParam<EditCase> {};

TEST_P(IniSet, PlacesLine) {
  const EditCase& c = GetParam();
  // The whole text is compared, so a change to any other line fails too; reading the key back then
  // shows that the new line can be found again.
  std::string out = vx::ini::setKey(c.before, c.section, c.key, c.value);
  EXPECT_EQ(out, c.after) << c.what;
  EXPECT_EQ(valueOf(out, c.section, c.key), c.value) << c.what;
}

// A replaced line is written anew with the caller's spelling, so "B  =  old ; c" becomes "b = new"
// and loses its comment. A line added after one without a line end needs that line end first, or
// both would run together.
const EditCase kSetCases[] = {
    {"new key goes first in its section", "[S]\nA=1\n[T]\n", "S", "B", "2", "[S]\nB = 2\nA=1\n[T]\n"},
    {"an existing key keeps its place", "[S]\nA=1\nB  =  old ; c\nC=3\n", "s", "b", "new",
     "[S]\nA=1\nb = new\nC=3\n"},
    {"a missing section is added at the end", "[S]\nA=1\n", "T", "B", "2", "[S]\nA=1\n[T]\nB = 2\n"},
    {"an empty file", "", "S", "A", "1", "[S]\nA = 1\n"},
    {"a last line without line end gets one", "[S]\nA=1", "T", "B", "2", "[S]\nA=1\n[T]\nB = 2\n"},
    {"a header without line end", "[S]", "S", "A", "1", "[S]\nA = 1\n"},
    {"CR LF files get LF lines", "[S]\r\nA=1\r\nB=2\r\n", "S", "A", "9", "[S]\r\nA = 9\nB=2\r\n"},
    {"a replaced last line without line end", "[S]\nA=1", "S", "A", "2", "[S]\nA = 2\n"},
    {"a last line ending in a tab", "[S]\t", "S", "A", "1", "[S]\t\nA = 1\n"},
    {"empty value", "[S]\nA=1\n", "S", "A", "", "[S]\nA = \n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, IniSet, testing::ValuesIn(kSetCases));

TEST(IniRemove, RemovesLineWithItsLineEnd) {
  bool removed = false;
  // The CR LF goes with its line; a line end left behind would add an empty line at each removal.
  EXPECT_EQ(vx::ini::removeKey("[S]\r\nA=1\r\nB=2\r\n", "S", "a", removed), "[S]\r\nB=2\r\n");
  EXPECT_TRUE(removed);
  EXPECT_EQ(vx::ini::removeKey("[S]\nB=2\nA=1", "S", "A", removed), "[S]\nB=2\n");
  EXPECT_TRUE(removed);
  // A key above the first header belongs to no section, so the text comes back unchanged.
  EXPECT_EQ(vx::ini::removeKey("A=1\n[S]\n", "S", "A", removed), "A=1\n[S]\n");
  // The flag was still true from the call before, so this shows that removeKey also clears it when
  // nothing matches.
  EXPECT_FALSE(removed);
}

}  // namespace
