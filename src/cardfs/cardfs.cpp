// The cached card file system over the card kind's file-system engine and
// the token data caches of the context.
//
// Cache keys (path texts as sc_getPathStr gives them, the master file an
// empty text):
//   "fs_%s_info"        16-byte file information; all zero: known not to exist
//   "fs_%s_data"        the whole file (public cache when everybody may read
//                       the file, else the private cache)
//   "fs_%s_dir"         the file ids of a DF, 16 bits each, native order
//   "obj_%s_%02x_info"  14-byte object information
//   "obj_%s_%02x_pub"   a public key: modulus, then the 4-byte exponent
//   "data_%02x"         a card data object
//   "otp_%s"            OTP information of applet tokens
//   "cfgBlock"          the token configuration block
#include "cardfs/cardfs.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "PKCS11/PkcsTemplate.h"
#include "PKCS11/pkcs.h"
#include "TOOL/strings.h"
#include "TOOL/trace.h"
#include "card/cfgblock.h"
#include "cardfs/cache.h"
#include "varnex/vxck.h"
#include "varnex/vxdefs.h"
#include "varnex/vxtool.h"

namespace {

constexpr const char* kComponent = "CACHE_FS";
constexpr uint8_t kRecordFile = 5;  // CardOS file of tagged records: written by appending records
// Largest modulus in bytes, so 8192 bits. It also sizes the stack buffer in
// cardfs_setCachedPubKey, which checks the length against it before copying.
constexpr CK_ULONG kModulusMax = 1024;

// A cache key held by value. Callers pass pathKey(...).s straight into a cache call; the temporary
// lives until that full expression ends, so the pointer must not be kept beyond it.
struct Key {
  char s[256];
};

// The path's text form (the caller's path is not touched).
void pathText(const CardPath* path, char out[80]) noexcept {
  CardPath copy;
  sc_copyPath(&copy, path);
  std_strcpyn(out, sc_getPathStr(&copy), 80);
}

Key pathKey(const char* format, const CardPath* path) noexcept {
  char text[80];
  pathText(path, text);
  Key k;
  std_sprintfn(k.s, sizeof k.s, format, text);
  return k;
}
// With an 80-byte path text the longest key, "obj_%s_%02x_info", takes 4 + 79 + 1 + 2 + 5 = 91
// characters and fits well within the 256 bytes of Key. The id is printed as two hex digits, so 10
// gives "0a".
Key objectKey(const char* format, const CardPath* path, uint8_t id) noexcept {
  char text[80];
  pathText(path, text);
  Key k;
  std_sprintfn(k.s, sizeof k.s, format, text, unsigned(id));
  return k;
}
Key tagKey(uint8_t tag) noexcept {
  Key k;
  std_sprintfn(k.s, sizeof k.s, "data_%02x", unsigned(tag));
  return k;
}

// The same file key can exist in both caches, so reading, storing and clearing must agree on pub.
// The file operations derive it from the read condition: 0 means public, anything else private.
Cache* cacheOf(CardContext* ctx, int pub) noexcept { return pub != 0 ? &ctx->pubCache : &ctx->prvCache; }

// A result that keeps the caches: success, nothing sent, or one of the
// expected failures of the operation. Anything else drops all cached
// knowledge of the card.
CK_RV settle(CardContext* ctx, CK_RV rv, std::initializer_list<CK_RV> keep) noexcept {
  if (rv == 0 || rv == VX_E_NOT_SUPPORTED) return rv;
  for (CK_RV k : keep)
    if (rv == k) return rv;
  (void)cardfs_invalidateCache(ctx);
  // The caller gets the card operation's own result; the outcome of the invalidation is ignored.
  return rv;
}

const FileSystemEngine* engine(CardContext* ctx) noexcept { return ctx->fsEngine; }

// File type bytes differ between engines, so the record is compared with the engine's own table
// and not with a fixed number.
bool isDF(CardContext* ctx, const FsFileInfo* info) noexcept {
  return info->type == engine(ctx)->fileType[FS_TYPE_DF];
}

// Length 0 is the master file and a valid selection; a negative length means that nobody knows
// what the card has selected.
bool knownPath(const CardContext* ctx) noexcept { return ctx->currentPath.length >= 0; }

// The engine's select of the path into a file information record; on
// success the path is the selection, on failure the record is zero and the
// selection unknown.
CK_RV engineSelect(CardContext* ctx, const CardPath* path, FsFileInfo* info) noexcept {
  std::memset(info, 0, sizeof *info);
  // Conditions the engine does not fill in stay 0xFF, which cardfs_read and cardfs_write treat as
  // access denied. An incomplete answer therefore closes the file and does not open it.
  std::memset(info->ac, 0xFF, FS_AC_SIZE);
  const FileSystemEngine* fs = engine(ctx);
  CK_RV rv =
      fs->select != nullptr ? fs->select(ctx, path->id, path->length, info) : CK_RV(VX_E_NOT_SUPPORTED);
  info->zero = 0;
  if (rv == 0) {
    // The record stands for an existing file: never the all-zero "absent" form.
    if (fsInfoFid(info) == 0) fsInfoSetFid(info, sc_getPathLast(path));
    sc_copyPath(&ctx->currentPath, path);
  } else {
    std::memset(info, 0, sizeof *info);
    // A failed select may have moved the card's selection or not. Marking it unknown makes the
    // next cardfs_select send the command even for the path that was selected before.
    ctx->currentPath.length = -1;
  }
  return rv;
}

// Stores private items only while the private cache is enabled.
CK_RV storeFileData(CardContext* ctx, const CardPath* path, int pub, const uint8_t* data,
                    CK_ULONG length) noexcept {
  // Skipping the store counts as success: the file data has been transferred already, and only a
  // later read pays for it with another trip to the card.
  if (pub == 0 && ctx->prvCache.enabled == 0) return 0;
  return cardfs_setCachedFileData(ctx, path, pub, data, length);
}

// The engine's type table also supplies the tag of the free memory object, so this removes the
// entry cardfs_getData made under that tag. Creating, deleting and resizing a file change the free
// memory, and each of them calls this on success.
void dropFreeMemory(CardContext* ctx) noexcept {
  (void)cardfs_clearCachedData(ctx, engine(ctx)->fileType[FS_TYPE_FREE_MEM]);
}

// After a file was created: its record, the selection, the parent's list.
void noteCreated(CardContext* ctx, const CardPath* path, const CardPath* parent, uint16_t fid, uint8_t type,
                 uint16_t size, const uint8_t ac[FS_AC_SIZE]) noexcept {
  dropFreeMemory(ctx);
  FsFileInfo rec{};
  fsInfoSetFid(&rec, fid);
  fsInfoSetSize(&rec, size);
  rec.type = type;
  std::memcpy(rec.ac, ac, FS_AC_SIZE);
  (void)cardfs_setCachedFileInfo(ctx, path, &rec);
  // The engine's create is taken to leave the new file selected. A cardfs_write to the same path
  // that follows therefore sends no select of its own.
  sc_copyPath(&ctx->currentPath, path);
  uint16_t* ids = nullptr;
  CK_ULONG count = 0;
  // The parent's list is extended only if it is cached already. Without a cached list nothing is
  // lost, because cardfs_directory will fetch one from the card that includes the new file.
  if (cardfs_getCachedDir(ctx, parent, &ids, &count) == 0) {
    auto* grown = static_cast<uint16_t*>(vxAllocateMemory(long((count + 1) * sizeof(uint16_t))));
    // If there is no memory for the longer list, the old one is thrown away. Keeping it would hide
    // the new file from cardfs_directory, and with it a staging copy from cardfs_recover.
    if (grown != nullptr) {
      if (count > 0) std::memcpy(grown, ids, count * sizeof(uint16_t));
      grown[count] = fid;
      (void)cardfs_setCachedDir(ctx, parent, grown, count + 1);
      vxFreeMemory(grown);
    } else {
      (void)cardfs_clearCachedDir(ctx, parent);
    }
    vxFreeMemory(ids);
  }
}

// A format runs twice: a dry run in which every command succeeds without
// reaching the card, then the real pass. What the dry run cached or selected
// is made up and is dropped at the first call of the real pass.
void passCheck(CardContext* ctx) noexcept {
  // The public entry points call this before they check their arguments, so a null context must
  // pass through quietly.
  if (ctx == nullptr) return;
  if (ctx->dryRun != 0) {
    // The flag in the public cache remembers that a dry run took place after ctx->dryRun itself
    // has gone back to 0. That difference marks the first call of the real pass.
    ctx->pubCache.dryRun = 1;
  } else if (ctx->pubCache.dryRun != 0) {
    // The flag is cleared together with the invalidation, so the drop happens once per format and
    // what the real pass caches afterwards is kept.
    ctx->pubCache.dryRun = 0;
    (void)cardfs_invalidateCache(ctx);
  }
}

// Refuses the unknown selection (length -1) as well as lengths beyond the id array. An empty path
// is valid and means the master file; operations that need a parent DF check for length 1 or more
// themselves.
bool validPath(const CardPath* path) noexcept {
  return path != nullptr && path->length >= 0 && path->length <= CARD_PATH_MAX;
}

}  // namespace

