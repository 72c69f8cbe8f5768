// TLV tree of software token files: the image layout, navigation, the three
// edits against an independent model of the tree, growth of the image, and
// refusal of malformed images.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <openssl/crypto.h>
#include <p11-kit/pkcs11.h>

#include "SOFTTOKEN/tlv.h"
#include "varnex/vxprotect.h"

namespace {

using Bytes = std::vector<unsigned char>;

void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

struct BufDeleter {
  void operator()(TlvBuffer* b) const { tlvBufferRelease(b); }
};
using BufPtr = std::unique_ptr<TlvBuffer, BufDeleter>;

BufPtr emptyRoot() {
  BufPtr b(tlvBufferAllocateEmptyRoot(nullptr));
  EXPECT_NE(b, nullptr);
  return b;
}

// A ready buffer holding exactly `image` (as the token-file load leaves it).
BufPtr loadImage(const Bytes& image) {
  BufPtr b(tlvBufferAllocate(nullptr, uint32_t(image.size() + TLV_FILE_HEADER_SIZE)));
  EXPECT_NE(b, nullptr);
  if (!image.empty()) std::memcpy(b->pFileBuffer, image.data(), image.size());
  b->bBufReady = 1;
  return b;
}

Bytes usedImage(const TlvBuffer* b) { return Bytes(b->pFileBuffer, b->pFileBuffer + tlvUsedSize(b)); }

TlvNode root(TlvBuffer* b) { return TLVGetRootFromBuf(b); }

std::vector<uint32_t> childTypes(const TlvNode& parent) {
  std::vector<uint32_t> types;
  for (uint32_t i = 0, n = TLVGetChildCounter(parent); i < n; ++i) types.push_back(TLVGetChildByNumber(parent, i).type);
  return types;
}

// ---- An independent model of the tree --------------------------------------

struct Model {
  uint32_t type = E_TLV_TYPE_ROOT;
  bool leaf = false;
  Bytes data;
  std::vector<Model> kids;

