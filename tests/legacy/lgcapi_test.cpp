// The CryptoAPI key-container store of the legacy layout on the simulated
// CardOS card, reached through the cached card file system: list-file
// parsing from seeded foreign files, the flush and its byte format, container
// keys, certificate links, the smart-card container certificate and the
// CryptoAPI feature object.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "PKCS11/PkcsTemplate.h"
#include "card/fsengine.h"
#include "card/os4.h"
#include "cardfs/cache.h"
#include "cardfs/cardfs.h"
#include "legacy/legacy.h"
#include "legacy/lgcapi_internal.h"
#include "simulators/os4sim.h"
#include "simulators/os4sim_internal.h"
#include "varnex/vxck.h"
#include "varnex/vxdefs.h"
#include "TOOL/memory.h"
#include "varnex/vxtool.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kFileHeader = "vXCAPI Key Containers Header File";
const std::string kEntry = "#695FB94B-AF63-463c-BA98-9DBA4CAC2694=";
const std::string kSpecial = "695FB94B-AF63-463c-BA98-9DBA4CAC2694=";

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }
std::string line(const std::string& name, const char* exchange, const char* signature) {
  return kEntry + name + "&" + exchange + "&" + signature;
}

struct Sim {
  Os4SimContext* os4 = nullptr;
  int creates = 0;
  int failCreateAt = 0;  // 1-based file creation refused with 6A84
  int deletes = 0;
  int failDeleteAt = 0;  // 1-based file deletion answered 6581
};
Sim*& current() {
  static Sim* s = nullptr;
  return s;
}

CK_RV simApdu(PkcsSlot*, const unsigned char* cmd, CK_ULONG len, unsigned char* resp, CK_ULONG* respLen) {
  Sim* s = current();
  if (len >= 2 && cmd[1] == 0xE0 && ++s->creates == s->failCreateAt) {
    resp[0] = 0x6A;
    resp[1] = 0x84;
    *respLen = 2;
    return CKR_OK;
  }
  if (len >= 2 && cmd[1] == 0xE4 && ++s->deletes == s->failDeleteAt) {
    resp[0] = 0x65;
    resp[1] = 0x81;
    *respLen = 2;
    return CKR_OK;
  }
  unsigned long l = *respLen;
  const unsigned long rv = os4simulateApdu(s->os4, cmd, len, resp, &l);
  *respLen = l;
  return rv;
}

CardPath capi(uint16_t id) {
  CardPath p;
  initKcPath(&p, id);
  return p;
}

class LgCapi : public ::testing::Test {
 protected:
  void SetUp() override {
    legacy_Init();
    current() = &sim;
    engine.name = "lgcapisim";
    engine.APDU = simApdu;
    ctx.slotEngine = &engine;
    ctx.currentPath.length = -1;
    ctx.markerRenewed = 1;
    ASSERT_EQ(os4simulateInit(0x05C8, 0xFC00, &sim.os4), 0ul);
    ctx.osVersion = 0x05C8;
    ctx.fsEngine = &os4_FileSystemEngine;
    uint8_t key[16];
    os4SimDefaultSystemKey(key);
    const uint8_t open[10] = {};
    ASSERT_EQ(os4_FORMAT(&ctx, key, 0x6000, 0, open, nullptr), 0ul);
    ctx.currentPath.length = -1;
    static int n = 0;
    char serial[32];
    std::snprintf(serial, sizeof serial, "lgcapi%06d    ", (++n) % 1000000);
    ASSERT_EQ(vxCacheInit(&ctx.pubCache, 1, serial), 0ul);
    ASSERT_EQ(vxCacheInit(&ctx.prvCache, 0, serial), 0ul);
    const uint8_t marker[16] = {1};
    ASSERT_EQ(vxCacheBeginTransaction(&ctx.pubCache, marker), 0ul);
    ASSERT_EQ(vxCacheBeginTransaction(&ctx.prvCache, marker), 0ul);
    ctx.prvCache.enabled = 1;
    ctx.userLoggedIn = 1;
    makeDf(legacyDir, 0x3000);
    makeDf(legacyCapi, 0x2800);
  }
  void TearDown() override {
    vxCacheFree(&ctx.pubCache);
    vxCacheFree(&ctx.prvCache);
    os4simulateFree(sim.os4);
    current() = nullptr;
  }

