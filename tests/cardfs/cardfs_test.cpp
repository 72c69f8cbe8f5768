// Cached card file system: reads served from the caches, writes of the
// differing middle, the interim marker before the first change, the
// bookkeeping of create, delete, resize and access-condition changes, and
// invalidation on unexpected failures. Most cases run against an in-memory
// card behind a file-system engine table that counts every operation; a few
// run the CardOS table against the scripted card slot byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "PKCS11/PkcsTemplate.h"
#include "PKCS11/pkcs.h"
#include "card/fsengine.h"
#include "cardfs/cache.h"
#include "cardfs/cardfs.h"
#include "support/doubles/card_slot.h"
#include "varnex/vxck.h"
#include "varnex/vxdefs.h"
#include "varnex/vxtool.h"

using vxtest::Bytes;
using vxtest::CardSlot;
using vxtest::hexBytes;

namespace {

using Path = std::vector<uint16_t>;

// Both values go onto the wire: the CardOS cases below show them in tag 82 of the select answers
// and of the create command.
constexpr uint8_t kDF = 0x38, kEF = 0x01;

// An in-memory card: a tree of files by path, the selected path, and a count
// of every operation.
struct FakeCard {
  // The ten condition bytes are indexed by position. The cases here use position 0 for reading, 1
  // for updating and 6 for changing the conditions; FF means the operation is refused for good.
  struct File {
    uint8_t type;
    Bytes data;
    uint8_t ac[10];
  };
  // The map keeps paths sorted, so fDirectory lists children in ascending id order.
  // DirectoriesAndCardData relies on that when it expects 0x5001 first.
  std::map<Path, File> files;
  Path selected;
  // Stays false until the first successful select, because an empty path is a real target, the
  // master file, and cannot stand for "nothing selected".
  bool selectedValid = false;
  bool createWithData = false;  // CardOS cannot
  bool canResize = false;       // CardOS cannot
  // Looked at only when canResize is set; otherwise fResize has already answered that the engine
  // lacks the command.
  bool refuseResize = false;    // the card answers "not supported" to the command
  std::map<std::string, int> calls;
  // One-shot: enter erases the entry as it returns the error, so a repeated call goes through.
  // Keys are the operation names passed to enter.
  std::map<std::string, CK_RV> fail;               // the next call of that operation fails
  std::vector<std::pair<uint16_t, Bytes>> writes;  // offset and bytes of each write
  std::vector<Bytes> markers;
  Bytes cfgBlock;