  size_t size() const {
    size_t s = 8;
    if (leaf) return s + data.size();
    for (const Model& k : kids) s += k.size();
    return s;
  }
  void serialise(Bytes& out) const {
    put32(out, type);
    size_t len = size() - 8;
    put32(out, leaf ? uint32_t(-int64_t(len)) : uint32_t(len));
    if (leaf) out.insert(out.end(), data.begin(), data.end());
    else
      for (const Model& k : kids) k.serialise(out);
  }
};

// Follows a path of child numbers in the model and the image at once.
TlvNode nodeAt(TlvBuffer* b, const std::vector<size_t>& path) {
  TlvNode n = root(b);
  for (size_t i : path) n = TLVGetChildByNumber(n, long(i));
  return n;
}
Model* modelAt(Model& m, const std::vector<size_t>& path) {
  Model* cur = &m;
  for (size_t i : path) cur = &cur->kids[i];
  return cur;
}
void collectPaths(const Model& m, std::vector<size_t>& path, std::vector<std::vector<size_t>>& out) {
  out.push_back(path);
  if (m.leaf) return;
  for (size_t i = 0; i < m.kids.size(); ++i) {
    path.push_back(i);
    collectPaths(m.kids[i], path, out);
    path.pop_back();
  }
}

// The invariants every edit keeps: the image is the model, bytes for bytes,
// the root spans the used image, the tree parses, the unused tail is zero.
void expectMatches(TlvBuffer* b, const Model& m) {
  Bytes want;
  m.serialise(want);
  ASSERT_EQ(usedImage(b), want);
  EXPECT_EQ(root(b).length + 8, tlvUsedSize(b));
  EXPECT_EQ(tlvCheckImage(b), 1);
  EXPECT_GE(b->bufPadSize, 20u);
  for (uint32_t i = tlvUsedSize(b); i < b->bufSize; ++i) ASSERT_EQ(b->pFileBuffer[i], 0) << "tail byte " << i;
}

TEST(TlvBuffer, EmptyRootImageAndHeader) {
  BufPtr b = emptyRoot();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->bufSize, 768u);
  EXPECT_EQ(b->bufPadSize, 760u);
  EXPECT_EQ(b->bBufReady, 1u);
  EXPECT_EQ(b->bDirty, 1u);
  EXPECT_EQ(usedImage(b.get()), (Bytes{0xF0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
  const unsigned char* header = b->pFileBuffer - 6;
  EXPECT_EQ(Bytes(header, header + 6), (Bytes{0x99, 0x54, 0x76, 0x98, 0, 0}));
  EXPECT_EQ(tlvCheckImage(b.get()), 1);
  TlvNode r = root(b.get());
  EXPECT_EQ(r.type, E_TLV_TYPE_ROOT);
  EXPECT_EQ(TLVGetChildCounter(r), 0u);
}

TEST(TlvBuffer, AllocateSizesAndRelease) {
  BufPtr b(tlvBufferAllocate(nullptr, 100));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->bufSize, 222u);
  EXPECT_EQ(b->bufPadSize, 128u);
  EXPECT_EQ(b->bBufReady, 0u);
  // A record that is not ready is refused by every operation.
  TlvNode n;
  EXPECT_EQ(TLVInit(b.get(), &n), 0);
  EXPECT_EQ(TLVIsValid(TLVGetRootFromBuf(b.get())), 0);
  // Reallocation keeps the record and its keys.
  unsigned char k1[16] = {1}, k2[16] = {2};
  ASSERT_EQ(tlvBufferAuthAllocate(b.get(), 1, k1, 16, k2, 16), 1);
  TlvBuffer* same = tlvBufferAllocate(b.get(), 50);
  ASSERT_EQ(same, b.get());
  EXPECT_EQ(b->user, 1u);
  ASSERT_NE(b->hMemUK1, nullptr);
  unsigned char out[16];
  long len = sizeof out;
  ASSERT_EQ(vxProtectMemGet(b->hMemUK2, out, &len), 0u);
  EXPECT_EQ(len, 16);
  EXPECT_EQ(0, std::memcmp(out, k2, 16));
  OPENSSL_cleanse(out, sizeof out);
  // Releasing the image with keepAuth keeps the login, without it drops it.
  EXPECT_EQ(tlvFreeBuffer(b.get(), 1), 1);
  EXPECT_EQ(b->pFileBuffer, nullptr);
  EXPECT_EQ(b->user, 1u);
  EXPECT_EQ(tlvFreeBuffer(b.get(), 1), 0);  // no image any more
  ASSERT_NE(tlvBufferAllocate(b.get(), 50), nullptr);
  EXPECT_EQ(tlvFreeBuffer(b.get(), 0), 1);
  EXPECT_EQ(b->user, 0u);
  EXPECT_EQ(b->hMemUK1, nullptr);
  EXPECT_EQ(b->hMemUK2, nullptr);
  EXPECT_EQ(tlvFreeBuffer(nullptr, 0), 0);
  // Absurd sizes fail cleanly and free the record.
  EXPECT_EQ(tlvBufferAllocate(nullptr, 0xFFFFFFF0u), nullptr);
}

TEST(TlvBuffer, AuthKeysAreRefusedWithoutData) {
  BufPtr b = emptyRoot();
  unsigned char k[16] = {};
  EXPECT_EQ(tlvBufferAuthAllocate(b.get(), 2, k, 16, nullptr, 16), 0);
  EXPECT_EQ(b->user, 0u);
  EXPECT_EQ(b->hMemUK1, nullptr);
  EXPECT_EQ(tlvBufferAuthFree(nullptr), 0);
}

// ---- Insertion order ------------------------------------------------------------

struct OrderCase {
  std::vector<uint32_t> existing;  // children present before
  long index;
  bool ok;
  std::vector<uint32_t> after;
};

class TlvInsertOrder : public ::testing::TestWithParam<OrderCase> {};

constexpr uint32_t X = 0x11, Y = 0x22, Z = 0x33, NEW = 0x99;

TEST_P(TlvInsertOrder, PlacesTheNewNode) {
  const OrderCase& c = GetParam();
  BufPtr b = emptyRoot();
  TlvNode r = root(b.get());
  // Insert in reverse at index 0 so the children end up in the listed order.
  for (auto it = c.existing.rbegin(); it != c.existing.rend(); ++it) ASSERT_EQ(TLVInsertChild(&r, 0, *it, 0, nullptr), 1);
  unsigned char v = 7;
  EXPECT_EQ(TLVInsertChild(&r, c.index, NEW, -1, &v), c.ok ? 1 : 0);
  EXPECT_EQ(childTypes(root(b.get())), c.after);
  EXPECT_EQ(r.length + 8, tlvUsedSize(b.get()));  // the parent handle follows the edit
}

INSTANTIATE_TEST_SUITE_P(
    Table, TlvInsertOrder,
    ::testing::Values(OrderCase{{}, 0, true, {NEW}}, OrderCase{{}, 1, false, {}},
                      OrderCase{{X, Y, Z}, 0, true, {NEW, X, Y, Z}}, OrderCase{{X, Y, Z}, 1, true, {NEW, X, Y, Z}},
                      OrderCase{{X, Y, Z}, 2, true, {X, NEW, Y, Z}}, OrderCase{{X, Y, Z}, 3, true, {X, Y, NEW, Z}},
                      OrderCase{{X, Y, Z}, 4, false, {X, Y, Z}}, OrderCase{{X, Y, Z}, -1, false, {X, Y, Z}}));

TEST(TlvEdit, RepeatedInsertAtZeroReversesOrder) {
  BufPtr b = emptyRoot();
  TlvNode r = root(b.get());
  for (uint32_t t : {1u, 2u, 3u}) ASSERT_EQ(TLVInsertChild(&r, 0, t, 0, nullptr), 1);
  EXPECT_EQ(childTypes(root(b.get())), (std::vector<uint32_t>{3, 2, 1}));
}

TEST(TlvEdit, EmptyLeafReadsBackAsEmptyContainerAndTakesLeafFlagWhenFilled) {
  BufPtr b = emptyRoot();
  TlvNode r = root(b.get());
  ASSERT_EQ(TLVInsertChild(&r, 0, CKA_LABEL, 0, nullptr), 1);
  TlvNode label = TLVGetSonByType(root(b.get()), CKA_LABEL, nullptr);
  ASSERT_EQ(TLVIsValid(label), 1);
  EXPECT_EQ(label.bLeaf, 0u);
  EXPECT_EQ(label.length, 0u);
  // Given a value (negative length: raw data) the empty node becomes a leaf,
  // so the value is never taken for child nodes.
  const char text[] = "token label";
  ASSERT_EQ(TLVModify(&label, -long(sizeof text), text), 1);
  label = TLVGetSonByType(root(b.get()), CKA_LABEL, nullptr);
  EXPECT_EQ(label.bLeaf, 1u);
  EXPECT_EQ(label.length, sizeof text);
  EXPECT_EQ(0, std::memcmp(TLVData(label), text, sizeof text));
  EXPECT_EQ(tlvCheckImage(b.get()), 1);
  // A filled leaf keeps its flag whatever the sign.
  ASSERT_EQ(TLVModify(&label, 3, "abc"), 1);
  EXPECT_EQ(TLVGetSonByType(root(b.get()), CKA_LABEL, nullptr).bLeaf, 1u);
}

TEST(TlvEdit, ModifyInPlaceAndWithGrowthKeepsTheHandle) {
  BufPtr b = emptyRoot();
  TlvNode r = root(b.get());
  unsigned char four[4] = {1, 2, 3, 4};
  ASSERT_EQ(TLVInsertChild(&r, 0, 0xA, -4, four), 1);
  ASSERT_EQ(TLVInsertChild(&r, 0, 0xB, -4, four), 1);  // B lies before A
  TlvNode a = TLVGetSonByType(root(b.get()), 0xA, nullptr);
  const unsigned char* before = b->pFileBuffer;
  unsigned char other[4] = {9, 8, 7, 6};
  ASSERT_EQ(TLVModify(&a, -4, other), 1);
  EXPECT_EQ(b->pFileBuffer, before);
  EXPECT_EQ(0, std::memcmp(TLVData(a), other, 4));
  // Growing far beyond the spare room moves the image to a new block.
  std::vector<unsigned char> big(5000, 0x5A);
  ASSERT_EQ(TLVModify(&a, -long(big.size()), big.data()), 1);
  EXPECT_NE(b->pFileBuffer, before);
  EXPECT_EQ(a.length, big.size());
  ASSERT_EQ(TLVIsValid(a), 1);
  EXPECT_EQ(0, std::memcmp(TLVData(a), big.data(), big.size()));
  EXPECT_EQ(TLVIsSameNode(a, TLVGetSonByType(root(b.get()), 0xA, nullptr)), 1);
  EXPECT_EQ(b->bufPadSize, 128u);  // the new block had exactly the growth plus 128 spare bytes
  EXPECT_EQ(tlvCheckImage(b.get()), 1);
  EXPECT_EQ(0, std::memcmp(TLVData(TLVGetSonByType(root(b.get()), 0xB, nullptr)), four, 4));
  // Shrinking hands the bytes back to the pad.
  ASSERT_EQ(TLVModify(&a, -2, other), 1);
  EXPECT_EQ(root(b.get()).length + 8, tlvUsedSize(b.get()));
  EXPECT_EQ(tlvCheckImage(b.get()), 1);
}

TEST(TlvEdit, StaleHandlesAreRefusedWithoutChangingTheImage) {
  BufPtr b = emptyRoot();
  TlvNode r = root(b.get());
  ASSERT_EQ(TLVInsertChild(&r, 0, E_TLV_TYPE_PUBLIC, 0, nullptr), 1);
  TlvNode pub = TLVGetChildByNumber(r, 0);
  TlvNode staleRoot = r;
  TlvNode stalePub = pub;
  ASSERT_EQ(TLVInsertChild(&pub, 0, E_TLV_TYPE_OBJECT, 0, nullptr), 1);
  // Both older handles now carry lengths the image no longer has.
  Bytes before = usedImage(b.get());
  EXPECT_EQ(TLVInsertChild(&stalePub, 0, 1, -1, "x"), 0);
  EXPECT_EQ(TLVModify(&stalePub, -2, "xy"), 0);
  EXPECT_EQ(TLVRemove(stalePub), 0);
  EXPECT_EQ(TLVInsertChild(&staleRoot, 0, 1, 0, nullptr), 0);
  EXPECT_EQ(usedImage(b.get()), before);
  EXPECT_EQ(tlvCheckImage(b.get()), 1);
}

TEST(TlvEdit, RemoveDeletesSubtreeButNeverTheRoot) {
  BufPtr b = emptyRoot();
  TlvNode r = root(b.get());
  ASSERT_EQ(TLVInsertChild(&r, 0, E_TLV_TYPE_PUBLIC, 0, nullptr), 1);
  ASSERT_EQ(TLVInsertChild(&r, 0, E_TLV_TYPE_HEADER, 0, nullptr), 1);
  TlvNode pub = TLVGetSonByType(root(b.get()), E_TLV_TYPE_PUBLIC, nullptr);
  ASSERT_EQ(TLVInsertChild(&pub, 0, E_TLV_TYPE_OBJECT, 0, nullptr), 1);
  TlvNode obj = TLVGetSonByType(pub, E_TLV_TYPE_OBJECT, nullptr);
  ASSERT_EQ(TLVInsertChild(&obj, 0, CKA_VALUE, -6, "secret"), 1);
  EXPECT_EQ(TLVRemove(root(b.get())), 0);
  pub = TLVGetSonByType(root(b.get()), E_TLV_TYPE_PUBLIC, nullptr);
  ASSERT_EQ(TLVRemove(pub), 1);
  EXPECT_EQ(childTypes(root(b.get())), (std::vector<uint32_t>{E_TLV_TYPE_HEADER}));
  EXPECT_EQ(tlvUsedSize(b.get()), 16u);
  EXPECT_EQ(tlvCheckImage(b.get()), 1);
  // Nothing of the removed value is left anywhere in the block.
  const unsigned char* all = b->pFileBuffer;
  for (uint32_t i = 16; i < b->bufSize; ++i) ASSERT_EQ(all[i], 0);
  // The stale handle no longer lies in the image.
  EXPECT_EQ(TLVRemove(pub), 0);
}

TEST(TlvNavigation, ParentsLookupsAndInvalidResults) {
  BufPtr b = emptyRoot();
  TlvNode r = root(b.get());
  EXPECT_EQ(TLVGetParent(r).pBuf, nullptr);
  EXPECT_EQ(TLVGetParent(r).type, TLV_INVALID_TYPE);
  uint32_t index = 5;
  TlvNode missing = TLVGetSonByType(r, 0x1234, &index);
  EXPECT_EQ(missing.pBuf, nullptr);
  EXPECT_EQ(index, 0xFFFFFFFFu);
  // Build HEADER{VERSION} USER{PBE{SALT1 ITER1}} ADMIN.
  ASSERT_EQ(TLVInsertChild(&r, 0, E_TLV_TYPE_ADMIN, 0, nullptr), 1);
  ASSERT_EQ(TLVInsertChild(&r, 0, E_TLV_TYPE_USER, 0, nullptr), 1);
  ASSERT_EQ(TLVInsertChild(&r, 0, E_TLV_TYPE_HEADER, 0, nullptr), 1);
  TlvNode n;
  ASSERT_EQ(TLVInit(b.get(), &n), 1);
  ASSERT_EQ(tlvGetSubrootLevel1(E_TLV_TYPE_HEADER, &n), 1);
  ASSERT_EQ(TLVInsertChild(&n, 0, E_TLV_TYPE_VERSION, -4, "\x00\x01\x00\x00"), 1);
  ASSERT_EQ(TLVInit(b.get(), &n), 1);
  ASSERT_EQ(tlvGetSubrootLevel1(E_TLV_TYPE_USER, &n), 1);
  ASSERT_EQ(TLVInsertChild(&n, 0, E_TLV_TYPE_PBE, 0, nullptr), 1);
  TlvNode pbe = TLVGetSonByType(n, E_TLV_TYPE_PBE, nullptr);
  ASSERT_EQ(TLVInsertChild(&pbe, 0, E_TLV_TYPE_ITER1, -2, "\x07\xD0"), 1);
  ASSERT_EQ(TLVInsertChild(&pbe, 0, E_TLV_TYPE_SALT1, -3, "abc"), 1);
  ASSERT_EQ(tlvCheckImage(b.get()), 1);

  ASSERT_EQ(TLVInit(b.get(), &n), 1);
  ASSERT_EQ(tlvGetSubrootLevel3(E_TLV_TYPE_USER, E_TLV_TYPE_PBE, E_TLV_TYPE_ITER1, &n), 1);
  EXPECT_EQ(n.length, 2u);
  EXPECT_EQ(n.bLeaf, 1u);
  TlvNode p = TLVGetParent(n);
  EXPECT_EQ(p.type, E_TLV_TYPE_PBE);
  EXPECT_EQ(TLVGetParent(TLVGetParent(p)).type, E_TLV_TYPE_ROOT);
  // Any handle of the buffer, even a spent one, leads to its level-1 nodes.
  ASSERT_EQ(tlvGetSubrootLevel2(E_TLV_TYPE_HEADER, E_TLV_TYPE_VERSION, &n), 1);
  EXPECT_EQ(0, std::memcmp(TLVData(n), "\x00\x01\x00\x00", 4));
  // Types outside each level's set fail without a lookup.
  struct {
    uint32_t t1, t2, t3;
  } bad[] = {{E_TLV_TYPE_ROOT, 0, 0},
             {E_TLV_TYPE_HEADER, 0xF1FFFFF3u, 0},
             {E_TLV_TYPE_HEADER, E_TLV_TYPE_SALT1, 0},
             {E_TLV_TYPE_USER, E_TLV_TYPE_PBE, E_TLV_TYPE_PBE}};
  for (auto& c : bad) {
    ASSERT_EQ(TLVInit(b.get(), &n), 1);
    if (c.t3 != 0) EXPECT_EQ(tlvGetSubrootLevel3(c.t1, c.t2, c.t3, &n), 0);
    else if (c.t2 != 0) EXPECT_EQ(tlvGetSubrootLevel2(c.t1, c.t2, &n), 0);
    else EXPECT_EQ(tlvGetSubrootLevel1(c.t1, &n), 0);
  }
  // Missing level-1 node.
  ASSERT_EQ(TLVInit(b.get(), &n), 1);
  EXPECT_EQ(tlvGetSubrootLevel1(E_TLV_TYPE_PUBLIC, &n), 0);
  // A child number out of range and a leaf have no children.
  EXPECT_EQ(TLVIsValid(TLVGetChildByNumber(root(b.get()), 3)), 0);
  EXPECT_EQ(TLVIsValid(TLVGetChildByNumber(root(b.get()), -1)), 0);
  ASSERT_EQ(TLVInit(b.get(), &n), 1);
  ASSERT_EQ(tlvGetSubrootLevel2(E_TLV_TYPE_HEADER, E_TLV_TYPE_VERSION, &n), 1);
  EXPECT_EQ(TLVGetChildCounter(n), 0u);
  EXPECT_EQ(TLVInsertChild(&n, 0, 1, 0, nullptr), 0);
}

TEST(TlvNavigation, CursorAndRawAccess) {
  BufPtr b = emptyRoot();
  TlvNode r = root(b.get());
  ASSERT_EQ(TLVInsertChild(&r, 0, 0xAB, -4, "\x01\x02\x03\x04"), 1);
  TlvNode c = TLVGetChildByNumber(r, 0);
  ASSERT_EQ(TLVBufferPosSet(c, 1), 1);
  uint32_t v = 0;
  ASSERT_EQ(GetBufferNative4(b.get(), 0, &v), 1);
  EXPECT_EQ(v, 0x01020304u);
  ASSERT_EQ(GetBufferNative4(b.get(), -8, &v), 1);
  EXPECT_EQ(v, 0xABu);
  EXPECT_EQ(GetBufferNative4(b.get(), 1, &v), 0);  // runs past the used image
  EXPECT_EQ(v, 0xFFFFFFFFu);
  EXPECT_EQ(GetBufferNative4(b.get(), -100, &v), 0);
  ASSERT_EQ(TLVBufferPosSet(c, 2), 1);
  EXPECT_EQ(b->curTlvPos, tlvUsedSize(b.get()));
  EXPECT_EQ(TLVIsValid(TLVGet(b.get())), 0);  // nothing behind the last node
  ASSERT_EQ(TLVBufferPosSet(c, 0), 1);
  EXPECT_EQ(TLVIsSameNode(TLVGet(b.get()), c), 1);
  EXPECT_EQ(TLVBufferPosSet(c, 3), 0);
  EXPECT_EQ(b->curTlvPos, 8u);
  // Navigation leaves the cursor where it was.
  (void)TLVGetChildCounter(r);
  (void)TLVGetParent(c);
  EXPECT_EQ(b->curTlvPos, 8u);
  EXPECT_EQ(SetBufferNative4(b.get(), tlvUsedSize(b.get()) - 3, 1), 0);
  uint32_t dw = 0x11223344;
  TLVDataDWORD(nullptr, &dw);
  EXPECT_EQ(dw, 0x44332211u);
  uint16_t w = 0x1122;
  TLVDataWORD(nullptr, &w);
  EXPECT_EQ(w, 0x2211);
}

TEST(TlvNavigation, TypeNames) {
  EXPECT_STREQ(TLVType2String(E_TLV_TYPE_ROOT), "ROOT");
  EXPECT_STREQ(TLVType2String(E_TLV_TYPE_NEXT_OBJECTID), "NEXT_OBJECTID");
  EXPECT_STREQ(TLVType2String(E_TLV_TYPE_IV), "IV");
  EXPECT_STREQ(TLVType2String(E_TLV_TYPE_SO_UNBLOCK_KEYS), "SO_UNBLOCK_KEYS");
  EXPECT_STREQ(TLVType2String(E_TLV_TYPE_RETRY_MAX), "ILLEGAL");
  EXPECT_STREQ(TLVType2String(E_TLV_TYPE_PIN_HISTORY), "ILLEGAL");
  EXPECT_STREQ(TLVType2String(0xF1FFFFF3u), "ILLEGAL");
}

TEST(TlvEdit, NestingBeyondTheAncestorTableIsRefused) {
  BufPtr b = emptyRoot();
  TlvNode cur = root(b.get());
  int depth = 1;
  while (TLVInsertChild(&cur, 0, 0x100 + depth, 0, nullptr) == 1) {
    cur = TLVGetChildByNumber(cur, 0);
    ASSERT_EQ(TLVIsValid(cur), 1);
    ++depth;
    ASSERT_LE(depth, 100);
  }
  EXPECT_EQ(depth, TLV_MAX_NESTING);
  EXPECT_EQ(tlvCheckImage(b.get()), 1);
  // The deepest node can still be edited and removed.
  ASSERT_EQ(TLVModify(&cur, -3, "xyz"), 1);
  ASSERT_EQ(TLVRemove(cur), 1);
  EXPECT_EQ(tlvCheckImage(b.get()), 1);
}

// Random edits, each checked against the model and all invariants.
TEST(TlvEdit, RandomEditsMatchTheModel) {
  BufPtr b = emptyRoot();
  Model m;
  std::mt19937 rng(20261227);
  for (int step = 0; step < 600; ++step) {
    std::vector<std::vector<size_t>> paths;
    std::vector<size_t> path;
    collectPaths(m, path, paths);
    const std::vector<size_t>& p = paths[rng() % paths.size()];
    Model* target = modelAt(m, p);
    TlvNode node = nodeAt(b.get(), p);
    ASSERT_EQ(TLVIsValid(node), 1);
    int op = int(rng() % 10);
    if (op < 5 && !target->leaf && p.size() + 1 < size_t(TLV_MAX_NESTING)) {
      size_t count = target->kids.size();
      long index = long(rng() % (count + 1));
      bool leaf = rng() % 2 == 0;
      Bytes data(leaf ? rng() % 40 : 0);
      for (auto& c : data) c = uint8_t(rng());
      uint32_t type = 0xC0000000u + uint32_t(rng() % 1000);
      ASSERT_EQ(TLVInsertChild(&node, index, type, leaf ? -long(data.size()) : 0, data.data()), 1);
      size_t at = index <= 1 ? 0 : size_t(index - 1);
      Model k;
      k.type = type;
      k.leaf = leaf && !data.empty();
      k.data = data;
      target->kids.insert(target->kids.begin() + long(at), k);
      EXPECT_EQ(node.length, target->size() - 8);
    } else if (op < 8 && target->leaf) {
      Bytes data(rng() % 300);
      for (auto& c : data) c = uint8_t(rng());
      ASSERT_EQ(TLVModify(&node, -long(data.size()), data.data()), 1);
      target->data = data;
      if (data.empty()) target->leaf = false;
      EXPECT_EQ(node.length, data.size());
    } else if (op < 8 && !target->leaf && target->kids.empty() && !p.empty()) {
      Bytes data(1 + rng() % 20, 0x42);
      ASSERT_EQ(TLVModify(&node, -long(data.size()), data.data()), 1);
      target->leaf = true;
      target->data = data;
    } else if (!p.empty()) {
      ASSERT_EQ(TLVRemove(node), 1);
      Model* parent = modelAt(m, std::vector<size_t>(p.begin(), p.end() - 1));
      parent->kids.erase(parent->kids.begin() + long(p.back()));
    } else {
      continue;
    }
    expectMatches(b.get(), m);
    if (HasFatalFailure()) return;
  }
}

// ---- Cursor, next-sibling access and the keyed index ------------------------------

// A key for the index tests: the first value byte of a non-empty leaf, in
// eight values so that keys repeat; other nodes have none.
int byteKey(const TlvNode& c, uint32_t* key) noexcept {
  const unsigned char* d = TLVData(c);
  if (c.bLeaf == 0 || c.length == 0 || d == nullptr) return 0;
  *key = d[0] % 8u;
  return 1;
}
bool modelHasKey(const Model& k, uint32_t* key) {
  if (!k.leaf || k.data.empty()) return false;
  *key = k.data[0] % 8u;
  return true;
}

// Every way of walking the children of every constructed node gives the
// model's children, and the index answers what a walk over the model gives.
void expectLookupsMatch(TlvBuffer* b, Model& m) {
  std::vector<std::vector<size_t>> paths;
  std::vector<size_t> path;
  collectPaths(m, path, paths);
  for (const auto& p : paths) {
    const Model* want = modelAt(m, p);
    if (want->leaf) continue;
    TlvNode parent = nodeAt(b, p);
    ASSERT_EQ(TLVIsValid(parent), 1);
    // Next-sibling walk.
    TlvNode c = TLVGetFirstChild(parent);
    for (const Model& k : want->kids) {
      ASSERT_EQ(TLVIsValid(c), 1);
      EXPECT_EQ(c.type, k.type);
      EXPECT_EQ(c.length + 8, k.size());
      c = TLVGetNextChild(parent, c);
    }
    EXPECT_EQ(TLVIsValid(c), 0);
    // Walk by number (the kept position), forwards then once more from 0.
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 0; i < want->kids.size(); ++i) {
        ASSERT_EQ(TLVGetChildByNumber(parent, long(i)).type, want->kids[i].type);
      }
    }
    EXPECT_EQ(TLVIsValid(TLVGetChildByNumber(parent, long(want->kids.size()))), 0);
    // The index by key: every key's children in stored order, and the
    // children without a key.
    long unkeyed = 0;
    std::vector<std::vector<uint32_t>> byKey(8);
    for (const Model& k : want->kids) {
      uint32_t key = 0;
      if (!modelHasKey(k, &key)) {
        ++unkeyed;
      } else {
        byKey[key].push_back(k.type);
      }
    }
    EXPECT_EQ(TLVChildrenWithoutKey(parent, byteKey), unkeyed);
    for (uint32_t key = 0; key < 8; ++key) {
      std::vector<uint32_t> got;
      TlvNode none;
      ASSERT_EQ(TLVInit(b, &none), 1);
      for (TlvNode k = TLVFindNextChildByKey(parent, key, byteKey, none); TLVIsValid(k);
           k = TLVFindNextChildByKey(parent, key, byteKey, k)) {
        got.push_back(k.type);
        ASSERT_LE(got.size(), want->kids.size());
      }
      EXPECT_EQ(got, byKey[key]) << "key " << key;
      TlvNode first = TLVFindChildByKey(parent, key, byteKey);
      EXPECT_EQ(TLVIsValid(first), byKey[key].empty() ? 0 : 1);
      if (!byKey[key].empty()) {
        EXPECT_EQ(first.type, byKey[key][0]);
      }
    }
  }
}

