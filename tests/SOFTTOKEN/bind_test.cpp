// Binding token files to the computer or a USB drive: the request through the
// token object, the binding at the next good login checked against an
// independent computation of its keys (OpenSSL), logins of bound files on the
// same and on another computer or drive, PIN changes of bound files, and a
// binding that fails leaving the file as it was.
#include <gtest/gtest.h>

#include "bind_fixture.h"

namespace {

using namespace bindtest;

class Bind : public BindFixture {};

TEST_F(Bind, RequestOnlyOnceAndOnlyWhereAsked) {
  makeToken(1);
  EXPECT_EQ(num(node(saved(), {E_TLV_TYPE_HEADER, E_TLV_TYPE_LOCK_STATUS})), 0u);
  EXPECT_EQ(setLockState(2), CKR_ATTRIBUTE_VALUE_INVALID);
  ASSERT_EQ(setLockState(1), CKR_OK);
  const Bytes f = saved();
  EXPECT_EQ(num(node(f, {E_TLV_TYPE_HEADER, E_TLV_TYPE_LOCK_STATUS})), 1u);
  // The new state is signed.
  EXPECT_EQ(vxGetUpdateOrCheckReadOnlyHash(&ctx_.slot, ctx_.softToken.pBuf, 0), CKR_OK);
  // A second request: the state is no longer 0.
  EXPECT_EQ(vxv2LockActivate(&ctx_), CKR_CANT_LOCK);
  EXPECT_EQ(setLockState(1), CKR_ATTRIBUTE_VALUE_INVALID);
  // Files that ask for no binding, and VXV1 files, cannot be bound.
  for (uint32_t ver : {0x00010000u, 0x00020000u}) {
    closeToken();
    TokenSpec s;
    s.version = ver;
    s.lockFields = ver == 0x00020000u;
    (void)softSlotPlugOut(0, 0);
    plug(buildTokenFile(s));
    ASSERT_EQ(open(), CKR_OK);
    EXPECT_EQ(vxv2LockActivate(&ctx_), CKR_CANT_LOCK);
    EXPECT_EQ(setLockState(1), CKR_ATTRIBUTE_VALUE_INVALID);
  }
}

TEST_F(Bind, ComputerBindingKeysAndLogins) {
  makeToken(1);
  const Bytes unbound = saved();
  EXPECT_EQ(node(unbound, {E_TLV_TYPE_USER, E_TLV_TYPE_DATA_KEY}).size(), 16u);
  ASSERT_EQ(vxv2LockActivate(&ctx_), CKR_OK);
  ASSERT_EQ(login(kPin), CKR_OK);
  EXPECT_EQ(ctx_.softToken.pBuf->user, 1u);
  const Bytes f = saved();
  EXPECT_EQ(num(node(f, {E_TLV_TYPE_HEADER, E_TLV_TYPE_LOCK_STATUS})), 2u);
  EXPECT_EQ(vxGetUpdateOrCheckReadOnlyHash(&ctx_.slot, ctx_.softToken.pBuf, 0), CKR_OK);
  // DATA_KEY is MK || K2 under the machine key of the PIN; K2 keys the HMAC
  // and MK still opens ENCRYPTED, which is unchanged.
  const Bytes dk = node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_DATA_KEY});
  ASSERT_EQ(dk.size(), 32u);
  const Bytes entropy = first16(wrapped(text(kPin)));
  const Bytes set = aes(EVP_aes_128_ecb(), false, machineKey(entropy, gMac), {}, dk, false);
  const Bytes mk = first16(set), k2(set.begin() + 16, set.end());
  const Bytes enc = node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_ENCRYPTED});
  EXPECT_EQ(enc, node(unbound, {E_TLV_TYPE_USER, E_TLV_TYPE_ENCRYPTED}));
  EXPECT_EQ(hmac(k2, enc), node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_HMAC}));
  EXPECT_EQ(aes(EVP_aes_128_cbc(), false, mk, node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_IV}), enc, true).size(),
            0u);
  // The unblock list (3 items) is encrypted under the unblock-section key.
  const Bytes list = node(f, {E_TLV_TYPE_ADMIN, E_TLV_TYPE_SO_UNBLOCK_KEYS});
  EXPECT_EQ(list.size(), 128u);
  const Bytes ukey = machineKey(first16(wrapped(Bytes(kText, kText + 11))), gMac);
  EXPECT_EQ(aes(EVP_aes_128_cbc(), false, ukey, Bytes(16, 0), list, true),
            node(unbound, {E_TLV_TYPE_ADMIN, E_TLV_TYPE_SO_UNBLOCK_KEYS}));
  // Private data open for the bound login, and again after a reload.
  EXPECT_EQ(getUserData(ctx_.softToken.pBuf), 1);
  ASSERT_EQ(vxSoftLogout(&ctx_), CKR_OK);
  ASSERT_EQ(vxSoftFlush(&ctx_), CKR_OK);
  ASSERT_EQ(relock(), CKR_OK);
  EXPECT_EQ(login("wrong-pin"), CKR_PIN_INCORRECT);
  ASSERT_EQ(login(kPin), CKR_OK);
  EXPECT_EQ(getUserData(ctx_.softToken.pBuf), 1);
  // PIN-derived keys do not exist for this file.
  unsigned char out[16];
  EXPECT_EQ(vxvGetPbePkcs12Key(ctx_.softToken.pBuf, vxCryptoAlgSHA1, out, 1, out, 1, 1, 1, out, 16),
            CKR_FUNCTION_NOT_SUPPORTED);
  // On another computer (another first address) the PIN no longer opens it.
  ASSERT_EQ(vxSoftLogout(&ctx_), CKR_OK);
  gMac[5] ^= 1;
  EXPECT_EQ(login(kPin), CKR_PIN_INCORRECT);
  EXPECT_EQ(retryInFile(), 9u);  // counted as a wrong PIN
  gMac[5] ^= 1;
  EXPECT_EQ(login(kPin), CKR_OK);
}