  // Counts before it looks for a planned failure, so a failed call counts as sent. That is how a
  // test can see two "SetMarker" calls but a single stored marker.
  CK_RV enter(const char* op) {
    ++calls[op];
    auto it = fail.find(op);
    if (it == fail.end()) return 0;
    CK_RV rv = it->second;
    fail.erase(it);
    return rv;
  }
  // Looks the path up on each call instead of keeping a pointer, so a selected file that has since
  // been erased gives null rather than a dangling entry.
  File* cur() {
    if (!selectedValid) return nullptr;
    auto it = files.find(selected);
    return it == files.end() ? nullptr : &it->second;
  }
  // Puts a file straight into the tree without counting an operation, replacing one already at
  // that path. acHex must decode to at least ten bytes, since ten are copied. The default opens
  // reading and updating.
  void add(const Path& p, uint8_t type, const Bytes& data,
           const char* acHex = "00 00 FF FF FF 00 00 00 FF FF") {
    File f{type, data, {}};
    Bytes ac = hexBytes(acHex);
    std::memcpy(f.ac, ac.data(), 10);
    files[p] = f;
  }
  int total() const {
    int n = 0;
    for (auto& c : calls) n += c.second;
    return n;
  }
};

// The engine's functions are plain function pointers and get nothing of the fixture but a
// CardContext, so they reach the fake card through this pointer. SetUp sets it and TearDown clears
// it.
FakeCard* card = nullptr;

// With n = 0 the result is the empty path, which is the key of the master file.
Path toPath(const uint16_t* ids, int n) { return Path(ids, ids + n); }

CK_RV fSetMarker(CardContext*, const unsigned char m[16]) {
  CK_RV rv = card->enter("SetMarker");
  if (rv == 0) card->markers.emplace_back(m, m + 16);
  return rv;
}
// A dry run counts under "dry" and leaves both the selection and info untouched. A path that is
// not in the tree still counts as a select and keeps the earlier selection, so tests can tell an
// absence reported by the card from one answered by the cache.
CK_RV fSelect(CardContext* ctx, const uint16_t* ids, int n, FsFileInfo* info) {
  if (ctx->dryRun) return card->enter("dry");
  CK_RV rv = card->enter("select");
  if (rv != 0) return rv;
  auto it = card->files.find(toPath(ids, n));
  if (it == card->files.end()) return VX_E_NOT_FOUND;
  card->selected = it->first;
  card->selectedValid = true;
  if (info != nullptr) {
    // The master file has no id in its path, so it reports 0x3F00, its fixed identifier in ISO
    // 7816.
    fsInfoSetFid(info, n > 0 ? ids[n - 1] : 0x3F00);
    fsInfoSetSize(info, uint16_t(it->second.data.size()));
    info->type = it->second.type;
    std::memcpy(info->ac, it->second.ac, 10);
  }
  return 0;
}
// Lists direct children of the selected directory: paths one id longer that begin with the
// selected path. With 6666 selected, 6666/5001 has length 2 = 1 + 1 and matches, while 6667 has
// length 1 and does not.
CK_RV fDirectory(CardContext*, uint16_t** list, CK_ULONG* count) {
  CK_RV rv = card->enter("directory");
  if (rv != 0) return rv;
  // The buffer allocated from these ids is two bytes longer than they need, so an empty directory
  // still asks for a non-zero size.
  std::vector<uint16_t> ids;
  for (auto& f : card->files)
    if (f.first.size() == card->selected.size() + 1 &&
        std::equal(card->selected.begin(), card->selected.end(), f.first.begin()))
      ids.push_back(f.first.back());
  *list = static_cast<uint16_t*>(vxAllocateMemory(long(ids.size() * 2 + 2)));
  if (!ids.empty()) std::memcpy(*list, ids.data(), ids.size() * 2);
  *count = ids.size();
  return 0;
}
// The selection must be the parent directory; fid is appended to it to name the victim. The
// selection itself stays on the parent.
CK_RV fDelete(CardContext* ctx, uint16_t fid) {
  if (ctx->dryRun) return card->enter("dry");
  CK_RV rv = card->enter("delete");
  if (rv != 0) return rv;
  Path p = card->selected;
  p.push_back(fid);
  if (card->files.erase(p) == 0) return VX_E_NOT_FOUND;
  return 0;
}
CK_RV fCreate(CardContext* ctx, uint8_t type, uint16_t fid, uint16_t size, const uint8_t ac[10],
              const uint8_t*, const uint8_t* data) {
  // This refusal comes before the dry-run check, so a dry run takes the same way round (empty
  // create, write, conditions) as a real one. It has a counter of its own, which leaves "create"
  // to count the commands that went through.
  if (data != nullptr && !card->createWithData) {
    ++card->calls["createRefused"];
    return FS_E_NOT_OFFERED;
  }
  if (ctx->dryRun) return card->enter("dry");
  CK_RV rv = card->enter("create");
  if (rv != 0) return rv;
  Path p = card->selected;
  p.push_back(fid);
  if (card->files.count(p)) return VX_E_ALREADY_EXISTS;
  // Without data the file is filled with size zero bytes, which ResizeOnACardThatCannot... later
  // reads back.
  FakeCard::File f{type, data ? Bytes(data, data + size) : Bytes(size, 0), {}};
  std::memcpy(f.ac, ac, 10);
  card->files[p] = f;
  // The new file becomes the selected one, so a write can follow directly without another select.
  card->selected = p;
  return 0;
}
// The two refusals differ on purpose. FS_E_NOT_OFFERED says the engine has no such command and
// lets the caller delete and create instead; VX_E_NOT_SUPPORTED is an answer to a command and must
// leave the file alone. Neither is counted.
CK_RV fResize(CardContext*, uint16_t size) {
  if (!card->canResize) return FS_E_NOT_OFFERED;
  if (card->refuseResize) return VX_E_NOT_SUPPORTED;  // the card's own answer
  CK_RV rv = card->enter("resize");
  if (rv != 0) return rv;
  // Shrinking keeps the leading bytes and growing appends zeros.
  card->cur()->data.resize(size);
  return 0;
}
// Does not look at the read condition, so an access refusal seen by a test comes from the cardfs
// layer. A range that runs past the end is an error, not a short read.
CK_RV fRead(CardContext*, uint16_t offset, uint8_t* buf, uint16_t len, uint8_t) {
  CK_RV rv = card->enter("read");
  if (rv != 0) return rv;
  FakeCard::File* f = card->cur();
  if (f == nullptr || size_t(offset) + len > f->data.size()) return VX_E_BAD_ARGUMENT;
  std::memcpy(buf, f->data.data() + offset, len);
  return 0;
}
CK_RV fWrite(CardContext* ctx, uint16_t offset, const uint8_t* data, uint16_t len, uint8_t) {
  if (ctx->dryRun) return card->enter("dry");
  CK_RV rv = card->enter("write");
  if (rv != 0) return rv;
  FakeCard::File* f = card->cur();
  if (f == nullptr || size_t(offset) + len > f->data.size()) return VX_E_BAD_ARGUMENT;
  // Only FF refuses here; a condition such as 01 passes without any login. The attempt has been
  // counted already but is not recorded in writes.
  if (f->ac[1] == 0xFF) return VX_E_ACCESS_DENIED;
  std::memcpy(f->data.data() + offset, data, len);
  card->writes.emplace_back(offset, Bytes(data, data + len));
  return 0;
}
CK_RV fSetAC(CardContext* ctx, uint8_t, const uint8_t ac[10]) {
  if (ctx->dryRun) return card->enter("dry");
  CK_RV rv = card->enter("setAC");
  if (rv != 0) return rv;
  std::memcpy(card->cur()->ac, ac, 10);
  return 0;
}
CK_RV fGetData(CardContext*, uint8_t tag, uint8_t* buf, CK_ULONG* len) {
  CK_RV rv = card->enter("getData");
  if (rv != 0) return rv;
  buf[0] = tag;
  buf[1] = 0x42;
  *len = 2;
  return 0;
}
CK_RV fGetCfgBlock(CardContext*, uint8_t* buf, CK_ULONG* len) {
  CK_RV rv = card->enter("getCfgBlock");
  if (rv != 0) return rv;
  std::memcpy(buf, card->cfgBlock.data(), card->cfgBlock.size());
  *len = card->cfgBlock.size();
  return 0;
}
// The conditions are ten bytes of 01, the same as the "same" array in
// ObjectInformationAndPublicKeys, which is why setting that array sends nothing.
CK_RV fGetObjectInfo(CardContext*, uint8_t id, FsObjectInfo* info) {
  CK_RV rv = card->enter("getObjectInfo");
  if (rv != 0) return rv;
  std::memset(info, 0, sizeof *info);
  info->id = id;
  info->retries = 3;
  info->retryMax = 5;
  std::memset(info->ac, 0x01, 10);
  return 0;
}
// Stores nothing, so new conditions that a test reads back afterwards can only come from the
// cache.
CK_RV fSetObjectAC(CardContext*, uint8_t, const uint8_t*) { return card->enter("setObjectAC"); }
// A null m asks for the size and exponent alone. Otherwise the caller receives a newly allocated
// modulus of 128 bytes, matching the 1024 bits reported.
CK_RV fGetPubKey(CardContext*, uint8_t, uint32_t, uint32_t* bits, uint32_t* e, uint8_t** m) {
  CK_RV rv = card->enter("getPubKey");
  if (rv != 0) return rv;
  *bits = 1024;
  *e = 65537;
  if (m != nullptr) {
    *m = static_cast<uint8_t*>(vxAllocateMemory(128));
    std::memset(*m, 0xC5, 128);
  }
  return 0;
}
CK_RV fDeleteObject(CardContext*, uint8_t) { return card->enter("deleteObject"); }

// The entries are positional and must follow the field order of FileSystemEngine. The condition
// index function is the CardOS one, not a fake, so condition positions behave here as they do with
// the real table.
const FileSystemEngine kFakeEngine = {
    FS_KIND_CARDOS, {kDF, kEF, 0x8A, 0},
    os4_fs_acIndex, fSetMarker,
    fSelect,        fDirectory,
    fDelete,        fCreate,
    fResize,        fRead,
    fWrite,         fSetAC,
    fGetData,       fGetCfgBlock,
    fGetObjectInfo, fSetObjectAC,
    fGetPubKey,     fDeleteObject,
    nullptr,        nullptr,
};

// An empty list gives length 0, the master file; that differs from length -1, which means that
// nothing is selected.
CardPath mk(std::initializer_list<uint16_t> ids) {
  CardPath p{};
  for (uint16_t id : ids) sc_pushPath(&p, id);
  return p;
}

// The first byte is odd (0x31), while an interim marker has its lowest bit clear. The marker tests
// can therefore tell the two kinds apart.
const unsigned char kMarker[16] = {0x31, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Each test starts with a small tree, empty caches and nothing selected. Both caches begin their
// transaction on the same marker that the context holds, so the context and the caches agree about
// the state of the card.
struct CardFs : ::testing::Test {
  FakeCard fake;
  CardSlot slot;
  CardContext ctx{};
  const CardPath df = mk({0x6666});
  const CardPath pubFile = mk({0x6666, 0x5001});     // read condition 00
  const CardPath prvFile = mk({0x6666, 0x5002});     // read condition 01
  const CardPath lockedFile = mk({0x6666, 0x5003});  // never read, never updated

  void SetUp() override {
    card = &fake;
    slot.attach(&ctx);
    ctx.fsEngine = &kFakeEngine;
    // Zero would mean that the master file is selected; -1 makes the first selection send a
    // command.
    ctx.currentPath.length = -1;
    std::memcpy(ctx.marker, kMarker, 16);
    // The counter gives each test of a run its own serial number, so one test does not pick up
    // cache contents stored under another's. The modulo holds the text at 16 characters: 6
    // letters, 6 digits and 4 spaces.
    static int n = 0;
    char serial[32];
    std::snprintf(serial, sizeof serial, "cardfs%06d    ", (++n) % 1000000);
    ASSERT_EQ(vxCacheInit(&ctx.pubCache, 1, serial), 0ul);
    ASSERT_EQ(vxCacheInit(&ctx.prvCache, 0, serial), 0ul);
    ASSERT_EQ(vxCacheBeginTransaction(&ctx.pubCache, kMarker), 0ul);
    ASSERT_EQ(vxCacheBeginTransaction(&ctx.prvCache, kMarker), 0ul);
    fake.add({}, kDF, {}, "00 00 00 00 00 00 00 00 FF FF");
    fake.add({0x6666}, kDF, Bytes(0), "00 00 00 00 00 00 00 00 FF FF");
    fake.add({0x6666, 0x5001}, kEF, hexBytes("0011223344556677"));
    // Read condition 01 rather than 00 is what sends this file's contents to the private cache.
    fake.add({0x6666, 0x5002}, kEF, hexBytes("A0A1A2A3"), "01 01 FF FF FF 00 00 00 FF FF");
    fake.add({0x6666, 0x5003}, kEF, hexBytes("DEAD"), "FF FF FF FF FF FF FF FF FF FF");
  }
  void TearDown() override {
    vxCacheFree(&ctx.pubCache);
    vxCacheFree(&ctx.prvCache);
    card = nullptr;
  }
  // Inserts an empty file when the id is unknown, so ask has() first when the question is whether
  // the file exists.
  FakeCard::File& at(uint16_t id) { return fake.files[Path{0x6666, id}]; }
  bool has(uint16_t id) { return fake.files.count(Path{0x6666, id}) != 0; }
  // Gives an empty result on failure. Callers that expect an error pass rv to learn which one; the
  // others notice it by comparing the bytes or the size.
  Bytes read(const CardPath& p, uint16_t off, uint16_t len, CK_RV* rv = nullptr) {
    Bytes b(len);
    CK_RV r = cardfs_read(&ctx, &p, off, b.data(), len);
    if (rv) *rv = r;
    return r == 0 ? b : Bytes{};
  }
  // vxCacheGet hands out a buffer that the caller must release, even when only the presence of the
  // key matters.
  bool cached(Cache* c, const std::string& key) {
    void* p = nullptr;
    unsigned long n = 0;
    if (vxCacheGet(c, key.c_str(), &p, &n) != 0) return false;
    vxFreeMemory(p);
    return true;
  }
  // Enumerates by index from 0 until the first failure, so the result is the number of entries.
  int items(Cache* c) {
    char name[256];
    int n = 0;
    while (vxCacheEnum(c, uint32_t(n), name) == 0) ++n;
    return n;
  }
};

// ---- Selection ------------------------------------------------------------------

TEST_F(CardFs, SelectSendsOnlyWhenTheTargetDiffers) {
  ASSERT_EQ(cardfs_select(&ctx, &pubFile), 0ul);
  ASSERT_EQ(cardfs_select(&ctx, &pubFile), 0ul);
  EXPECT_EQ(fake.calls["select"], 1);
  // The context's path must follow the card's selection exactly, since later calls compare against
  // it to decide whether to send anything.
  EXPECT_TRUE(sc_equPath(&ctx.currentPath, &pubFile));
  EXPECT_TRUE(cached(&ctx.pubCache, "fs_6666_5001_info"));
  // A null path forgets the selection.
  ASSERT_EQ(cardfs_select(&ctx, nullptr), 0ul);
  EXPECT_EQ(ctx.currentPath.length, -1);
  ASSERT_EQ(cardfs_select(&ctx, &pubFile), 0ul);
  EXPECT_EQ(fake.calls["select"], 2);
  // Below the DF: a login needs nothing more.
  EXPECT_EQ(cardfs_select_below(&ctx, &df), 0ul);
  // The file 6666/5001 already lies below 6666, so the count stays at 2. The directory 6667 lies
  // elsewhere and costs the third select.
  EXPECT_EQ(fake.calls["select"], 2);
  const CardPath other = mk({0x6667});
  fake.add({0x6667}, kDF, {});
  EXPECT_EQ(cardfs_select_below(&ctx, &other), 0ul);
  EXPECT_EQ(fake.calls["select"], 3);
}

// The first "not found" answer is stored under the file's info key. Later selects and information
// requests are answered from that record, so the count stays at 1.
TEST_F(CardFs, AFileKnownAbsentCostsNoCommand) {
  const CardPath missing = mk({0x6666, 0x5999});
  EXPECT_EQ(cardfs_select(&ctx, &missing), VX_E_NOT_FOUND);
  EXPECT_EQ(fake.calls["select"], 1);
  FsFileInfo info;
  EXPECT_EQ(cardfs_getFileInfo(&ctx, &missing, &info), VX_E_NOT_FOUND);
  EXPECT_EQ(cardfs_select(&ctx, &missing), VX_E_NOT_FOUND);
  EXPECT_EQ(fake.calls["select"], 1);
  EXPECT_TRUE(cached(&ctx.pubCache, "fs_6666_5999_info"));  // the caches stay
}

// "Not found" is an answer worth caching, but a general error leaves the state of the card in
// doubt. Both caches and the remembered selection must then go; the read beforehand makes sure
// there is something to drop.
TEST_F(CardFs, AnUnexpectedSelectFailureDropsEverything) {
  ASSERT_EQ(read(pubFile, 0, 2).size(), 2u);
  ASSERT_GT(items(&ctx.pubCache), 0);
  fake.fail["select"] = VX_E_GENERAL;
  EXPECT_EQ(cardfs_select(&ctx, &prvFile), VX_E_GENERAL);
  EXPECT_EQ(items(&ctx.pubCache), 0);
  EXPECT_EQ(items(&ctx.prvCache), 0);
  EXPECT_EQ(ctx.currentPath.length, -1);
  EXPECT_EQ(ctx.pubCache.fileCleared, 1u);  // the persistent file goes too
}

TEST_F(CardFs, TheMasterFileIsCachedUnderAnEmptyPathText) {
  const CardPath mf = mk({});
  FsFileInfo info;
  ASSERT_EQ(cardfs_getFileInfo(&ctx, &mf, &info), 0ul);
  EXPECT_EQ(fsInfoFid(&info), 0x3F00);
  // Keys have the form "fs_" + path + "_info"; with no ids in the path the two underscores meet.
  EXPECT_TRUE(cached(&ctx.pubCache, "fs__info"));
}

// Two kinds of bad record count as a miss: one whose id (0x1234) is not the last id of the path
// (0x5001), and one whose length is not that of an FsFileInfo.
TEST_F(CardFs, CachedFileInformationMustFitThePath) {
  FsFileInfo wrong{};
  fsInfoSetFid(&wrong, 0x1234);
  ASSERT_EQ(cardfs_setCachedFileInfo(&ctx, &pubFile, &wrong), 0ul);
  FsFileInfo info;
  EXPECT_EQ(cardfs_getCachedFileInfo(&ctx, &pubFile, &info), VX_E_GENERIC);
  ASSERT_EQ(vxCacheSet(&ctx.pubCache, "fs_6666_5002_info", "short", 5), 0ul);
  EXPECT_EQ(cardfs_getCachedFileInfo(&ctx, &prvFile, &info), VX_E_GENERIC);
  // A miss: the card is asked again and the record replaced.
  ASSERT_EQ(cardfs_getFileInfo(&ctx, &pubFile, &info), 0ul);
  EXPECT_EQ(fsInfoFid(&info), 0x5001);
  EXPECT_EQ(cardfs_getCachedFileInfo(&ctx, &pubFile, &info), 0ul);
}

// ---- Reading ------------------------------------------------------------------------

TEST_F(CardFs, AFileIsReadOnceAndServedFromTheCache) {
  // Three bytes are asked for, but all eight are fetched and cached. The reads below at other
  // offsets therefore cost nothing.
  EXPECT_EQ(read(pubFile, 2, 3), hexBytes("223344"));
  EXPECT_EQ(fake.calls["read"], 1);
  EXPECT_EQ(read(pubFile, 0, 8), hexBytes("0011223344556677"));
  EXPECT_EQ(read(pubFile, 7, 1), hexBytes("77"));
  EXPECT_EQ(fake.calls["read"], 1);
  EXPECT_EQ(fake.calls["select"], 1);
  CK_RV rv = 0;
  // Offset 7 plus 2 bytes ends at 9, past the size of 8. The request is refused from what is known
  // already, so it is no reason to drop the caches.
  read(pubFile, 7, 2, &rv);
  EXPECT_EQ(rv, VX_E_BAD_LENGTH);
  EXPECT_TRUE(cached(&ctx.pubCache, "fs_6666_5001_data"));  // the caches stay
  uint8_t* whole = nullptr;
  CK_ULONG len = 0;
  ASSERT_EQ(cardfs_readWholeFile(&ctx, &pubFile, &whole, &len), 0ul);
  EXPECT_EQ(Bytes(whole, whole + len), hexBytes("0011223344556677"));
  vxFreeMemory(whole);
  EXPECT_EQ(fake.calls["read"], 1);
}

// Only the contents move to the private cache; file information is kept in the public one whatever
// the read condition is.
TEST_F(CardFs, APrivateFileGoesToThePrivateCache) {
  EXPECT_EQ(read(prvFile, 0, 4), hexBytes("A0A1A2A3"));
  EXPECT_FALSE(cached(&ctx.pubCache, "fs_6666_5002_data"));
  EXPECT_TRUE(cached(&ctx.prvCache, "fs_6666_5002_data"));
  EXPECT_EQ(read(prvFile, 1, 2), hexBytes("A1A2"));
  EXPECT_EQ(fake.calls["read"], 1);
}

TEST_F(CardFs, ReadRefusals) {
  CK_RV rv = 0;
  read(lockedFile, 0, 1, &rv);
  EXPECT_EQ(rv, VX_E_ACCESS_DENIED);
  // The refusal comes from the read condition FF in the file information, before any read is sent.
  // The information itself stays cached.
  EXPECT_EQ(fake.calls["read"], 0);
  EXPECT_GT(items(&ctx.pubCache), 0);
  read(df, 0, 1, &rv);
  EXPECT_EQ(rv, VX_E_GENERIC);
  // A removed device counts as an unexpected failure, so the caches are emptied, unlike with the
  // two refusals above.
  fake.fail["read"] = VX_E_DEVICE_REMOVED;
  read(prvFile, 0, 1, &rv);
  EXPECT_EQ(rv, VX_E_DEVICE_REMOVED);
  EXPECT_EQ(items(&ctx.pubCache), 0);
}

// The planted copy has 2 bytes while the file information says 8. Serving bytes 6 and 7 from it
// would run past its end, so the copy is ignored and the file is read from the card.
TEST_F(CardFs, ACachedCopyOfTheWrongLengthIsNotServed) {
  ASSERT_EQ(cardfs_setCachedFileData(&ctx, &pubFile, 1, hexBytes("0011").data(), 2), 0ul);
  EXPECT_EQ(read(pubFile, 6, 2), hexBytes("6677"));
  EXPECT_EQ(fake.calls["read"], 1);
}

TEST_F(CardFs, DirectoriesAndCardData) {
  uint16_t* ids = nullptr;
  CK_ULONG n = 0;
  ASSERT_EQ(cardfs_directory(&ctx, &df, &ids, &n), 0ul);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(ids[0], 0x5001);
  vxFreeMemory(ids);
  ids = nullptr;
  ASSERT_EQ(cardfs_directory(&ctx, &df, &ids, &n), 0ul);
  EXPECT_EQ(n, 3u);
  vxFreeMemory(ids);
  EXPECT_EQ(fake.calls["directory"], 1);
  ids = nullptr;
  // A data file has no children to list; the type in its file information is enough to refuse.
  EXPECT_EQ(cardfs_directory(&ctx, &pubFile, &ids, &n), VX_E_WRONG_STATE);

  uint8_t buf[8];
  CK_ULONG len = sizeof buf;
  ASSERT_EQ(cardfs_getData(&ctx, 0x8A, buf, &len), 0ul);
  // The length is capacity on the way in and result on the way out, so it has to be set again
  // before each call; the first one left 2 in it.
  len = sizeof buf;
  ASSERT_EQ(cardfs_getData(&ctx, 0x8A, buf, &len), 0ul);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(buf[1], 0x42);
  EXPECT_EQ(fake.calls["getData"], 1);
  // Data failures never drop the caches.
  fake.fail["getData"] = VX_E_GENERAL;
  len = sizeof buf;
  EXPECT_EQ(cardfs_getData(&ctx, 0x8B, buf, &len), VX_E_GENERAL);
  EXPECT_TRUE(cached(&ctx.pubCache, "data_8a"));
}

// The block is a row of items: tag, length, value. Here 01 04 takes bytes 0 to 5 and 07 03 takes
// bytes 6 to 10, leaving 05 00 at the end. Tag 0 asks for the whole block, and an absent tag is a
// success with length 0.
TEST_F(CardFs, ConfigurationBlockTags) {
  fake.cfgBlock = hexBytes("01 04 11223344 07 03 41 42 00 05 00");
  uint8_t buf[256];
  CK_ULONG len = 0;
  ASSERT_EQ(cardfs_getCfgBlock(&ctx, 0, buf, &len), 0ul);
  EXPECT_EQ(Bytes(buf, buf + len), fake.cfgBlock);
  ASSERT_EQ(cardfs_getCfgBlock(&ctx, 7, buf, &len), 0ul);
  EXPECT_EQ(Bytes(buf, buf + len), hexBytes("41 42 00"));
  ASSERT_EQ(cardfs_getCfgBlock(&ctx, 9, buf, &len), 0ul);
  EXPECT_EQ(len, 0u);
  ASSERT_EQ(cardfs_getCfgBlock(&ctx, 5, buf, &len), 0ul);  // 2 bytes left: not an item
  EXPECT_EQ(len, 0u);
  // All the requests above, whatever their tag, were answered from one fetched block.
  EXPECT_EQ(fake.calls["getCfgBlock"], 1);
  // An item whose length runs past the block ends the walk.
  const Bytes bad = hexBytes("01 09 11 22 33 07 01 41");
  // Starts at 99 to show that a failed search sets the length to 0. Tag 01 claims 9 bytes where 6
  // remain, so the tag 07 behind it is not reached.
  CK_ULONG vl = 99;
  EXPECT_EQ(cardfs_cfgBlockTag(bad.data(), bad.size(), 7, &vl), nullptr);
  EXPECT_EQ(vl, 0u);
  // The last item fills exactly the 3 bytes left after the first, the shortest remainder that
  // still holds a value.
  const Bytes good = hexBytes("01 01 11 07 01 41");
  const uint8_t* v = cardfs_cfgBlockTag(good.data(), good.size(), 7, &vl);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, 0x41);
  EXPECT_EQ(vl, 1u);
}

TEST_F(CardFs, ObjectInformationAndPublicKeys) {
  FsObjectInfo oi;
  ASSERT_EQ(cardfs_getObjectInfo(&ctx, &df, 0x11, &oi), 0ul);
  ASSERT_EQ(cardfs_getObjectInfo(&ctx, &df, 0x11, &oi), 0ul);
  EXPECT_EQ(oi.retries, 3);
  EXPECT_EQ(fake.calls["getObjectInfo"], 1);
  uint32_t bits = 0, e = 0;
  uint8_t* m = nullptr;
  ASSERT_EQ(cardfs_getPubKey(&ctx, &df, 0x21, 0, &bits, &e, &m), 0ul);
  // Each call hands out its own copy of the modulus, from the card or from the cache, and each has
  // to be freed.
  vxFreeMemory(m);
  m = nullptr;
  ASSERT_EQ(cardfs_getPubKey(&ctx, &df, 0x21, 0, &bits, &e, &m), 0ul);
  EXPECT_EQ(fake.calls["getPubKey"], 1);
  EXPECT_EQ(bits, 1024u);
  EXPECT_EQ(e, 65537u);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m[127], 0xC5);
  vxFreeMemory(m);
  // Same access conditions: nothing sent; other ones: marker, select, change.
  Bytes same(10, 0x01), other(10, 0x02);
  EXPECT_EQ(cardfs_setObjectAC(&ctx, &df, 0x11, same.data()), 0ul);
  EXPECT_EQ(fake.calls["setObjectAC"], 0);
  EXPECT_EQ(cardfs_setObjectAC(&ctx, &df, 0x11, other.data()), 0ul);
  EXPECT_EQ(fake.calls["setObjectAC"], 1);
  ASSERT_EQ(cardfs_getCachedObjectInfo(&ctx, &df, 0x11, &oi), 0ul);
  EXPECT_EQ(oi.ac[0], 0x02);
  // Deleting the object must also drop its cached public key, or a later request would be answered
  // for a key that is gone.
  EXPECT_EQ(cardfs_deleteObject(&ctx, &df, 0x21), 0ul);
  EXPECT_FALSE(cached(&ctx.pubCache, "obj_6666_21_pub"));
}

