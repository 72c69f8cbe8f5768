// Token file creation and re-initialisation: the layout of a prepared file,
// creation never replacing a file, the request checks of InitToken, the
// rebuilt image (counters, keys, must-change bytes, PIN history, kept serial),
// a failed rebuild leaving the open image as it was, VXV2 images with signed
// read-only data, and VXC_PrepareSoftwarvIvizu through the module.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "PKCS11/PkcsObject.h"
#include "PKCS11/format.h"
#include "SOFTTOKEN/softslot.h"
#include "SOFTTOKEN/stinternal.h"
#include "SOFTTOKEN/stsign.h"
#include "SOFTTOKEN/vxvCreate.h"
#include "softtoken_fixture.h"
#include "varnex/vxc.h"
#include "varnex/vxck.h"
#include "varnex/vxprop.h"

namespace {

using namespace sttest;

std::string home() { return std::getenv("HOME"); }

uint32_t rd(const Bytes& b) {
  uint32_t v = 0;
  for (uint8_t c : b) v = (v << 8) | c;
  return v;
}

// The tags of a node's children, in file order (path from the root).
std::vector<uint32_t> childTags(const Bytes& file, const std::vector<uint32_t>& path) {
  Bytes value;
  std::vector<uint32_t> tags;
  if (!path.empty() && !findNode(file, path, &value, nullptr)) return tags;
  if (path.empty()) value.assign(file.begin() + 6 + 8, file.end());
  for (size_t p = 0; p + 8 <= value.size();) {
    uint32_t tag = rd(Bytes(value.begin() + long(p), value.begin() + long(p) + 4));
    int32_t len = int32_t(rd(Bytes(value.begin() + long(p) + 4, value.begin() + long(p) + 8)));
    tags.push_back(tag);
    p += 8 + size_t(len < 0 ? -int64_t(len) : len);
  }
  return tags;
}

// An attribute of the first object in PUBLIC (the last one made).
Bytes attr(const Bytes& file, uint32_t type) {
  Bytes v;
  EXPECT_TRUE(findNode(file, {E_TLV_TYPE_PUBLIC, E_TLV_TYPE_OBJECT, type}, &v, nullptr)) << std::hex << type;
  return v;
}
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes node(const Bytes& file, const std::vector<uint32_t>& path) {
  Bytes v;
  EXPECT_TRUE(findNode(file, path, &v, nullptr));
  return v;
}

CK_RV prepare(const std::string& path) {
  SoftTokenCreateParams p;
  std::memset(&p, 0, sizeof p);
  p.versionID = ST_VERSION_VXV1;
  p.pFileName = path.c_str();
  return vxSoftTokenCreate(&p);
}

TEST(VxvPrepare, PreparedFileLayout) {
  const std::string a = home() + "/a.vxv", b = home() + "/b.vxv";
  ::unlink(a.c_str());  // names other tests of this binary use too
  ::unlink(b.c_str());
  ASSERT_EQ(prepare(a), CKR_OK);
  ASSERT_EQ(prepare(b), CKR_OK);
  const Bytes fa = readBytes(a), fb = readBytes(b);
  struct stat s;
  ASSERT_EQ(::stat(a.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  EXPECT_EQ(childTags(fa, {}), (std::vector<uint32_t>{E_TLV_TYPE_HEADER, E_TLV_TYPE_PUBLIC}));
  EXPECT_EQ(childTags(fa, {E_TLV_TYPE_HEADER}),
            (std::vector<uint32_t>{E_TLV_TYPE_VERSION, E_TLV_TYPE_TOKENID, E_TLV_TYPE_NEXT_OBJECTID}));
  EXPECT_EQ(rd(node(fa, {E_TLV_TYPE_HEADER, E_TLV_TYPE_VERSION})), ST_VERSION_VXV1);
  EXPECT_EQ(rd(node(fa, {E_TLV_TYPE_HEADER, E_TLV_TYPE_NEXT_OBJECTID})), 257u);
  EXPECT_EQ(node(fa, {E_TLV_TYPE_HEADER, E_TLV_TYPE_TOKENID}).size(), 8u);
  EXPECT_NE(node(fa, {E_TLV_TYPE_HEADER, E_TLV_TYPE_TOKENID}), node(fb, {E_TLV_TYPE_HEADER, E_TLV_TYPE_TOKENID}));
  EXPECT_EQ(childTags(fa, {E_TLV_TYPE_PUBLIC}).size(), 1u);
  // The object lists OBJECTID first and its attributes in reverse order of making.
  const auto tags = childTags(fa, {E_TLV_TYPE_PUBLIC, E_TLV_TYPE_OBJECT});
  ASSERT_GE(tags.size(), 6u);
  EXPECT_EQ(tags[0], E_TLV_TYPE_OBJECTID);
  EXPECT_EQ(tags[1], CKA_CLASS);
  EXPECT_EQ(tags.back(), VXCKA_MASS_STORAGE_PRESENT);
  EXPECT_EQ(rd(attr(fa, E_TLV_TYPE_OBJECTID)), 1u);
  EXPECT_EQ(rd(attr(fa, VXCKA_FORMAT_VERSION)), 1u);
  EXPECT_EQ(str(attr(fa, VXCKA_MODEL)), "ST01");
  EXPECT_EQ(str(attr(fa, VXCKA_PRODUCT_NAME)), "Varnex Spare");
  EXPECT_EQ(attr(fa, CKA_LABEL).size(), 0u);
  for (CK_ULONG t : {VXCKA_RETRY_USER, VXCKA_RETRY_USER_MAX, VXCKA_USER_PIN_AGE}) EXPECT_EQ(rd(attr(fa, t)), 0xFFFFFFFFu);
  EXPECT_EQ(attr(fa, VXCKA_INIT_PKI_VERSION), (Bytes{5, 0}));
  EXPECT_EQ(attr(fa, VXCKA_PRODUCTION_DATE).size(), 8u);
  EXPECT_EQ(attr(fa, CKA_MODIFIABLE), Bytes{1});
  EXPECT_EQ(rd(attr(fa, CKA_HW_FEATURE_TYPE)), vxckh_TokenObject);
}

TEST(VxvPrepare, NeverReplacesATokenFile) {
  const std::string path = home() + "/kept.vxv";
  writeBytes(path, Bytes{1, 2, 3});
  EXPECT_NE(prepare(path), CKR_OK);
  EXPECT_EQ(readBytes(path), (Bytes{1, 2, 3}));
  // An empty file is filled; a prepared one is not prepared again.
  const std::string empty = home() + "/empty.vxv";
  writeBytes(empty, Bytes{});
  EXPECT_EQ(prepare(empty), CKR_OK);
  const Bytes first = readBytes(empty);
  EXPECT_GT(first.size(), 100u);
  EXPECT_NE(prepare(empty), CKR_OK);
  EXPECT_EQ(readBytes(empty), first);
  // A folder that does not exist: nothing is made.
  EXPECT_NE(prepare(home() + "/no/such/dir/x.vxv"), CKR_OK);
  // A failed write leaves no half file behind.
  vx::seam::vxvBuildFault = [](int step) { return step == 10 ? 1 : 0; };
  EXPECT_EQ(prepare(home() + "/failed.vxv"), CKR_DEVICE_ERROR);
  vx::seam::vxvBuildFault = nullptr;
  EXPECT_FALSE(fileExists(home() + "/failed.vxv"));
}

// A file another user planted where the token is to be made is never filled:
// neither a link (to an empty file of any mode) nor a file of another owner
// or that others may open; the caller's own empty file is made private.
TEST(VxvPrepare, APlantedFileOrLinkIsNeverFilled) {
  const std::string target = home() + "/planted-target", link = home() + "/planted-link.vxv";
  ::unlink(target.c_str());
  ::unlink(link.c_str());
  writeBytes(target, Bytes{});
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_NE(prepare(link), CKR_OK);
  struct stat s;
  ASSERT_EQ(::stat(target.c_str(), &s), 0);
  EXPECT_EQ(s.st_size, 0);
  EXPECT_EQ(s.st_mode & 07777, 0644u);
  ASSERT_EQ(::lstat(link.c_str(), &s), 0);
  EXPECT_TRUE(S_ISLNK(s.st_mode));
  // A second name of somebody's file is refused too.
  const std::string hard = home() + "/planted-hard.vxv";
  ::unlink(hard.c_str());
  ASSERT_EQ(::link(target.c_str(), hard.c_str()), 0);
  EXPECT_NE(prepare(hard), CKR_OK);
  EXPECT_TRUE(readBytes(target).empty());
  // A FIFO neither stalls the call nor is taken.
  const std::string fifo = home() + "/planted-fifo.vxv";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  EXPECT_NE(prepare(fifo), CKR_OK);
  // The caller's own empty file, open to everybody, becomes a private token.
  const std::string own = home() + "/planted-own.vxv";
  ::unlink(own.c_str());
  writeBytes(own, Bytes{});
  ASSERT_EQ(::chmod(own.c_str(), 0666), 0);
  EXPECT_EQ(prepare(own), CKR_OK);
  ASSERT_EQ(::stat(own.c_str(), &s), 0);
  EXPECT_GT(s.st_size, 100);
  EXPECT_EQ(s.st_mode & 07777, 0600u);
  // Another user's empty file, mode 0666: refused, left as it was.
  if (::geteuid() == 0) {
    const std::string foreign = home() + "/planted-foreign.vxv";
    ::unlink(foreign.c_str());
    writeBytes(foreign, Bytes{});
    ASSERT_EQ(::chmod(foreign.c_str(), 0666), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 54321, 54321), 0);
    EXPECT_NE(prepare(foreign), CKR_OK);
    ASSERT_EQ(::stat(foreign.c_str(), &s), 0);
    EXPECT_EQ(s.st_size, 0);
    EXPECT_EQ(s.st_uid, 54321u);
    ::unlink(foreign.c_str());
  } else {
    std::printf("[ SKIPPED  ] the file of another owner needs root\n");
  }
  for (const std::string& p : {target, link, hard, fifo, own}) ::unlink(p.c_str());
}

TEST(VxvPrepare, ExportedCall) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  const std::string path = home() + "/exported.vxv";
  EXPECT_EQ(VXC_PrepareSoftwarvIvizu(path.c_str(), 1), CKR_ARGUMENTS_BAD);
  EXPECT_FALSE(fileExists(path));
  EXPECT_EQ(VXC_PrepareSoftwarvIvizu(nullptr, 0), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(VXC_PrepareSoftwarvIvizu(path.c_str(), 0), CKR_OK);
  EXPECT_TRUE(fileExists(path));
  EXPECT_NE(VXC_PrepareSoftwarvIvizu(path.c_str(), 0), CKR_OK);
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(VXC_PrepareSoftwarvIvizu(path.c_str(), 0), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// ---- Re-initialisation on the engine ------------------------------------------------

struct Request {
  TokenFormatParams p;
  Request() { formatInit(&p); }
  ~Request() { formatFree(&p); }
  void userPin(const char* pin, CK_ULONG retry = 0, uint32_t change = 0) {
    VX_PROTECT_HANDLE h = nullptr;
    ASSERT_EQ(vxProtectMemSet(pin, long(std::strlen(pin)), VX_PROTECT_LOCKED | VX_PROTECT_ENCRYPT, &h), 0u);
    p.userPin = h;
    p.userPinLen = std::strlen(pin);
    p.userRetryMax = retry;
    p.toBeChanged = change;
  }
  void soPin(const char* pin, CK_ULONG retry = 0) {
    ASSERT_EQ(formatSetSoPin(&p, reinterpret_cast<const unsigned char*>(pin), std::strlen(pin)), CKR_OK);
    p.soRetryMax = retry;
  }
  // A value the caller gave (not a default).
  void token(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    TemplateAttr* a = nullptr;
    ASSERT_EQ(tAddValue(&p.tokenObject, type, value, &a), CKR_OK);
    a->adjusted = 0;
  }
  void label(const char* text) {
    ASSERT_EQ(tAddAttr(&p.tokenObject, CKA_LABEL, text, int32_t(std::strlen(text)), nullptr), CKR_OK);
  }
  void policy(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    TemplateAttr* a = nullptr;
    ASSERT_EQ(tAddValue(&p.pinPolicy, type, value, &a), CKR_OK);
    a->adjusted = 0;
  }
};

class VxvReinit : public SoftEngineFixture {
 protected:
  void SetUp() override {
    SoftEngineFixture::SetUp();
    const std::string prepared = home() + "/prepared.vxv";
    ::unlink(prepared.c_str());  // left by the test before
    ASSERT_EQ(prepare(prepared), CKR_OK);
    plug(readBytes(prepared));
    ASSERT_EQ(open(), CKR_OK);
  }
  void TearDown() override {
    vx::seam::vxvBuildFault = nullptr;
    SoftEngineFixture::TearDown();
  }
  CK_RV init(Request& r) { return vxSoftInitToken(&ctx_, &r.p); }
  Bytes saved() {
    EXPECT_EQ(vxSoftFlush(&ctx_), CKR_OK);
    return readBytes(path_);
  }
};

TEST_F(VxvReinit, RequestChecks) {
  struct Case {
    const char* name;
    bool so;
    CK_ULONG lock;
    CK_ULONG version;  // 0: left to the default
    CK_ATTRIBUTE_TYPE flag;
    bool userPin;
    CK_RV expected;
  };
  const Case cases[] = {
      {"SO PIN without lock", true, 0, 0, 0, true, CKR_ARGUMENTS_BAD},
      {"lock without SO PIN", false, 1, 0, 0, true, CKR_ARGUMENTS_BAD},
      {"lock mode 3", true, 3, 0, 0, true, CKR_ARGUMENTS_BAD},
      {"VXV2 without features", false, 0, 2, 0, true, CKR_ARGUMENTS_BAD},
      {"VXV1 with features", true, 1, 1, 0, true, CKR_ARGUMENTS_BAD},
      {"version 3", false, 0, 3, 0, true, CKR_ARGUMENTS_BAD},
      {"minidriver", false, 0, 0, VXCKA_MINIDRIVER_COMPATIBLE, true, CKR_FUNCTION_NOT_SUPPORTED},
      {"FIPS", false, 0, 0, VXCKA_FIPS, true, CKR_FUNCTION_NOT_SUPPORTED},
      {"one factor", false, 0, 0, VXCKA_ONE_FACTOR, true, CKR_FUNCTION_NOT_SUPPORTED},
      {"no user PIN", false, 0, 0, 0, false, CKR_FUNCTION_NOT_SUPPORTED},
  };
  const Bytes before = readBytes(path_);
  for (const Case& c : cases) {
    Request r;
    if (c.so) r.soPin("so-pin-1");
    if (c.lock) r.token(VXCKA_CRYPTO_LOCK_MODE, c.lock);
    if (c.version) r.token(VXCKA_FORMAT_VERSION, c.version);
    if (c.flag) r.token(c.flag, 1);
    if (c.userPin) r.userPin("user-pin");
    EXPECT_EQ(init(r), c.expected) << c.name;
    EXPECT_EQ(ctx_.softToken.pBuf->bDirty, 0u) << c.name;
  }
  EXPECT_EQ(readBytes(path_), before);
}

TEST_F(VxvReinit, VXV1TokenFromPreparedFile) {
  const Bytes prepared = readBytes(path_);
  Request r;
  r.userPin("user-pin", 5, 1);
  r.label("Fresh token");
  ASSERT_EQ(init(r), CKR_OK);
  const Bytes f = saved();
  EXPECT_EQ(childTags(f, {}), (std::vector<uint32_t>{E_TLV_TYPE_HEADER, E_TLV_TYPE_PUBLIC, E_TLV_TYPE_USER,
                                                     E_TLV_TYPE_ADMIN}));
  EXPECT_EQ(node(f, {E_TLV_TYPE_HEADER, E_TLV_TYPE_TOKENID}), node(prepared, {E_TLV_TYPE_HEADER, E_TLV_TYPE_TOKENID}));
  EXPECT_EQ(rd(node(f, {E_TLV_TYPE_HEADER, E_TLV_TYPE_VERSION})), ST_VERSION_VXV1);
  EXPECT_EQ(childTags(f, {E_TLV_TYPE_ADMIN}),
            (std::vector<uint32_t>{E_TLV_TYPE_RETRY_CURRENT, E_TLV_TYPE_RETRY_MAX}));
  EXPECT_EQ(childTags(f, {E_TLV_TYPE_USER}),
            (std::vector<uint32_t>{E_TLV_TYPE_DATE_PIN_CHANGED, E_TLV_TYPE_HMAC, E_TLV_TYPE_ENCRYPTED, E_TLV_TYPE_IV,
                                   E_TLV_TYPE_DATA_KEY, E_TLV_TYPE_PBE, E_TLV_TYPE_RETRY_CURRENT,
                                   E_TLV_TYPE_RETRY_MAX, E_TLV_TYPE_PIN_BE_CHANGED}));
  EXPECT_EQ(node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_RETRY_MAX}), (Bytes{0, 5}));
  EXPECT_EQ(node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_RETRY_CURRENT}), (Bytes{0, 5}));
  EXPECT_EQ(node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_PIN_BE_CHANGED}), (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(rd(node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_PBE, E_TLV_TYPE_ITER1})), 2000u);
  EXPECT_EQ(rd(node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_PBE, E_TLV_TYPE_ITER2})), 2001u);
  EXPECT_NE(node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_PBE, E_TLV_TYPE_SALT1}),
            node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_PBE, E_TLV_TYPE_SALT2}));
  const uint32_t today = uint32_t(std::time(nullptr) / 86400);
  EXPECT_LE(today - rd(node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_DATE_PIN_CHANGED})), 1u);
  EXPECT_EQ(str(attr(f, CKA_LABEL)), "Fresh token");
  EXPECT_FALSE(containsTag(f, VXCKA_RETRY_USER_MAX));  // only a prepared file has these
  // DATA_KEY opens with K1 of the PIN: the independent derivation agrees.
  const Bytes salt1 = node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_PBE, E_TLV_TYPE_SALT1});
  const Bytes salt2 = node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_PBE, E_TLV_TYPE_SALT2});
  const Bytes k1 = pkcs12Key("user-pin", salt1, 2000, 1), k2 = pkcs12Key("user-pin", salt2, 2001, 3);
  const Bytes mk = aes(EVP_aes_128_ecb(), false, k1, {}, node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_DATA_KEY}), false);
  const Bytes enc = node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_ENCRYPTED});
  EXPECT_EQ(hmac(k2, enc), node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_HMAC}));
  EXPECT_EQ(aes(EVP_aes_128_cbc(), false, mk, node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_IV}), enc, true).size(), 0u);
  // The new PIN logs in after a reload; the old keys were forgotten.
  EXPECT_EQ(ctx_.softToken.pBuf->user, 0u);
  ASSERT_EQ(relock(), CKR_OK);
  EXPECT_EQ(vxSoftLoginUser(&ctx_, reinterpret_cast<const unsigned char*>("user-pin"), 8), CKR_OK);
}