TEST_F(Bind, PinChangeOfAComputerBoundFileMakesANewKeySet) {
  makeToken(1);
  ASSERT_EQ(vxv2LockActivate(&ctx_), CKR_OK);
  ASSERT_EQ(login(kPin), CKR_OK);
  const Bytes before = saved();
  ASSERT_EQ(vxSoftSetUserPin(&ctx_, reinterpret_cast<const unsigned char*>(kPin), 8,
                             reinterpret_cast<const unsigned char*>("new-pin-2"), 9, 0),
            CKR_OK);
  const Bytes f = saved();
  const Bytes dk = node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_DATA_KEY});
  ASSERT_EQ(dk.size(), 32u);
  EXPECT_NE(dk, node(before, {E_TLV_TYPE_USER, E_TLV_TYPE_DATA_KEY}));
  const Bytes set =
      aes(EVP_aes_128_ecb(), false, machineKey(first16(wrapped(text("new-pin-2"))), gMac), {}, dk, false);
  EXPECT_EQ(hmac(Bytes(set.begin() + 16, set.end()), node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_ENCRYPTED})),
            node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_HMAC}));
  ASSERT_EQ(relock(), CKR_OK);
  EXPECT_EQ(login(kPin), CKR_PIN_INCORRECT);
  EXPECT_EQ(login("new-pin-2"), CKR_OK);
  EXPECT_EQ(getUserData(ctx_.softToken.pBuf), 1);
}

// A bound token is re-initialised by its SO: the SO PIN is checked against
// the first item of the encrypted unblock list.
TEST_F(Bind, ReinitialisingAComputerBoundTokenChecksTheSoPin) {
  makeToken(1);
  ASSERT_EQ(vxv2LockActivate(&ctx_), CKR_OK);
  ASSERT_EQ(login(kPin), CKR_OK);
  const Bytes bound = saved();
  ASSERT_EQ(num(node(bound, {E_TLV_TYPE_HEADER, E_TLV_TYPE_LOCK_STATUS})), 2u);
  ASSERT_EQ(relock(), CKR_OK);
  EXPECT_EQ(initToken(1, "so-pin-X", "other-pin"), CKR_PIN_INCORRECT);
  EXPECT_EQ(saved(), bound);
  ASSERT_EQ(relock(), CKR_OK);
  EXPECT_EQ(login(kPin), CKR_OK);
  ASSERT_EQ(relock(), CKR_OK);
  ASSERT_EQ(initToken(1, "so-pin-1", "other-pin"), CKR_OK);
  ASSERT_EQ(vxSoftFlush(&ctx_), CKR_OK);
  ASSERT_EQ(relock(), CKR_OK);
  EXPECT_EQ(login(kPin), CKR_PIN_INCORRECT);
  EXPECT_EQ(login("other-pin"), CKR_OK);
}