// ---- Changing -------------------------------------------------------------------------

TEST_F(CardFs, OnlyTheDifferingMiddleIsWritten) {
  // Fills the cache first; without a cached copy there is nothing to compare the new bytes with.
  ASSERT_EQ(read(pubFile, 0, 8).size(), 8u);
  // The cases build on each other, each starting from what the one before left. By the third, the
  // file is 00 11 AA BB 44 55 66 77, so "44 CC" at 4 differs only at 5. The fourth compares EE 99
  // BB with 11 AA BB from offset 1 and drops the equal BB at the end.
  struct Case {
    uint16_t offset;
    const char* data;
    uint16_t sentOffset;
    const char* sent;
  } cases[] = {
      {0, "00 11 AA BB 44 55 66 77", 2, "AA BB"},
      {0, "00 11 AA BB 44 55 66 77", 7, "77"},  // identical: the last byte alone
      {4, "44 CC", 5, "CC"},
      {1, "EE 99 BB", 1, "EE 99"},
      {0, "01", 0, "01"},
  };
  for (const Case& c : cases) {
    fake.writes.clear();
    const Bytes d = hexBytes(c.data);
    ASSERT_EQ(cardfs_write(&ctx, &pubFile, c.offset, d.data(), uint16_t(d.size())), 0ul) << c.data;
    ASSERT_EQ(fake.writes.size(), 1u) << c.data;
    EXPECT_EQ(fake.writes[0].first, c.sentOffset) << c.data;
    EXPECT_EQ(fake.writes[0].second, hexBytes(c.sent)) << c.data;
    // The cached copy follows the card.
    EXPECT_EQ(read(pubFile, 0, 8), at(0x5001).data) << c.data;
  }
  // The one read is the one that filled the cache; all the comparisons above were served from the
  // copy that the writes kept up to date.
  EXPECT_EQ(fake.calls["read"], 1);
}