// ---- Selection ---------------------------------------------------------------

CK_RV cardfs_select(CardContext* ctx, const CardPath* path) noexcept {
  passCheck(ctx);
  vx::Trace t(kComponent, "cardfs_select");
  t.ptr("path", path).enter();
  if (ctx == nullptr || engine(ctx) == nullptr) return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  // A null path sends nothing to the card. It only forgets the selection, so the next select is
  // certain to go out.
  if (path == nullptr) {
    ctx->currentPath.length = -1;
    return t.leave(CK_RV(0));
  }
  if (!validPath(path)) return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  // Selecting the current path again costs no command. This relies on currentPath following each
  // select and create, and on cardfs_invalidateCache resetting it when the card's state is in
  // doubt.
  if (knownPath(ctx) && sc_equPath(path, &ctx->currentPath)) return t.leave(CK_RV(0));
  FsFileInfo cached;
  const bool known = cardfs_getCachedFileInfo(ctx, path, &cached) == 0;
  // A zero file id in a cached record says the file is known to be absent, so the answer comes
  // without the card and the present selection stays.
  if (known && fsInfoFid(&cached) == 0) return t.leave(CK_RV(VX_E_NOT_FOUND));
  FsFileInfo info;
  // A cached record of an existing file does not save the command, because the card's selection
  // itself has to move.
  CK_RV rv = engineSelect(ctx, path, &info);
  // On a failed select info is all zero, so for VX_E_NOT_FOUND this stores the "absent" entry that
  // answers the next attempt. After an unexpected failure settle drops that entry again with the
  // rest.
  if (!known) (void)cardfs_setCachedFileInfo(ctx, path, &info);
  return t.leave(settle(ctx, rv, {VX_E_NOT_FOUND}));
}

CK_RV cardfs_select_below(CardContext* ctx, const CardPath* dfPath) noexcept {
  passCheck(ctx);
  if (ctx == nullptr || !validPath(dfPath)) return VX_E_BAD_ARGUMENT;
  const CardPath& cur = ctx->currentPath;
  // An unknown selection has length -1 and fails this test for any valid path, so it ends in a
  // real select. An empty dfPath is met by any known selection.
  if (cur.length >= dfPath->length) {
    bool below = true;
    // The DF itself counts as below. With {0x5015, 0x4401} selected, asking for {0x5015} compares
    // one id and returns without a command; asking for {0x5016} differs at i = 0 and selects.
    for (int i = 0; i < dfPath->length && below; ++i) below = cur.id[i] == dfPath->id[i];
    if (below) return 0;
  }
  return cardfs_select(ctx, dfPath);
}

CK_RV cardfs_getFileInfo(CardContext* ctx, const CardPath* path, FsFileInfo* info) noexcept {
  passCheck(ctx);
  vx::Trace t(kComponent, "cardfs_getFileInfo");
  t.enter();
  if (ctx == nullptr || engine(ctx) == nullptr || !validPath(path) || info == nullptr)
    return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  // A hit leaves the card's selection untouched, which is why callers that send a file command
  // afterwards still call cardfs_select. After a miss the path is already selected and that select
  // is free.
  if (cardfs_getCachedFileInfo(ctx, path, info) == 0)
    return t.leave(CK_RV(fsInfoFid(info) == 0 ? VX_E_NOT_FOUND : 0));
  CK_RV rv = engineSelect(ctx, path, info);
  (void)cardfs_setCachedFileInfo(ctx, path, info);
  // The record is stored before the result is judged. If the failure was an unexpected one, settle
  // drops the caches and the zero record with them, so a transmission error is not remembered as a
  // missing file.
  return t.leave(settle(ctx, rv, {VX_E_NOT_FOUND}));
}

// ---- Reading -------------------------------------------------------------------

CK_RV cardfs_read(CardContext* ctx, const CardPath* path, uint16_t offset, uint8_t* buffer,
                  uint16_t length) noexcept {
  passCheck(ctx);
  vx::Trace t(kComponent, "cardfs_read");
  t.num("offset", offset).num("length", length).enter();
  if (buffer == nullptr && length > 0) return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  FsFileInfo info;
  CK_RV rv = cardfs_getFileInfo(ctx, path, &info);
  if (rv != 0) return t.leave(rv);
  const std::initializer_list<CK_RV> keep = {VX_E_ACCESS_DENIED, VX_E_NOT_FOUND, VX_E_BAD_LENGTH};
  if (isDF(ctx, &info)) return t.leave(settle(ctx, VX_E_GENERIC, keep));
  // 0xFF means nobody may read, so the refusal comes without a command. 0 means everybody may,
  // which allows the public cache; other values need a login and keep the data in the private
  // cache.
  const uint8_t rd = cardfs_get_access(ctx, info.ac, FS_AC_READ);
  if (rd == 0xFF) return t.leave(CK_RV(VX_E_ACCESS_DENIED));
  const int pub = rd == 0 ? 1 : 0;
  const uint16_t size = fsInfoSize(&info);
  // Compared in 32 bits: offset 65535 and length 2 give 65537 and are refused, where a 16-bit sum
  // would wrap to 1 and pass. The size comes from the cached record, so that record must follow
  // each resize.
  if (uint32_t(offset) + length > size) return t.leave(CK_RV(VX_E_BAD_LENGTH));

  uint8_t* whole = nullptr;
  CK_ULONG have = 0;
  if (cardfs_getCachedFileData(ctx, path, pub, &whole, &have) != 0 || have != size) {
    // A copy of another length than the file is not the file's.
    vxFreeMemory(whole);
    whole = nullptr;
    // The whole file is fetched even when a part is wanted: 10 bytes at offset 20 of a 300-byte
    // file read all 300, and later reads of any part are then served from the cache.
    rv = cardfs_select(ctx, path);
    if (rv != 0) return t.leave(settle(ctx, rv, keep));
    // An empty file still gets a one-byte block, so a null pointer can only mean that memory ran
    // out.
    whole = static_cast<uint8_t*>(vxAllocateMemory(size > 0 ? size : 1));
    if (whole == nullptr) return t.leave(CK_RV(VX_E_NO_MEMORY));
    std::memset(whole, 0, size > 0 ? size : 1);
    if (size > 0) {
      const FileSystemEngine* fs = engine(ctx);
      // An engine may leave out an operation by a null pointer. That becomes VX_E_NOT_SUPPORTED,
      // which settle lets pass without dropping the caches, since nothing was sent.
      rv = fs->read != nullptr ? fs->read(ctx, 0, whole, size, info.type) : CK_RV(VX_E_NOT_SUPPORTED);
      if (rv != 0) {
        vxFreeMemory(whole);
        return t.leave(settle(ctx, rv, keep));
      }
    }
    (void)storeFileData(ctx, path, pub, whole, size);
  }
  // The bounds check against size covers this copy, because the block holds exactly size bytes
  // whether it came from the cache or from the card.
  if (length > 0) std::memcpy(buffer, whole + offset, length);
  vxFreeMemory(whole);
  return t.leave(CK_RV(0));
}

CK_RV cardfs_readWholeFile(CardContext* ctx, const CardPath* path, uint8_t** buffer,
                           CK_ULONG* length) noexcept {
  passCheck(ctx);
  vx::Trace t(kComponent, "cardfs_readWholeFile");
  t.enter();
  if (buffer == nullptr || length == nullptr) return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  FsFileInfo info;
  CK_RV rv = cardfs_getFileInfo(ctx, path, &info);
  if (rv != 0) return t.leave(rv);
  const uint16_t size = fsInfoSize(&info);
  auto* buf = static_cast<uint8_t*>(vxAllocateMemory(size > 0 ? size : 1));
  if (buf == nullptr) return t.leave(CK_RV(VX_E_NO_MEMORY));
  // All checks on type and read access are left to cardfs_read, which also fills the cache. A DF
  // gets this far and is refused there.
  rv = cardfs_read(ctx, path, 0, buf, size);
  // The caller's buffer and length are set on success only. The block then belongs to the caller,
  // who releases it with vxFreeMemory; an empty file also yields a block, with length 0.
  if (rv != 0) {
    vxFreeMemory(buf);
    return t.leave(rv);
  }
  *buffer = buf;
  *length = size;
  return t.leave(CK_RV(0));
}

