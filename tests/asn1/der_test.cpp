/*
 * Feeds hand-written byte strings to the DER reader, the OID and time converters and the DER
 * writer, and compares results with values worked out by hand. Items filled by derBlock and
 * derChild point into the input vector, so that vector has to outlive them, and a child also keeps
 * a pointer to its parent item. Refusals are tested as closely as successes: several tests prefill
 * the output to see whether it was cleared or left alone. Some writer output is read back through
 * derBlock, and OIDs are also compared with OpenSSL's encoding. The tests share no state, so they
 * can run in any order.
 */
#include "asn1/der.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <cstring>
#include <string>

#include "asn1/asn1_fixture.h"

using asn1test::Bytes;
using asn1test::hex;

namespace {

// Compares the raw bytes of the whole struct, padding included, so it holds only when a refused
// item has been cleared in full and not just field by field.
bool allZero(const DerItem& it) {
  DerItem z;
  std::memset(&z, 0, sizeof z);
  return std::memcmp(&it, &z, sizeof z) == 0;
}

// An expectedTag of 0 accepts whatever tag is found. When ok is 0, contentLen and indefinite are
// not looked at.
struct BlockCase {
  const char* name;
  const char* input;
  uint32_t expectedTag;
  int ok;
  size_t contentLen;  // when ok
  uint32_t indefinite;
};

}  // namespace

TEST(DerBlock, ReadsOrRefusesEachForm) {
  // The refusals have different causes. "04 82 01 00 AA" claims 256 content bytes but has one,
  // while "04 85 ..." is refused for using five length bytes although its value is only 1. "30 80
  // 04 05 AA 00 00" fails inside the indefinite parent, because the child wants 5 bytes and 3 are
  // left.
  const BlockCase cases[] = {
      {"short form", "04 03 AA BB CC", 4, 1, 3, 0},
      {"any tag", "31 00", 0, 1, 0, 0},
      {"tag mismatch", "31 00", 0x30, 0, 0, 0},
      {"long form, one byte", "04 81 02 AA BB", 4, 1, 2, 0},
      {"long form, leading zero bytes", "04 84 00 00 00 03 AA BB CC", 4, 1, 3, 0},
      {"content past the limit", "04 82 01 00 AA", 4, 0, 0, 0},
      {"length bytes past the limit", "04 82 01", 4, 0, 0, 0},
      {"five length bytes", "04 85 00 00 00 00 01 AA", 4, 0, 0, 0},
      {"127 length bytes", "04 FF 00 00", 4, 0, 0, 0},
      {"single byte", "04", 0, 0, 0, 0},
      {"high tag number", "1F 01 00", 0, 0, 0, 0},
      {"indefinite constructed", "30 80 02 01 05 00 00", 0x30, 1, 3, 1},
      {"indefinite without end-of-contents", "30 80 02 01 05", 0x30, 0, 0, 0},
      {"indefinite primitive", "04 80 AA 00 00", 0, 0, 0, 0},
      {"nested indefinite", "30 80 24 80 04 01 AA 00 00 00 00", 0x30, 1, 7, 1},
      {"nested indefinite running past the input", "30 80 24 80 04 01 AA 00 00", 0x30, 0, 0, 0},
      {"child longer than an indefinite parent's input", "30 80 04 05 AA 00 00", 0x30, 0, 0, 0},
  };
  for (const BlockCase& c : cases) {
    Bytes in = hex(c.input);
    DerItem it;
    // The 0x5A fill makes the allZero check below meaningful: a refusal that returned without
    // touching the item would leave these bytes behind.
    std::memset(&it, 0x5A, sizeof it);
    int r = derBlock(c.expectedTag, &it, in.data(), in.data() + in.size());
    EXPECT_EQ(r, c.ok) << c.name;
    if (r) {
      EXPECT_EQ(it.start, in.data()) << c.name;
      // The length leaves out an item's own end-of-contents octets but counts those of nested
      // items. In "30 80 24 80 04 01 AA 00 00 00 00" the content runs from 24 through the first 00
      // 00, which makes 7 bytes.
      EXPECT_EQ(derLength(it), c.contentLen) << c.name;
      EXPECT_EQ(it.indefinite, c.indefinite) << c.name;
      EXPECT_EQ(it.cursor, it.content) << c.name;
      // For a definite item, end and after are the same place. An indefinite one has the two 00
      // octets between them, and the next sibling starts at after.
      EXPECT_EQ(it.after, it.end + (c.indefinite ? 2 : 0)) << c.name;
      EXPECT_LE(it.after, in.data() + in.size()) << c.name;
    } else {
      EXPECT_TRUE(allZero(it)) << c.name;
    }
  }
}