TEST_F(CardFs, WritesWithoutACachedCopyAndTheirRefusals) {
  const Bytes d = hexBytes("0A0B");
  ASSERT_EQ(cardfs_write(&ctx, &prvFile, 1, d.data(), 2), 0ul);
  EXPECT_FALSE(cached(&ctx.prvCache, "fs_6666_5002_data"));  // partial, nothing to update
  // A write that covers the file from 0 to its full size of 4 tells the whole contents, so it can
  // fill the cache without a read.
  const Bytes whole = hexBytes("01020304");
  ASSERT_EQ(cardfs_write(&ctx, &prvFile, 0, whole.data(), 4), 0ul);
  EXPECT_TRUE(cached(&ctx.prvCache, "fs_6666_5002_data"));
  EXPECT_EQ(read(prvFile, 0, 4), whole);
  EXPECT_EQ(fake.calls["read"], 0);

  EXPECT_EQ(cardfs_write(&ctx, &lockedFile, 0, d.data(), 2), VX_E_ACCESS_DENIED);
  EXPECT_EQ(cardfs_write(&ctx, &prvFile, 3, d.data(), 2), VX_E_GENERIC);
  // The fake counts a write before it checks it, so a count of 2 proves that both refusals came
  // before any command: one from the update condition FF, the other because 3 + 2 exceeds the size
  // of 4.
  EXPECT_EQ(fake.calls["write"], 2);
}

