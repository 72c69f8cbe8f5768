// The format5 object record on its own: byte-exact encodings on both card
// kinds, the consistency check, merges that keep what a template does not
// name, key type codes and day-count dates.
#include <gtest/gtest.h>

#include <cstring>

#include "FORMAT5/f5record.h"
#include "support/doubles/f5obj_card.h"
#include "support/doubles/card_slot.h"

using f5test::Bytes;
using f5test::Tmpl;
using vxtest::hexBytes;
using vxtest::toHex;

namespace {

// Without old this creates a record, with old it merges the template into it; cardos selects the
// encoding, 1 for CardOS and 0 for the applet. out and n start empty, so a refused call gives
// empty bytes and the reason in rvOut. The returned buffer is copied and must go back through
// vxFreeMemory.
Bytes build(const Format5Field* kind, Tmpl& t, const Bytes* old, int cardos, CK_RV* rvOut = nullptr) {
  uint8_t* out = nullptr;
  size_t n = 0;
  const CK_RV rv = format5RecordUpdate(kind, t.t(), old ? old->data() : nullptr, old ? old->size() : 0, cardos, &out, &n);
  if (rvOut != nullptr) *rvOut = rv;
  Bytes b(out, out + n);
  if (out != nullptr) vxFreeMemory(out);
  return b;
}

// The empty application is given on purpose: a field may be empty but not absent, see
// CreationRefusals.
Tmpl& dataAb(Tmpl& t) { return t.text(CKA_LABEL, "ab").text(CKA_APPLICATION, "").bytes(CKA_VALUE, {1, 2}); }

TEST(Format5Record, DataObjectBytesOnBothCardKinds) {
  Tmpl t;
  dataAb(t);
  // Fields follow in the order label, application, value. CardOS puts a two-byte length before
  // each: 00 02 "ab", 00 00, 00 02 01 02, ten bytes in all. The applet form uses one byte each and
  // takes seven.
  EXPECT_EQ(toHex(build(kindData, t, nullptr, 1)), toHex(hexBytes("00 02 61 62 00 00 00 02 01 02")));
  EXPECT_EQ(toHex(build(kindData, t, nullptr, 0)), toHex(hexBytes("02 61 62 00 02 01 02")));
}

TEST(Format5Record, AppletPrefixOfLongFieldsAndItsParse) {
  Tmpl t;
  const Bytes value(300, 0xA5);
  t.text(CKA_LABEL, "").text(CKA_APPLICATION, "").bytes(CKA_VALUE, value);
  const Bytes rec = build(kindData, t, nullptr, 0);
  // Two one-byte zero lengths for the empty fields, a three-byte prefix and 300 value bytes make
  // 305. The prefix is FF followed by the length, 300 = 0x012C.
  ASSERT_EQ(rec.size(), 2u + 3 + 300);
  EXPECT_EQ(toHex(Bytes(rec.begin() + 2, rec.begin() + 5)), toHex(hexBytes("FF012C")));
  Format5FieldView v{};
  ASSERT_EQ(format5RecordFind(kindData, rec.data(), rec.size(), 0, CKA_VALUE, &v), 1);
  // The offset points behind the prefix, at the value itself: 2 bytes of empty fields plus 3 of
  // prefix.
  EXPECT_EQ(v.valueOffset, 5u);
  EXPECT_EQ(v.valueLength, 300u);
  // 254 bytes still take the one-byte prefix, 255 the long one.
  Tmpl a, b;
  a.text(CKA_LABEL, std::string(254, 'x')).text(CKA_APPLICATION, "").text(CKA_VALUE, "");
  b.text(CKA_LABEL, std::string(255, 'x')).text(CKA_APPLICATION, "").text(CKA_VALUE, "");
  // 1 + 254 against 3 + 255, each plus two empty fields. FF announces the long form, so a length
  // of 255 can no longer be written in one byte.
  EXPECT_EQ(build(kindData, a, nullptr, 0).size(), 1u + 254 + 2);
  EXPECT_EQ(build(kindData, b, nullptr, 0).size(), 3u + 255 + 2);
}

TEST(Format5Record, ConsistencyRejectsEveryTruncation) {
  for (int cardos : {0, 1}) {
    Tmpl t;
    // The 300-byte application gives the applet encoding a long prefix, so the truncations below
    // also cut through the middle of one.
    t.text(CKA_LABEL, "label").text(CKA_APPLICATION, std::string(300, 'a')).bytes(CKA_VALUE, {9, 8, 7});
    const Bytes rec = build(kindData, t, nullptr, cardos);
    ASSERT_TRUE(format5RecordConsistent(kindData, rec.data(), rec.size(), cardos));
    // Runs from the empty record to one byte short. The value is the last field, so even a single
    // missing byte leaves it incomplete.
    for (size_t n = 0; n < rec.size(); ++n)
      EXPECT_FALSE(format5RecordConsistent(kindData, rec.data(), n, cardos)) << cardos << " " << n;
    // Extra bytes after the last field are allowed.
    Bytes longer = rec;
    longer.push_back(0x77);
    EXPECT_TRUE(format5RecordConsistent(kindData, longer.data(), longer.size(), cardos));
  }
  // A length prefix that claims more than is left.
  const Bytes bad = hexBytes("00 02 61 62 00 00 00 05 01 02");
  // Label and application are intact, but the value claims 5 bytes and only 2 follow.
  EXPECT_FALSE(format5RecordConsistent(kindData, bad.data(), bad.size(), 1));
  Format5FieldView v{};
  // The label asked for lies before the damage and is still refused: -1 reports an inconsistent
  // record, whichever field was wanted.
  EXPECT_EQ(format5RecordFind(kindData, bad.data(), bad.size(), 1, CKA_LABEL, &v), -1);
}

// Flags share one word while the other fields stand on their own, so a merge must change single
// bits in place and still move the fields that follow a longer value.
TEST(Format5Record, MergeKeepsUnnamedFieldsFlagsAndTrailingBytes) {
  for (int cardos : {0, 1}) {
    Tmpl c;
    c.val(CKA_SIGN, 1).val(CKA_VERIFY, 1).val(CKA_SENSITIVE, 0).text(CKA_START_DATE, "19700102")
        .text(CKA_END_DATE, "").bytes(CKA_MODULUS, Bytes(128, 0xC3)).bytes(CKA_PUBLIC_EXPONENT, {1, 0, 1})
        .text(CKA_LABEL, "key").text(CKA_SUBJECT, "").bytes(CKA_ID, {0x42});
    Bytes rec = build(kindPubKey, c, nullptr, cardos);
    // Flag word SIGN | VERIFY, day 1, empty end date.
    EXPECT_EQ(toHex(Bytes(rec.begin(), rec.begin() + 6)), toHex(hexBytes("00300001FFFF")));
    rec.push_back(0xEE);  // bytes of a later layout version
    Tmpl w;
    w.text(CKA_LABEL, "a longer label").val(CKA_SIGN, 0).val(CKA_DERIVE, 1);
    // The label grows from 3 to 14 bytes, so the offsets of the old record no longer hold; the
    // checks below look each field up again.
    const Bytes merged = build(kindPubKey, w, &rec, cardos);
    ASSERT_TRUE(format5RecordConsistent(kindPubKey, merged.data(), merged.size(), cardos));
    EXPECT_EQ(merged.back(), 0xEE);
    // The word was 0030. Clearing SIGN (0010) and setting DERIVE (2000) gives 2020; VERIFY (0020)
    // is not named in the template and stays.
    EXPECT_EQ(toHex(Bytes(merged.begin(), merged.begin() + 2)), toHex(hexBytes("2020")));  // VERIFY | DERIVE
    Format5FieldView v{};
    // The modulus was not in the second template, so its 128 bytes must come over from the old
    // record.
    ASSERT_EQ(format5RecordFind(kindPubKey, merged.data(), merged.size(), cardos, CKA_MODULUS, &v), 1);
    EXPECT_EQ(Bytes(merged.begin() + v.valueOffset, merged.begin() + v.valueOffset + v.valueLength),
              Bytes(128, 0xC3));
    ASSERT_EQ(format5RecordFind(kindPubKey, merged.data(), merged.size(), cardos, CKA_LABEL, &v), 1);
    EXPECT_EQ(std::string(merged.begin() + v.valueOffset, merged.begin() + v.valueOffset + v.valueLength),
              "a longer label");
    // An empty template reproduces the record exactly.
    Tmpl none;
    // This includes the unknown trailing byte, so an update that names nothing loses nothing.
    EXPECT_EQ(build(kindPubKey, none, &merged, cardos), merged);
  }
}

// Each refusal must give both an empty result and its own error code, so no partial record can be
// mistaken for a finished one.
TEST(Format5Record, CreationRefusals) {
  CK_RV rv = 0;
  Tmpl missing;
  missing.text(CKA_LABEL, "x").bytes(CKA_VALUE, {1});  // no CKA_APPLICATION
  EXPECT_TRUE(build(kindData, missing, nullptr, 1, &rv).empty());
  EXPECT_EQ(rv, CKR_TEMPLATE_INCOMPLETE);
  // Values and records beyond 16-bit lengths are refused, never cut.
  Tmpl huge;
  // 0x10000 is the first length that does not fit into 16 bits; cut to 16 bits it would become 0.
  huge.text(CKA_LABEL, "").text(CKA_APPLICATION, "").bytes(CKA_VALUE, Bytes(0x10000, 1));
  EXPECT_TRUE(build(kindData, huge, nullptr, 0, &rv).empty());
  EXPECT_EQ(rv, CKR_ATTRIBUTE_VALUE_INVALID);
  Tmpl big;
  // Both fields fit on their own, but together they make 70000 bytes, more than the 65535 a record
  // may have.
  big.bytes(CKA_LABEL, Bytes(40000, 1)).bytes(CKA_APPLICATION, Bytes(30000, 2)).text(CKA_VALUE, "");
  EXPECT_TRUE(build(kindData, big, nullptr, 1, &rv).empty());
  EXPECT_EQ(rv, CKR_ATTRIBUTE_VALUE_INVALID);
  // An inconsistent old record.
  const Bytes bad = hexBytes("00 09 61");
  Tmpl w;
  w.text(CKA_LABEL, "x");
  EXPECT_TRUE(build(kindData, w, &bad, 1, &rv).empty());
  EXPECT_EQ(rv, CKR_DEVICE_ERROR);
}

TEST(Format5Record, KeyTypeCodesAndDates) {
  struct Row {
    CK_ULONG type;
    uint8_t code;
  } rows[] = {{CKK_AES, 2}, {CKK_RC4, 3}, {CKK_DES, 1}, {CKK_DES2, 1}, {CKK_DES3, 1}, {CKK_GENERIC_SECRET, 0},
              {CKK_RSA, 0}};
  // The codes do not map back one to one: all three DES types share code 1, and RSA and generic
  // secrets share 0.
  for (const Row& r : rows) EXPECT_EQ(format5KeyTypeCode(r.type), r.code) << r.type;
  // For code 1 the key length decides: 24, 16 or 8 bytes. An unknown code such as 9 falls back to
  // a generic secret.
  EXPECT_EQ(format5KeyTypeOfCode(1, 24), CKK_DES3);
  EXPECT_EQ(format5KeyTypeOfCode(1, 16), CKK_DES2);
  EXPECT_EQ(format5KeyTypeOfCode(1, 8), CKK_DES);
  EXPECT_EQ(format5KeyTypeOfCode(2, 16), CKK_AES);
  EXPECT_EQ(format5KeyTypeOfCode(3, 16), CKK_RC4);
  EXPECT_EQ(format5KeyTypeOfCode(9, 16), CKK_GENERIC_SECRET);

  EXPECT_EQ(format5DateToDays("19700101", 8), 0);
  EXPECT_EQ(format5DateToDays("19700102", 8), 1);
  // 30 years of 365 days plus 7 leap days give 10957 for 1 January 2000; January and the 29 days
  // of February add 60. This also covers the leap day of a century year.
  EXPECT_EQ(format5DateToDays("20000301", 8), 11017);
  // Wrong length, letters, month 13, a day before 1970 and a null pointer all count as no date,
  // not as an error.
  EXPECT_EQ(format5DateToDays("2000030", 7), FORMAT5_NO_DATE);
  EXPECT_EQ(format5DateToDays("2000AB01", 8), FORMAT5_NO_DATE);
  EXPECT_EQ(format5DateToDays("20001301", 8), FORMAT5_NO_DATE);
  EXPECT_EQ(format5DateToDays("19691231", 8), FORMAT5_NO_DATE);
  // Day 65534 is the last one a record can hold, because FFFF in the two-byte field marks an empty
  // date. The next day is therefore reported as -1.
  EXPECT_EQ(format5DateToDays("21490605", 8), 0xFFFE);
  EXPECT_EQ(format5DateToDays("21490606", 8), -1);  // would read as "empty"
  EXPECT_EQ(format5DateToDays(nullptr, 8), FORMAT5_NO_DATE);
}

TEST(Format5Record, SecretKeyAndCertificateFixedFields) {
  Tmpl s;
  s.val(CKA_ENCRYPT, 1).text(CKA_START_DATE, "").text(CKA_END_DATE, "").val(CKA_KEY_TYPE, CKK_DES3)
      .bytes(CKA_VALUE, Bytes(24, 0x11)).text(CKA_LABEL, "").text(CKA_ID, "");
  const Bytes sec = build(kindSecKey, s, nullptr, 1);
  // Flag word with ENCRYPT alone, two empty dates as FFFF each, then the one-byte key type code 01
  // for DES3.
  EXPECT_EQ(toHex(Bytes(sec.begin(), sec.begin() + 7)), toHex(hexBytes("0001FFFFFFFF01")));
  Tmpl c;
  c.val(CKA_CERTIFICATE_CATEGORY, 1).text(CKA_LABEL, "").text(CKA_ID, "");
  // The category is the first byte of the record and not a plain copy: 1 is stored as 0, while 2
  // below stays 2.
  EXPECT_EQ(build(kindCert, c, nullptr, 0)[0], 0);
  Tmpl a;
  a.val(CKA_CERTIFICATE_CATEGORY, 2).text(CKA_LABEL, "").text(CKA_ID, "");
  EXPECT_EQ(build(kindCert, a, nullptr, 0)[0], 2);
}

TEST(Format5Record, KindTables) {
  EXPECT_EQ(format5KindTable(0, 1), kindData);
  EXPECT_EQ(format5KindTable(1, 0), kindCert);
  EXPECT_EQ(format5KindTable(2, 0), kindPubKey);
  // Private keys have a table of their own for each card kind, so here the second argument
  // decides.
  EXPECT_EQ(format5KindTable(3, 1), kindPrvKey_cardos);
  EXPECT_EQ(format5KindTable(3, 0), kindPrvKey_vxj);
  EXPECT_EQ(format5KindTable(4, 0), kindSecKey);
  // Indexes on either side of the range 0 to 4 give a null pointer, which a caller has to check
  // before using the table.
  EXPECT_EQ(format5KindTable(5, 0), nullptr);
  EXPECT_EQ(format5KindTable(-1, 0), nullptr);
  EXPECT_EQ(format5FlagBit(CKA_ALWAYS_AUTHENTICATE), 0x4000);
  EXPECT_EQ(format5FlagBit(VXCKA_CAPI_KEYSIGNATURE), 0x8000);
  // 0 means that the attribute is not a flag and has no bit in the flag word.
  EXPECT_EQ(format5FlagBit(CKA_LABEL), 0);
}

}  // namespace