TEST(DerBlock, RefusesNullDataOrLimitAndStaysInsideTheLimit) {
  Bytes in = hex("04 03 AA BB CC");
  DerItem it;
  EXPECT_EQ(derBlock(0, &it, nullptr, in.data() + in.size()), 0);
  EXPECT_EQ(derBlock(0, &it, in.data(), nullptr), 0);
  // A limit that cuts the content is honoured even if more bytes follow.
  EXPECT_EQ(derBlock(0, &it, in.data(), in.data() + 4), 0);
  // Data equal to the limit is an empty range, so not even a tag byte may be read.
  EXPECT_EQ(derBlock(0, &it, in.data() + 5, in.data() + 5), 0);
}

TEST(DerBlock, LimitsTheDepthOfNestedIndefiniteItems) {
  // Builds SEQUENCEs of indefinite length, one inside the other: two levels give 30 80 30 80 00 00
  // 00 00. Finding the outer end means walking through every inner level, which is why depth
  // matters here.
  auto nest = [](int levels) {
    Bytes b;
    for (int i = 0; i < levels; ++i) b.insert(b.end(), {0x30, 0x80});
    for (int i = 0; i < levels; ++i) b.insert(b.end(), {0x00, 0x00});
    return b;
  };
  DerItem it;
  // The limit is inclusive: exactly DER_MAX_DEPTH levels pass and one more is refused.
  Bytes ok = nest(DER_MAX_DEPTH);
  EXPECT_EQ(derBlock(0x30, &it, ok.data(), ok.data() + ok.size()), 1);
  Bytes deep = nest(DER_MAX_DEPTH + 1);
  EXPECT_EQ(derBlock(0x30, &it, deep.data(), deep.data() + deep.size()), 0);
  Bytes huge = nest(100000);  // must not exhaust the stack
  EXPECT_EQ(derBlock(0x30, &it, huge.data(), huge.data() + huge.size()), 0);
}

TEST(DerChild, MovesTheParentOnlyOnSuccessAndChecksTheClose) {
  // SEQUENCE { INTEGER 5, indefinite SEQUENCE { NULL }, OCTET STRING }
  Bytes in = hex("30 0D 02 01 05 30 80 05 00 00 00 04 02 AA BB");
  DerItem top, a, b, c, inner, missing;
  ASSERT_EQ(derBlock(0x30, &top, in.data(), in.data() + in.size()), 1);
  ASSERT_EQ(derChild(0x02, &a, &top), 1);
  // The child holds the address of the parent item, so the parent must stay in place while the
  // child is in use.
  EXPECT_EQ(a.parent, &top);
  EXPECT_EQ(top.cursor, in.data() + 5);
  // Closing succeeds only when the cursor has reached the end of the content. Here it stands at
  // offset 5 and the content ends at 15.
  EXPECT_EQ(derClose(&top), 0);
  // An absent optional element leaves the cursor where it was.
  EXPECT_EQ(derChild(0x01, &missing, &top), 0);
  EXPECT_TRUE(allZero(missing));
  EXPECT_EQ(top.cursor, in.data() + 5);
  ASSERT_EQ(derChild(0x30, &b, &top), 1);
  EXPECT_EQ(b.indefinite, 1u);
  EXPECT_EQ(top.cursor, in.data() + 11);  // past the end-of-contents octets
  // The parent has already moved past b as a whole, but b has its own cursor, which still stands
  // before the NULL. Reading a nested item and skipping it are therefore independent.
  EXPECT_EQ(derClose(&b), 0);
  ASSERT_EQ(derChild(0x05, &inner, &b), 1);
  EXPECT_EQ(derClose(&b), 1);
  EXPECT_TRUE(derAtEnd(&b));
  ASSERT_EQ(derChild(0x04, &c, &top), 1);
  EXPECT_EQ(derClose(&top), 1);
  EXPECT_EQ(derChild(0, &missing, &top), 0);  // nothing is read past the parent's end
}