CK_RV cardfs_directory(CardContext* ctx, const CardPath* dfPath, uint16_t** ids, CK_ULONG* count) noexcept {
  passCheck(ctx);
  vx::Trace t(kComponent, "cardfs_directory");
  t.enter();
  if (ids == nullptr || count == nullptr) return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  FsFileInfo info;
  CK_RV rv = cardfs_getFileInfo(ctx, dfPath, &info);
  if (rv != 0) return t.leave(rv);
  if (!isDF(ctx, &info)) return t.leave(CK_RV(VX_E_WRONG_STATE));
  // On a hit the cache hands over a fresh block, so the caller owns ids and frees them, just as
  // for a list read from the card.
  if (cardfs_getCachedDir(ctx, dfPath, ids, count) == 0) return t.leave(CK_RV(0));
  // The engine's directory call takes no path and lists the selected DF, while the file
  // information above may have come from the cache without selecting anything.
  rv = cardfs_select(ctx, dfPath);
  if (rv != 0) return t.leave(settle(ctx, rv, {VX_E_NOT_FOUND}));
  const FileSystemEngine* fs = engine(ctx);
  uint16_t* list = nullptr;
  CK_ULONG n = 0;
  rv = fs->directory != nullptr ? fs->directory(ctx, &list, &n) : CK_RV(VX_E_NOT_SUPPORTED);
  // The engine may have allocated a list before it failed, so the block is released here and the
  // caller's pointers stay as they were.
  if (rv != 0) {
    vxFreeMemory(list);
    return t.leave(settle(ctx, rv, {VX_E_NOT_FOUND}));
  }
  (void)cardfs_setCachedDir(ctx, dfPath, list, n);
  *ids = list;
  *count = n;
  t.num("count", n);
  return t.leave(CK_RV(0));
}

CK_RV cardfs_getData(CardContext* ctx, uint8_t tag, uint8_t* buffer, CK_ULONG* length) noexcept {
  passCheck(ctx);
  vx::Trace t(kComponent, "cardfs_getData");
  t.hex("tag", tag).enter();
  if (ctx == nullptr || engine(ctx) == nullptr || buffer == nullptr || length == nullptr)
    return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  CK_RV rv = cardfs_getCachedData(ctx, tag, buffer, length);
  // VX_E_BAD_LENGTH from the cache goes back to the caller with the length the cache reported; the
  // card is not asked. After any other miss *length still holds the caller's capacity, so the
  // engine can be given it unchanged.
  if (rv == 0 || rv == VX_E_BAD_LENGTH) return t.leave(rv);
  const FileSystemEngine* fs = engine(ctx);
  rv = fs->getData != nullptr ? fs->getData(ctx, tag, buffer, length) : CK_RV(VX_E_NOT_SUPPORTED);
  if (rv == 0) (void)cardfs_setCachedData(ctx, tag, buffer, *length);
  // The result does not pass through settle: a failed read of a data object leaves the caches and
  // the selection as they are.
  return t.leave(rv);
}

const uint8_t* cardfs_cfgBlockTag(const uint8_t* block, CK_ULONG length, uint8_t tag,
                                  CK_ULONG* valueLength) noexcept {
  // Set first, so a null result always comes with length 0.
  if (valueLength != nullptr) *valueLength = 0;
  if (block == nullptr) return nullptr;
  CK_ULONG pos = 0;
  // The block is a run of items, each a tag byte, a length byte and the value. Take 01 02 AA BB 05
  // 01 CC and tag 05: at pos 0 the length is 2, so pos becomes 4; there 3 bytes remain, the tag
  // matches, and the result is block + 6 with length 1. Fewer than 3 bytes at the end cannot hold
  // an item with a value and are not looked at.
  while (length - pos >= 3) {
    const uint8_t n = block[pos + 1];
    if (n > length - pos - 2) break;  // an item running past the block ends the walk
    // The first item with the tag wins and later duplicates are not seen. The result points into
    // the caller's block and is valid only as long as that block is.
    if (block[pos] == tag) {
      if (valueLength != nullptr) *valueLength = n;
      return block + pos + 2;
    }
    // The length check above keeps pos at or below length, so the unsigned subtraction in the loop
    // condition cannot wrap round.
    pos += 2u + n;
  }
  return nullptr;
}

bool cardfs_isCardFailure(CK_RV rv) noexcept {
  // The codes listed are plain answers to a request, success among them. Everything else,
  // including a code added later and not listed here, counts as a failure of the card.
  switch (rv) {
    case 0:
    case VX_E_GENERIC:
    case VX_E_NOT_SUPPORTED:
    case VX_E_BAD_ARGUMENT:
    case VX_E_BAD_DATA:
    case VX_E_BAD_LENGTH:
    case VX_E_ACCESS_DENIED:
    case VX_E_NOT_FOUND:
    case VX_E_ALREADY_EXISTS:
    case VX_E_NO_MORE_ITEMS:
    case VX_E_TYPE_MISMATCH:
    case VX_E_WRONG_STATE:
    case VX_E_PIN_INCORRECT:
    case VX_E_PIN_LOCKED:
      return false;
    default:
      return true;  // VX_E_GENERAL (transmission, 6400, 6581), memory full, removed, busy, device errors
  }
}

CK_RV cardfs_getCfgBlock(CardContext* ctx, uint8_t tag, uint8_t* buffer, CK_ULONG* length) noexcept {
  passCheck(ctx);
  vx::Trace t(kComponent, "cardfs_getCfgBlock");
  t.hex("tag", tag).enter();
  if (ctx == nullptr || engine(ctx) == nullptr || buffer == nullptr || length == nullptr)
    return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  uint8_t block[CFG_BLOCK_MAX];
  CK_ULONG n = sizeof block;
  // The cache holds the block as a whole. Asking for several tags in turn therefore reads the card
  // once, and each call picks its item from the local copy.
  if (cardfs_getCachedCfgBlock(ctx, block, &n) != 0) {
    const FileSystemEngine* fs = engine(ctx);
    // The failed cache lookup may have changed n, so the capacity is set again before the engine
    // sees it.
    n = sizeof block;
    CK_RV rv = fs->getCfgBlock != nullptr ? fs->getCfgBlock(ctx, block, &n) : CK_RV(VX_E_NOT_SUPPORTED);
    if (rv != 0) return t.leave(rv);
    // A length beyond the local buffer is refused before it can be used for caching or for the tag
    // walk.
    if (n > sizeof block) return t.leave(CK_RV(VX_E_GENERIC));
    (void)cardfs_setCachedCfgBlock(ctx, block, n);
  }
  if (tag == 0) {
    if (n > 0) std::memcpy(buffer, block, n);
    *length = n;
  } else {
    // A missing tag is not an error: the call succeeds with length 0, so the caller cannot tell it
    // from an item with an empty value.
    CK_ULONG vl = 0;
    const uint8_t* v = cardfs_cfgBlockTag(block, n, tag, &vl);
    if (v != nullptr && vl > 0) std::memcpy(buffer, v, vl);
    *length = v != nullptr ? vl : 0;
  }
  return t.leave(CK_RV(0));
}

CK_RV cardfs_getObjectInfo(CardContext* ctx, const CardPath* path, uint8_t objectId,
                           FsObjectInfo* info) noexcept {
  passCheck(ctx);
  vx::Trace t(kComponent, "cardfs_getObjectInfo");
  t.hex("objectId", objectId).enter();
  if (ctx == nullptr || engine(ctx) == nullptr || !validPath(path) || info == nullptr)
    return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  // The id is compared as well, so a record that belongs to another object counts as a miss and is
  // read again.
  if (cardfs_getCachedObjectInfo(ctx, path, objectId, info) == 0 && info->id == objectId)
    return t.leave(CK_RV(0));
  const std::initializer_list<CK_RV> keep = {VX_E_ACCESS_DENIED, VX_E_NOT_FOUND};
  // The engine's call names the object by its id alone and looks for it in the selected DF, so the
  // path has to be selected first.
  CK_RV rv = cardfs_select(ctx, path);
  if (rv != 0) return t.leave(settle(ctx, rv, keep));
  const FileSystemEngine* fs = engine(ctx);
  rv = fs->getObjectInfo != nullptr ? fs->getObjectInfo(ctx, objectId, info) : CK_RV(VX_E_NOT_SUPPORTED);
  if (rv == 0) (void)cardfs_setCachedObjectInfo(ctx, path, objectId, info);
  return t.leave(settle(ctx, rv, keep));
}