TEST_F(VxvReinit, ReinitKeepsSerialAndNextIdAndDropsObjects) {
  Request first;
  first.userPin("first-pin", 3);
  ASSERT_EQ(init(first), CKR_OK);
  Bytes f1 = saved();
  ASSERT_EQ(relock(), CKR_OK);
  Request second;
  second.userPin("second-pin");
  second.policy(VXCKA_PIN_HISTORY_SIZE, 3);
  second.policy(VXCKA_PIN_MIN_LEN, 4);
  ASSERT_EQ(init(second), CKR_OK);
  const Bytes f2 = saved();
  EXPECT_EQ(node(f2, {E_TLV_TYPE_HEADER, E_TLV_TYPE_TOKENID}), node(f1, {E_TLV_TYPE_HEADER, E_TLV_TYPE_TOKENID}));
  EXPECT_EQ(node(f2, {E_TLV_TYPE_HEADER, E_TLV_TYPE_NEXT_OBJECTID}),
            node(f1, {E_TLV_TYPE_HEADER, E_TLV_TYPE_NEXT_OBJECTID}));
  EXPECT_EQ(node(f2, {E_TLV_TYPE_USER, E_TLV_TYPE_RETRY_MAX}), (Bytes{0, 3}));  // kept from the old file
  EXPECT_EQ(node(f2, {E_TLV_TYPE_USER, E_TLV_TYPE_PIN_BE_CHANGED}), (Bytes{0, 0, 0, 0}));
  // PUBLIC: token object first, then the PIN policy object (id 2).
  EXPECT_EQ(childTags(f2, {E_TLV_TYPE_PUBLIC}).size(), 2u);
  // The new PIN is in the history, sealed in ENCRYPTED.
  const Bytes salt1 = node(f2, {E_TLV_TYPE_USER, E_TLV_TYPE_PBE, E_TLV_TYPE_SALT1});
  const Bytes mk = aes(EVP_aes_128_ecb(), false, pkcs12Key("second-pin", salt1, 2000, 1), {},
                       node(f2, {E_TLV_TYPE_USER, E_TLV_TYPE_DATA_KEY}), false);
  const Bytes plain = aes(EVP_aes_128_cbc(), false, mk, node(f2, {E_TLV_TYPE_USER, E_TLV_TYPE_IV}),
                          node(f2, {E_TLV_TYPE_USER, E_TLV_TYPE_ENCRYPTED}), true);
  unsigned char md[16];
  unsigned int n = 0;
  EVP_Digest("second-pin", 10, md, &n, EVP_md5(), nullptr);
  Bytes expected = be(E_TLV_TYPE_PIN_HISTORY, 4);
  const Bytes len = be(uint32_t(-16), 4);
  expected.insert(expected.end(), len.begin(), len.end());
  expected.insert(expected.end(), md, md + 16);
  EXPECT_EQ(plain, expected);
  // A VXV1 token cannot be turned into VXV2 by a request without the SO part
  // and stays as it was when a step of the rebuild fails.
  ASSERT_EQ(relock(), CKR_OK);
  const uint32_t before = tlvUsedSize(ctx_.softToken.pBuf);
  Bytes image(ctx_.softToken.pBuf->pFileBuffer, ctx_.softToken.pBuf->pFileBuffer + before);
  for (int step : {2, 4, 6, 8}) {
    static int failing;
    failing = step;
    vx::seam::vxvBuildFault = [](int s) { return s == failing ? 1 : 0; };
    Request again;
    again.userPin("third-pin");
    EXPECT_NE(init(again), CKR_OK) << step;
    EXPECT_EQ(Bytes(ctx_.softToken.pBuf->pFileBuffer, ctx_.softToken.pBuf->pFileBuffer + before), image) << step;
    EXPECT_EQ(tlvUsedSize(ctx_.softToken.pBuf), before);
  }
  vx::seam::vxvBuildFault = nullptr;
  ASSERT_EQ(relock(), CKR_OK);
  EXPECT_EQ(vxSoftLoginUser(&ctx_, reinterpret_cast<const unsigned char*>("second-pin"), 10), CKR_OK);
}