TEST(DerChild, ChildrenAreBoundedByTheirParent) {
  // The SEQUENCE says 3 content bytes but its child claims 4.
  Bytes in = hex("30 03 04 04 AA BB CC DD");
  DerItem top, child;
  // The SEQUENCE ends at offset 5, and the three bytes after it do not make derBlock fail. The
  // child would need bytes up to offset 8, which exist in the buffer, so only the parent's end can
  // stop it.
  ASSERT_EQ(derBlock(0x30, &top, in.data(), in.data() + in.size()), 1);
  EXPECT_EQ(derChild(0, &child, &top), 0);
}

// The first two arcs share one number, 40 * first + second, and each number is written in base 128
// with the top bit set on all bytes but the last. For 2.999 that is 1079 = 8 * 128 + 55, giving 88
// 37. A space ends the text, whereas a letter straight after a digit refuses it.
TEST(Oid, EncodesDottedText) {
  struct Case {
    const char* text;
    const char* der;  // null: refused
  } cases[] = {
      {"1.2.840.113549.1.1.1", "2A 86 48 86 F7 0D 01 01 01"},
      {"2.5.29.37", "55 1D 25"},
      {"2.999", "88 37"},
      {"0.0", "00"},
      {"1.3.6.1.4.1.311.20.2.2", "2B 06 01 04 01 82 37 14 02 02"},
      {"2.5.4.3 trailing", "55 04 03"},
      {"1.2.4294967295", "2A 8F FF FF FF 7F"},
      {"1", nullptr},
      {"1..2", nullptr},
      {"1.2.", nullptr},
      {".1.2", nullptr},
      {"1.2a", nullptr},
      {"", nullptr},
      {"1.2.4294967296", nullptr},
  };
  for (const Case& c : cases) {
    uint8_t out[64];
    size_t n = 0;
    int r = oidEncode(c.text, out, &n);
    if (c.der == nullptr) {
      EXPECT_EQ(r, 0) << c.text;
      continue;
    }
    ASSERT_EQ(r, 1) << c.text;
    EXPECT_EQ(Bytes(out, out + n), hex(c.der)) << c.text;
  }
  // More than 64 bytes of content.
  std::string longText = "1.2";
  // The first two arcs take 1 byte and each added arc takes 5, so 13 of them make 66 bytes. Twelve
  // would give 61 and still fit.
  for (int i = 0; i < 13; ++i) longText += ".4294967295";
  uint8_t out[64];
  size_t n;
  EXPECT_EQ(oidEncode(longText.c_str(), out, &n), 0);
}