  void makeDf(const CardPath& p, uint16_t size) {
    uint8_t ac[FS_AC_SIZE] = {};
    ASSERT_EQ(cardfs_create(&ctx, &p, ctx.fsEngine->fileType[FS_TYPE_DF], size, ac, nullptr, nullptr), 0ul);
  }
  // A file as foreign software would leave it.
  void seed(const CardPath& p, const Bytes& data) {
    uint8_t ac[FS_AC_SIZE] = {};
    ASSERT_EQ(cardfs_create(&ctx, &p, ctx.fsEngine->fileType[FS_TYPE_EF], uint16_t(data.size()), ac, nullptr,
                            data.data()),
              0ul);
  }
  void seedKey(uint16_t fileId, uint8_t keyId) { seed(capi(fileId), Bytes{keyId}); }
  void seedList(const std::string& body) { seed(legacyCapiKcList, B(kFileHeader + body)); }
  // The file's bytes on the card (caches bypassed); empty when absent.
  Bytes onCard(const CardPath& p) {
    (void)cardfs_invalidateCache(&ctx);
    uint8_t* data = nullptr;
    CK_ULONG n = 0;
    if (cardfs_readWholeFile(&ctx, &p, &data, &n) != 0) return {};
    Bytes b(data, data + n);
    vxFreeMemory(data);
    return b;
  }
  bool exists(const CardPath& p) {
    (void)cardfs_invalidateCache(&ctx);
    FsFileInfo i{};
    return cardfs_getFileInfo(&ctx, &p, &i) == 0;
  }
  // The serial part of a PKCS#11 container name (GET DATA 0x81 bytes 10-15).
  std::string serialHex() {
    uint8_t d[64];
    CK_ULONG n = sizeof d;
    EXPECT_EQ(cardfs_getData(&ctx, 0x81, d, &n), 0ul);
    char t[13];
    for (int i = 0; i < 6; ++i) std::snprintf(t + 2 * i, 3, "%02x", d[10 + i]);
    return t;
  }
  std::string pkcs11Name(int k) { return "vXPKCS11VKC:" + std::to_string(k) + "/05000000" + serialHex(); }

  struct Entry {
    std::string name;
    uint32_t signature, alias;
    uint16_t keyFile, link;
    uint8_t keyId;
  };
  std::vector<Entry> read(KcList* out = nullptr) {
    KcList l;
    EXPECT_EQ(capiRead(&ctx, &l), 0ul);
    std::vector<Entry> v;
    for (ListNode* n = l.entries.next; n != &l.entries; n = n->next) {
      KcEntry* e = reinterpret_cast<KcEntry*>(n);
      v.push_back({std::string(e->name, e->nameLength), e->signature, e->smartCardAlias, e->keyFileId,
                   e->certLinkFileId, e->keyId});
    }
    if (out != nullptr) {
      out->defaultKeyId = l.defaultKeyId;
      out->auxKeyId = l.auxKeyId;
      out->enrollKeyId = l.enrollKeyId;
    }
    capiFree(&l);
    return v;
  }
  CK_RV createKey(uint8_t k, const std::string& container, bool signature) {
    TemplateHolder h;
    EXPECT_EQ(tAddAttr(h.get(), VXCKA_CAPI_KEY_CONTAINER, container.data(), int32_t(container.size()), nullptr),
              0ul);
    EXPECT_EQ(tAddValue(h.get(), VXCKA_CAPI_KEYSIGNATURE, signature ? CK_TRUE : CK_FALSE), 0ul);
    return legacyCapiCreatePrvKey(&ctx, k, h.get());
  }
  // An attribute read into a 1 KB buffer.
  template <class F>
  std::pair<uint32_t, Bytes> ask(CK_ATTRIBUTE_TYPE type, F f) {
    TemplateAttr a{};
    aInit(&a, type);
    uint8_t buf[1024] = {};
    a.data = buf;
    a.size = sizeof buf;
    EXPECT_EQ(f(&a), 0ul);
    Bytes v;
    if (a.error == 0 && a.size > 0) v.assign(buf, buf + a.size);
    return {a.error, v};
  }

  Sim sim;
  SlotEngine engine{};
  CardContext ctx{};
};

// ---- Parsing ------------------------------------------------------------------