TEST_F(CardFs, TheFirstChangeWritesTheInterimMarkerOnce) {
  const Bytes d = hexBytes("FF");
  ASSERT_EQ(ctx.markerRenewed, 0u);
  ASSERT_EQ(cardfs_write(&ctx, &pubFile, 0, d.data(), 1), 0ul);
  ASSERT_EQ(fake.markers.size(), 1u);
  EXPECT_EQ(fake.markers[0][0] & 1, 0);  // an interim marker
  // The context must hold the same marker as the card after the change, or the two would disagree
  // about which cached state is current.
  EXPECT_EQ(Bytes(ctx.marker, ctx.marker + 16), fake.markers[0]);
  EXPECT_EQ(ctx.markerRenewed, 1u);
  EXPECT_EQ(ctx.pubCache.fileCleared, 1u);
  EXPECT_EQ(slot.setMarkerCalls, 1);  // the slot engine's marker is forgotten
  ASSERT_EQ(cardfs_write(&ctx, &pubFile, 1, d.data(), 1), 0ul);
  EXPECT_EQ(fake.markers.size(), 1u);
  EXPECT_EQ(fake.calls["write"], 2);
  // Reads never write a marker.
  EXPECT_EQ(read(prvFile, 0, 1).size(), 1u);
  EXPECT_EQ(fake.calls["SetMarker"], 1);
}