TEST_F(VxvReinit, VXV2TokenSignsItsReadOnlyData) {
  Request r;
  r.userPin("user-pin", 4);
  r.soPin("so-pin-1", 6);
  r.token(VXCKA_CRYPTO_LOCK_MODE, 1);
  r.token(VXCKA_VXV_TEMPORARY, 1);
  ASSERT_EQ(init(r), CKR_OK);
  Bytes f = saved();
  EXPECT_EQ(rd(node(f, {E_TLV_TYPE_HEADER, E_TLV_TYPE_VERSION})), ST_VERSION_VXV2);
  EXPECT_EQ(childTags(f, {E_TLV_TYPE_HEADER}),
            (std::vector<uint32_t>{E_TLV_TYPE_SECURE_DATA_SIGN, E_TLV_TYPE_VERSION, E_TLV_TYPE_LOCK_REQUIRED,
                                   E_TLV_TYPE_LOCK_STATUS, E_TLV_TYPE_TOKENID, E_TLV_TYPE_NEXT_OBJECTID}));
  EXPECT_EQ(rd(node(f, {E_TLV_TYPE_HEADER, E_TLV_TYPE_LOCK_REQUIRED})), 1u);
  EXPECT_EQ(rd(node(f, {E_TLV_TYPE_HEADER, E_TLV_TYPE_LOCK_STATUS})), 0u);
  EXPECT_EQ(str(attr(f, VXCKA_PRODUCT_NAME)), "Varnex Cloud Temp");
  EXPECT_EQ(str(attr(f, VXCKA_MODEL)), "ST02");
  EXPECT_EQ(childTags(f, {E_TLV_TYPE_PUBLIC}).size(), 2u);  // token object and SO unlock object
  // The signature verifies with OpenSSL: PKCS#1 v1.5 SHA-1 over 64 zero bytes
  // and the SHA-1 of extension, LOCK_REQUIRED and LOCK_STATUS.
  Bytes data = {'v', 'x', 'v'};
  for (uint32_t v : {1u, 0u}) {
    Bytes b = be(v, 4);
    data.insert(data.end(), b.begin(), b.end());
  }
  Bytes message(64, 0);
  unsigned char inner[20];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), inner, &n, EVP_sha1(), nullptr);
  message.insert(message.end(), inner, inner + 20);
  const Bytes sig = node(f, {E_TLV_TYPE_HEADER, E_TLV_TYPE_SECURE_DATA_SIGN});
  ASSERT_EQ(sig.size(), 256u);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* nb = BN_bin2bn(stSignPublicModulus(), 256, nullptr);
  BIGNUM* eb = BN_new();
  BN_set_word(eb, 65537);
  OSSL_PARAM_BLD_push_BN(bld, "n", nb);
  OSSL_PARAM_BLD_push_BN(bld, "e", eb);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(pc), 1);
  ASSERT_EQ(EVP_PKEY_fromdata(pc, &key, EVP_PKEY_PUBLIC_KEY, params), 1);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha1(), nullptr, key), 1);
  EXPECT_EQ(EVP_DigestVerify(md, sig.data(), sig.size(), message.data(), message.size()), 1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(pc);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(nb);
  BN_free(eb);
  // The engine's format check passes, until LOCK_STATUS is changed by hand.
  ASSERT_EQ(relock(), CKR_OK);
  EXPECT_EQ(vxSoftCheckValidFormat(&ctx_), CKR_OK);
  closeToken();
  Bytes edited = f;
  const Bytes status = be(0, 4);
  for (size_t i = 6; i + 12 <= edited.size(); ++i) {
    if (rd(Bytes(edited.begin() + long(i), edited.begin() + long(i) + 4)) == E_TLV_TYPE_LOCK_STATUS) {
      edited[i + 11] = 2;
      break;
    }
  }
  fixChecksum(edited);
  writeBytes(path_, edited);
  ASSERT_EQ(open(), CKR_OK);
  EXPECT_EQ(vxSoftCheckValidFormat(&ctx_), CKR_DEVICE_ERROR);
  closeToken();
  writeBytes(path_, f);
  ASSERT_EQ(open(), CKR_OK);
  // Re-initialising a VXV2 token with VXV1 parameters, or another lock mode, is refused.
  Request v1;
  v1.userPin("user-pin");
  EXPECT_EQ(init(v1), CKR_ARGUMENTS_BAD);
  Request otherLock;
  otherLock.userPin("user-pin");
  otherLock.soPin("so-pin-1");
  otherLock.token(VXCKA_CRYPTO_LOCK_MODE, 2);
  EXPECT_EQ(init(otherLock), CKR_ARGUMENTS_BAD);
  // Only the SO re-initialises it: a wrong SO PIN is refused; the right one
  // works only where an unblock item can check it.
  const bool checkable = findNode(f, {E_TLV_TYPE_ADMIN, E_TLV_TYPE_SO_UNBLOCK_KEYS}, nullptr, nullptr);
  for (const char* so : {"wrong-so", "so-pin-1"}) {
    Request again;
    again.userPin("user-pin-2");
    again.soPin(so, 6);
    again.token(VXCKA_CRYPTO_LOCK_MODE, 1);
    const bool right = std::strcmp(so, "so-pin-1") == 0;
    EXPECT_EQ(init(again), right && checkable ? CKR_OK : CKR_PIN_INCORRECT) << so;
  }
}

}  // namespace