TEST_F(LgCapi, ListFileParsing) {
  struct Case {
    const char* what;
    std::string file;  // whole list file; empty: none
    std::vector<std::string> names;
  };
  const std::string name256(256, 'n');
  const Case cases[] = {
      {"no list file", "", {}},
      {"header only", kFileHeader, {}},
      {"short header", kFileHeader.substr(0, 32), {}},
      {"foreign header", "vXCAPI Key Containers Header Fil_" + line("A", "1001", "0000"), {}},
      {"mixed-case header", "VXcapi KEY containers header file" + line("A", "1001", "0000"), {"A"}},
      {"both keys of a container", kFileHeader + line("Both", "1001", "2001"), {"Both", "Both"}},
      {"misplaced separator stops the walk",
       kFileHeader + line("First", "1002", "0000") + kEntry + "Bad&1001-2001" + line("Late", "1003", "0000"),
       {"First"}},
      {"non-hex digits give no key file", kFileHeader + line("X", "10g1", "zzzz"), {}},
      {"upper-case hex", kFileHeader + line("U", "100A", "0000"), {"U"}},
      {"256-byte name", kFileHeader + line(name256, "1001", "0000"), {name256}},
      {"unreadable key file dropped", kFileHeader + line("Gone", "1040", "0000") + line("Kept", "1001", "0000"),
       {"Kept"}},
      {"key id outside the index dropped", kFileHeader + line("Big", "1005", "0000"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    seedKey(0x1001, 3);
    seedKey(0x1002, 4);
    seedKey(0x1003, 5);
    seedKey(0x100A, 6);
    seedKey(0x2001, 7);
    seedKey(0x1005, 200);
    if (!c.file.empty()) seed(legacyCapiKcList, B(c.file));
    std::vector<std::string> names;
    for (const Entry& e : read()) names.push_back(e.name);
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(LgCapi, ContainerKeysAndSmartCardAlias) {
  seedKey(0x1001, 1);
  seedKey(0x2001, 2);
  seedKey(0x3001, 9);  // a link file of the exchange key
  seedList(line("Mine", "1001", "2001") + line("SmartCardKC", "1001", "0000"));
  const auto v = read();
  ASSERT_EQ(v.size(), 2u);
  // The signature key is added first.
  EXPECT_EQ(v[0].keyId, 2);
  EXPECT_EQ(v[0].signature, 1u);
  EXPECT_EQ(v[0].keyFile, 0x2001);
  EXPECT_EQ(v[0].alias, 0u);
  EXPECT_EQ(v[1].keyId, 1);
  EXPECT_EQ(v[1].signature, 0u);
  EXPECT_EQ(v[1].link, 0x3001);
  EXPECT_EQ(v[1].alias, 1u);
  EXPECT_EQ(v[1].name, "Mine");

  // A rewrite keeps the container line and the alias line with the same ids.
  KcList o, n;
  ASSERT_EQ(capiRead(&ctx, &o), 0ul);
  ASSERT_EQ(capiCopy(&n, &o), 0ul);
  for (ListNode* e = n.entries.next; e != &n.entries; e = e->next) {
    std::memcpy(reinterpret_cast<KcEntry*>(e)->name, "MINE", 4);  // a case change only
  }
  ASSERT_EQ(capiFlush(&o, &n), 0ul);
  capiFree(&o);
  capiFree(&n);
  EXPECT_EQ(S(onCard(legacyCapiKcList)),
            kFileHeader + line("MINE", "1001", "2001") + line("SmartCardKC", "1001", "0000"));
}

// A name the process locale (here the C locale) cannot convert is kept byte
// for byte when the list is rewritten.
TEST_F(LgCapi, UnconvertibleNamesSurviveARewrite) {
  seedKey(0x1001, 1);
  seedKey(0x1002, 2);
  const std::string latin1 = "Caf\xe9 \xfc";
  seedList(line(latin1, "1001", "0000") + line("Other", "1002", "0000"));
  seed(legacyCapiAux, B(kSpecial + latin1));
  KcList l{};
  const auto v = read(&l);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].name, latin1);
  // The special file's name is kept as the card's bytes, as the list's are,
  // and names the container.
  EXPECT_EQ(l.auxKeyId, 1);
  ASSERT_EQ(legacyCapiDelKey(&ctx, 2), 0ul);
  EXPECT_EQ(S(onCard(legacyCapiKcList)), kFileHeader + line(latin1, "1001", "0000"));
}

TEST_F(LgCapi, NamesTheLocaleCannotHoldAreKeptAsUtf8) {
  // The test runs in the C locale, which holds no character beyond ASCII.
  const std::string name = "M\xC3\xBCller-Container";
  ASSERT_EQ(createKey(4, name, false), 0ul);
  EXPECT_EQ(S(onCard(legacyCapiKcList)), kFileHeader + line(name, "1001", "0000"));
  char kc[KC_NAME_MAX];
  uint32_t length = 0;
  ASSERT_EQ(readKc(&ctx, 4, kc, &length), 0ul);
  EXPECT_EQ(std::string(kc, length), name);
  // A special file naming the container keeps the bytes as well.
  KcList o, n;
  ASSERT_EQ(capiRead(&ctx, &o), 0ul);
  ASSERT_EQ(capiCopy(&n, &o), 0ul);
  n.auxKeyId = 4;
  ASSERT_EQ(capiFlush(&o, &n), 0ul);
  capiFree(&o);
  capiFree(&n);
  EXPECT_EQ(S(onCard(legacyCapiAux)), kSpecial + name);
  KcList l{};
  (void)read(&l);
  EXPECT_EQ(l.auxKeyId, 4);
}

TEST_F(LgCapi, AKeyFileTheCardKeepsFailsTheDeletion) {
  seedKey(0x1001, 1);
  const std::string before = kFileHeader + line("Keep", "1001", "0000");
  seedList(line("Keep", "1001", "0000"));
  sim.failDeleteAt = sim.deletes + 1;
  EXPECT_NE(legacyCapiDelKey(&ctx, 1), 0ul);
  sim.failDeleteAt = 0;
  EXPECT_TRUE(exists(capi(0x1001)));
  EXPECT_EQ(S(onCard(legacyCapiKcList)), before);
  // Repeated, the deletion completes.
  ASSERT_EQ(legacyCapiDelKey(&ctx, 1), 0ul);
  EXPECT_FALSE(exists(capi(0x1001)));
  EXPECT_FALSE(exists(legacyCapiKcList));
}

TEST_F(LgCapi, SpecialFilesGiveKeyIds) {
  seedKey(0x1001, 12);
  seedList(line("Aux box", "1001", "0000"));
  seed(legacyCapiAux, B(kSpecial + "aux BOX"));
  seed(legacyCapiEnroll, B(kSpecial + "Aux box"));
  seed(legacyCapiDefault, B(kSpecial + pkcs11Name(42)));
  KcList l{};
  (void)read(&l);
  EXPECT_EQ(l.defaultKeyId, 42);
  EXPECT_EQ(l.auxKeyId, 12);
  EXPECT_EQ(l.enrollKeyId, 12);

  char name[KC_NAME_MAX];
  uint32_t length = 0;
  ASSERT_EQ(getPkcs11KcName(&ctx, 7, name, &length), 0ul);
  EXPECT_EQ(std::string(name, length), pkcs11Name(7));
  EXPECT_EQ(length, 34u);
  ASSERT_EQ(getPkcs11KcName(&ctx, 63, name, &length), 0ul);
  EXPECT_EQ(length, 35u);
  // A short or foreign special file names nothing.
  TearDown();
  SetUp();
  seed(legacyCapiDefault, B(kSpecial));
  seed(legacyCapiAux, B("695FB94B-AF63-463c-BA98-9DBA4CAC2695=" + pkcs11Name(3)));
  EXPECT_EQ(getSpecialKcName(&ctx, &legacyCapiDefault, name, &length), CKR_DEVICE_ERROR);
  (void)read(&l);
  EXPECT_EQ(l.defaultKeyId, KC_NO_KEY);
  EXPECT_EQ(l.auxKeyId, KC_NO_KEY);
}

TEST_F(LgCapi, Pkcs11NameKeyIdsAreBounded) {
  struct Case {
    std::string name;
    uint8_t k;
  };
  const std::string tail = "/05000000a1b2c3d4e5f6";
  const Case cases[] = {
      {"vXPKCS11VKC:5" + tail, 5},   {"VXPKCS11VKC:63" + tail, 63}, {"vXPKCS11VKC:64" + tail, KC_NO_KEY},
      {"vXPKCS11VKC:9x" + tail, KC_NO_KEY}, {"vXPKCS11VKD:5" + tail, KC_NO_KEY}, {"vXPKCS11VKC:5" + tail + "0", KC_NO_KEY},
  };
  for (const Case& c : cases) EXPECT_EQ(capiKeyIdOfPkcs11Name(c.name.data(), uint32_t(c.name.size())), c.k) << c.name;
}

// ---- Container keys and the flush -------------------------------------------------

TEST_F(LgCapi, ContainerKeysKeepTheListInStep) {
  ASSERT_EQ(createKey(4, "Team", false), 0ul);
  EXPECT_EQ(onCard(capi(0x1001)), Bytes{4});
  EXPECT_EQ(S(onCard(legacyCapiKcList)), kFileHeader + line("Team", "1001", "0000"));
  ASSERT_EQ(createKey(5, "Team", true), 0ul);
  EXPECT_EQ(onCard(capi(0x2001)), Bytes{5});
  // Two keys of one container: one line with both ids.
  EXPECT_EQ(S(onCard(legacyCapiKcList)), kFileHeader + line("Team", "1001", "2001"));
  ASSERT_EQ(createKey(6, "Other", false), 0ul);
  EXPECT_EQ(S(onCard(legacyCapiKcList)), kFileHeader + line("Team", "1001", "2001") + line("Other", "1002", "0000"));

  // Nothing changed: no card write.
  {
    KcList o, n;
    ASSERT_EQ(capiRead(&ctx, &o), 0ul);
    ASSERT_EQ(capiCopy(&n, &o), 0ul);
    const int before = sim.creates;
    ASSERT_EQ(capiFlush(&o, &n), 0ul);
    EXPECT_EQ(sim.creates, before);
    capiFree(&o);
    capiFree(&n);
  }

  ASSERT_EQ(legacyCapiDelKey(&ctx, 4), 0ul);
  EXPECT_FALSE(exists(capi(0x1001)));
  EXPECT_EQ(S(onCard(legacyCapiKcList)), kFileHeader + line("Team", "0000", "2001") + line("Other", "1002", "0000"));
  ASSERT_EQ(legacyCapiDelKey(&ctx, 5), 0ul);
  ASSERT_EQ(legacyCapiDelKey(&ctx, 6), 0ul);
  EXPECT_FALSE(exists(legacyCapiKcList));
  EXPECT_FALSE(exists(capi(0x2001)));
}

TEST_F(LgCapi, KeyCreationRefusals) {
  EXPECT_EQ(createKey(1, "vXPKCS11VKC:1/050000001234", false), CKR_DEVICE_ERROR);
  EXPECT_EQ(createKey(1, "VXPKCS11VKC:x", false), CKR_DEVICE_ERROR);
  // The prefix alone is no reserved name.
  EXPECT_EQ(createKey(1, "vXPKCS11VKC:", false), 0ul);
  // All 65 exchange key files taken: the next exchange key finds none.
  for (uint16_t id = 0x1002; id <= 0x1041; ++id) seedKey(id, 2);
  EXPECT_EQ(createKey(3, "Full", false), CKR_DEVICE_MEMORY);
  EXPECT_EQ(createKey(3, "Full", true), 0ul);
  EXPECT_EQ(onCard(capi(0x2001)), Bytes{3});
}

TEST_F(LgCapi, DeletingTheAuxiliaryKeyDeletesItsFile) {
  seedKey(0x1001, 8);
  seedList(line("Helper", "1001", "0000"));
  seed(legacyCapiAux, B(kSpecial + "Helper"));
  KcList l{};
  (void)read(&l);
  ASSERT_EQ(l.auxKeyId, 8);
  ASSERT_EQ(legacyCapiDelKey(&ctx, 8), 0ul);
  EXPECT_FALSE(exists(legacyCapiAux));
  EXPECT_FALSE(exists(legacyCapiKcList));
}

TEST_F(LgCapi, FailedListRewriteKeepsTheOldList) {
  seedKey(0x1001, 1);
  const std::string before = kFileHeader + line("Keep", "1001", "0000");
  seedList(line("Keep", "1001", "0000"));
  // A longer name: the list file is replaced. The creation of its copy
  // fails (1), or the creation of the new list (2): the old list stays or
  // comes back, and no copy is left.
  for (int at : {1, 2}) {
    SCOPED_TRACE(at);
    KcList o, n;
    ASSERT_EQ(capiRead(&ctx, &o), 0ul);
    ASSERT_EQ(capiCopy(&n, &o), 0ul);
    KcEntry* e = reinterpret_cast<KcEntry*>(n.entries.next);
    std::memcpy(e->name, "Keeper", 6);
    e->nameLength = 6;
    sim.failCreateAt = sim.creates + at;
    EXPECT_NE(capiFlush(&o, &n), 0ul);
    capiFree(&o);
    capiFree(&n);
    sim.failCreateAt = 0;
    EXPECT_EQ(S(onCard(legacyCapiKcList)), before);
    EXPECT_FALSE(exists(capi(0xECE0)));
  }
  // A copy an interrupted replacement left is the store: the list is made
  // again from it.
  seed(capi(0xECE0), B(before));
  ASSERT_EQ(cardfs_delete(&ctx, &legacyCapiKcList), 0ul);
  const auto v = read();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].name, "Keep");
  EXPECT_EQ(S(onCard(legacyCapiKcList)), before);
  EXPECT_FALSE(exists(capi(0xECE0)));
}