CK_RV cardfs_getPubKey(CardContext* ctx, const CardPath* path, uint8_t keyId, uint32_t flag, uint32_t* bits,
                       uint32_t* exponent, uint8_t** modulus) noexcept {
  passCheck(ctx);
  vx::Trace t(kComponent, "cardfs_getPubKey");
  t.hex("keyId", keyId).enter();
  if (ctx == nullptr || engine(ctx) == nullptr || !validPath(path) || bits == nullptr || exponent == nullptr)
    return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  if (cardfs_getCachedPubKey(ctx, path, keyId, bits, exponent, modulus) == 0) return t.leave(CK_RV(0));
  const std::initializer_list<CK_RV> keep = {VX_E_ACCESS_DENIED, VX_E_NOT_FOUND};
  CK_RV rv = cardfs_select(ctx, path);
  if (rv != 0) return t.leave(settle(ctx, rv, keep));
  const FileSystemEngine* fs = engine(ctx);
  uint8_t* m = nullptr;
  // The results are collected in locals, and the caller's variables are written only once the key
  // has passed the checks below.
  uint32_t b = 0, e = 0;
  // Without a modulus pointer the engine is asked for the bit length and exponent only. m then
  // stays null and nothing is cached, because a cache entry needs the modulus; the next call asks
  // the card again.
  rv = fs->getPubKey != nullptr ? fs->getPubKey(ctx, keyId, flag, &b, &e, modulus != nullptr ? &m : nullptr)
                                : CK_RV(VX_E_NOT_SUPPORTED);
  if (rv != 0) {
    vxFreeMemory(m);
    return t.leave(settle(ctx, rv, keep));
  }
  if (m != nullptr) {
    // The cache keeps no bit length and derives it from the modulus bytes: 1024 bits are 128 bytes
    // and come back as 1024, but 1023 bits would be stored as 127 bytes and come back as 1016.
    // Hence only whole bytes are accepted.
    if (b % 8 != 0 || b / 8 > kModulusMax) {
      vxFreeMemory(m);
      return t.leave(settle(ctx, VX_E_GENERIC, keep));
    }
    (void)cardfs_setCachedPubKey(ctx, path, keyId, b, e, m);
    *modulus = m;
  }
  *bits = b;
  *exponent = e;
  return t.leave(CK_RV(0));
}

// ---- Changing --------------------------------------------------------------------

CK_RV cardfs_updateMarkerAndSelect(CardContext* ctx, const CardPath* path) noexcept {
  passCheck(ctx);
  vx::Trace t(kComponent, "cardfs_updateMarkerAndSelect");
  t.ptr("path", path).enter();
  if (ctx == nullptr || engine(ctx) == nullptr) return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  unsigned char marker[16];
  // Each changing operation passes through here before its engine command, so the marker on the
  // card is renewed before the contents change. Anything that adds a new kind of change must take
  // the same way.
  if (needUpdateTokenMarker(ctx, marker) == 1) {
    const FileSystemEngine* fs = engine(ctx);
    CK_RV rv = fs->SetMarker != nullptr ? fs->SetMarker(ctx, marker) : CK_RV(VX_E_NOT_SUPPORTED);
    if (rv != 0) {
      // No change may reach the card without the interim marker: the next
      // change tries to write it again.
      ctx->markerRenewed = 0;
      t.out("interim marker not written");
      return t.leave(rv);
    }
    // The context takes over the new marker only after the card has accepted it, so the two do not
    // drift apart when writing fails.
    std::memcpy(ctx->marker, marker, sizeof marker);
  }
  // The select comes last, so that the path is the selection when the caller's command goes out. A
  // null path asks for the marker alone.
  if (path != nullptr) return t.leave(cardfs_select(ctx, path));
  return t.leave(CK_RV(0));
}

CK_RV cardfs_write(CardContext* ctx, const CardPath* path, uint16_t offset, const uint8_t* data,
                   uint16_t length) noexcept {
  passCheck(ctx);
  vx::Trace t(kComponent, "cardfs_write");
  t.num("offset", offset).num("length", length).enter();
  if (data == nullptr && length > 0) return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  FsFileInfo info;
  CK_RV rv = cardfs_getFileInfo(ctx, path, &info);
  if (rv != 0) return t.leave(rv);
  const std::initializer_list<CK_RV> keep = {VX_E_ACCESS_DENIED, VX_E_NOT_FOUND};
  if (isDF(ctx, &info)) return t.leave(settle(ctx, VX_E_GENERIC, keep));
  if (cardfs_get_access(ctx, info.ac, FS_AC_UPDATE) == 0xFF) return t.leave(CK_RV(VX_E_ACCESS_DENIED));
  const int pub = cardfs_get_access(ctx, info.ac, FS_AC_READ) == 0 ? 1 : 0;
  const uint16_t size = fsInfoSize(&info);
  if (uint32_t(offset) + length > size) return t.leave(settle(ctx, VX_E_GENERIC, keep));
  // An empty write succeeds after the access and range checks without touching the card, and
  // without renewing the marker.
  if (length == 0) return t.leave(CK_RV(0));

  uint8_t* whole = nullptr;
  CK_ULONG have = 0;
  if (cardfs_getCachedFileData(ctx, path, pub, &whole, &have) != 0) whole = nullptr;
  // A cached copy whose length differs from the file information means that one of the two is
  // stale. VX_E_GENERIC is not in keep, so settle drops both and a repeated call starts from the
  // card.
  if (whole != nullptr && have != size) {
    vxFreeMemory(whole);
    return t.leave(settle(ctx, VX_E_GENERIC, keep));
  }
  // Only the middle that differs from the cached copy goes to the card; a
  // file of records is appended to record by record and is sent whole.
  uint16_t off = offset, n = length;
  const uint8_t* d = data;
  if (whole != nullptr && info.type != kRecordFile) {
    // Cached 11 22 33 44 55 and new data 11 22 99 44 55 at offset 0: this loop skips two bytes
    // (off 2, n 3), the next one cuts two from the end (n 1), and only 99 is written at offset 2.
    // Both loops stop at one byte, so writing identical data still sends the last byte and the
    // card still has its say on access.
    while (n >= 2 && d[0] == whole[off]) {
      ++d;
      ++off;
      --n;
    }
    if (n >= 2)
      while (n >= 2 && d[n - 1] == whole[off + n - 1]) --n;
  }
  rv = cardfs_updateMarkerAndSelect(ctx, path);
  if (rv == 0) {
    const FileSystemEngine* fs = engine(ctx);
    rv = fs->write != nullptr ? fs->write(ctx, off, d, n, info.type) : CK_RV(VX_E_NOT_SUPPORTED);
  }
  if (rv == 0) {
    // The cache is updated from the caller's offset, data and length and not from the trimmed
    // ones, since the trimmed range may be a single byte. The stored copy must be the whole file.
    if (offset == 0 && length == size) {
      (void)storeFileData(ctx, path, pub, data, size);
    } else if (whole != nullptr) {
      // A partial write can be cached only on top of a full copy. Without one the other bytes are
      // unknown, nothing is stored, and the next cardfs_read fetches the file.
      std::memcpy(whole + offset, data, length);
      (void)storeFileData(ctx, path, pub, whole, size);
    }
  }
  vxFreeMemory(whole);
  // After an unexpected failure it is uncertain which bytes reached the card. settle then drops
  // the cached copy, so the trimming of the next write does not compare with contents the file may
  // no longer have.
  return t.leave(settle(ctx, rv, keep));
}