// A first number below 40 belongs to root 0, one below 80 to root 1, and the rest to root 2, whose
// second arc may exceed 39. So 27 (39) is 0.39, 28 (40) is 1.0, 50 (80) is 2.0 and 88 37 (1079) is
// 2.999.
TEST(Oid, DecodesOnlyMinimalArcsThatFitIn32Bits) {
  struct Case {
    const char* der;
    const char* text;  // null: refused
  } cases[] = {
      {"55 1D 25", "2.5.29.37"},
      {"88 37", "2.999"},
      {"2A 86 48 86 F7 0D 01 01 01", "1.2.840.113549.1.1.1"},
      {"27", "0.39"},
      {"28", "1.0"},
      {"50", "2.0"},
      {"2A 8F FF FF FF 7F", "1.2.4294967295"},
      {"2A 90 80 80 80 00", nullptr},  // 2^32
      {"2A 86", nullptr},              // dangling continuation byte
      {"", nullptr},
      {"55 1D 80 25", nullptr},           // non-minimal: would spoof 2.5.29.37
      {"55 1D 90 80 80 80 25", nullptr},  // 32-bit wrap: would spoof 2.5.29.37
      {"80 01", nullptr},
  };
  for (const Case& c : cases) {
    Bytes in = hex(c.der);
    char out[256];
    // The fill shows that a refusal itself writes an empty string, so a caller that ignores the
    // result does not read leftover text.
    std::memset(out, 'x', sizeof out);
    int r = oidDecode(in.data(), in.size(), out);
    if (c.text == nullptr) {
      EXPECT_EQ(r, 0) << c.der;
      EXPECT_STREQ(out, "") << c.der;
    } else {
      EXPECT_EQ(r, 1) << c.der;
      EXPECT_STREQ(out, c.text) << c.der;
    }
  }
}

TEST(Oid, AgreesWithOpenSsl) {
  const char* texts[] = {"1.2.840.113549.1.12.10.1.3", "1.3.14.3.2.26", "2.16.840.1.101.3.4.2.1",
                         "1.2.840.10045.3.1.7",        "2.5.4.10",      "2.100.3",
                         "0.9.2342.19200300.100.1.25"};
  for (const char* t : texts) {
    // The 1 makes OpenSSL accept only dotted numbers, not object names. The data pointer taken
    // below belongs to obj, so the object is freed after its last use.
    ASN1_OBJECT* obj = OBJ_txt2obj(t, 1);
    ASSERT_NE(obj, nullptr) << t;
    const unsigned char* ref = OBJ_get0_data(obj);
    size_t refLen = OBJ_length(obj);
    uint8_t out[64];
    size_t n = 0;
    ASSERT_EQ(oidEncode(t, out, &n), 1) << t;
    EXPECT_EQ(Bytes(out, out + n), Bytes(ref, ref + refLen)) << t;
    char text[256];
    ASSERT_EQ(oidDecode(ref, refLen, text), 1) << t;
    EXPECT_STREQ(text, t);
    Bytes item = asn1test::tlv(6, Bytes(ref, ref + refLen));
    DerItem it;
    ASSERT_EQ(derBlock(6, &it, item.data(), item.data() + item.size()), 1);
    EXPECT_EQ(isOID(&it, t), 1);
    EXPECT_EQ(isOID(&it, "1.2.3"), 0);
    ASN1_OBJECT_free(obj);
  }
}

TEST(Oid, RefusesTextsLongerThan255Characters) {
  Bytes der = hex("2A");
  // Each arc adds a dot and ten digits, so the text would be 3 + 30 * 11 = 333 characters. The
  // encoding itself is well formed, so only the size of the text can cause the refusal.
  for (int i = 0; i < 30; ++i) {
    Bytes arc = hex("8F FF FF FF 7F");
    der.insert(der.end(), arc.begin(), arc.end());
  }
  char out[256];
  EXPECT_EQ(oidDecode(der.data(), der.size(), out), 0);
}