TEST_F(Bind, AFailedBindingLeavesTheFileAsItWas) {
  struct Case {
    const char* name;
    CK_ULONG mode;
    void (*fail)(TokenContext*);
    void (*mend)(TokenContext*);
  };
  const Case cases[] = {
      {"no computer identity", 1, [](TokenContext*) { gMacMissing = true; },
       [](TokenContext*) { gMacMissing = false; }},
      {"file on a disk without USB device", 2, [](TokenContext*) { gDrive.missing = true; },
       [](TokenContext*) { gDrive.missing = false; }},
      {"no unblock item left", 1,
       [](TokenContext* c) { ASSERT_EQ(vxUpdateUnblockingItems(c->softToken.pBuf, 0, nullptr, 0), CKR_OK); },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    closeToken();
    makeToken(c.mode);
    ASSERT_EQ(vxv2LockActivate(&ctx_), CKR_OK);
    c.fail(&ctx_);
    const Bytes requested = saved();
    const Bytes img = image();
    EXPECT_EQ(login(kPin), CKR_DEVICE_ERROR);
    EXPECT_EQ(ctx_.softToken.pBuf->user, 0u);
    EXPECT_EQ(image(), img);
    EXPECT_EQ(ctx_.softToken.pBuf->bDirty, 0u);
    EXPECT_EQ(saved(), requested);  // nothing changed, the try not counted
    if (c.mend == nullptr) continue;
    c.mend(&ctx_);
    ASSERT_EQ(login(kPin), CKR_OK);
    EXPECT_EQ(num(node(saved(), {E_TLV_TYPE_HEADER, E_TLV_TYPE_LOCK_STATUS})), 2u);
  }
}

TEST_F(Bind, DriveBindingKeysAndLogins) {
  makeToken(2);
  const Bytes unbound = saved();
  ASSERT_EQ(vxv2LockActivate(&ctx_), CKR_OK);
  ASSERT_EQ(login(kPin), CKR_OK);
  const Bytes f = saved();
  EXPECT_EQ(num(node(f, {E_TLV_TYPE_HEADER, E_TLV_TYPE_LOCK_STATUS})), 2u);
  EXPECT_EQ(vxGetUpdateOrCheckReadOnlyHash(&ctx_.slot, ctx_.softToken.pBuf, 0), CKR_OK);
  // K1 and K2 come from the raw flash key of the PIN.
  const Bytes fk = flashKey(kPin);
  const Bytes salt1 = node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_PBE, E_TLV_TYPE_SALT1});
  const Bytes salt2 = node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_PBE, E_TLV_TYPE_SALT2});
  const Bytes k1 = pkcs12Raw(fk, salt1, 2000, 1), k2 = pkcs12Raw(fk, salt2, 2001, 3);
  const Bytes dk = node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_DATA_KEY});
  ASSERT_EQ(dk.size(), 16u);
  const Bytes mk = aes(EVP_aes_128_ecb(), false, k1, {}, dk, false);
  const Bytes enc = node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_ENCRYPTED});
  EXPECT_EQ(hmac(k2, enc), node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_HMAC}));
  EXPECT_EQ(aes(EVP_aes_128_cbc(), false, mk, node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_IV}), enc, true).size(),
            0u);
  // The unblock list is encrypted under D(flash key without PIN).
  const Bytes list = node(f, {E_TLV_TYPE_ADMIN, E_TLV_TYPE_SO_UNBLOCK_KEYS});
  EXPECT_EQ(aes(EVP_aes_128_cbc(), false, first16(wrapped(flashKey(""))), Bytes(16, 0), list, true),
            node(unbound, {E_TLV_TYPE_ADMIN, E_TLV_TYPE_SO_UNBLOCK_KEYS}));
  ASSERT_EQ(vxSoftLogout(&ctx_), CKR_OK);
  ASSERT_EQ(relock(), CKR_OK);
  ASSERT_EQ(login(kPin), CKR_OK);
  EXPECT_EQ(getUserData(ctx_.softToken.pBuf), 1);
  ASSERT_EQ(vxSoftLogout(&ctx_), CKR_OK);
  // The same model with another serial string: refused as a wrong PIN.
  gDrive.serial[0] = '5';
  EXPECT_EQ(login(kPin), CKR_PIN_INCORRECT);
  gDrive.serial[0] = '4';
  // A PIN change binds the new PIN to the drive too.
  ASSERT_EQ(vxSoftSetUserPin(&ctx_, reinterpret_cast<const unsigned char*>(kPin), 8,
                             reinterpret_cast<const unsigned char*>("new-pin-2"), 9, 0),
            CKR_OK);
  const Bytes g = saved();
  const Bytes s1 = node(g, {E_TLV_TYPE_USER, E_TLV_TYPE_PBE, E_TLV_TYPE_SALT1});
  const Bytes mk2 = aes(EVP_aes_128_ecb(), false, pkcs12Raw(flashKey("new-pin-2"), s1, 2000, 1), {},
                        node(g, {E_TLV_TYPE_USER, E_TLV_TYPE_DATA_KEY}), false);
  EXPECT_EQ(mk2, mk);
  ASSERT_EQ(relock(), CKR_OK);
  EXPECT_EQ(login("new-pin-2"), CKR_OK);
}