// The marker has to be on the card before the contents change. When writing it fails, the write is
// not sent, and the context keeps the old marker with markerRenewed at 0, which makes the next
// change try again.
TEST_F(CardFs, AFailedInterimMarkerStopsTheChangeAndIsTriedAgain) {
  const Bytes d = hexBytes("FF");
  fake.fail["SetMarker"] = VX_E_GENERAL;
  EXPECT_EQ(cardfs_write(&ctx, &pubFile, 0, d.data(), 1), VX_E_GENERAL);
  EXPECT_EQ(fake.calls["write"], 0);
  EXPECT_EQ(ctx.markerRenewed, 0u);
  EXPECT_EQ(std::memcmp(ctx.marker, kMarker, 16), 0);
  ASSERT_EQ(cardfs_write(&ctx, &pubFile, 0, d.data(), 1), 0ul);
  EXPECT_EQ(fake.calls["SetMarker"], 2);
  EXPECT_EQ(fake.markers.size(), 1u);
  EXPECT_EQ(fake.calls["write"], 1);
}

TEST_F(CardFs, CreateWithDataOnACardThatCannotCreatesEmptyWritesAndClosesTheConditions) {
  uint16_t* ids = nullptr;
  CK_ULONG n = 0;
  // Caches the directory list first, so that the test can check that the new id is appended to it.
  ASSERT_EQ(cardfs_directory(&ctx, &df, &ids, &n), 0ul);
  vxFreeMemory(ids);
  const CardPath p = mk({0x6666, 0x5010});
  const Bytes ac = hexBytes("01 01 FF FF FF 00 01 00 FF FF");  // update 01, change AC 01
  const Bytes data = hexBytes("C0FFEE");
  // The order is: a create with data that the engine refuses, an empty create with open
  // conditions, the write, then the final conditions. Setting those last matters because they
  // could bar the write itself.
  ASSERT_EQ(cardfs_create(&ctx, &p, kEF, 3, ac.data(), nullptr, data.data()), 0ul);
  EXPECT_EQ(fake.calls["createRefused"], 1);
  EXPECT_EQ(fake.calls["create"], 1);
  EXPECT_EQ(fake.calls["write"], 1);
  EXPECT_EQ(fake.calls["setAC"], 1);
  const FakeCard::File& f = at(0x5010);
  EXPECT_EQ(f.data, data);
  EXPECT_EQ(Bytes(f.ac, f.ac + 10), ac);
  FsFileInfo info;
  ASSERT_EQ(cardfs_getCachedFileInfo(&ctx, &p, &info), 0ul);
  EXPECT_EQ(Bytes(info.ac, info.ac + 10), ac);
  EXPECT_EQ(fsInfoSize(&info), 3);
  // No select is needed after a create, as the card has already made the new file current.
  EXPECT_TRUE(sc_equPath(&ctx.currentPath, &p));
  ids = nullptr;
  ASSERT_EQ(cardfs_getCachedDir(&ctx, &df, &ids, &n), 0ul);
  EXPECT_EQ(n, 4u);  // appended once
  EXPECT_EQ(ids[3], 0x5010);
  vxFreeMemory(ids);
  // Known to exist now.
  EXPECT_EQ(cardfs_create(&ctx, &p, kEF, 3, ac.data(), nullptr, nullptr), VX_E_ALREADY_EXISTS);
  EXPECT_EQ(fake.calls["create"], 1);
}

// When the last step fails, the file already holds the data under open conditions. It must not
// stay like that, so it is deleted, and the caller still gets the error of the failed step.
TEST_F(CardFs, AFailureAfterTheOpenCreateRemovesTheFile) {
  const CardPath p = mk({0x6666, 0x5011});
  const Bytes ac = hexBytes("01 01 FF FF FF 00 01 00 FF FF");
  const Bytes data = hexBytes("5EC2E7");
  fake.fail["setAC"] = VX_E_ACCESS_DENIED;
  EXPECT_EQ(cardfs_create(&ctx, &p, kEF, 3, ac.data(), nullptr, data.data()), VX_E_ACCESS_DENIED);
  EXPECT_EQ(size_t(has(0x5011)), 0u);
  EXPECT_EQ(fake.calls["delete"], 1);
}

// With data accepted by the create command, the final conditions go along with it and neither of
// the two later steps is sent.
TEST_F(CardFs, CreateInOneStepWhereTheCardCan) {
  fake.createWithData = true;
  const CardPath p = mk({0x6666, 0x5012});
  const Bytes ac(10, 0);
  const Bytes data = hexBytes("0102");
  ASSERT_EQ(cardfs_create(&ctx, &p, kEF, 2, ac.data(), nullptr, data.data()), 0ul);
  EXPECT_EQ(fake.calls["write"], 0);
  EXPECT_EQ(fake.calls["setAC"], 0);
  EXPECT_EQ(at(0x5012).data, data);
}

TEST_F(CardFs, WhatAFormatDryRunCachedDoesNotOutliveIt) {
  // Formatting: every command of the dry run succeeds without reaching the card.
  ctx.markerRenewed = 1;
  ctx.dryRun = 1;
  const CardPath p = mk({0x6666, 0x5020});
  const Bytes ac = hexBytes("00 01 FF FF FF 00 01 00 FF FF");
  const Bytes data = hexBytes("0102");
  ASSERT_EQ(cardfs_create(&ctx, &p, kEF, 2, ac.data(), nullptr, data.data()), 0ul);
  EXPECT_GT(fake.calls["dry"], 0);
  EXPECT_FALSE(has(0x5020));
  // The real pass creates, writes and selects for real.
  ctx.dryRun = 0;
  // If the file information cached by the dry run were still in use, this call would answer that
  // the file already exists and nothing would reach the card.
  ASSERT_EQ(cardfs_create(&ctx, &p, kEF, 2, ac.data(), nullptr, data.data()), 0ul);
  ASSERT_TRUE(has(0x5020));
  EXPECT_EQ(at(0x5020).data, data);
  EXPECT_EQ(fake.calls["create"], 1);
  EXPECT_EQ(fake.calls["write"], 1);
  EXPECT_EQ(ctx.pubCache.dryRun, 0u);
}