// Entry blocks that cannot be allocated while the store is read or copied
// stop the change before anything is written: a partial list flushed against
// the card would delete the files of every container it lacks.
int entryAllocs = 0;
int failEntryAt = 0;
void* entryFailingAlloc(size_t n) {
  // The system heap sees the block with the allocator's header in front.
  const size_t header = alignof(std::max_align_t) > 16 ? alignof(std::max_align_t) : 16;
  if (n == header + sizeof(KcEntry) && ++entryAllocs == failEntryAt) return nullptr;
  return std::malloc(n);
}

TEST_F(LgCapi, OutOfMemoryChangesNothing) {
  seedKey(0x1001, 1);
  seedKey(0x1002, 2);
  seedKey(0x2001, 3);
  const std::string list = kFileHeader + line("One", "1001", "2001") + line("Two", "1002", "0000");
  seed(legacyCapiKcList, B(list));
  // 1-3: the entries while reading; 4-6: the copy.
  for (int at : {2, 5}) {
    SCOPED_TRACE(at);
    entryAllocs = 0;
    failEntryAt = at;
    vx::setSystemHeap(entryFailingAlloc, nullptr);
    const CK_RV rv = legacyCapiDelKey(&ctx, 2);
    vx::setSystemHeap(nullptr, nullptr);
    EXPECT_EQ(rv, CKR_HOST_MEMORY);
    EXPECT_EQ(S(onCard(legacyCapiKcList)), list);
    EXPECT_TRUE(exists(capi(0x1001)));
    EXPECT_TRUE(exists(capi(0x1002)));
    EXPECT_TRUE(exists(capi(0x2001)));
  }
}