CK_RV cardfs_create(CardContext* ctx, const CardPath* path, uint8_t type, uint16_t size,
                    const uint8_t ac[FS_AC_SIZE], const uint8_t* sm, const uint8_t* data) noexcept {
  passCheck(ctx);
  vx::Trace t(kComponent, "cardfs_create");
  t.hex("type", type).num("size", size).ptr("data", data).enter();
  if (ctx == nullptr || engine(ctx) == nullptr || !validPath(path) || path->length < 1 || ac == nullptr)
    return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  const std::initializer_list<CK_RV> keep = {VX_E_ALREADY_EXISTS, VX_E_ACCESS_DENIED, VX_E_NOT_FOUND,
                                             VX_E_CARD_MEMORY_FULL};
  FsFileInfo cached;
  // Only a record of an existing file ends the call early. With no record, or one that says
  // absent, the card decides.
  if (cardfs_getCachedFileInfo(ctx, path, &cached) == 0 && fsInfoFid(&cached) != 0)
    return t.leave(CK_RV(VX_E_ALREADY_EXISTS));
  CardPath parent;
  sc_copyPath(&parent, path);
  // sc_popPath takes the last id off the path, which leaves the parent DF. The file is created by
  // id inside that DF, so the parent must be selected.
  const uint16_t fid = sc_popPath(&parent);
  CK_RV rv = cardfs_updateMarkerAndSelect(ctx, &parent);
  if (rv != 0) return t.leave(settle(ctx, rv, keep));
  const FileSystemEngine* fs = engine(ctx);
  rv = fs->create != nullptr ? fs->create(ctx, type, fid, size, ac, sm, data) : FS_E_NOT_OFFERED;
  // With no contents to write there is no other way round. This also ends the recursion below: the
  // inner call passes null data and so cannot come to the stepwise branch again.
  if (rv == FS_E_NOT_OFFERED && data == nullptr) rv = VX_E_NOT_SUPPORTED;
  if (rv == FS_E_NOT_OFFERED) {
    // Created empty, with update and the change of access conditions open
    // while the contents are written, then closed as asked.
    uint8_t open[FS_AC_SIZE];
    std::memcpy(open, ac, FS_AC_SIZE);
    // If update is open to everybody already, the conditions stay as asked and no change is needed
    // after the writing.
    if (cardfs_get_access(ctx, open, FS_AC_UPDATE) != 0) {
      (void)cardfs_set_access(ctx, open, FS_AC_CHANGE_AC, 0);
      (void)cardfs_set_access(ctx, open, FS_AC_UPDATE, 0);
    }
    // The inner call renews the marker, creates the file and caches its record with the opened
    // conditions. cardfs_write depends on that record: with the final conditions in it, a file
    // closed to updates would be refused before its first contents are written.
    rv = cardfs_create(ctx, path, type, size, open, sm, nullptr);
    if (rv != 0) return t.leave(rv);
    rv = cardfs_write(ctx, path, 0, data, size);
    // The conditions are closed only if opening them altered something; otherwise the command is
    // saved.
    if (rv == 0 &&
        (cardfs_get_access(ctx, open, FS_AC_CHANGE_AC) != cardfs_get_access(ctx, ac, FS_AC_CHANGE_AC) ||
         cardfs_get_access(ctx, open, FS_AC_UPDATE) != cardfs_get_access(ctx, ac, FS_AC_UPDATE)))
      rv = cardfs_setAC(ctx, path, ac);
    if (rv != 0) {
      // Never leave behind a file that anybody may change.
      t.out("removing the half-made file");
      (void)cardfs_delete(ctx, path);
    }
    return t.leave(rv);
  }
  if (rv == 0) noteCreated(ctx, path, &parent, fid, type, size, ac);
  return t.leave(settle(ctx, rv, keep));
}

CK_RV cardfs_delete(CardContext* ctx, const CardPath* path) noexcept {
  passCheck(ctx);
  vx::Trace t(kComponent, "cardfs_delete");
  t.enter();
  if (ctx == nullptr || engine(ctx) == nullptr || !validPath(path) || path->length < 1)
    return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  const std::initializer_list<CK_RV> keep = {VX_E_ACCESS_DENIED, VX_E_NOT_FOUND};
  FsFileInfo cached;
  // A file known to be absent is answered from the cache, and no marker is written for it.
  if (cardfs_getCachedFileInfo(ctx, path, &cached) == 0 && fsInfoFid(&cached) == 0)
    return t.leave(CK_RV(VX_E_NOT_FOUND));
  CardPath parent;
  sc_copyPath(&parent, path);
  const uint16_t fid = sc_popPath(&parent);
  CK_RV rv = cardfs_updateMarkerAndSelect(ctx, &parent);
  if (rv == 0) {
    const FileSystemEngine* fs = engine(ctx);
    rv = fs->deleteFile != nullptr ? fs->deleteFile(ctx, fid) : CK_RV(VX_E_NOT_SUPPORTED);
  }
  // The cached entries go only after the card has confirmed the deletion. On an expected refusal
  // the file still exists and what is known about it stays valid.
  if (rv != 0) return t.leave(settle(ctx, rv, keep));
  (void)cardfs_clearCachedDir(ctx, path);
  dropFreeMemory(ctx);
  (void)cardfs_clearCachedFileInfo(ctx, path);
  (void)cardfs_clearCachedFileData(ctx, path, 1);
  (void)cardfs_clearCachedFileData(ctx, path, 0);
  // The cleared record is replaced by an all-zero one, so later lookups of this path report
  // VX_E_NOT_FOUND without asking the card. noteCreated overwrites it when the file is made again.
  const FsFileInfo absent{};
  (void)cardfs_setCachedFileInfo(ctx, path, &absent);
  uint16_t* ids = nullptr;
  CK_ULONG count = 0;
  if (cardfs_getCachedDir(ctx, &parent, &ids, &count) == 0) {
    CK_ULONG i = 0;
    while (i < count && ids[i] != fid) ++i;
    // The card deleted a file that the cached list does not contain, so the cache and the card
    // disagree. Nothing cached is relied on after that.
    if (i == count) {
      (void)cardfs_invalidateCache(ctx);
    } else {
      // Closes the gap and keeps the order: for ids {A, B, C} without B, i is 1, one id moves down
      // and {A, C} is stored with count 2. For the last id the move covers zero bytes.
      std::memmove(ids + i, ids + i + 1, (count - i - 1) * sizeof(uint16_t));
      (void)cardfs_setCachedDir(ctx, &parent, ids, count - 1);
    }
    vxFreeMemory(ids);
  }
  return t.leave(CK_RV(0));
}

CK_RV cardfs_resize(CardContext* ctx, const CardPath* path, uint16_t size) noexcept {
  passCheck(ctx);
  vx::Trace t(kComponent, "cardfs_resize");
  t.num("size", size).enter();
  FsFileInfo info;
  CK_RV rv = cardfs_getFileInfo(ctx, path, &info);
  if (rv != 0) return t.leave(rv);
  const std::initializer_list<CK_RV> keep = {VX_E_ACCESS_DENIED, VX_E_CARD_MEMORY_FULL, VX_E_NOT_FOUND};
  if (isDF(ctx, &info)) return t.leave(settle(ctx, VX_E_GENERIC, keep));
  // Nothing to do, so neither a command nor a new marker is sent.
  if (fsInfoSize(&info) == size) return t.leave(CK_RV(0));
  rv = cardfs_updateMarkerAndSelect(ctx, path);
  if (rv != 0) return t.leave(settle(ctx, rv, keep));
  const FileSystemEngine* fs = engine(ctx);
  rv = fs->resize != nullptr ? fs->resize(ctx, size) : FS_E_NOT_OFFERED;
  // Only an engine without the command takes the way round; a card that
  // refuses it (the applet's "not supported" answers among them) keeps the
  // file as it is.
  if (rv == FS_E_NOT_OFFERED) {
    // The file is made again, empty; a file that could never be written
    // again would lose its contents for good.
    if (cardfs_get_access(ctx, info.ac, FS_AC_UPDATE) == 0xFF) return t.leave(CK_RV(VX_E_ACCESS_DENIED));
    // The type and conditions for the new file come from info, which was read before the delete
    // cleared the cached record. If the create fails, the file stays deleted and the caller gets
    // the create's error.
    rv = cardfs_delete(ctx, path);
    if (rv == 0) rv = cardfs_create(ctx, path, info.type, size, info.ac, nullptr, nullptr);
    return t.leave(rv);
  }
  if (rv == 0) {
    // Size and record change together, and the cached contents go from both caches, because a copy
    // of the old length no longer describes the file.
    fsInfoSetSize(&info, size);
    (void)cardfs_setCachedFileInfo(ctx, path, &info);
    dropFreeMemory(ctx);
    (void)cardfs_clearCachedFileData(ctx, path, 1);
    (void)cardfs_clearCachedFileData(ctx, path, 0);
  }
  return t.leave(settle(ctx, rv, keep));
}

namespace {

// Builds the path of a sibling: the same parent DF with the file id exchanged for its staging id.
// The master file has no parent and is refused.
bool stagingPath(const CardPath* path, CardPath* staging) noexcept {
  if (!validPath(path) || path->length < 1) return false;
  sc_copyPath(staging, path);
  const uint16_t fid = sc_popPath(staging);
  if ((fid & 0x8000u) != 0) return false;  // no staging copy of a staging copy
  (void)sc_pushPath(staging, cardfs_stagingFid(fid));
  return true;
}

// Whether the parent DF lists the staging copy (from the cached directory).
CK_RV stagingListed(CardContext* ctx, const CardPath* path, bool* listed) noexcept {
  *listed = false;
  CardPath parent;
  sc_copyPath(&parent, path);
  // One call does two things here: it shortens parent to the DF and yields the file's id, from
  // which the staging id to look for is made.
  const uint16_t want = cardfs_stagingFid(sc_popPath(&parent));
  uint16_t* ids = nullptr;
  CK_ULONG count = 0;
  CK_RV rv = cardfs_directory(ctx, &parent, &ids, &count);
  for (CK_ULONG i = 0; rv == 0 && i < count; ++i)
    if (ids[i] == want) *listed = true;
  if (ids != nullptr) vxFreeMemory(ids);
  return rv;
}

}  // namespace

