// Shared by the binding and unblocking tests: independent computations of
// the binding keys (OpenSSL), scripted computer and USB drive identities, and
// a fixture serving a VXV2 token with an SO and a binding mode.
#pragma once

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

namespace bindtest {

using namespace sttest;

// Gives the binding tests a second, OpenSSL-based way to compute the expected keys, and replaces
// the identity of the computer and the drive with data the tests control. The sources read the
// globals gMac, gMacMissing and gDrive at each call, so a test "moves" a token to another machine
// by changing a global between two logins. BindFixture resets these globals, installs the sources
// and builds a token whose file the helpers then read back node by node.
inline const unsigned char kText[] = "TestText-11";

// ---- Independent computations ----

inline Bytes sha1(const Bytes& x) {
  Bytes d(20);
  SHA1(x.data(), x.size(), d.data());
  return d;
}
// D(x) = SHA-1(64 zero bytes || SHA-1(x)).
inline Bytes wrapped(const Bytes& x) {
  Bytes b(64, 0);
  Bytes h = sha1(x);
  b.insert(b.end(), h.begin(), h.end());
  return sha1(b);
}
inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Needs at least 16 bytes of input; all callers here pass 20-byte digests or longer key sets.
inline Bytes first16(const Bytes& b) { return Bytes(b.begin(), b.begin() + 16); }
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// The order matters: the entropy comes first, then the address, and the digest of both is cut to
// 16 bytes.
inline Bytes machineKey(const Bytes& entropy, const Bytes& mac) { return first16(wrapped(cat(entropy, mac))); }
// The "uni" variant takes the password bytes as they are. The other OpenSSL variants convert text
// first, which would spoil a binary flash key. In PKCS#12, id 1 derives an encryption key and id 3
// a MAC key.
inline Bytes pkcs12Raw(const Bytes& pass, const Bytes& salt, int iter, int id) {
  Bytes out(16);
  EXPECT_EQ(PKCS12_key_gen_uni(const_cast<unsigned char*>(pass.data()), int(pass.size()),
                               const_cast<unsigned char*>(salt.data()), int(salt.size()), id, iter, 16,
                               out.data(), EVP_sha1()),
            1);
  return out;
}

// ---- Scripted identities ----

inline Bytes gMac = {0x00, 0x1b, 0x21, 0x3a, 0x4f, 0x5e};
inline bool gMacMissing = false;
// Static storage, because the list is still read after fakeIfs has returned.
inline ifaddrs gIf[2];
inline sockaddr_ll gLl[2];

// Puts a loopback entry with an all-zero address ahead of eth0, so code that takes the first entry
// without checking its flags gets the wrong address.
inline int fakeIfs(ifaddrs** out) {
  std::memset(gIf, 0, sizeof gIf);
  std::memset(gLl, 0, sizeof gLl);
  for (int i = 0; i < 2; ++i) {
    gLl[i].sll_family = AF_PACKET;
    gLl[i].sll_halen = 6;
    gIf[i].ifa_addr = reinterpret_cast<sockaddr*>(&gLl[i]);
    gIf[i].ifa_name = const_cast<char*>(i == 0 ? "lo" : "eth0");
  }
  gIf[0].ifa_flags = IFF_LOOPBACK;
  // Cutting the list after loopback leaves a computer with no usable address.
  gIf[0].ifa_next = gMacMissing ? nullptr : &gIf[1];
  std::memcpy(gLl[1].sll_addr, gMac.data(), 6);
  *out = gIf;
  return 0;
}
// Nothing to release, since the list lives in the globals.
inline void fakeIfsFree(ifaddrs*) {}

struct Drive {
  Bytes desc = {0x12, 0x01, 0x00, 0x02, 0, 0, 0, 0x40, 0x81, 0x07, 0x81, 0x55, 0x00, 0x01, 1, 2, 3, 1};
  Bytes vendor = {'S', 0, 'D', 0};
  Bytes product = {'C', 0, 'r', 0, 'u', 0};
  Bytes serial = {'4', 0, 'C', 0, '5', 0, '3', 0};
  bool missing = false;
};
inline Drive gDrive;

// Lengths are given in bytes, not characters: the vendor string has 4 bytes for two letters.
inline int fakeDrive(const char*, vx::UsbDriveInfo* info) {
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
inline Bytes flashKey(const std::string& pin) {
  Bytes desc = gDrive.desc;
  // Swaps the bytes of the four 16-bit fields, so 00 02 at offset 2 becomes 02 00. Works on a
  // copy; gDrive stays as it is.
  for (int off : {2, 8, 10, 12}) std::swap(desc[size_t(off)], desc[size_t(off) + 1]);
  Bytes k = text(pin);
  // Four zero bytes hold the place of the absent volume serial.
  k = cat(k, Bytes(4, 0));
  k = cat(k, gDrive.serial);
  k = cat(k, gDrive.vendor);
  k = cat(k, gDrive.product);
  return cat(k, desc);
}

inline Bytes node(const Bytes& file, const std::vector<uint32_t>& path) {
  Bytes v;
  EXPECT_TRUE(findNode(file, path, &v, nullptr));
  return v;
}
// Reads big-endian: 01 02 gives 258. Empty input gives 0, and beyond four bytes only the last four
// count.
inline uint32_t num(const Bytes& b) {
  uint32_t v = 0;
  for (uint8_t c : b) v = (v << 8) | c;
  return v;
}

class BindFixture : public SoftEngineFixture {
 protected:
  void SetUp() override {
    SoftEngineFixture::SetUp();
    // Tests alter these globals, so each one must start from the same identity.
    gMac = {0x00, 0x1b, 0x21, 0x3a, 0x4f, 0x5e};
    gMacMissing = false;
    gDrive = Drive{};
    vx::seam::setIfAddrsSource(fakeIfs, fakeIfsFree);
    vx::seam::setUsbDriveSource(fakeDrive);
    vx::seam::setUnblockText(kText);
  }
  void TearDown() override {
    // The base class goes first, while the scripted sources are still installed.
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
    // A failed ASSERT leaves only makeToken, not the calling test.
    ASSERT_EQ(vxSoftTokenCreate(&p), CKR_OK);
    plug(readBytes(prepared));
    ASSERT_EQ(open(), CKR_OK);
    ASSERT_EQ(initToken(lockMode, "so-pin-1", kPin, soRetry), CKR_OK);
    // Flushed before relock, so the new state is in the file by then.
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
    // The EXPECT above does not stop the function, so the pointer may still be null here.
    if (a != nullptr) a->adjusted = 0;
    const CK_RV rv = vxSoftInitToken(&ctx_, &f);
    formatFree(&f);
    return rv;
  }
  CK_RV login(const char* pin) {
    return vxSoftLoginUser(&ctx_, reinterpret_cast<const unsigned char*>(pin), std::strlen(pin));
  }
  // Takes the route of an attribute change on the token object, with its value checks, instead of
  // calling vxv2LockActivate directly.
  CK_RV setLockState(CK_ULONG v) {
    Template t;
    tInit(&t);
    TemplateAttr* a = nullptr;
    EXPECT_EQ(tAddValue(&t, VXCKA_CRYPTO_LOCK_STATE, v, &a), CKR_OK);
    CK_RV rv = vxSoftUpdateObject(&ctx_, TLV_TOKEN_FEATURE_OBJECT_ID, &t);
    tFree(&t);
    return rv;
  }
  // Flushes first, so pending changes are part of the bytes returned.
  Bytes saved() {
    EXPECT_EQ(vxSoftFlush(&ctx_), CKR_OK);
    return readBytes(path_);
  }
  // Copies the used part of the buffer in memory without flushing, which lets a test compare
  // memory and file separately.
  Bytes image() {
    TlvBuffer* b = ctx_.softToken.pBuf;
    return Bytes(b->pFileBuffer, b->pFileBuffer + tlvUsedSize(b));
  }
  uint32_t retryInFile() { return num(node(saved(), {E_TLV_TYPE_USER, E_TLV_TYPE_RETRY_CURRENT})); }
  static constexpr const char* kPin = "user-pin";
};

}  // namespace bindtest
