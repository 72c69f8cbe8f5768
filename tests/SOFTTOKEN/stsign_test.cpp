// Signed read-only data of VXV2 token files: the read-only digest's argument
// rules, signing and checking under the spellings of the file extension, the
// path rules, a stored signature of the wrong size, signing twice, VXV1
// images, and an unmodifiable PIN policy covered by the signature.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "PKCS11/PkcsTemplate.h"
#include "PKCS11/format.h"
#include "SOFTTOKEN/stinternal.h"
#include "SOFTTOKEN/stsign.h"
#include "SOFTTOKEN/vxvCreate.h"
#include "softtoken_fixture.h"
#include "varnex/vxck.h"

namespace {

using namespace sttest;

// Each later row departs from the "good" call in a single input, so a failing row, named in the
// message, points at one rule. The second half recomputes a digest by hand to pin down which bytes
// go into it and in what order.
TEST(StSignDigest, ArgumentRules) {
  unsigned char d[20];
  const unsigned char lr[4] = {0, 0, 0, 1}, ls[4] = {0, 0, 0, 0}, ls2[2] = {0, 0};
  const std::string ext26(26, 'a'), ext25(25, 'a');
  struct Case {
    const char* name;
    uint32_t ver;
    const char* ext;
    uint32_t extLen;
    const unsigned char* pq;
    uint32_t pqLen;
    const unsigned char* status;
    uint32_t statusLen;
    uint32_t digestSize;
    CK_RV expected;
  };
  // The pairs 25/26 and 20/19 sit on either side of a limit: an extension may have up to 25
  // characters, and the digest buffer must be declared with at least 20 bytes. The lock row pairs
  // a 4-byte LOCK_REQUIRED with a 2-byte LOCK_STATUS, which must be refused although both pointers
  // are valid.
  const Case cases[] = {
      {"good", 2, "vxv", 3, nullptr, 0, ls, 4, 20, CKR_OK},
      {"25 characters", 2, ext25.c_str(), 25, nullptr, 0, ls, 4, 20, CKR_OK},
      {"26 characters", 2, ext26.c_str(), 26, nullptr, 0, ls, 4, 20, CKR_ARGUMENTS_BAD},
      {"version 1", 1, "vxv", 3, nullptr, 0, ls, 4, 20, CKR_ARGUMENTS_BAD},
      {"short digest buffer", 2, "vxv", 3, nullptr, 0, ls, 4, 19, CKR_ARGUMENTS_BAD},
      {"no extension", 2, nullptr, 0, nullptr, 0, ls, 4, 20, CKR_ARGUMENTS_BAD},
      {"policy length without data", 2, "vxv", 3, nullptr, 5, ls, 4, 20, CKR_ARGUMENTS_BAD},
      {"lock lengths differ", 2, "vxv", 3, nullptr, 0, ls2, 2, 20, CKR_ARGUMENTS_BAD},
      {"no lock status", 2, "vxv", 3, nullptr, 0, nullptr, 0, 20, CKR_ARGUMENTS_BAD},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vxGetDataHash(c.ver, 0, c.ext, c.extLen, c.pq, c.pqLen, nullptr, 0, lr, 4, c.status, c.statusLen, d,
                            c.digestSize),
              c.expected)
        << c.name;
  }
  // The digest is D(extension || LOCK_REQUIRED || LOCK_STATUS), case changed as asked.
  unsigned char lower[20], upper[20], expected[20];
  // The mixed spelling "VxV" makes both flags do work: one has to turn it into "vxv", the other
  // into "VXV".
  ASSERT_EQ(vxGetDataHash(2, ST_EXT_LOWER, "VxV", 3, nullptr, 0, nullptr, 0, lr, 4, ls, 4, lower, 20), CKR_OK);
  ASSERT_EQ(vxGetDataHash(2, ST_EXT_UPPER, "VxV", 3, nullptr, 0, nullptr, 0, lr, 4, ls, 4, upper, 20), CKR_OK);
  // Eleven bytes: 3 of extension, 4 of lr (value 1) and 4 of ls (value 0). The inputs passed as
  // null with length 0 add nothing, not even a length.
  const unsigned char data[] = {'v', 'x', 'v', 0, 0, 0, 1, 0, 0, 0, 0};
  ASSERT_EQ(stWrappedDigest(data, sizeof data, expected), 1);
  EXPECT_EQ(std::memcmp(lower, expected, 20), 0);
  EXPECT_NE(std::memcmp(upper, expected, 20), 0);
}