CK_RV cardfs_replace(CardContext* ctx, const CardPath* path, const uint8_t* data, uint16_t size) noexcept {
  passCheck(ctx);
  vx::Trace t(kComponent, "cardfs_replace");
  t.num("size", size).enter();
  CardPath staging;
  if (ctx == nullptr || engine(ctx) == nullptr || data == nullptr || !stagingPath(path, &staging))
    return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  FsFileInfo info;
  CK_RV rv = cardfs_getFileInfo(ctx, path, &info);
  if (rv != 0) return t.leave(rv);
  if (isDF(ctx, &info)) return t.leave(CK_RV(VX_E_GENERIC));
  // With equal sizes the file is overwritten in place, and no staging copy is made. cardfs_recover
  // builds on this: a staging copy starts with a size different from the file's.
  if (fsInfoSize(&info) == size) return t.leave(cardfs_write(ctx, path, 0, data, size));
  // Checked before anything is created, so a file closed to updates is not replaced by the way of
  // delete and create.
  if (cardfs_get_access(ctx, info.ac, FS_AC_UPDATE) == 0xFF) return t.leave(CK_RV(VX_E_ACCESS_DENIED));
  // A staging copy left by an earlier interrupted replace is settled first.
  rv = cardfs_recover(ctx, path);
  // The recovery may have made the file again with another size, so the information read above can
  // be out of date. The new size may now even equal the wanted one, which is why the size test is
  // repeated.
  if (rv == 0) rv = cardfs_getFileInfo(ctx, path, &info);
  if (rv != 0) return t.leave(rv);
  if (fsInfoSize(&info) == size) return t.leave(cardfs_write(ctx, path, 0, data, size));
  // The new contents are complete on the card, under the file's own type and conditions, before
  // the old file is touched. If this fails, the old file is still in force.
  rv = cardfs_create(ctx, &staging, info.type, size, info.ac, nullptr, data);
  if (rv != 0) return t.leave(rv);
  rv = cardfs_delete(ctx, path);
  if (rv != 0) {
    // The answer may be lost although the card deleted the file.
    (void)cardfs_clearCachedFileInfo(ctx, path);
    FsFileInfo now;
    // With its record cleared, the lookup has to ask the card. VX_E_NOT_FOUND proves that the
    // delete took effect, and the replacement goes on; any other answer returns the delete's
    // error.
    if (cardfs_getFileInfo(ctx, path, &now) == VX_E_NOT_FOUND) rv = 0;
  }
  if (rv != 0) return t.leave(rv);
  // The delete is the point of no return: from here the new contents are in
  // force (whole in the staging copy), and what fails below is completed by
  // the next cardfs_recover.
  if (cardfs_create(ctx, path, info.type, size, info.ac, nullptr, data) == 0) (void)cardfs_delete(ctx, &staging);
  return t.leave(CK_RV(0));
}

CK_RV cardfs_recover(CardContext* ctx, const CardPath* path) noexcept {
  passCheck(ctx);
  vx::Trace t(kComponent, "cardfs_recover");
  t.enter();
  CardPath staging;
  if (ctx == nullptr || engine(ctx) == nullptr || !stagingPath(path, &staging))
    return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  bool listed = false;
  CK_RV rv = stagingListed(ctx, path, &listed);
  // No staging copy means that no replace was interrupted. This is the usual case and costs no
  // command while the parent's list is cached.
  if (rv != 0 || !listed) return t.leave(rv);
  t.out("staging copy found");
  FsFileInfo copy;
  rv = cardfs_getFileInfo(ctx, &staging, &copy);
  if (rv != 0) return t.leave(rv);
  FsFileInfo info;
  CK_RV present = cardfs_getFileInfo(ctx, path, &info);
  // Only "present" and "not found" tell how far the replace came. After any other error both files
  // are left as they are for a later attempt.
  if (present != 0 && present != VX_E_NOT_FOUND) return t.leave(present);
  // Say a file of 100 bytes is being replaced by 120. Interrupted before the delete, file and copy
  // have 100 and 120 bytes: the old file is whole and the copy, perhaps half written, is just
  // removed. Interrupted after the delete, the file is missing and is made from the copy.
  // Interrupted while it was being made again, both have 120 bytes and the contents are written
  // once more.
  if (present == VX_E_NOT_FOUND || fsInfoSize(&info) == fsInfoSize(&copy)) {
    // The file was deleted or was being made again: the staging copy is
    // whole (it was written before the file was deleted).
    uint8_t* bytes = nullptr;
    CK_ULONG n = 0;
    rv = cardfs_readWholeFile(ctx, &staging, &bytes, &n);
    // A read of another length than the record says is not taken as the new contents; the staging
    // copy stays on the card.
    if (rv == 0 && n != fsInfoSize(&copy)) rv = VX_E_GENERIC;
    if (rv == 0 && present == VX_E_NOT_FOUND)
      rv = cardfs_create(ctx, path, copy.type, uint16_t(n), copy.ac, nullptr, bytes);
    else if (rv == 0)
      rv = cardfs_write(ctx, path, 0, bytes, uint16_t(n));
    if (bytes != nullptr) {
      // The contents may come from a file with a restricted read condition, so they are wiped from
      // memory before the block is released.
      vxZeroMemory(bytes, n);
      vxFreeMemory(bytes);
    }
    if (rv != 0) return t.leave(rv);
  }
  // The copy is removed last, once the file is whole. If this delete fails, the next recovery
  // finds equal sizes and merely repeats the write.
  return t.leave(cardfs_delete(ctx, &staging));
}

CK_RV cardfs_setAC(CardContext* ctx, const CardPath* path, const uint8_t ac[FS_AC_SIZE]) noexcept {
  passCheck(ctx);
  vx::Trace t(kComponent, "cardfs_setAC");
  t.buf("ac", ac, ac != nullptr ? FS_AC_SIZE : 0).enter();
  if (ac == nullptr) return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  FsFileInfo info;
  CK_RV rv = cardfs_getFileInfo(ctx, path, &info);
  if (rv != 0) return t.leave(rv);
  // Equal conditions need no command, so calling this with the present conditions is cheap.
  if (std::memcmp(info.ac, ac, FS_AC_SIZE) == 0) return t.leave(CK_RV(0));
  int dropCopy = -1;  // the cached copy that no longer matches the read condition
  if (!isDF(ctx, &info)) {
    const uint8_t before = cardfs_get_access(ctx, info.ac, FS_AC_READ);
    const uint8_t after = cardfs_get_access(ctx, ac, FS_AC_READ);
    // The read condition decides which cache cardfs_read looks in. When it goes from 0 to a login,
    // the copy in the public cache would stay behind, available to anybody; in the other direction
    // the private copy would linger unused. A change between two nonzero conditions keeps the
    // private copy.
    if (before == 0 && after != 0) dropCopy = 1;
    if (before != 0 && after == 0) dropCopy = 0;
  }
  rv = cardfs_updateMarkerAndSelect(ctx, path);
  if (rv == 0) {
    const FileSystemEngine* fs = engine(ctx);
    rv = fs->setAC != nullptr ? fs->setAC(ctx, info.type, ac) : CK_RV(VX_E_NOT_SUPPORTED);
  }
  if (rv == 0) {
    // The copy and the record change only after the card has accepted the new conditions, so a
    // refusal leaves both matching the card.
    if (dropCopy >= 0) (void)cardfs_clearCachedFileData(ctx, path, dropCopy);
    std::memcpy(info.ac, ac, FS_AC_SIZE);
    (void)cardfs_setCachedFileInfo(ctx, path, &info);
  }
  return t.leave(settle(ctx, rv, {VX_E_ACCESS_DENIED, VX_E_NOT_FOUND}));
}

CK_RV cardfs_setObjectAC(CardContext* ctx, const CardPath* path, uint8_t objectId,
                         const uint8_t ac[FS_AC_SIZE]) noexcept {
  passCheck(ctx);
  vx::Trace t(kComponent, "cardfs_setObjectAC");
  t.hex("objectId", objectId).enter();
  if (ac == nullptr) return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  FsObjectInfo info;
  CK_RV rv = cardfs_getObjectInfo(ctx, path, objectId, &info);
  if (rv != 0) return t.leave(rv);
  // The information comes from the cache if possible, so an unchanged condition is often
  // recognised without any command.
  if (std::memcmp(info.ac, ac, FS_AC_SIZE) == 0) return t.leave(CK_RV(0));
  rv = cardfs_updateMarkerAndSelect(ctx, path);
  if (rv == 0) {
    const FileSystemEngine* fs = engine(ctx);
    rv = fs->setObjectAC != nullptr ? fs->setObjectAC(ctx, objectId, ac) : CK_RV(VX_E_NOT_SUPPORTED);
  }
  if (rv == 0) {
    std::memcpy(info.ac, ac, FS_AC_SIZE);
    (void)cardfs_setCachedObjectInfo(ctx, path, objectId, &info);
  }
  return t.leave(settle(ctx, rv, {VX_E_ACCESS_DENIED, VX_E_NOT_FOUND}));
}

