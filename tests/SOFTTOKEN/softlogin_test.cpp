// PIN keys and login of a software token: retry counting, private data
// opened at login and sealed at write-back, PIN change with its history, a
// pending binding that fails, a failed seal, and files whose keys are given
// raw.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <algorithm>

#include "PKCS11/PkcsTemplate.h"
#include "SOFTTOKEN/softslot.h"
#include "varnex/vxprotect.h"
#include "SOFTTOKEN/softtoken.h"
#include "softtoken_fixture.h"

namespace {

using namespace sttest;

const std::string kPin = "1234";

class SoftLogin : public SoftEngineFixture {
 protected:
  CK_RV login(const std::string& pin) {
    return vxSoftLoginUser(&ctx_, reinterpret_cast<const unsigned char*>(pin.data()), pin.size());
  }
  CK_RV setPin(const std::string& o, const std::string& n, CK_ULONG history) {
    return vxSoftSetUserPin(&ctx_, reinterpret_cast<const unsigned char*>(o.data()), o.size(),
                            reinterpret_cast<const unsigned char*>(n.data()), n.size(), history);
  }
  uint16_t retryInFile() {
    Bytes v;
    if (!findNode(readBytes(path_), {E_TLV_TYPE_USER, E_TLV_TYPE_RETRY_CURRENT}, &v, nullptr) || v.size() != 2)
      return 0xFFFF;
    return uint16_t((v[0] << 8) | v[1]);
  }
  Bytes userValue(uint32_t type) {
    Bytes v;
    (void)findNode(readBytes(path_), {E_TLV_TYPE_USER, type}, &v, nullptr);
    return v;
  }
  // Creates a private data object holding a secret value; 0 on failure.
  EngineHandle createPrivate(const std::string& value) {
    Template t;
    tInit(&t);
    CK_ULONG cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    uint32_t cls32 = uint32_t(cls);
    tAddAttr(&t, CKA_CLASS, &cls32, 4, nullptr);
    tAddAttr(&t, CKA_PRIVATE, &yes, 1, nullptr);
    tAddAttr(&t, CKA_VALUE, value.data(), int32_t(value.size()), nullptr);
    EngineHandle h = 0;
    CK_RV rv = vxSoftCreateObject(&ctx_, &t, &h);
    tFree(&t);
    return rv == CKR_OK ? h : 0;
  }
  std::string readValue(EngineHandle h, CK_RV* err = nullptr) {
    Template t;
    tInit(&t);
    TemplateAttr* a = nullptr;
    tAddAllocAttr(&t, CKA_VALUE, 256, &a);
    EXPECT_EQ(vxSoftReadObject(&ctx_, h, &t), CKR_OK);
    std::string v = a->error == 0 && a->size >= 0 ? std::string(static_cast<char*>(a->data), size_t(a->size)) : "";
    if (err) *err = a->error;
    tFree(&t);
    return v;
  }
};

TEST_F(SoftLogin, RetryCounter) {
  // Every checked try is on the file when the login answers: nothing is left
  // for a later write-back.
  struct Case {
    const char* what;
    uint16_t cur;
    bool withCurrent;
    bool rightPin;
    CK_RV rv;
    uint16_t stored;  // 0xFFFF: no node
  } cases[] = {
      {"right pin resets", 3, true, true, CKR_OK, 10},
      {"right pin at max", 10, true, true, CKR_OK, 10},
      {"wrong pin counts down", 5, true, false, CKR_PIN_INCORRECT, 4},
      {"last try locks", 1, true, false, CKR_PIN_LOCKED, 0},
      {"locked answers locked", 0, true, true, CKR_PIN_LOCKED, 0},
      {"no counter is locked", 0, false, true, CKR_PIN_LOCKED, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TokenSpec s;
    s.retryCur = c.cur;
    s.withRetryCurrent = c.withCurrent;
    plug(buildTokenFile(s));
    ASSERT_EQ(open(), CKR_OK);
    EXPECT_EQ(login(c.rightPin ? kPin : "9999"), c.rv);
    EXPECT_EQ(ctx_.softToken.pBuf->bDirty, 0u);
    EXPECT_EQ(ctx_.softToken.pBuf->user, c.rv == CKR_OK ? 1u : 0u);
    EXPECT_EQ(retryInFile(), c.stored);
    closeToken();
    (void)softSlotPlugOut(0, 0);
  }
}

TEST_F(SoftLogin, PrivateDataOpensAtLoginAndIsSealedAtWriteBack) {
  plug(buildTokenFile(TokenSpec{}));
  ASSERT_EQ(open(), CKR_OK);
  ASSERT_EQ(login(kPin), CKR_OK);
  const Bytes iv0 = userValue(E_TLV_TYPE_IV);
  EngineHandle h = createPrivate("very secret value");
  ASSERT_NE(h, 0u);
  ASSERT_EQ(vxSoftFlush(&ctx_), CKR_OK);
  Bytes f = readBytes(path_);
  EXPECT_FALSE(containsTag(f, E_TLV_TYPE_DECRYPTED));
  EXPECT_EQ(std::search(f.begin(), f.end(), std::begin("very secret"), std::end("very secret") - 1), f.end());
  const Bytes iv1 = userValue(E_TLV_TYPE_IV);
  EXPECT_NE(iv0, iv1);
  // The login survives the release of the image; the data is opened again.
  ASSERT_EQ(relock(), CKR_OK);
  EXPECT_EQ(readValue(h), "very secret value");
  // A public change does not re-encrypt.
  ctx_.softToken.pBuf->bDirty = 1;
  ASSERT_EQ(vxSoftFlush(&ctx_), CKR_OK);
  EXPECT_EQ(userValue(E_TLV_TYPE_IV), iv1);
  // After logout the secret value is out of reach.
  EXPECT_EQ(vxSoftLogout(&ctx_), CKR_OK);
  CK_RV err = 0;
  EXPECT_EQ(readValue(h, &err), "");
  EXPECT_EQ(err, CKR_USER_NOT_LOGGED_IN);
  // Reopened in a new context with the PIN.
  closeToken();
  ASSERT_EQ(open(), CKR_OK);
  ASSERT_EQ(login(kPin), CKR_OK);
  EXPECT_EQ(readValue(h), "very secret value");
}

TEST_F(SoftLogin, TamperedPrivateDataFailsCleanly) {
  TokenSpec s;
  s.privatePlain = encode(node(E_TLV_TYPE_OBJECT, {leaf(E_TLV_TYPE_OBJECTID, be(300, 4))}));
  const Bytes good = buildTokenFile(s);
  plug(good);
  // ENCRYPTED changed: the MAC no longer matches, so the PIN cannot be verified.
  Bytes enc;
  ASSERT_TRUE(findNode(good, {E_TLV_TYPE_USER, E_TLV_TYPE_ENCRYPTED}, &enc, nullptr));
  Bytes bad = good;
  auto at = std::search(bad.begin(), bad.end(), enc.begin(), enc.end());
  ASSERT_NE(at, bad.end());
  at[3] ^= 1;
  fixChecksum(bad);
  writeBytes(path_, bad);
  ASSERT_EQ(open(), CKR_OK);
  EXPECT_EQ(login(kPin), CKR_PIN_INCORRECT);
  closeToken();
  // IV changed (not covered by the MAC): login works, the garbled private
  // data is refused without harm and logs the user out.
  Bytes iv;
  ASSERT_TRUE(findNode(good, {E_TLV_TYPE_USER, E_TLV_TYPE_IV}, &iv, nullptr));
  bad = good;
  at = std::search(bad.begin(), bad.end(), iv.begin(), iv.end());
  at[6] ^= 0x10;  // the first private node's length
  fixChecksum(bad);
  writeBytes(path_, bad);
  ASSERT_EQ(open(), CKR_OK);
  ASSERT_EQ(login(kPin), CKR_OK);
  EXPECT_EQ(getUserData(ctx_.softToken.pBuf), 0);
  EXPECT_EQ(ctx_.softToken.pBuf->user, 0u);
  EXPECT_EQ(tlvCheckImage(ctx_.softToken.pBuf), 1);
}

TEST_F(SoftLogin, AFailingPendingBindingIsNoWrongTryAndLeavesNoKeys) {
  for (uint32_t status : {1u, 2u}) {
    SCOPED_TRACE(status);
    TokenSpec s;
    s.version = 0x00020000;
    s.lockFields = true;
    s.lockReq = 1;
    s.lockStatus = status;
    s.retryCur = 3;
    plug(buildTokenFile(s));
    ASSERT_EQ(open(), CKR_OK);
    EXPECT_EQ(login(kPin), CKR_DEVICE_ERROR);
    EXPECT_EQ(ctx_.softToken.pBuf->user, 0u);
    EXPECT_EQ(ctx_.softToken.pBuf->hMemUK1, nullptr);
    EXPECT_EQ(ctx_.softToken.pBuf->bDirty, 0u);
    ASSERT_EQ(vxSoftFlush(&ctx_), CKR_OK);
    EXPECT_EQ(retryInFile(), 3);
    closeToken();
    (void)softSlotPlugOut(0, 0);
  }
  // A VXV2 file that asks for a binding not yet active is served as usual.
  TokenSpec s;
  s.version = 0x00020000;
  s.lockFields = true;
  s.lockReq = 2;
  plug(buildTokenFile(s));
  ASSERT_EQ(open(), CKR_OK);
  EXPECT_EQ(login(kPin), CKR_OK);
}

TEST_F(SoftLogin, ChangingThePinRekeysTheUserSection) {
  plug(buildTokenFile(TokenSpec{}));
  ASSERT_EQ(open(), CKR_OK);
  ASSERT_EQ(login(kPin), CKR_OK);
  EngineHandle h = createPrivate("kept across the change");
  ASSERT_EQ(vxSoftFlush(&ctx_), CKR_OK);
  const Bytes before = readBytes(path_);
  // A wrong old PIN: refused, counter untouched, nobody logged in.
  EXPECT_EQ(setPin("0000", "5678", 0), CKR_PIN_INCORRECT);
  EXPECT_EQ(ctx_.softToken.pBuf->user, 0u);
  ASSERT_EQ(vxSoftFlush(&ctx_), CKR_OK);
  EXPECT_EQ(retryInFile(), 10);
  ASSERT_EQ(login(kPin), CKR_OK);
  ASSERT_EQ(setPin(kPin, "5678", 0), CKR_OK);
  EXPECT_EQ(ctx_.softToken.pBuf->user, 1u);  // was logged in before
  ASSERT_EQ(vxSoftFlush(&ctx_), CKR_OK);
  const Bytes after = readBytes(path_);
  for (uint32_t type : {E_TLV_TYPE_IV, E_TLV_TYPE_DATA_KEY, E_TLV_TYPE_HMAC, E_TLV_TYPE_ENCRYPTED}) {
    Bytes a, b;
    ASSERT_TRUE(findNode(before, {E_TLV_TYPE_USER, type}, &a, nullptr));
    ASSERT_TRUE(findNode(after, {E_TLV_TYPE_USER, type}, &b, nullptr));
    EXPECT_NE(a, b) << std::hex << type;
  }
  for (uint32_t type : {E_TLV_TYPE_SALT1, E_TLV_TYPE_SALT2, E_TLV_TYPE_ITER1, E_TLV_TYPE_ITER2}) {
    Bytes a, b;
    ASSERT_TRUE(findNode(before, {E_TLV_TYPE_USER, E_TLV_TYPE_PBE, type}, &a, nullptr));
    ASSERT_TRUE(findNode(after, {E_TLV_TYPE_USER, E_TLV_TYPE_PBE, type}, &b, nullptr));
    if (type == E_TLV_TYPE_ITER1 || type == E_TLV_TYPE_ITER2) {
      EXPECT_EQ(a, b);
    } else {
      EXPECT_NE(a, b);
    }
  }
  Bytes date;
  ASSERT_TRUE(findNode(after, {E_TLV_TYPE_USER, E_TLV_TYPE_DATE_PIN_CHANGED}, &date, nullptr));
  EXPECT_NE(date, be(0, 4));
  closeToken();
  ASSERT_EQ(open(), CKR_OK);
  EXPECT_EQ(login(kPin), CKR_PIN_INCORRECT);
  ASSERT_EQ(login("5678"), CKR_OK);
  EXPECT_EQ(readValue(h), "kept across the change");
}

TEST_F(SoftLogin, PinHistory) {
  TokenSpec s;
  s.pin = "P0P0";
  s.iter1 = 3;  // quick derivations: many changes follow
  s.iter2 = 4;
  s.pinBeChanged = 2;
  plug(buildTokenFile(s));
  ASSERT_EQ(open(), CKR_OK);
  CK_ULONG flag = 0;
  ASSERT_EQ(vxSoftGetTokenFlag(&ctx_, CKF_USER_PIN_TO_BE_CHANGED, &flag), CKR_OK);
  EXPECT_EQ(flag, 2u);
  EXPECT_EQ(setPin("P0P0", "P0P0", 2), CKR_PIN_INVALID);
  ASSERT_EQ(setPin("P0P0", "P1P1", 2), CKR_OK);
  ASSERT_EQ(vxSoftGetTokenFlag(&ctx_, CKF_USER_PIN_TO_BE_CHANGED, &flag), CKR_OK);
  EXPECT_EQ(flag, 0u);
  ASSERT_EQ(setPin("P1P1", "P2P2", 2), CKR_OK);
  ASSERT_EQ(setPin("P2P2", "P3P3", 2), CKR_OK);
  ASSERT_EQ(relock(), CKR_OK);
  ASSERT_EQ(login("P3P3"), CKR_OK);
  auto hist = [&](const char* pin) {
    return vxSoftCheckPinHistory(&ctx_, reinterpret_cast<const unsigned char*>(pin), 4, 2);
  };
  EXPECT_EQ(hist("P2P2"), CKR_PIN_INVALID);
  EXPECT_EQ(hist("P1P1"), CKR_PIN_INVALID);
  EXPECT_EQ(hist("P0P0"), CKR_OK);
  EXPECT_EQ(setPin("P3P3", "P1P1", 2), CKR_PIN_INVALID);
  EXPECT_EQ(setPin("P3P3", "P2P2", 2), CKR_PIN_INVALID);
  EXPECT_EQ(setPin("P3P3", "P3P3", 0), CKR_OK);  // history off
  EXPECT_EQ(setPin("P3P3", "P0P0", 2), CKR_OK);
}

TEST_F(SoftLogin, AFailedSealPutsTheUserSectionBackInItsPlace) {
  // VXV1 without ADMIN: USER is the last section of the root.
  TokenSpec s;
  s.withAdmin = false;
  plug(buildTokenFile(s));
  ASSERT_EQ(open(), CKR_OK);
  ASSERT_EQ(login(kPin), CKR_OK);
  ASSERT_NE(createPrivate("lost change"), 0u);
  TlvBuffer* b = ctx_.softToken.pBuf;
  // K2 becomes unreadable: the seal cannot make its MAC.
  (void)vxProtectMemFree(b->hMemUK2);
  b->hMemUK2 = nullptr;
  EXPECT_EQ(internalSoftLogout(b, 1), 0);
  TlvNode r = TLVGetRootFromBuf(b);
  ASSERT_EQ(TLVGetChildCounter(r), 3u);
  EXPECT_EQ(TLVGetChildByNumber(r, 2).type, E_TLV_TYPE_USER);
  TlvNode user;
  (void)TLVInit(b, &user);
  ASSERT_EQ(tlvGetSubrootLevel1(E_TLV_TYPE_USER, &user), 1);
  EXPECT_EQ(TLVIsValid(TLVGetSonByType(user, E_TLV_TYPE_DECRYPTED, nullptr)), 0);
  ASSERT_EQ(vxSoftFlush(&ctx_), CKR_OK);
  closeToken();
  ASSERT_EQ(open(), CKR_OK);
  EXPECT_EQ(login(kPin), CKR_OK);
  EXPECT_EQ(getUserData(ctx_.softToken.pBuf), 1);
}

TEST_F(SoftLogin, RawKeyFilesSealTheirPrivateChanges) {
  TokenSpec s;
  s.rawKeys = true;
  s.pin = "0123456789abcdefFEDCBA9876543210";
  plug(buildTokenFile(s));
  ASSERT_EQ(open(), CKR_OK);
  EXPECT_EQ(login("short"), CKR_PIN_INCORRECT);
  ASSERT_EQ(login(s.pin), CKR_OK);
  EngineHandle h = createPrivate("raw key data");
  ASSERT_NE(h, 0u);
  ASSERT_EQ(vxSoftFlush(&ctx_), CKR_OK);
  closeToken();
  ASSERT_EQ(open(), CKR_OK);
  ASSERT_EQ(login(s.pin), CKR_OK);
  EXPECT_EQ(readValue(h), "raw key data");
}

}  // namespace