TEST_F(LgCapi, PrivateKeyAttributes) {
  ASSERT_EQ(createKey(9, "Sig box", true), 0ul);
  auto rd = [&](CK_ATTRIBUTE_TYPE type, uint8_t k) {
    return ask(type, [&](TemplateAttr* a) { return legacyCapiReadPrvKeyAttr(&ctx, k, a); });
  };
  EXPECT_EQ(S(rd(CKA_LABEL, 9).second), "vXCAPI private key");
  EXPECT_EQ(S(rd(CKA_ID, 9).second), "9E9E7351-35ED-401a-8F70-28F6690660B0:9");
  EXPECT_EQ(rd(CKA_DECRYPT, 9).second, Bytes{0});
  EXPECT_EQ(rd(CKA_SIGN, 9).second, Bytes{1});
  EXPECT_EQ(rd(CKA_LOCAL, 9).second, Bytes{0});
  EXPECT_EQ(rd(VXCKA_CAPI_KEYSIGNATURE, 9).second, Bytes{1});
  EXPECT_EQ(S(rd(VXCKA_CAPI_KEY_CONTAINER, 9).second), "Sig box");
  EXPECT_EQ(rd(CKA_START_DATE, 9).second, Bytes(8, 0));
  EXPECT_EQ(rd(CKA_MODULUS, 9).first, CKR_ATTRIBUTE_TYPE_INVALID);
  // A key in no container: decryption allowed, its PKCS#11 container name.
  EXPECT_EQ(rd(CKA_DECRYPT, 10).second, Bytes{1});
  EXPECT_EQ(S(rd(VXCKA_CAPI_KEY_CONTAINER, 10).second), pkcs11Name(10));
}