CK_RV cardfs_deleteObject(CardContext* ctx, const CardPath* path, uint8_t objectId) noexcept {
  passCheck(ctx);
  vx::Trace t(kComponent, "cardfs_deleteObject");
  t.hex("objectId", objectId).enter();
  if (ctx == nullptr || engine(ctx) == nullptr || !validPath(path)) return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  CK_RV rv = cardfs_updateMarkerAndSelect(ctx, path);
  if (rv == 0) {
    const FileSystemEngine* fs = engine(ctx);
    rv = fs->deleteObject != nullptr ? fs->deleteObject(ctx, objectId) : CK_RV(VX_E_NOT_SUPPORTED);
  }
  // The id may have named a key or another object; both possible entries are cleared, so a new
  // object under the same id is not answered with old data.
  if (rv == 0) {
    (void)cardfs_clearCachedObjectInfo(ctx, path, objectId);
    (void)cardfs_clearCachedPubKey(ctx, path, objectId);
  }
  return t.leave(settle(ctx, rv, {VX_E_ACCESS_DENIED, VX_E_NOT_FOUND}));
}

// ---- Cache upkeep -----------------------------------------------------------------

CK_RV cardfs_invalidateCache(CardContext* ctx) noexcept {
  vx::Trace t(kComponent, "cardfs_invalidateCache");
  t.enter();
  if (ctx == nullptr) return t.leave(CK_RV(0));
  // The selection is forgotten along with the data, because the same doubt applies to it. This
  // function does not call passCheck, which itself calls it on the change to the real pass.
  ctx->currentPath.length = -1;
  (void)vxCacheFree(&ctx->pubCache);
  (void)vxCacheFree(&ctx->prvCache);
  (void)vxCacheUpdate(&ctx->pubCache);
  return t.leave(CK_RV(0));
}

namespace {

// Copies an item into a caller's buffer (capacity in *length).
CK_RV getInto(Cache* c, const char* key, uint8_t* buffer, CK_ULONG* length) noexcept {
  if (buffer == nullptr || length == nullptr) return VX_E_BAD_ARGUMENT;
  // A pointer that is set makes vxCacheGet fill that buffer, with n as its capacity; getAlloc
  // passes null to receive a new block.
  void* p = buffer;
  unsigned long n = *length;
  CK_RV rv = vxCacheGet(c, key, &p, &n);
  // On VX_E_BAD_LENGTH the caller learns the length reported by the cache. On other failures the
  // capacity stays unchanged, and cardfs_getData relies on that when it goes on to the engine.
  if (rv == 0 || rv == VX_E_BAD_LENGTH) *length = n;
  return rv;
}

// Hands an item over in a new block.
CK_RV getAlloc(Cache* c, const char* key, uint8_t** data, CK_ULONG* length) noexcept {
  if (data == nullptr || length == nullptr) return VX_E_BAD_ARGUMENT;
  void* p = nullptr;
  unsigned long n = 0;
  CK_RV rv = vxCacheGet(c, key, &p, &n);
  // On failure the caller's pointer and length are not touched. On success the block is the
  // caller's to free.
  if (rv != 0) return rv;
  *data = static_cast<uint8_t*>(p);
  *length = n;
  return 0;
}

}  // namespace

CK_RV cardfs_getCachedData(CardContext* ctx, uint8_t tag, uint8_t* buffer, CK_ULONG* length) noexcept {
  passCheck(ctx);
  return getInto(&ctx->pubCache, tagKey(tag).s, buffer, length);
}
CK_RV cardfs_setCachedData(CardContext* ctx, uint8_t tag, const uint8_t* data, CK_ULONG length) noexcept {
  passCheck(ctx);
  return vxCacheSet(&ctx->pubCache, tagKey(tag).s, data, length);
}
CK_RV cardfs_clearCachedData(CardContext* ctx, uint8_t tag) noexcept {
  passCheck(ctx);
  return vxCacheClear(&ctx->pubCache, tagKey(tag).s);
}

namespace {
Key otpKey(const char* name) noexcept {
  Key k;
  // A null name is replaced by an empty text, so a null pointer never reaches the %s.
  std_sprintfn(k.s, sizeof k.s, "otp_%s", name != nullptr ? name : "");
  return k;
}
}  // namespace

CK_RV cardfs_getCachedOTPInfo(CardContext* ctx, const char* name, uint8_t* buffer,
                              CK_ULONG* length) noexcept {
  passCheck(ctx);
  return getInto(&ctx->pubCache, otpKey(name).s, buffer, length);
}
CK_RV cardfs_setCachedOTPInfo(CardContext* ctx, const char* name, const uint8_t* data,
                              CK_ULONG length) noexcept {
  passCheck(ctx);
  return vxCacheSet(&ctx->pubCache, otpKey(name).s, data, length);
}
CK_RV cardfs_clearCachedOTPInfo(CardContext* ctx, const char* name) noexcept {
  passCheck(ctx);
  return vxCacheClear(&ctx->pubCache, otpKey(name).s);
}

CK_RV cardfs_getCachedCfgBlock(CardContext* ctx, uint8_t* buffer, CK_ULONG* length) noexcept {
  passCheck(ctx);
  return getInto(&ctx->pubCache, "cfgBlock", buffer, length);
}
CK_RV cardfs_setCachedCfgBlock(CardContext* ctx, const uint8_t* block, CK_ULONG length) noexcept {
  passCheck(ctx);
  return vxCacheSet(&ctx->pubCache, "cfgBlock", block, length);
}
CK_RV cardfs_clearCachedCfgBlock(CardContext* ctx) noexcept {
  passCheck(ctx);
  return vxCacheClear(&ctx->pubCache, "cfgBlock");
}

CK_RV cardfs_getCachedDir(CardContext* ctx, const CardPath* path, uint16_t** ids, CK_ULONG* count) noexcept {
  passCheck(ctx);
  if (ids == nullptr || count == nullptr) return VX_E_BAD_ARGUMENT;
  uint8_t* data = nullptr;
  CK_ULONG n = 0;
  CK_RV rv = getAlloc(&ctx->pubCache, pathKey("fs_%s_dir", path).s, &data, &n);
  if (rv != 0) return rv;
  // Six bytes are three ids, while an odd count cannot be a list. It is reported as not found, so
  // cardfs_directory reads the list anew. Otherwise the block itself passes to the caller without
  // a copy.
  if (n % 2 != 0) {  // not a list of ids
    vxFreeMemory(data);
    return VX_E_NOT_FOUND;
  }
  *ids = reinterpret_cast<uint16_t*>(data);
  *count = n / 2;
  return 0;
}
CK_RV cardfs_setCachedDir(CardContext* ctx, const CardPath* path, const uint16_t* ids,
                          CK_ULONG count) noexcept {
  passCheck(ctx);
  return vxCacheSet(&ctx->pubCache, pathKey("fs_%s_dir", path).s, ids, count * sizeof(uint16_t));
}
CK_RV cardfs_clearCachedDir(CardContext* ctx, const CardPath* path) noexcept {
  passCheck(ctx);
  return vxCacheClear(&ctx->pubCache, pathKey("fs_%s_dir", path).s);
}

CK_RV cardfs_getCachedFileInfo(CardContext* ctx, const CardPath* path, FsFileInfo* info) noexcept {
  passCheck(ctx);
  if (ctx == nullptr || !validPath(path) || info == nullptr) return VX_E_BAD_ARGUMENT;
  // The buffer is larger than the record, so an entry that is somewhat too long shows up by its
  // length in the check below.
  uint8_t buf[32];
  CK_ULONG n = sizeof buf;
  CK_RV rv = getInto(&ctx->pubCache, pathKey("fs_%s_info", path).s, buf, &n);
  if (rv != 0) return rv;
  FsFileInfo rec;
  if (n != sizeof rec) return VX_E_GENERIC;
  std::memcpy(&rec, buf, sizeof rec);
  const uint16_t fid = fsInfoFid(&rec);
  // The id in the record must be the last one of the path. The master file's empty path has no id
  // to compare with, and id 0 is the "absent" mark. Callers treat a mismatch as a miss and ask the
  // card.
  if (path->length > 0 && fid != 0 && fid != sc_getPathLast(path)) return VX_E_GENERIC;
  *info = rec;
  return 0;
}
CK_RV cardfs_setCachedFileInfo(CardContext* ctx, const CardPath* path, const FsFileInfo* info) noexcept {
  passCheck(ctx);
  return vxCacheSet(&ctx->pubCache, pathKey("fs_%s_info", path).s, info, sizeof *info);
}
CK_RV cardfs_clearCachedFileInfo(CardContext* ctx, const CardPath* path) noexcept {
  passCheck(ctx);
  return vxCacheClear(&ctx->pubCache, pathKey("fs_%s_info", path).s);
}