TEST_F(CardFs, DeleteLeavesTheFileKnownAbsent) {
  uint16_t* ids = nullptr;
  CK_ULONG n = 0;
  ASSERT_EQ(cardfs_directory(&ctx, &df, &ids, &n), 0ul);
  vxFreeMemory(ids);
  ASSERT_EQ(read(pubFile, 0, 1).size(), 1u);
  uint8_t buf[8];
  CK_ULONG len = sizeof buf;
  ASSERT_EQ(cardfs_getData(&ctx, 0x8A, buf, &len), 0ul);
  ASSERT_EQ(cardfs_delete(&ctx, &pubFile), 0ul);
  EXPECT_FALSE(cached(&ctx.pubCache, "fs_6666_5001_data"));
  EXPECT_FALSE(cached(&ctx.pubCache, "data_8a"));  // free memory changed
  FsFileInfo info;
  // Absence is itself a cached record: the lookup succeeds and gives file id 0. The select and the
  // delete below are refused from it without a command.
  ASSERT_EQ(cardfs_getCachedFileInfo(&ctx, &pubFile, &info), 0ul);
  EXPECT_EQ(fsInfoFid(&info), 0);
  ids = nullptr;
  ASSERT_EQ(cardfs_getCachedDir(&ctx, &df, &ids, &n), 0ul);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(ids[0], 0x5002);
  vxFreeMemory(ids);
  const int selects = fake.calls["select"];
  EXPECT_EQ(cardfs_select(&ctx, &pubFile), VX_E_NOT_FOUND);
  EXPECT_EQ(cardfs_delete(&ctx, &pubFile), VX_E_NOT_FOUND);
  EXPECT_EQ(fake.calls["select"], selects);
  EXPECT_EQ(fake.calls["delete"], 1);
}

// The planted list names 0x7777 but not the file just deleted, so it contradicts the card. The
// delete still succeeds, but the cached picture cannot be relied on and is dropped whole.
TEST_F(CardFs, DeleteOfAnIdMissingFromTheCachedListDropsEverything) {
  const uint16_t wrong[1] = {0x7777};
  ASSERT_EQ(cardfs_setCachedDir(&ctx, &df, wrong, 1), 0ul);
  ASSERT_EQ(cardfs_delete(&ctx, &pubFile), 0ul);
  EXPECT_EQ(items(&ctx.pubCache), 0);
}

TEST_F(CardFs, ResizeOnACardThatCannotMakesTheFileAgainEmpty) {
  ASSERT_EQ(read(pubFile, 0, 8).size(), 8u);
  ASSERT_EQ(cardfs_resize(&ctx, &pubFile, 8), 0ul);  // same size: nothing
  EXPECT_EQ(fake.calls["delete"], 0);
  // The way round is delete, then create with the old type and conditions. The contents are not
  // carried over: the file comes back as 12 zero bytes, and the cached copy of the old 8 bytes
  // must go too.
  ASSERT_EQ(cardfs_resize(&ctx, &pubFile, 12), 0ul);
  EXPECT_EQ(fake.calls["delete"], 1);
  EXPECT_EQ(fake.calls["create"], 1);
  const FakeCard::File& f = at(0x5001);
  EXPECT_EQ(f.data, Bytes(12, 0));
  EXPECT_EQ(Bytes(f.ac, f.ac + 10), hexBytes("00 00 FF FF FF 00 00 00 FF FF"));
  EXPECT_EQ(read(pubFile, 0, 12), Bytes(12, 0));
  // A file that could never be written again keeps its contents.
  EXPECT_EQ(cardfs_resize(&ctx, &lockedFile, 4), VX_E_ACCESS_DENIED);
  EXPECT_EQ(at(0x5003).data, hexBytes("DEAD"));
}

// A card that refuses the resize command (the applet answers 6A81 and its
// siblings as "not supported") keeps its file: only an engine without the
// command takes the way round through delete and create.
TEST_F(CardFs, ACardRefusingTheResizeKeepsTheFile) {
  // Both flags are needed, since the fake reaches the refusal only when the command exists.
  fake.canResize = true;
  fake.refuseResize = true;
  ASSERT_EQ(read(pubFile, 0, 8).size(), 8u);
  EXPECT_EQ(cardfs_resize(&ctx, &pubFile, 12), VX_E_NOT_SUPPORTED);
  EXPECT_EQ(fake.calls["delete"], 0);
  EXPECT_EQ(fake.calls["create"], 0);
  EXPECT_EQ(at(0x5001).data.size(), 8u);
}

TEST_F(CardFs, ResizeWhereTheCardCan) {
  fake.canResize = true;
  ASSERT_EQ(read(pubFile, 0, 8).size(), 8u);
  ASSERT_EQ(cardfs_resize(&ctx, &pubFile, 4), 0ul);
  EXPECT_EQ(fake.calls["delete"], 0);
  FsFileInfo info;
  ASSERT_EQ(cardfs_getCachedFileInfo(&ctx, &pubFile, &info), 0ul);
  EXPECT_EQ(fsInfoSize(&info), 4);
  // The copy of 8 bytes no longer fits the new size of 4. It is dropped instead of cut, and the
  // read below fetches the file again.
  EXPECT_FALSE(cached(&ctx.pubCache, "fs_6666_5001_data"));
  EXPECT_EQ(read(pubFile, 0, 4), hexBytes("00112233"));
}

TEST_F(CardFs, MovingTheReadConditionMovesTheCopy) {
  ASSERT_EQ(read(pubFile, 0, 8).size(), 8u);
  const Bytes same = hexBytes("00 00 FF FF FF 00 00 00 FF FF");
  ASSERT_EQ(cardfs_setAC(&ctx, &pubFile, same.data()), 0ul);
  EXPECT_EQ(fake.calls["setAC"], 0);
  // Only position 0 changes, from 00 to 01. A copy left in the public cache would keep contents
  // there that now need a login to read.
  const Bytes priv = hexBytes("01 00 FF FF FF 00 00 00 FF FF");
  ASSERT_EQ(cardfs_setAC(&ctx, &pubFile, priv.data()), 0ul);
  EXPECT_FALSE(cached(&ctx.pubCache, "fs_6666_5001_data"));
  // This passes whether the bytes come from a moved copy or from the card. What the test fixes is
  // which cache holds them afterwards.
  EXPECT_EQ(read(pubFile, 0, 2), hexBytes("0011"));
  EXPECT_TRUE(cached(&ctx.prvCache, "fs_6666_5001_data"));
  ASSERT_EQ(cardfs_setAC(&ctx, &pubFile, same.data()), 0ul);
  EXPECT_FALSE(cached(&ctx.prvCache, "fs_6666_5001_data"));
}

// ---- Access conditions and the feature object ------------------------------------------------