// ---- Certificates ------------------------------------------------------------------

Bytes makeCert(const char* cn, const char* issuerOrg) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(1024), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 77);
  X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, 0, nullptr);
  X509_time_adj_ex(X509_getm_notAfter(x.get()), 365, 0, nullptr);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(x.get()), "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(issuerOrg), -1, -1, 0);
  X509_sign(x.get(), key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(x.get(), &der);
  Bytes b(der, der + n);
  OPENSSL_free(der);
  return b;
}

TEST_F(LgCapi, CertificateLinkHoldsTheMd5) {
  ASSERT_EQ(createKey(2, "Linked", false), 0ul);
  const Bytes cert = makeCert("Ann", "Acme");
  bool onlyCopy = true;
  EXPECT_EQ(legacyCapiCreateCert(&ctx, 3, cert.data(), cert.size(), &onlyCopy), CKR_DEVICE_ERROR);
  EXPECT_FALSE(onlyCopy);
  EXPECT_EQ(legacyCapiCreateCert(&ctx, KC_NO_KEY, cert.data(), cert.size(), &onlyCopy), CKR_DEVICE_ERROR);
  ASSERT_EQ(legacyCapiCreateCert(&ctx, 2, cert.data(), cert.size(), &onlyCopy), 0ul);
  EXPECT_FALSE(onlyCopy);
  uint8_t md5[16];
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest(cert.data(), cert.size(), md5, &n, EVP_md5(), nullptr), 1);
  Bytes expected = B("KP_CERT_HASH:");
  expected.insert(expected.end(), md5, md5 + 16);
  EXPECT_EQ(onCard(capi(0x3001)), expected);
  // An existing link stays as it was.
  const Bytes other = makeCert("Bob", "Acme");
  ASSERT_EQ(legacyCapiCreateCert(&ctx, 2, other.data(), other.size(), &onlyCopy), 0ul);
  EXPECT_EQ(onCard(capi(0x3001)), expected);
  // Deleting the key deletes its link.
  ASSERT_EQ(legacyCapiDelKey(&ctx, 2), 0ul);
  EXPECT_FALSE(exists(capi(0x3001)));
}