TEST_F(Bind, KeyLengthRules) {
  unsigned char out[20];
  uint32_t len = 20;
  const Bytes pin = text("1234");
  ASSERT_EQ(vxv2GetUserEntropyData(pin.data(), 4, out, &len), CKR_OK);
  EXPECT_EQ(len, 20u);
  EXPECT_EQ(Bytes(out, out + 20), wrapped(pin));
  len = 18;
  ASSERT_EQ(vxv2GetUserEntropyData(pin.data(), 4, out, &len), CKR_OK);
  EXPECT_EQ(len, 18u);
  len = 15;
  EXPECT_EQ(vxv2GetUserEntropyData(pin.data(), 4, out, &len), CKR_ARGUMENTS_BAD);
  len = 15;
  EXPECT_EQ(vxv2MachineUniqueKey(out, 16, out, &len), CKR_ARGUMENTS_BAD);
  len = 16;
  const Bytes e(16, 0x5A);
  ASSERT_EQ(vxv2MachineUniqueKey(e.data(), 16, out, &len), CKR_OK);
  EXPECT_EQ(Bytes(out, out + 16), machineKey(e, gMac));
  gMacMissing = true;
  len = 16;
  EXPECT_EQ(vxv2MachineUniqueKey(e.data(), 16, out, &len), CK_RV(0xFFFFFFFFu));
}

TEST_F(Bind, RequestAndBindingThroughTheModule) {
  makeToken(1);
  const Bytes file = readBytes(path_);
  closeToken();
  (void)softSlotPlugOut(0, 0);
  std::string sysPath;
  systemSetUp(file, &sysPath);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(C_OpenSession(softSlotId(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
  CK_OBJECT_CLASS cls = CKO_HW_FEATURE;
  CK_HW_FEATURE_TYPE type = vxckh_TokenObject;
  CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_HW_FEATURE_TYPE, &type, sizeof type}};
  CK_OBJECT_HANDLE o = 0;
  CK_ULONG found = 0;
  ASSERT_EQ(C_FindObjectsInit(h, find, 2), CKR_OK);
  ASSERT_EQ(C_FindObjects(h, &o, 1, &found), CKR_OK);
  ASSERT_EQ(C_FindObjectsFinal(h), CKR_OK);
  ASSERT_EQ(found, 1u);
  auto state = [&] {
    CK_ULONG v = 99;
    CK_ATTRIBUTE a = {VXCKA_CRYPTO_LOCK_STATE, &v, sizeof v};
    EXPECT_EQ(C_GetAttributeValue(h, o, &a, 1), CKR_OK);
    return v;
  };
  EXPECT_EQ(state(), 0u);
  CK_ULONG one = 1;
  CK_ATTRIBUTE set = {VXCKA_CRYPTO_LOCK_STATE, &one, sizeof one};
  // Changing the token object needs the user; the binding follows at the
  // next good login.
  ASSERT_EQ(C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), 8), CKR_OK);
  ASSERT_EQ(C_SetAttributeValue(h, o, &set, 1), CKR_OK);
  EXPECT_EQ(state(), 1u);
  EXPECT_NE(C_SetAttributeValue(h, o, &set, 1), CKR_OK);  // only once
  ASSERT_EQ(C_Logout(h), CKR_OK);
  EXPECT_EQ(state(), 1u);
  ASSERT_EQ(C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), 8), CKR_OK);
  EXPECT_EQ(state(), 2u);
  ASSERT_EQ(C_Logout(h), CKR_OK);
  // On another computer the same PIN is refused.
  gMac[1] ^= 0x40;
  EXPECT_EQ(C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), 8),
            CKR_PIN_INCORRECT);
  gMac[1] ^= 0x40;
  EXPECT_EQ(C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), 8), CKR_OK);
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(node(readBytes(sysPath), {E_TLV_TYPE_USER, E_TLV_TYPE_DATA_KEY}).size(), 32u);
  systemTearDown();
}

}  // namespace