class StSign : public SoftEngineFixture {
 protected:
  // pBuf is borrowed from ctx_ and can be fetched only once open() has loaded the engine.
  void load(uint32_t version) {
    TokenSpec spec;
    spec.version = version;
    spec.lockFields = version == ST_VERSION_VXV2;
    spec.lockReq = 1;
    plug(buildTokenFile(spec));
    ASSERT_EQ(open(), CKR_OK);
    pBuf = ctx_.softToken.pBuf;
  }
  // Looked up afresh on each call, because a node handle carries its length and goes stale when
  // signing adds a child to HEADER.
  TlvNode header() { return st::section(pBuf, E_TLV_TYPE_HEADER); }
  TlvBuffer* pBuf = nullptr;
};

TEST_F(StSign, ExtensionSpellingsAndPaths) {
  load(ST_VERSION_VXV2);
  // The last argument selects the mode: 0 checks the stored signature, 1 writes it.
  EXPECT_EQ(stReadOnlyHashForPath("/t/token.vxv", pBuf, 0), CKR_DEVICE_ERROR);  // not signed yet
  ASSERT_EQ(stReadOnlyHashForPath("/t/token.VXV", pBuf, 1), CKR_OK);
  EXPECT_EQ(pBuf->bDirty, 1u);
  struct Case {
    const char* path;
    CK_RV expected;
  };
  const std::string ext26 = "/t/x." + std::string(26, 'v');
  // Only the text after the last dot of the file name counts, compared without regard to case.
  // Directory and base name are free, so "/other/dir/x.Vxv" passes, while the dot in
  // "/t.vxv/token" belongs to a directory and leaves no extension. The 26-character extension
  // gives CKR_ARGUMENTS_BAD, the digest's own length rule, rather than a mismatch.
  const Case afterUpper[] = {
      {"/t/token.VXV", CKR_OK},   {"/t/token.vxv", CKR_OK},          {"/other/dir/x.Vxv", CKR_OK},
      {"/t/token.vxvp", CKR_DEVICE_ERROR}, {"/t/token", CKR_DEVICE_ERROR}, {"/t.vxv/token", CKR_DEVICE_ERROR},
      {"/t/token.", CKR_DEVICE_ERROR},     {"", CKR_DEVICE_ERROR},         {ext26.c_str(), CKR_ARGUMENTS_BAD},
  };
  for (const Case& c : afterUpper) EXPECT_EQ(stReadOnlyHashForPath(c.path, pBuf, 0), c.expected) << c.path;
  // Signed under the lower-case spelling, an upper-case path still matches, a longer extension does not.
  ASSERT_EQ(stReadOnlyHashForPath("/t/token.vxv", pBuf, 1), CKR_OK);
  EXPECT_EQ(stReadOnlyHashForPath("/t/token.VXV", pBuf, 0), CKR_OK);
  EXPECT_EQ(stReadOnlyHashForPath("/t/token.vxvp", pBuf, 0), CKR_DEVICE_ERROR);
  // Signing twice leaves one signature, the first child of HEADER.
  uint32_t count = 0;
  for (uint32_t i = 0; i < TLVGetChildCounter(header()); ++i)
    if (TLVGetChildByNumber(header(), i).type == E_TLV_TYPE_SECURE_DATA_SIGN) ++count;
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(TLVGetChildByNumber(header(), 0).type, E_TLV_TYPE_SECURE_DATA_SIGN);
  EXPECT_EQ(TLVGetChildByNumber(header(), 0).length, ST_SIGN_LEN);
  // A changed LOCK_STATUS no longer matches.
  TlvNode status = st::child(header(), E_TLV_TYPE_LOCK_STATUS);
  // The value goes from 0 to 1 in the same 4 bytes, so no node moves and only the signed content
  // differs.
  ASSERT_TRUE(st::writeNum(&status, 1, 4));
  EXPECT_EQ(stReadOnlyHashForPath("/t/token.vxv", pBuf, 0), CKR_DEVICE_ERROR);
  // A signature of 255 bytes is refused.
  TlvNode sign = st::child(header(), E_TLV_TYPE_SECURE_DATA_SIGN);
  unsigned char shorter[255] = {0};
  // The negative length marks the value as raw leaf data.
  ASSERT_TRUE(TLVModify(&sign, -255, shorter));
  EXPECT_EQ(stReadOnlyHashForPath("/t/token.vxv", pBuf, 0), CKR_DEVICE_ERROR);
  // The check above would already fail because of the changed LOCK_STATUS, so this call isolates
  // the size rule: signing does not replace a signature of the wrong length.
  EXPECT_EQ(stReadOnlyHashForPath("/t/token.vxv", pBuf, 1), CKR_DEVICE_ERROR);
}