CK_RV cardfs_getCachedFileData(CardContext* ctx, const CardPath* path, int pub, uint8_t** data,
                               CK_ULONG* length) noexcept {
  passCheck(ctx);
  return getAlloc(cacheOf(ctx, pub), pathKey("fs_%s_data", path).s, data, length);
}
CK_RV cardfs_setCachedFileData(CardContext* ctx, const CardPath* path, int pub, const uint8_t* data,
                               CK_ULONG length) noexcept {
  passCheck(ctx);
  return vxCacheSet(cacheOf(ctx, pub), pathKey("fs_%s_data", path).s, data, length);
}
CK_RV cardfs_clearCachedFileData(CardContext* ctx, const CardPath* path, int pub) noexcept {
  passCheck(ctx);
  return vxCacheClear(cacheOf(ctx, pub), pathKey("fs_%s_data", path).s);
}

CK_RV cardfs_getCachedObjectInfo(CardContext* ctx, const CardPath* path, uint8_t objectId,
                                 FsObjectInfo* info) noexcept {
  passCheck(ctx);
  if (info == nullptr) return VX_E_BAD_ARGUMENT;
  uint8_t buf[32];
  CK_ULONG n = sizeof buf;
  CK_RV rv = getInto(&ctx->pubCache, objectKey("obj_%s_%02x_info", path, objectId).s, buf, &n);
  if (rv != 0) return rv;
  // The first byte of the record is the object id. An entry of the wrong length or for another id
  // counts as not cached, and info stays untouched.
  if (n != sizeof *info || buf[0] != objectId) return VX_E_NOT_FOUND;
  std::memcpy(info, buf, sizeof *info);
  return 0;
}
CK_RV cardfs_setCachedObjectInfo(CardContext* ctx, const CardPath* path, uint8_t objectId,
                                 const FsObjectInfo* info) noexcept {
  passCheck(ctx);
  return vxCacheSet(&ctx->pubCache, objectKey("obj_%s_%02x_info", path, objectId).s, info, sizeof *info);
}
CK_RV cardfs_clearCachedObjectInfo(CardContext* ctx, const CardPath* path, uint8_t objectId) noexcept {
  passCheck(ctx);
  (void)vxCacheClear(&ctx->pubCache, objectKey("obj_%s_%02x_info", path, objectId).s);
  // The result of the clearing is ignored: cardfs_deleteObject calls this for any object, whether
  // or not an entry exists.
  return 0;
}

CK_RV cardfs_getCachedPubKey(CardContext* ctx, const CardPath* path, uint8_t keyId, uint32_t* bits,
                             uint32_t* exponent, uint8_t** modulus) noexcept {
  passCheck(ctx);
  if (bits == nullptr || exponent == nullptr) return VX_E_BAD_ARGUMENT;
  uint8_t* value = nullptr;
  CK_ULONG n = 0;
  CK_RV rv = getAlloc(&ctx->pubCache, objectKey("obj_%s_%02x_pub", path, keyId).s, &value, &n);
  if (rv != 0) return rv;
  // The exponent takes the last 4 bytes and the rest is the modulus: an entry of 132 bytes gives
  // 128, that is 1024 bits. Lengths that cannot be split this way are treated as not cached.
  if (n < 4 || (n - 4) % 2 != 0 || n - 4 > kModulusMax) {
    vxFreeMemory(value);
    return VX_E_NOT_FOUND;
  }
  const CK_ULONG modLen = n - 4;
  std::memcpy(exponent, value + modLen, 4);
  *bits = uint32_t(modLen * 8);
  if (modulus != nullptr) {
    // The modulus goes to the caller in its own block, the exponent cut off.
    auto* m = static_cast<uint8_t*>(vxAllocateMemory(long(modLen > 0 ? modLen : 1)));
    if (m == nullptr) {
      vxFreeMemory(value);
      return VX_E_NO_MEMORY;
    }
    if (modLen > 0) std::memcpy(m, value, modLen);
    *modulus = m;
  }
  vxFreeMemory(value);
  return 0;
}
CK_RV cardfs_setCachedPubKey(CardContext* ctx, const CardPath* path, uint8_t keyId, uint32_t bits,
                             uint32_t exponent, const uint8_t* modulus) noexcept {
  passCheck(ctx);
  const CK_ULONG modLen = bits / 8;
  // A modulus may be missing only when its length is 0, and the upper limit protects the buffer
  // below.
  if ((modulus == nullptr && modLen > 0) || modLen > kModulusMax) return VX_E_BAD_ARGUMENT;
  uint8_t value[kModulusMax + 4];
  if (modLen > 0) std::memcpy(value, modulus, modLen);
  // The exponent is stored in native byte order directly after the modulus, where
  // cardfs_getCachedPubKey finds it by counting 4 bytes from the end.
  std::memcpy(value + modLen, &exponent, 4);
  return vxCacheSet(&ctx->pubCache, objectKey("obj_%s_%02x_pub", path, keyId).s, value, modLen + 4);
}
CK_RV cardfs_clearCachedPubKey(CardContext* ctx, const CardPath* path, uint8_t keyId) noexcept {
  passCheck(ctx);
  (void)vxCacheClear(&ctx->pubCache, objectKey("obj_%s_%02x_pub", path, keyId).s);
  return 0;
}

// ---- Access conditions --------------------------------------------------------------

void cardfs_acInit(uint8_t ac[FS_AC_SIZE]) noexcept { std::memset(ac, 0xFF, FS_AC_SIZE); }

namespace {
int position(CardContext* ctx, int kind) noexcept {
  const FileSystemEngine* fs = ctx != nullptr ? ctx->fsEngine : nullptr;
  if (fs == nullptr || fs->acIndex == nullptr) return -1;
  const int i = fs->acIndex(kind);
  // Engines keep the same condition at different places in the array. An index outside it is
  // turned into -1, so callers never read or write beyond the FS_AC_SIZE bytes.
  return i >= 0 && i < FS_AC_SIZE ? i : -1;
}
}  // namespace

uint8_t cardfs_get_access(CardContext* ctx, const uint8_t ac[FS_AC_SIZE], int kind) noexcept {
  const int i = position(ctx, kind);
  // A condition the engine has no place for reads as 0xFF, which the file operations take as
  // forbidden.
  return i < 0 || ac == nullptr ? uint8_t(0xFF) : ac[i];
}

int cardfs_set_access(CardContext* ctx, uint8_t ac[FS_AC_SIZE], int kind, uint8_t value) noexcept {
  const int i = position(ctx, kind);
  if (i >= 0 && ac != nullptr) ac[i] = value;
  // The caller gets the place used, or -1 if this engine has none for the kind and nothing was
  // changed.
  return i;
}

// ---- Feature object ---------------------------------------------------------------------

CK_RV cardReadSoUnlockAttr(CardContext*, TemplateAttr* attr) noexcept {
  if (attr == nullptr) return 0;
  // The feature object exists only as these fixed answers; no card access is involved and the
  // context is not used.
  switch (attr->type) {
    case CKA_CLASS:
      aStore_value(attr, CKO_HW_FEATURE);
      break;
    case CKA_PRIVATE:
      aStore_value(attr, CK_FALSE);
      break;
    case CKA_HW_FEATURE_TYPE:
      aStore_value(attr, vxckh_SoUnlock);
      break;
    case VXCKA_PBA_MECHANISM:
      aStore_value(attr, VXCKM_PIN_DES3_KEY_GEN);
      break;
    case VXCKA_PBA_ITERATION:
      aStore_value(attr, 0);
      break;
    case VXCKA_PBA_SALT:
      // The salt is reported as present but with no bytes.
      aStore(attr, nullptr, 0);
      break;
    default:
      // An unknown attribute is marked in the attribute itself while the function still returns 0,
      // so the other attributes of a template can be answered.
      aError(attr, CKR_ATTRIBUTE_TYPE_INVALID);
      break;
  }
  return 0;
}