// Random edits with lookups made before each edit (so that a position or an
// index kept from before the edit would be used if it were not dropped).
TEST(TlvLookup, CursorAndIndexFollowRandomEdits) {
  BufPtr b = emptyRoot();
  Model m;
  std::mt19937 rng(1227);
  for (int step = 0; step < 400; ++step) {
    std::vector<std::vector<size_t>> paths;
    std::vector<size_t> path;
    collectPaths(m, path, paths);
    const std::vector<size_t>& p = paths[rng() % paths.size()];
    Model* target = modelAt(m, p);
    // Leave a kept position and an index in the parent of the edited node.
    if (!p.empty()) {
      TlvNode parent = nodeAt(b.get(), std::vector<size_t>(p.begin(), p.end() - 1));
      (void)TLVGetChildByNumber(parent, long(p.back()));
      (void)TLVFindChildByKey(parent, uint32_t(rng() % 8), byteKey);
    }
    TlvNode node = nodeAt(b.get(), p);
    ASSERT_EQ(TLVIsValid(node), 1);
    const int op = int(rng() % 10);
    if (op < 5 && !target->leaf && p.size() + 1 < size_t(TLV_MAX_NESTING)) {
      // Mostly leaves with a key byte; some empty containers to nest into.
      const bool leaf = rng() % 4 != 0;
      Bytes data(leaf ? 1 + rng() % 12 : 0);
      for (auto& c : data) c = uint8_t(rng());
      const long index = long(rng() % (target->kids.size() + 1));
      const uint32_t type = 0xC0000000u + uint32_t(step);
      ASSERT_EQ(TLVInsertChild(&node, index, type, leaf ? -long(data.size()) : 0, data.data()), 1);
      Model k;
      k.type = type;
      k.leaf = leaf;
      k.data = data;
      target->kids.insert(target->kids.begin() + long(index <= 1 ? 0 : index - 1), k);
    } else if (op < 8 && target->leaf) {
      // Resize, and give the leaf another key byte.
      Bytes data(1 + rng() % 60);
      for (auto& c : data) c = uint8_t(rng());
      ASSERT_EQ(TLVModify(&node, -long(data.size()), data.data()), 1);
      target->data = data;
    } else if (!p.empty()) {
      ASSERT_EQ(TLVRemove(node), 1);
      Model* parent = modelAt(m, std::vector<size_t>(p.begin(), p.end() - 1));
      parent->kids.erase(parent->kids.begin() + long(p.back()));
    } else {
      continue;
    }
    expectMatches(b.get(), m);
    expectLookupsMatch(b.get(), m);
    if (HasFatalFailure()) return;
  }
}