// For this version both modes succeed without touching the image, even for a path with no
// extension, which a VXV2 image refuses.
TEST_F(StSign, Vxv1IsNotSigned) {
  load(ST_VERSION_VXV1);
  const uint32_t used = tlvUsedSize(pBuf);
  EXPECT_EQ(stReadOnlyHashForPath("/t/token.vxv", pBuf, 1), CKR_OK);
  EXPECT_EQ(stReadOnlyHashForPath("/t/noextension", pBuf, 0), CKR_OK);
  EXPECT_EQ(vxGetUpdateOrCheckReadOnlyHash(&ctx_.slot, pBuf, 0), CKR_OK);
  EXPECT_EQ(tlvUsedSize(pBuf), used);
  EXPECT_EQ(pBuf->bDirty, 0u);
}

// A VXV2 token formatted with a PIN policy whose CKA_MODIFIABLE is as given;
// then one policy value is changed in the image.
class StSignPolicy : public SoftEngineFixture, public ::testing::WithParamInterface<bool> {};

// Both cases make the same change to the image; only CKA_MODIFIABLE decides whether the check
// notices it.
TEST_P(StSignPolicy, UnmodifiablePolicyIsCovered) {
  const bool modifiable = GetParam();
  SoftTokenCreateParams c;
  std::memset(&c, 0, sizeof c);
  // The file starts as VXV1, where the check passes whatever the content. The CKR_DEVICE_ERROR
  // expected at the end therefore also shows that formatting left a signed token.
  c.versionID = ST_VERSION_VXV1;
  const std::string prepared = std::string(std::getenv("HOME")) + "/p.vxv";
  c.pFileName = prepared.c_str();
  ::unlink(prepared.c_str());  // left by the case before
  ASSERT_EQ(vxSoftTokenCreate(&c), CKR_OK);
  plug(readBytes(prepared));
  ASSERT_EQ(open(), CKR_OK);
  TokenFormatParams f;
  formatInit(&f);
  VX_PROTECT_HANDLE h = nullptr;
  ASSERT_EQ(vxProtectMemSet("user-pin", 8, VX_PROTECT_LOCKED | VX_PROTECT_ENCRYPT, &h), 0u);
  f.userPin = h;
  f.userPinLen = 8;
  ASSERT_EQ(formatSetSoPin(&f, reinterpret_cast<const unsigned char*>("so-pin-1"), 8), CKR_OK);
  TemplateAttr* a = nullptr;
  ASSERT_EQ(tAddValue(&f.tokenObject, VXCKA_CRYPTO_LOCK_MODE, 1, &a), CKR_OK);
  a->adjusted = 0;
  ASSERT_EQ(tAddValue(&f.pinPolicy, VXCKA_PIN_MIN_LEN, 6, &a), CKR_OK);
  ASSERT_EQ(tAddValue(&f.pinPolicy, CKA_MODIFIABLE, modifiable ? 1 : 0, &a), CKR_OK);
  ASSERT_EQ(vxSoftInitToken(&ctx_, &f), CKR_OK);
  formatFree(&f);
  TlvBuffer* pBuf = ctx_.softToken.pBuf;
  // Baseline: the signature matches right after formatting, so a later mismatch can come only from
  // the write below.
  EXPECT_EQ(vxGetUpdateOrCheckReadOnlyHash(&ctx_.slot, pBuf, 0), CKR_OK);
  TlvNode policy;
  ASSERT_EQ(tlvFindObjectByUser(pBuf, TLV_PIN_POLICY_OBJECT_ID, 1, &policy), 1);
  TlvNode minLen = st::child(policy, VXCKA_PIN_MIN_LEN);
  ASSERT_TRUE(st::valid(minLen));
  // Lowers the minimum from 6 to 4 directly in the image, with no signing afterwards.
  ASSERT_TRUE(st::writeNum(&minLen, 4, 4));
  EXPECT_EQ(vxGetUpdateOrCheckReadOnlyHash(&ctx_.slot, pBuf, 0), modifiable ? CKR_OK : CKR_DEVICE_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Modifiable, StSignPolicy, ::testing::Bool());

}  // namespace