TEST_F(LgCapi, SmartCardContainerCertificate) {
  EngineHandle h = 0;
  EXPECT_EQ(legacyCapiFindScKcCert(&ctx, &h), CKR_FUNCTION_FAILED);
  const Bytes cert = makeCert("Ann", "Acme");
  seedKey(0x1001, 1);
  seedKey(0x2001, 2);
  seed(capi(0x3001), cert);
  seed(capi(0x4001), B("KP_CERT_HASH:0123456789abcdef"));  // a 29-byte link is no certificate
  seedList(line("SmartCardKC", "1001", "2001"));
  ASSERT_EQ(legacyCapiFindScKcCert(&ctx, &h), 0ul);
  EXPECT_EQ(h, 0x05FFul);
  CK_ULONG size = 0;
  ASSERT_EQ(legacyCapiGetSize_ScKcCert(&ctx, &size), 0ul);
  EXPECT_EQ(size, cert.size());
  auto rd = [&](CK_ATTRIBUTE_TYPE type) {
    return ask(type, [&](TemplateAttr* a) { return legacyCapiReadScKcCertAttr(&ctx, a); });
  };
  EXPECT_EQ(rd(CKA_VALUE).second, cert);
  EXPECT_EQ(S(rd(CKA_LABEL).second), "(vXCAPI Smart Card Certificate) Ann's Acme ID");
  EXPECT_EQ(rd(CKA_CLASS).second.size(), 4u);
  EXPECT_EQ(rd(CKA_PRIVATE).second, Bytes{0});
  EXPECT_FALSE(rd(CKA_SUBJECT).second.empty());
  EXPECT_EQ(S(rd(CKA_ID).second), "9E9E7351-35ED-401a-8F70-28F6690660B0:255");
  EXPECT_EQ(rd(CKA_MODULUS).first, CKR_ATTRIBUTE_TYPE_INVALID);

  ASSERT_EQ(legacyCapiDelScKcCert(&ctx), 0ul);
  EXPECT_FALSE(exists(capi(0x3001)));
  EXPECT_TRUE(exists(capi(0x4001)));
  EXPECT_EQ(legacyCapiFindScKcCert(&ctx, &h), CKR_FUNCTION_FAILED);
}

// ---- Feature object ------------------------------------------------------------------

TEST_F(LgCapi, FeatureObject) {
  auto rd = [&](CK_ATTRIBUTE_TYPE type) {
    return ask(type, [&](TemplateAttr* a) { return legacyReadCapiAttr(&ctx, a); });
  };
  // No containers: empty names.
  auto d = rd(VXCKA_CAPI_DEFAULT_KC);
  EXPECT_EQ(d.first, 0u);
  EXPECT_TRUE(d.second.empty());
  EXPECT_EQ(rd(CKA_HW_FEATURE_TYPE).second.size(), 4u);
  EXPECT_EQ(rd(CKA_LABEL).first, CKR_ATTRIBUTE_TYPE_INVALID);

  // A real container named "SmartCardKC" and an enrollment container.
  seedKey(0x1001, 1);
  seedKey(0x1002, 2);
  seedList(line("SmartCardKC", "1001", "0000") + line("Enroll", "1002", "0000"));
  seed(legacyCapiEnroll, B(kSpecial + "Enroll"));
  seed(legacyCapiDefault, B(kSpecial + pkcs11Name(30)));
  EXPECT_EQ(S(rd(VXCKA_CAPI_ENROLL_KC).second), "Enroll");
  EXPECT_EQ(S(rd(VXCKA_CAPI_DEFAULT_KC).second), pkcs11Name(30));

  // An enrollment name no key has clears the enrollment container.
  TemplateHolder w;
  ASSERT_EQ(tAddAttr(w.get(), VXCKA_CAPI_ENROLL_KC, "nobody", 6, nullptr), 0ul);
  ASSERT_EQ(legacyWriteCapi(&ctx, w.get()), 0ul);
  EXPECT_FALSE(exists(legacyCapiEnroll));
  EXPECT_TRUE(rd(VXCKA_CAPI_ENROLL_KC).second.empty());

  // A new default: the real "SmartCardKC" container gets a random name and the
  // default file goes.
  TemplateHolder w2;
  ASSERT_EQ(tAddAttr(w2.get(), VXCKA_CAPI_DEFAULT_KC, "nobody", 6, nullptr), 0ul);
  ASSERT_EQ(legacyWriteCapi(&ctx, w2.get()), 0ul);
  EXPECT_FALSE(exists(legacyCapiDefault));
  const auto v = read();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].name.size(), 16u);
  EXPECT_EQ(v[0].name.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(v[1].name, "Enroll");

  // Other attributes are refused and stop the write.
  TemplateHolder w3;
  ASSERT_EQ(tAddAttr(w3.get(), CKA_LABEL, "x", 1, nullptr), 0ul);
  EXPECT_EQ(legacyWriteCapi(&ctx, w3.get()), CKR_ATTRIBUTE_TYPE_INVALID);
}