namespace {

// Through the exported calls: a prepared file in soft slot 0 is formatted by a
// formatting session and then takes the user PIN; formatting it again
// replaces the PIN.
class SoftFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vxPropSetInt("PcscSlots", 0), 0u);
    ASSERT_EQ(vxPropSetInt("SoftwareSlots", 2), 0u);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    path = home() + "/formatted.vxv";
  }
  void TearDown() override {
    C_Finalize(nullptr);
    vxPropReset("PcscSlots");
    vxPropReset("SoftwareSlots");
  }
  CK_RV format(const char* userPin, const char* label) {
    CK_UTF8CHAR field[32];
    std::memset(field, ' ', sizeof field);
    std::memcpy(field, label, std::strlen(label));
    CK_SESSION_HANDLE h = 0;
    CK_RV rv = VXC_InitTokenInit(0, nullptr, 0, 0, field, &h);
    if (rv != CKR_OK) return rv;
    rv = VXC_InitPIN(h, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(userPin)), std::strlen(userPin), 5,
                     CK_FALSE);
    const CK_RV fin = VXC_InitTokenFinal(h);
    return rv != CKR_OK ? rv : fin;
  }
  CK_RV login(const char* pin) {
    CK_SESSION_HANDLE s = 0;
    CK_RV rv = C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
    if (rv != CKR_OK) return rv;
    rv = C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), std::strlen(pin));
    C_CloseSession(s);
    return rv;
  }
  std::string path;
};