// The next-sibling walk goes on after the current child was changed through
// its own or another handle, and with a parent handle whose length is stale.
TEST(TlvLookup, NextSiblingWalkSurvivesEditsOfTheCurrentChild) {
  BufPtr b = emptyRoot();
  TlvNode r = root(b.get());
  for (uint32_t t : {5u, 4u, 3u, 2u, 1u}) ASSERT_EQ(TLVInsertChild(&r, 0, t, t == 3 ? 0 : -2, "ab"), 1);
  const TlvNode staleRoot = root(b.get());
  std::vector<uint32_t> seen;
  for (TlvNode c = TLVGetFirstChild(staleRoot); TLVIsValid(c); c = TLVGetNextChild(staleRoot, c)) {
    seen.push_back(c.type);
    if (c.type == 2) {
      // Grown far past the spare room: the image moves to a new block.
      Bytes big(3000, 0x77);
      ASSERT_EQ(TLVModify(&c, -long(big.size()), big.data()), 1);
    } else if (c.type == 3) {
      // Children inserted into the current child through another handle.
      TlvNode other = TLVGetSonByType(root(b.get()), 3, nullptr);
      ASSERT_EQ(TLVInsertChild(&other, 0, 0x33, -5, "inner"), 1);
      ASSERT_EQ(TLVInsertChild(&other, 0, 0x34, -5, "inner"), 1);
    } else if (c.type == 4) {
      ASSERT_EQ(TLVModify(&c, -1, "z"), 1);  // shrunk
    }
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(tlvCheckImage(b.get()), 1);
  // A child handle that no longer matches the image ends the walk.
  TlvNode first = TLVGetFirstChild(root(b.get()));
  TlvNode moved = first;
  moved.type = 0x99;
  EXPECT_EQ(TLVIsValid(TLVGetNextChild(root(b.get()), moved)), 0);
  // So does a node outside the parent, and the last child.
  TlvNode inner = TLVGetFirstChild(TLVGetSonByType(root(b.get()), 3, nullptr));
  EXPECT_EQ(TLVIsValid(TLVGetNextChild(first, inner)), 0);
  TlvNode last = TLVGetChildByNumber(root(b.get()), 4);
  EXPECT_EQ(last.type, 5u);
  EXPECT_EQ(TLVIsValid(TLVGetNextChild(root(b.get()), last)), 0);
  EXPECT_EQ(TLVIsValid(TLVGetFirstChild(last)), 0);  // a leaf has no children
}

// Walking by number while removing: after child i goes, child i is the one
// that followed it, and an insertion in front shifts the numbers.
TEST(TlvLookup, WalkByNumberWithRemovalsAndInsertions) {
  BufPtr b = emptyRoot();
  TlvNode r = root(b.get());
  for (uint32_t t = 10; t >= 1; --t) ASSERT_EQ(TLVInsertChild(&r, 0, t, -1, "x"), 1);
  std::vector<uint32_t> kept;
  for (long i = 0; TLVIsValid(TLVGetChildByNumber(root(b.get()), i)) != 0;) {
    TlvNode c = TLVGetChildByNumber(root(b.get()), i);
    if (c.type % 2 == 0) {
      ASSERT_EQ(TLVRemove(c), 1);  // the same number now names the next child
    } else {
      kept.push_back(c.type);
      ++i;
    }
  }
  EXPECT_EQ(kept, (std::vector<uint32_t>{1, 3, 5, 7, 9}));
  EXPECT_EQ(TLVGetChildByNumber(root(b.get()), 3).type, 7u);
  TlvNode rr = root(b.get());
  ASSERT_EQ(TLVInsertChild(&rr, 0, 0, -1, "y"), 1);
  EXPECT_EQ(TLVGetChildByNumber(root(b.get()), 3).type, 5u);
  EXPECT_EQ(TLVGetChildByNumber(root(b.get()), 1).type, 1u);  // backwards from the kept position
}

// An image put back by copying bytes (a saved image restored, a file read
// again) and then checked is looked up afresh.
TEST(TlvLookup, ImagePutBackByCopyIsLookedUpAfresh) {
  BufPtr b = emptyRoot();
  TlvNode r = root(b.get());
  ASSERT_EQ(TLVInsertChild(&r, 0, 0xA, -2, "\x01q"), 1);
  ASSERT_EQ(TLVInsertChild(&r, 0, 0xB, -2, "\x02q"), 1);
  const Bytes saved = usedImage(b.get());
  ASSERT_EQ(TLVInsertChild(&r, 0, 0xC, -2, "\x01r"), 1);
  EXPECT_EQ(TLVFindChildByKey(root(b.get()), 1, byteKey).type, 0xCu);
  EXPECT_EQ(TLVGetChildByNumber(root(b.get()), 2).type, 0xAu);
  // Back to the saved image, the way a snapshot is restored.
  std::memcpy(b->pFileBuffer, saved.data(), saved.size());
  std::memset(b->pFileBuffer + saved.size(), 0, b->bufSize - saved.size());
  b->bufPadSize = b->bufSize - uint32_t(saved.size());
  ASSERT_EQ(tlvCheckImage(b.get()), 1);
  EXPECT_EQ(TLVFindChildByKey(root(b.get()), 1, byteKey).type, 0xAu);
  EXPECT_EQ(TLVGetChildByNumber(root(b.get()), 0).type, 0xBu);
  EXPECT_EQ(TLVIsValid(TLVGetChildByNumber(root(b.get()), 2)), 0);
  // A value written in place and announced is seen at once.
  TlvNode a = TLVGetSonByType(root(b.get()), 0xA, nullptr);
  TLVData(a)[0] = 0x05;
  tlvImageChanged(b.get());
  EXPECT_EQ(TLVIsValid(TLVFindChildByKey(root(b.get()), 1, byteKey)), 0);
  EXPECT_EQ(TLVFindChildByKey(root(b.get()), 5, byteKey).type, 0xAu);
  // Even unannounced, a found entry is checked against the image before it
  // is handed out.
  TLVData(a)[0] = 0x06;
  EXPECT_EQ(TLVIsValid(TLVFindChildByKey(root(b.get()), 5, byteKey)), 0);
  EXPECT_EQ(TLVFindChildByKey(root(b.get()), 6, byteKey).type, 0xAu);
  // The buffer reloaded with another image of the same length.
  BufPtr other = loadImage(saved);
  EXPECT_EQ(TLVFindChildByKey(root(other.get()), 2, byteKey).type, 0xBu);
  Bytes swapped = saved;
  swapped[8 + 8] = 0x06;  // first child's key byte
  TlvBuffer* same = tlvBufferAllocate(other.release(), uint32_t(swapped.size() + TLV_FILE_HEADER_SIZE));
  ASSERT_NE(same, nullptr);
  other.reset(same);
  std::memcpy(same->pFileBuffer, swapped.data(), swapped.size());
  same->bBufReady = 1;
  ASSERT_EQ(tlvCheckImage(same), 1);
  EXPECT_EQ(TLVIsValid(TLVFindChildByKey(root(same), 2, byteKey)), 0);
  EXPECT_EQ(TLVFindChildByKey(root(same), 6, byteKey).type, 0xBu);
}

// More parents than kept indexes, used in turn: every answer stays right.
TEST(TlvLookup, MoreParentsThanIndexesInTurn) {
  BufPtr b = emptyRoot();
  TlvNode r = root(b.get());
  for (uint32_t p = 0; p < 6; ++p) ASSERT_EQ(TLVInsertChild(&r, 0, 0x100 + p, 0, nullptr), 1);
  for (uint32_t p = 0; p < 6; ++p) {
    TlvNode parent = TLVGetSonByType(root(b.get()), 0x100 + p, nullptr);
    for (uint32_t k = 0; k < 8; ++k) {
      const unsigned char v[2] = {uint8_t(k), uint8_t(p)};
      ASSERT_EQ(TLVInsertChild(&parent, 0, 0x200 + k, -2, v), 1);
    }
  }
  for (int round = 0; round < 3; ++round)
    for (uint32_t p = 0; p < 6; ++p)
      for (uint32_t k = 0; k < 8; ++k) {
        TlvNode parent = TLVGetSonByType(root(b.get()), 0x100 + p, nullptr);
        TlvNode c = TLVFindChildByKey(parent, k, byteKey);
        ASSERT_EQ(c.type, 0x200 + k);
        EXPECT_EQ(TLVData(c)[1], p);
        EXPECT_EQ(TLVChildrenWithoutKey(parent, byteKey), 0);
      }
  // A leaf and an invalid node have no index.
  TlvNode leaf = TLVGetFirstChild(TLVGetFirstChild(root(b.get())));
  EXPECT_EQ(TLVIsValid(TLVFindChildByKey(leaf, 0, byteKey)), 0);
  EXPECT_EQ(TLVChildrenWithoutKey(leaf, byteKey), -1);
  EXPECT_EQ(TLVIsValid(TLVFindChildByKey(root(b.get()), 0, nullptr)), 0);
}

// ---- Malformed images --------------------------------------------------------

struct BadImage {
  const char* what;
  Bytes image;
};

Bytes node(uint32_t type, int32_t stored, const Bytes& value = {}) {
  Bytes b;
  put32(b, type);
  put32(b, uint32_t(stored));
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

std::vector<BadImage> badImages() {
  std::vector<BadImage> v;
  v.push_back({"too short for a header", {0xF0, 0xFF, 0xFF}});
  v.push_back({"root length beyond the image", node(E_TLV_TYPE_ROOT, 4)});
  v.push_back({"root shorter than the image", node(E_TLV_TYPE_ROOT, 0, {0, 0, 0, 0})});
  v.push_back({"root is a leaf", node(E_TLV_TYPE_ROOT, -4, {1, 2, 3, 4})});
  v.push_back({"wrong root tag", node(E_TLV_TYPE_HEADER, 0)});
  v.push_back({"leaf of INT_MIN bytes", node(E_TLV_TYPE_ROOT, 8, node(1, INT32_MIN))});
  v.push_back({"leaf beyond the image", node(E_TLV_TYPE_ROOT, 8, node(1, -100))});
  Bytes crossing = node(1, 12, node(2, -8, {1, 2, 3, 4}));
  crossing.insert(crossing.end(), {0, 0, 0, 0});
  v.push_back({"child crosses its parent's end", node(E_TLV_TYPE_ROOT, 20, crossing)});
  Bytes garbage = node(1, 0);
  garbage.insert(garbage.end(), {9, 9, 9, 9});
  v.push_back({"garbage after the last child", node(E_TLV_TYPE_ROOT, int32_t(garbage.size()), garbage)});
  v.push_back({"container too short for a child", node(E_TLV_TYPE_ROOT, 12, node(1, 4, {0, 0, 0, 0}))});
  Bytes deep = node(7, 0);
  for (int i = 0; i < TLV_MAX_NESTING; ++i) deep = node(7, int32_t(deep.size()), deep);
  Bytes deepRoot = node(E_TLV_TYPE_ROOT, int32_t(deep.size()), deep);
  v.push_back({"nested deeper than the ancestor table", deepRoot});
  return v;
}

TEST(TlvMalformed, EveryBoundsFaultFailsTheParse) {
  for (const BadImage& c : badImages()) {
    SCOPED_TRACE(c.what);
    BufPtr b = loadImage(c.image);
    EXPECT_EQ(tlvCheckImage(b.get()), 0);
    // Navigation over the bad image stays inside it (checked under ASan) and
    // edits of nodes that cannot be placed in the tree are refused.
    TlvNode r = root(b.get());
    uint32_t n = TLVGetChildCounter(r);
    for (uint32_t i = 0; i < n + 1; ++i) {
      TlvNode ch = TLVGetChildByNumber(r, i);
      (void)TLVGetParent(ch);
      (void)TLVGetChildCounter(ch);
    }
  }
}

TEST(TlvMalformed, EditsOfAMalformedContainerAreRefused) {
  Bytes g = node(1, 0);
  g.insert(g.end(), {9, 9, 9, 9});
  BufPtr b = loadImage(node(E_TLV_TYPE_ROOT, int32_t(g.size()), g));
  TlvNode r = root(b.get());
  Bytes before = usedImage(b.get());
  EXPECT_EQ(TLVInsertChild(&r, 0, 5, 0, nullptr), 0);
  EXPECT_EQ(TLVGetChildCounter(r), 0u);
  EXPECT_EQ(usedImage(b.get()), before);
}

TEST(TlvMalformed, TheLargestLengthsAreRefused) {
  BufPtr b = emptyRoot();
  TlvNode r = root(b.get());
  unsigned char one = 1;
  EXPECT_EQ(TLVInsertChild(&r, 0, 1, -(TLV_MAX_VALUE + 1), &one), 0);
  EXPECT_EQ(TLVInsertChild(&r, 0, 1, -5, nullptr), 0);
  ASSERT_EQ(TLVInsertChild(&r, 0, 1, -1, &one), 1);
  TlvNode c = TLVGetChildByNumber(root(b.get()), 0);
  EXPECT_EQ(TLVModify(&c, TLV_MAX_VALUE + 1, &one), 0);
  EXPECT_EQ(TLVModify(&c, 4, nullptr), 0);
  EXPECT_EQ(TLVBufferArranged(c, -TLV_MAX_VALUE - 1), 0);
}

}  // namespace