// RSA keys seeded as the key index and version files list them: 1024-bit
// private keys, entity 1 a CryptoAPI key, 2 a PKCS#11 key.
TEST_F(LgCapi, DefaultEnrollAndAuxContainersByName) {
  Bytes index(128, 0), version(128, 0);
  for (auto [k, entity] : {std::pair<uint8_t, uint8_t>{1, 1}, {2, 2}, {3, 1}}) {
    index[2 * k] = 128;      // 1024 bits in bytes
    index[2 * k + 1] = 0x18;  // private, whole
    version[2 * k] = entity;
    version[2 * k + 1] = 1;
  }
  makeDf(legacyRsaDir, 0x1000);
  seed(legacyRsaIndexFile, index);
  seed(legacyRsaVersionFile, version);
  ASSERT_EQ(createKey(1, "Work", false), 0ul);
  ASSERT_EQ(createKey(3, "Work", true), 0ul);
  seed(legacyCapiDefault, B(kSpecial + pkcs11Name(2)));

  auto keyOf = [&](const char* name, uint32_t length) {
    uint8_t k = 0;
    EXPECT_EQ(findKeyByKc(&ctx, name, length, &k), 0ul);
    return k;
  };
  EXPECT_EQ(keyOf("wORK", 4), 1);  // the first key listed with that container
  const std::string outside = pkcs11Name(2);
  EXPECT_EQ(keyOf(outside.data(), uint32_t(outside.size())), 2);
  EXPECT_EQ(keyOf("Wor", 3), KC_NO_KEY);
  EXPECT_EQ(keyOf("", 0), KC_NO_KEY);

  auto rd = [&](CK_ATTRIBUTE_TYPE type) {
    return S(ask(type, [&](TemplateAttr* a) { return legacyReadCapiAttr(&ctx, a); }).second);
  };
  auto write = [&](CK_ATTRIBUTE_TYPE type, const std::string& v) {
    TemplateHolder w;
    EXPECT_EQ(tAddAttr(w.get(), type, v.data(), int32_t(v.size()), nullptr), 0ul);
    return legacyWriteCapi(&ctx, w.get());
  };
  EXPECT_EQ(rd(VXCKA_CAPI_DEFAULT_KC), outside);

  // A container becomes the default: EEEE goes, the container's keys are the
  // smart-card container.
  ASSERT_EQ(write(VXCKA_CAPI_DEFAULT_KC, "work"), 0ul);
  EXPECT_FALSE(exists(legacyCapiDefault));
  EXPECT_EQ(S(onCard(legacyCapiKcList)),
            kFileHeader + line("Work", "1001", "2001") + line("SmartCardKC", "1001", "2001"));
  EXPECT_EQ(rd(VXCKA_CAPI_DEFAULT_KC), "Work");

  // A key outside containers becomes the default: EEEE names it, the
  // smart-card line goes.
  ASSERT_EQ(write(VXCKA_CAPI_DEFAULT_KC, outside), 0ul);
  EXPECT_EQ(S(onCard(legacyCapiDefault)), kSpecial + outside);
  EXPECT_EQ(S(onCard(legacyCapiKcList)), kFileHeader + line("Work", "1001", "2001"));
  EXPECT_EQ(rd(VXCKA_CAPI_DEFAULT_KC), outside);

  // Auxiliary and enrollment containers by name.
  ASSERT_EQ(write(VXCKA_CAPI_AUX_KC, "Work"), 0ul);
  EXPECT_EQ(S(onCard(legacyCapiAux)), kSpecial + "Work");
  ASSERT_EQ(write(VXCKA_CAPI_ENROLL_KC, outside), 0ul);
  EXPECT_EQ(S(onCard(legacyCapiEnroll)), kSpecial + outside);
  EXPECT_EQ(rd(VXCKA_CAPI_AUX_KC), "Work");
  EXPECT_EQ(rd(VXCKA_CAPI_ENROLL_KC), outside);
  // The auxiliary file names the container; read back, its signature key is
  // the auxiliary key. Deleting another key leaves EFEF, deleting that one
  // removes it.
  ASSERT_EQ(legacyCapiDelKey(&ctx, 1), 0ul);
  EXPECT_TRUE(exists(legacyCapiAux));
  ASSERT_EQ(legacyCapiDelKey(&ctx, 3), 0ul);
  EXPECT_FALSE(exists(legacyCapiAux));
  EXPECT_FALSE(exists(legacyCapiKcList));
}

}  // namespace