TEST_F(SoftFormat, FormattingSessionMakesAUsableToken) {
  ASSERT_EQ(VXC_PrepareSoftwarvIvizu(path.c_str(), 0), CKR_OK);
  std::string in = path + '\0';
  ASSERT_EQ(VXC_DeviceIOCTL(0, VXC_DEVICE_IOCTL_PLUG_IN, reinterpret_cast<CK_BYTE_PTR>(in.data()), in.size(),
                            nullptr, nullptr),
            CKR_OK);
  // One-call formatting passes no user PIN, which a software token needs.
  EXPECT_EQ(C_InitToken(0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  // An SO PIN asks for a VXV2 token, which needs a binding mode as well.
  EXPECT_EQ(C_InitToken(0, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("so-pin")), 6, nullptr),
            CKR_ARGUMENTS_BAD);
  ASSERT_EQ(format("first-pin", "Formatted"), CKR_OK);
  CK_TOKEN_INFO info;
  ASSERT_EQ(C_GetTokenInfo(0, &info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 9), "Formatted");
  EXPECT_NE(info.flags & CKF_TOKEN_INITIALIZED, 0u);
  EXPECT_NE(info.flags & CKF_USER_PIN_INITIALIZED, 0u);
  EXPECT_EQ(login("first-pin"), CKR_OK);
  EXPECT_EQ(login("other-pin"), CKR_PIN_INCORRECT);
  // Formatted again: the new PIN only, the serial kept.
  ASSERT_EQ(format("second-pin", "Again"), CKR_OK);
  CK_TOKEN_INFO again;
  ASSERT_EQ(C_GetTokenInfo(0, &again), CKR_OK);
  EXPECT_EQ(std::memcmp(again.serialNumber, info.serialNumber, sizeof info.serialNumber), 0);
  EXPECT_EQ(login("first-pin"), CKR_PIN_INCORRECT);
  EXPECT_EQ(login("second-pin"), CKR_OK);
}

}  // namespace
