// Binding token files to the computer or a USB drive: the request through the
// token object, the binding at the next good login checked against an
// independent computation of its keys (OpenSSL), logins of bound files on the
// same and on another computer or drive, PIN changes of bound files, and a
// binding that fails leaving the file as it was.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "PKCS11/PkcsTemplate.h"
#include "PKCS11/format.h"
#include "SOFTTOKEN/bind.h"
#include "SOFTTOKEN/identity.h"
#include "SOFTTOKEN/softslot.h"
#include "SOFTTOKEN/stinternal.h"
#include "SOFTTOKEN/stsign.h"
#include "SOFTTOKEN/unblock.h"
#include "SOFTTOKEN/vxvCreate.h"
#include "platform/linkaddr.h"
#include "platform/usbdrive.h"
#include "softtoken_fixture.h"
#include "varnex/vxc.h"
#include "varnex/vxck.h"
#include "varnex/vxprotect.h"

namespace {

using namespace sttest;

const unsigned char kText[] = "TestText-11";

// ---- Independent computations ----

Bytes sha1(const Bytes& x) {
  Bytes d(20);
  SHA1(x.data(), x.size(), d.data());
  return d;
}
// D(x) = SHA-1(64 zero bytes || SHA-1(x)).
Bytes wrapped(const Bytes& x) {
  Bytes b(64, 0);
  Bytes h = sha1(x);
  b.insert(b.end(), h.begin(), h.end());
  return sha1(b);
}
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes first16(const Bytes& b) { return Bytes(b.begin(), b.begin() + 16); }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes machineKey(const Bytes& entropy, const Bytes& mac) { return first16(wrapped(cat(entropy, mac))); }
Bytes pkcs12Raw(const Bytes& pass, const Bytes& salt, int iter, int id) {
  Bytes out(16);
  EXPECT_EQ(PKCS12_key_gen_uni(const_cast<unsigned char*>(pass.data()), int(pass.size()),
                               const_cast<unsigned char*>(salt.data()), int(salt.size()), id, iter, 16,
                               out.data(), EVP_sha1()),
            1);
  return out;
}

// ---- Scripted identities ----

Bytes gMac = {0x00, 0x1b, 0x21, 0x3a, 0x4f, 0x5e};
bool gMacMissing = false;
ifaddrs gIf[2];
sockaddr_ll gLl[2];

int fakeIfs(ifaddrs** out) {
  std::memset(gIf, 0, sizeof gIf);
  std::memset(gLl, 0, sizeof gLl);
  for (int i = 0; i < 2; ++i) {
    gLl[i].sll_family = AF_PACKET;
    gLl[i].sll_halen = 6;
    gIf[i].ifa_addr = reinterpret_cast<sockaddr*>(&gLl[i]);
    gIf[i].ifa_name = const_cast<char*>(i == 0 ? "lo" : "eth0");
  }
  gIf[0].ifa_flags = IFF_LOOPBACK;
  gIf[0].ifa_next = gMacMissing ? nullptr : &gIf[1];
  std::memcpy(gLl[1].sll_addr, gMac.data(), 6);
  *out = gIf;
  return 0;
}
void fakeIfsFree(ifaddrs*) {}

struct Drive {
  Bytes desc = {0x12, 0x01, 0x00, 0x02, 0, 0, 0, 0x40, 0x81, 0x07, 0x81, 0x55, 0x00, 0x01, 1, 2, 3, 1};
  Bytes vendor = {'S', 0, 'D', 0};
  Bytes product = {'C', 0, 'r', 0, 'u', 0};
  Bytes serial = {'4', 0, 'C', 0, '5', 0, '3', 0};
  bool missing = false;
} gDrive;

int fakeDrive(const char*, vx::UsbDriveInfo* info) {
  if (gDrive.missing) return -1;
  std::memcpy(info->descriptor, gDrive.desc.data(), 18);
  std::memcpy(info->manufacturer, gDrive.vendor.data(), gDrive.vendor.size());
  info->manufacturerLen = uint16_t(gDrive.vendor.size());
  std::memcpy(info->product, gDrive.product.data(), gDrive.product.size());
  info->productLen = uint16_t(gDrive.product.size());
  std::memcpy(info->serial, gDrive.serial.data(), gDrive.serial.size());
  info->serialLen = uint16_t(gDrive.serial.size());
  return 0;
}

// The flash key of a PIN as the drive above gives it (no volume serial).
Bytes flashKey(const std::string& pin) {
  Bytes desc = gDrive.desc;
  for (int off : {2, 8, 10, 12}) std::swap(desc[size_t(off)], desc[size_t(off) + 1]);
  Bytes k = text(pin);
  k = cat(k, Bytes(4, 0));
  k = cat(k, gDrive.serial);
  k = cat(k, gDrive.vendor);
  k = cat(k, gDrive.product);
  return cat(k, desc);
}

Bytes node(const Bytes& file, const std::vector<uint32_t>& path) {
  Bytes v;
  EXPECT_TRUE(findNode(file, path, &v, nullptr));
  return v;
}
uint32_t num(const Bytes& b) {
  uint32_t v = 0;
  for (uint8_t c : b) v = (v << 8) | c;
  return v;
}

class Bind : public SoftEngineFixture {
 protected:
  void SetUp() override {
    SoftEngineFixture::SetUp();
    gMac = {0x00, 0x1b, 0x21, 0x3a, 0x4f, 0x5e};
    gMacMissing = false;
    gDrive = Drive{};
    vx::seam::setIfAddrsSource(fakeIfs, fakeIfsFree);
    vx::seam::setUsbDriveSource(fakeDrive);
    vx::seam::setUnblockText(kText);
  }
  void TearDown() override {
    SoftEngineFixture::TearDown();
    vx::seam::setIfAddrsSource(nullptr, nullptr);
    vx::seam::setUsbDriveSource(nullptr);
    vx::seam::setUnblockText(nullptr);
  }
  // A VXV2 token with an SO (soRetry unblock items) and the given lock mode.
  void makeToken(CK_ULONG lockMode, CK_ULONG soRetry = 3) {
    const std::string prepared = std::string(std::getenv("HOME")) + "/prepared.vxv";
    SoftTokenCreateParams p;
    std::memset(&p, 0, sizeof p);
    p.versionID = ST_VERSION_VXV1;
    p.pFileName = prepared.c_str();
    (void)::unlink(prepared.c_str());
    (void)softSlotPlugOut(0, 0);
    ASSERT_EQ(vxSoftTokenCreate(&p), CKR_OK);
    plug(readBytes(prepared));
    ASSERT_EQ(open(), CKR_OK);
    ASSERT_EQ(initToken(lockMode, "so-pin-1", kPin, soRetry), CKR_OK);
    ASSERT_EQ(vxSoftFlush(&ctx_), CKR_OK);
    ASSERT_EQ(relock(), CKR_OK);
  }
  // Initialises the open token with the given SO and user PINs and lock mode.
  CK_RV initToken(CK_ULONG lockMode, const char* soPin, const char* userPin, CK_ULONG soRetry = 3) {
    TokenFormatParams f;
    formatInit(&f);
    VX_PROTECT_HANDLE h = nullptr;
    EXPECT_EQ(vxProtectMemSet(userPin, std::strlen(userPin), VX_PROTECT_LOCKED | VX_PROTECT_ENCRYPT, &h), 0u);
    f.userPin = h;
    f.userPinLen = std::strlen(userPin);
    EXPECT_EQ(formatSetSoPin(&f, reinterpret_cast<const unsigned char*>(soPin), std::strlen(soPin)), CKR_OK);
    f.soRetryMax = soRetry;
    TemplateAttr* a = nullptr;
    EXPECT_EQ(tAddValue(&f.tokenObject, VXCKA_CRYPTO_LOCK_MODE, lockMode, &a), CKR_OK);
    if (a != nullptr) a->adjusted = 0;
    const CK_RV rv = vxSoftInitToken(&ctx_, &f);
    formatFree(&f);
    return rv;
  }
  CK_RV login(const char* pin) {
    return vxSoftLoginUser(&ctx_, reinterpret_cast<const unsigned char*>(pin), std::strlen(pin));
  }
  CK_RV setLockState(CK_ULONG v) {
    Template t;
    tInit(&t);
    TemplateAttr* a = nullptr;
    EXPECT_EQ(tAddValue(&t, VXCKA_CRYPTO_LOCK_STATE, v, &a), CKR_OK);
    CK_RV rv = vxSoftUpdateObject(&ctx_, TLV_TOKEN_FEATURE_OBJECT_ID, &t);
    tFree(&t);
    return rv;
  }
  Bytes saved() {
    EXPECT_EQ(vxSoftFlush(&ctx_), CKR_OK);
    return readBytes(path_);
  }
  Bytes image() {
    TlvBuffer* b = ctx_.softToken.pBuf;
    return Bytes(b->pFileBuffer, b->pFileBuffer + tlvUsedSize(b));
  }
  uint32_t retryInFile() { return num(node(saved(), {E_TLV_TYPE_USER, E_TLV_TYPE_RETRY_CURRENT})); }
  static constexpr const char* kPin = "user-pin";
};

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