// UTCTime has a two-digit year: 50 and above mean 19xx, 49 and below mean 20xx. A zone offset is
// subtracted to get UTC, so +0100 turns 946684800 into 946681200 and -0130 turns it into
// 946690200.
TEST(DerTime, ConvertsUtcAndGeneralizedTime) {
  struct Case {
    uint8_t tag;
    const char* text;
    int ok;
    int64_t time;
  } cases[] = {
      {23, "491231235959Z", 1, 2524607999},  // 2049-12-31 23:59:59
      {23, "500101000000Z", 1, -631152000},  // 1950-01-01
      {23, "700101000000Z", 1, 0},
      {23, "0001010000Z", 1, 946684800},        // no seconds
      {23, "000101000000+0100", 1, 946681200},  // 1999-12-31 23:00:00
      {23, "000101000000-0130", 1, 946690200},  // 2000-01-01 01:30:00
      {23, "000101000000", 1, 946684800},       // no zone
      {24, "20500101000000Z", 1, 2524608000},
      {24, "20491231235959Z", 1, 2524607999},
      {24, "20500101000000.5Z", 0, 0},  // fractional seconds
      {24, "2050010100Z", 0, 0},        // too short
      {23, "491331235959Z", 0, 0},      // month 13
      {23, "4912312359A9Z", 0, 0},      // seconds not digits: zone check fails
      {23, "4A1231235959Z", 0, 0},      // non-digit
      {23, "491231235959+01", 0, 0},    // bad zone
      {23, "491231235959ZZ", 0, 0},
      {23, "4", 0, 0},
      {4, "491231235959Z", 0, 0},  // not a time
  };
  for (const Case& c : cases) {
    std::string s = c.text;
    Bytes der = asn1test::tlv(c.tag, Bytes(s.begin(), s.end()));
    DerItem it;
    ASSERT_EQ(derBlock(0, &it, der.data(), der.data() + der.size()), 1);
    // The odd start value shows that a refused time leaves the output as it was, unlike the OID
    // decoder, which clears its text.
    int64_t t = 12345;
    int r = derTime(&it, &t);
    EXPECT_EQ(r, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t, c.time) << c.text;
    } else {
      EXPECT_EQ(t, 12345) << c.text;
    }
  }
}

TEST(DerTime, ReadTimeWithoutOutputOnlyChecksTheForm) {
  // The year is passed as a number and the text starts at the month, so 11 counts ten digits and
  // the Z.
  EXPECT_EQ(readTime(2049, "1231235959Z", 11, nullptr), 1);
  EXPECT_EQ(readTime(2049, "1231235959.5Z", 13, nullptr), 0);
  EXPECT_EQ(readTime(2049, "1231", 4, nullptr), 0);
}

TEST(DerUtf8, CopiesUpTo255BytesWithoutZeros) {
  char out[256];
  // 255 bytes plus the terminating zero exactly fill the 256-byte output.
  Bytes s255(255, 'a');
  Bytes der = asn1test::tlv(12, s255);
  DerItem it;
  ASSERT_EQ(derBlock(0, &it, der.data(), der.data() + der.size()), 1);
  ASSERT_EQ(der_UTF8(&it, out), 1);
  EXPECT_EQ(std::string(out), std::string(255, 'a'));
  Bytes s256(256, 'a');
  der = asn1test::tlv(12, s256);
  ASSERT_EQ(derBlock(0, &it, der.data(), der.data() + der.size()), 1);
  EXPECT_EQ(der_UTF8(&it, out), 0);
  // An embedded zero would end the C string early, so "goo" would be seen where the item holds
  // five bytes.
  der = hex("0C 05 67 6F 6F 00 64");  // "goo\0d"
  ASSERT_EQ(derBlock(0, &it, der.data(), der.data() + der.size()), 1);
  EXPECT_EQ(der_UTF8(&it, out), 0);
}