TEST_F(CardFs, AccessConditionHelpers) {
  uint8_t ac[10];
  cardfs_acInit(ac);
  EXPECT_EQ(Bytes(ac, ac + 10), Bytes(10, 0xFF));
  EXPECT_EQ(cardfs_set_access(&ctx, ac, FS_AC_UPDATE, 0x01), 1);
  EXPECT_EQ(ac[1], 0x01);
  EXPECT_EQ(cardfs_get_access(&ctx, ac, FS_AC_UPDATE), 0x01);
  // A condition without a position on this card gives -1 and leaves the array as it was, while
  // reading it gives FF, the same as a condition that is refused for good.
  EXPECT_EQ(cardfs_set_access(&ctx, ac, FS_AC_RESIZE, 0x00), -1);  // no such condition on CardOS
  EXPECT_EQ(cardfs_get_access(&ctx, ac, FS_AC_RESIZE), 0xFF);
  EXPECT_EQ(Bytes(ac, ac + 10), hexBytes("FF 01 FF FF FF FF FF FF FF FF"));
}

TEST_F(CardFs, SoUnlockFeatureAttributes) {
  struct Case {
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
    CK_RV error;
  } cases[] = {
      {CKA_CLASS, {0, 0, 0, 0}, 0},
      {CKA_PRIVATE, {0}, 0},
      {CKA_HW_FEATURE_TYPE, {0, 0, 0, 0}, 0},
      {VXCKA_PBA_MECHANISM, {0, 0, 0, 0}, 0},
      {VXCKA_PBA_ITERATION, {0, 0, 0, 0}, 0},
      {VXCKA_PBA_SALT, {}, 0},
      {CKA_LABEL, {}, CKR_ATTRIBUTE_TYPE_INVALID},
  };
  // In the order of the first five cases. The loop compares by index, so a case added to the table
  // must keep these two in step.
  const CK_ULONG expected[] = {CKO_HW_FEATURE, CK_FALSE, vxckh_SoUnlock, VXCKM_PIN_DES3_KEY_GEN, 0};
  int i = 0;
  for (const Case& c : cases) {
    TemplateAttr a{};
    aInit(&a, c.type);
    // The call itself succeeds even for an attribute the object does not have; the refusal is
    // reported in the attribute's own error field, as the label case shows.
    EXPECT_EQ(cardReadSoUnlockAttr(&ctx, &a), 0ul);
    EXPECT_EQ(a.error, c.error) << std::hex << c.type;
    if (i < 5) {
      EXPECT_EQ(aGet(&a), expected[i]) << std::hex << c.type;
    } else if (i == 5) {
      // An empty salt is a valid answer: the attribute is marked done although its size is 0,
      // which tells it apart from one that was not filled in.
      EXPECT_EQ(a.size, 0);
      EXPECT_EQ(a.done, 1u);
    }
    aFree(&a);
    ++i;
  }
}

// ---- CardOS table against the scripted card slot ---------------------------------------------

struct CardFsOs4 : ::testing::Test {
  CardSlot slot;
  CardContext ctx{};
  // Same start as the fixture above, but with the real CardOS table, so each expected command and
  // its answer are spelled out in the test.
  void SetUp() override {
    slot.attach(&ctx);
    ctx.fsEngine = &os4_FileSystemEngine;
    ctx.currentPath.length = -1;
    // Without this, the first write or create would send a marker command that the scripts below
    // do not list.
    ctx.markerRenewed = 1;  // the interim marker is already on the card
    static int n = 0;
    char serial[32];
    std::snprintf(serial, sizeof serial, "os4fs%07d    ", (++n) % 10000000);
    ASSERT_EQ(vxCacheInit(&ctx.pubCache, 1, serial), 0ul);
    ASSERT_EQ(vxCacheInit(&ctx.prvCache, 0, serial), 0ul);
    ASSERT_EQ(vxCacheBeginTransaction(&ctx.pubCache, kMarker), 0ul);
    ASSERT_EQ(vxCacheBeginTransaction(&ctx.prvCache, kMarker), 0ul);
  }
  void TearDown() override {
    vxCacheFree(&ctx.pubCache);
    vxCacheFree(&ctx.prvCache);
  }
};

TEST_F(CardFsOs4, ReadsAreServedFromTheCacheAndWritesSendTheDifference) {
  const CardPath p = mk({0x6666, 0x5001});
  // The answer gives size 8 in tag 80, type 01 in tag 82, id 5001 in tag 83 and the conditions 00
  // 00 FF in tag 86, followed by the status 9000.
  slot.expect("00 A4 08 00 04 6666 5001 00", "62 10 80 02 00 08 82 01 01 83 02 50 01 86 03 00 00 FF 9000");
  slot.expect("00 B0 00 00 08", "0102030405060708 9000");
  uint8_t buf[8];
  ASSERT_EQ(cardfs_read(&ctx, &p, 0, buf, 8), 0ul);
  ASSERT_EQ(cardfs_read(&ctx, &p, 4, buf, 4), 0ul);
  EXPECT_EQ(Bytes(buf, buf + 4), hexBytes("05060708"));
  EXPECT_TRUE(slot.ok()) << slot.report();
  EXPECT_EQ(slot.apduCalls, 2);

  // The new bytes differ from the cached 01 to 08 at positions 3 and 4 only, so the command
  // carries offset 3, length 2 and AA BB.
  slot.expect("00 D6 00 03 02 AA BB", "9000");
  const Bytes d = hexBytes("01 02 03 AA BB 06 07 08");
  ASSERT_EQ(cardfs_write(&ctx, &p, 0, d.data(), 8), 0ul);
  EXPECT_TRUE(slot.ok()) << slot.report();
  ASSERT_EQ(cardfs_read(&ctx, &p, 0, buf, 8), 0ul);
  EXPECT_EQ(Bytes(buf, buf + 8), d);
  // Three commands in all: select, read and update. The last read is served from the copy that the
  // write has changed.
  EXPECT_EQ(slot.apduCalls, 3);
}

TEST_F(CardFsOs4, CreateWithDataIsCreateFileWriteAndPutDataFci) {
  const CardPath p = mk({0x6666, 0x5010});
  const Bytes ac = hexBytes("01 01 FF FF FF 00 01 00 FF FF");
  const Bytes data = hexBytes("C0FFEE");
  // Only the parent directory is selected; the new file cannot be, as it does not exist yet.
  slot.expect("00 A4 08 00 02 6666 00", "62 0B 81 02 10 00 82 01 38 83 02 66 66 9000");
  // Created with update (position 1) and administration (position 6) open.
  slot.expect("00 E0 00 00 1A 62 18 80 02 00 03 82 01 01 83 02 50 10 85 01 00 86 08 01 00 FF FF FF 00 00 00",
              "9000");
  // Follows the create directly, because the new file is already the selected one.
  slot.expect("00 D6 00 00 03 C0 FF EE", "9000");
  // Tag 86 now carries the requested conditions, with 01 at positions 1 and 6 where the create
  // sent 00. The first eight of the ten bytes are sent; the trailing FF FF stays off the wire.
  slot.expect("00 DA 01 62 0A 86 08 01 01 FF FF FF 00 01 00", "9000");
  ASSERT_EQ(cardfs_create(&ctx, &p, 0x01, 3, ac.data(), nullptr, data.data()), 0ul);
  EXPECT_TRUE(slot.ok()) << slot.report();
  EXPECT_TRUE(sc_equPath(&ctx.currentPath, &p));
}

}  // namespace