TEST(DerWriter, WritesIntegersAndLengths) {
  struct Case {
    uint32_t value;
    const char* der;
  } ints[] = {
      {0, "02 01 00"},
      {127, "02 01 7F"},
      {128, "02 02 00 80"},
      {256, "02 02 01 00"},
      {65537, "02 03 01 00 01"},
      {0x7FFFFFFF, "02 04 7F FF FF FF"},
      {0x80000000, "02 05 00 80 00 00 00"},
      {0xFFFFFFFF, "02 05 00 FF FF FF FF"},
      {0x00800000, "02 04 00 80 00 00"},
  };
  // INTEGER is signed, so a value whose top bit would be set gets a leading 00: 128 becomes 00 80,
  // while 127 stays one byte. The minimality check skips n == 3, where there is a single content
  // byte and buf[3] was not written.
  for (const Case& c : ints) {
    uint8_t buf[16];
    size_t n = vxasn1SetUnsignedInteger(buf, 0, c.value);
    EXPECT_EQ(Bytes(buf, buf + n), hex(c.der)) << c.value;
    // With a null buffer the writer only computes the end offset, so a caller can measure first
    // and then allocate. Both passes must agree.
    EXPECT_EQ(vxasn1SetUnsignedInteger(nullptr, 0, c.value), n) << c.value;
    // Read back as a DER INTEGER by OpenSSL's rules: never negative.
    EXPECT_TRUE(n == 3 || !(buf[2] == 0 && (buf[3] & 0x80) == 0)) << "non-minimal " << c.value;
  }
  struct LenCase {
    size_t length;
    const char* der;
  } lens[] = {{0, "00"},      {127, "7F"},       {128, "81 80"},
              {255, "81 FF"}, {256, "82 01 00"}, {65536, "83 01 00 00"}};
  for (const LenCase& c : lens) {
    uint8_t buf[16];
    size_t n = vxasn1SetLength(buf, 0, c.length);
    EXPECT_EQ(Bytes(buf, buf + n), hex(c.der)) << c.length;
    EXPECT_EQ(vxasn1SetLength(nullptr, 0, c.length), n);
  }
  uint8_t buf[16];
  // Writes the content bytes alone, without tag and length, but still with the leading 00.
  size_t n = vxasn1SetUnsignedIntegerData(buf, 0, 0x80000001);
  EXPECT_EQ(Bytes(buf, buf + n), hex("00 80 00 00 01"));
}

TEST(DerWriter, BlockEndMovesTheContentForLongLengths) {
  for (size_t len : {0u, 5u, 127u, 128u, 200u, 300u}) {
    // One length byte is reserved up front, and a long length needs up to two more here. The spare
    // bytes give the content room to move.
    std::vector<uint8_t> buf(len + 8, 0xEE);
    buf[0] = 0x30;
    buf[1] = 0;  // placeholder
    // Numbered bytes reveal content that was shifted by the wrong distance or overwritten during
    // the move. At 300 bytes the length becomes 82 01 2C and the content moves by two.
    for (size_t i = 0; i < len; ++i) buf[2 + i] = uint8_t(i);
    size_t end = vxasn1SetBlockEnd(buf.data(), 2, 2 + len);
    EXPECT_EQ(vxasn1SetBlockEnd(nullptr, 2, 2 + len), end);
    DerItem it;
    ASSERT_EQ(derBlock(0x30, &it, buf.data(), buf.data() + end), 1) << len;
    ASSERT_EQ(derLength(it), len);
    EXPECT_EQ(it.after, buf.data() + end);
    for (size_t i = 0; i < len; ++i) ASSERT_EQ(it.content[i], uint8_t(i)) << len;
    if (len == 200) {
      EXPECT_EQ(buf[1], 0x81);
      EXPECT_EQ(buf[2], 0xC8);
      EXPECT_EQ(end, 2 + len + 1);
    }
  }
  uint8_t big[8];
  const uint8_t bytes[] = {0x80, 0x01};
  // The bytes are stored as given: 80 01 gets no leading 00, unlike the unsigned writer, so a
  // caller with a positive number must supply it.
  size_t n = vxasn1SetBigInteger(big, 0, bytes, 2);
  EXPECT_EQ(Bytes(big, big + n), hex("02 02 80 01"));
}

TEST(DerBlock, EveryPrefixOfABerStructureIsHandled) {
  // Mixes an indefinite OCTET STRING in two pieces, one with a long-form length, and a definite
  // SET that is skipped by its length, so its odd content 05 01 00 does not matter. A cut after 17
  // bytes has closed the inner string but not the outer SEQUENCE, and a cut after 23 has only half
  // of the final 00 00.
  Bytes in = hex("30 80 02 01 05 24 80 04 02 AA BB 04 81 01 CC 00 00 31 03 05 01 00 00 00");
  for (size_t n = 0; n <= in.size(); ++n) {
    Bytes prefix(in.begin(), in.begin() + long(n));
    DerItem it;
    int r = derBlock(0x30, &it, prefix.data(), prefix.data() + prefix.size());
    EXPECT_EQ(r, n == in.size() ? 1 : 0) << n;
  }
}
