// The applet file-system engine (see vxjfs.h).
#include "card/vxjfs.h"

#include <climits>
#include <cstring>

#include "PKCS11/pkcs.h"
#include "card/vxj.h"
#include "varnex/vxdefs.h"
#include "varnex/vxtool.h"

namespace {

// Bounds the access-condition copies in this file; bytes 8 and 9 of the engine's array have no
// counterpart on the applet.
constexpr int kAppletAc = 8;  // positions the applet keeps per file or object

// Caps a length before it is narrowed to int, since a plain cast could turn a huge value negative:
// 3,000,000,000 becomes INT_MAX.
int clampLength(CK_ULONG n) noexcept { return n > CK_ULONG(INT_MAX) ? INT_MAX : int(n); }

}  // namespace

// Several kinds share one position: FS_AC_UPDATE and FS_AC_ADD_OBJECT both give 2. Known kinds
// give 0 to 5, within the applet's 8 bytes; an unknown kind gives -1, so check the result before
// indexing with it.
int vxj_fs_acIndex(int kind) noexcept {
  switch (kind) {
    case FS_AC_DELETE:
      return 1;
    case FS_AC_CHANGE_AC:
    case FS_AC_OBJECT_AC:
      return 4;
    case FS_AC_READ:
    case FS_AC_CREATE:
    case FS_AC_USE:
      return 0;
    case FS_AC_UPDATE:
    case FS_AC_ADD_OBJECT:
      return 2;
    case FS_AC_RESIZE:
    case FS_AC_GENERATE:
      return 3;
    case FS_AC_UNBLOCK:
      return 5;
    default:
      return -1;
  }
}

CK_RV vxjSetMarker(CardContext* ctx, const unsigned char marker[16]) noexcept {
  if (marker == nullptr) return VX_E_BAD_ARGUMENT;
  return vxj_PUT_VOLATILE_DATA(ctx, marker, 16);
}

CK_RV vxj_fs_select(CardContext* ctx, const uint16_t* ids, int length, FsFileInfo* info) noexcept {
  if (info == nullptr) return vxj_SELECT_FILE(ctx, ids, length, nullptr);
  // Fields whose tag the applet does not send keep what the caller's record
  // held.
  VxjFileInfo fi{};
  fi.type = info->type;
  fi.id = fsInfoFid(info);
  fi.size = fsInfoSize(info);
  std::memcpy(fi.ac, info->ac, kAppletAc);
  CK_RV rv = vxj_SELECT_FILE(ctx, ids, length, &fi);
  // Returning before the copy back leaves the caller's record unchanged when the select fails.
  if (rv != 0) return rv;
  fsInfoSetFid(info, fi.id);
  fsInfoSetSize(info, fi.size);
  info->type = fi.type;
  std::memcpy(info->ac, fi.ac, kAppletAc);
  return 0;
}

// With *list null the caller receives the allocated array and must release it with vxFreeMemory.
// Otherwise the ids are copied into the caller's array and the temporary one is freed on both
// paths.
CK_RV vxj_fs_directory(CardContext* ctx, uint16_t** list, CK_ULONG* count) noexcept {
  if (list == nullptr || count == nullptr) return VX_E_BAD_ARGUMENT;
  uint16_t* ids = nullptr;
  int n = 0;
  CK_RV rv = vxj_DIRECTORY(ctx, 0, &ids, &n);
  if (rv != 0) return rv;
  if (*list == nullptr) {
    *list = ids;
    *count = CK_ULONG(n);
    return 0;
  }
  // The caller's own array: *count is its capacity.
  if (CK_ULONG(n) > *count) {
    // Reports the needed capacity: 12 ids for an array of 10 set *count to 12 and copy nothing, so
    // the caller can retry with a larger array.
    vxFreeMemory(ids);
    *count = CK_ULONG(n);
    return VX_E_BAD_LENGTH;
  }
  if (n > 0) std::memcpy(*list, ids, size_t(n) * sizeof(uint16_t));
  vxFreeMemory(ids);
  *count = CK_ULONG(n);
  return 0;
}

CK_RV vxj_fs_delete(CardContext* ctx, uint16_t fid) noexcept { return vxj_DELETE_FILE(ctx, nullptr, fid); }

CK_RV vxj_fs_create(CardContext* ctx, uint8_t type, uint16_t fid, uint16_t size, const uint8_t ac[FS_AC_SIZE],
                    const uint8_t* sm, const uint8_t* data) noexcept {
  if (ac == nullptr) return VX_E_BAD_ARGUMENT;
  uint8_t appletAc[kAppletAc];
  // Only positions 0 to 4 come from the caller; 5 to 7 are always 0xFF, so a condition passed for
  // FS_AC_UNBLOCK (position 5) is not used here.
  std::memcpy(appletAc, ac, 5);
  std::memset(appletAc + 5, 0xFF, 3);
  const bool directory = type == 0x01;
  if (directory) {
    if (data != nullptr) return VX_E_GENERIC;
    size = 0;
  } else if (data != nullptr && size > VXJ_CREATE_DATA_MAX) {
    return FS_E_NOT_OFFERED;  // more than one command carries
  }
  // Initial data must hold exactly size bytes, as size doubles as its length. With data, 200 bytes
  // pass and 201 are refused above; without data any 16-bit size goes through.
  return vxj_CREATE_FILE(ctx, nullptr, type, fid, size, appletAc, sm, data, data != nullptr ? size : 0);
}

// No file id is passed here, nor in read, write and setAC, so the intended file must be selected
// first.
CK_RV vxj_fs_resize(CardContext* ctx, uint16_t size) noexcept { return vxj_RESIZE_BINARY(ctx, nullptr, size); }

// The unnamed last parameter is ignored; it keeps the signature the engine table expects.
CK_RV vxj_fs_read(CardContext* ctx, uint16_t offset, uint8_t* buffer, uint16_t length, uint8_t) noexcept {
  return vxj_READ(ctx, nullptr, offset, buffer, length);
}

CK_RV vxj_fs_write(CardContext* ctx, uint16_t offset, const uint8_t* data, uint16_t length, uint8_t) noexcept {
  return vxj_WRITE(ctx, nullptr, offset, data, length);
}

CK_RV vxj_fs_setAC(CardContext* ctx, uint8_t, const uint8_t ac[FS_AC_SIZE]) noexcept {
  return vxj_ADMIN_FILE(ctx, nullptr, ac);
}

// *length is the buffer's capacity on entry and the data length on success; a failure leaves it
// unchanged.
CK_RV vxj_fs_getData(CardContext* ctx, uint8_t tag, uint8_t* buffer, CK_ULONG* length) noexcept {
  if (length == nullptr) return VX_E_BAD_ARGUMENT;
  int n = clampLength(*length);
  CK_RV rv = vxj_GET_DATA(ctx, tag, buffer, &n);
  if (rv == 0) *length = CK_ULONG(n);
  return rv;
}

CK_RV vxj_fs_getCfgBlock(CardContext* ctx, uint8_t* buffer, CK_ULONG* length) noexcept {
  return vxj_fs_getData(ctx, 7, buffer, length);
}

CK_RV vxj_fs_getObjectInfo(CardContext* ctx, uint8_t objectId, FsObjectInfo* info) noexcept {
  if (info == nullptr) return VX_E_BAD_ARGUMENT;
  VxjObjectInfo oi{};
  CK_RV rv = vxj_GET_TEST_OBJECT_INFO(ctx, objectId, &oi);
  if (rv != 0) return rv;
  info->id = objectId;
  info->zero = 0;
  info->retries = oi.retry;
  info->retryMax = oi.retryMax;
  std::memcpy(info->ac, oi.ac, kAppletAc);
  // Clears the two positions the applet does not supply, so that no stale bytes remain in the
  // caller's record.
  info->ac[8] = 0;
  info->ac[9] = 0;
  return 0;
}

CK_RV vxj_fs_setObjectAC(CardContext* ctx, uint8_t objectId, const uint8_t ac[FS_AC_SIZE]) noexcept {
  return vxj_ADMIN_OBJECT(ctx, nullptr, objectId, ac);
}

// Asks for the key size first, because the export needs it and the buffer depends on it. A null
// modulus makes this a size query that leaves exponent untouched. *bits is already set if the
// export then fails.
CK_RV vxj_fs_getPubKey(CardContext* ctx, uint8_t objectId, uint32_t, uint32_t* bits, uint32_t* exponent,
                       uint8_t** modulus) noexcept {
  if (bits == nullptr) return VX_E_BAD_ARGUMENT;
  int is2048 = 0;
  CK_RV rv = vxj_GET_PUB_KEY_SIZE(ctx, objectId, &is2048);
  if (rv != 0) return rv;
  *bits = is2048 ? 2048 : 1024;
  if (modulus == nullptr) return 0;
  // One byte per 8 bits: 256 bytes for a 2048-bit key, 128 for 1024. On success the buffer passes
  // to the caller, who must free it.
  auto* n = static_cast<uint8_t*>(vxAllocateMemory(long(*bits / 8)));
  if (n == nullptr) return VX_E_NO_MEMORY;
  rv = vxj_EXPORT_PUB_KEY(ctx, nullptr, objectId, is2048, exponent, n);
  if (rv != 0) {
    vxFreeMemory(n);
    return rv;
  }
  *modulus = n;
  return 0;
}

CK_RV vxj_fs_deleteObject(CardContext* ctx, uint8_t objectId) noexcept {
  return vxj_DELETE_OBJECT(ctx, nullptr, objectId);
}

CK_RV vxj_fs_getChallenge(CardContext* ctx, uint8_t* buffer, CK_ULONG length) noexcept {
  if (length > 255) return VX_E_BAD_ARGUMENT;
  return vxj_GET_CHALLENGE(ctx, 0, buffer, int(length));
}

CK_RV vxj_fs_extAuthenticate(CardContext* ctx, uint8_t keyId, const uint8_t* cryptogram, CK_ULONG length) noexcept {
  // Checked on the full CK_ULONG, before the cast to int could cut off high bits.
  if (length > CK_ULONG(APDU_MAX_LC)) return VX_E_BAD_ARGUMENT;
  return vxj_EXTERNAL_AUTHENTICATE(ctx, nullptr, keyId, cryptogram, int(length));
}

// Entries are matched by position, so their order must follow the members of FileSystemEngine. The
// compiler cannot catch every swap: vxj_fs_delete and vxj_fs_resize have the same signature, as do
// vxj_fs_setAC and vxj_fs_setObjectAC.
const FileSystemEngine vxj_FileSystemEngine = {
    FS_KIND_APPLET,
    {0x01, 0x02, 0x14, 0x00},
    vxj_fs_acIndex,
    vxjSetMarker,
    vxj_fs_select,
    vxj_fs_directory,
    vxj_fs_delete,
    vxj_fs_create,
    vxj_fs_resize,
    vxj_fs_read,
    vxj_fs_write,
    vxj_fs_setAC,
    vxj_fs_getData,
    vxj_fs_getCfgBlock,
    vxj_fs_getObjectInfo,
    vxj_fs_setObjectAC,
    vxj_fs_getPubKey,
    vxj_fs_deleteObject,
    vxj_fs_getChallenge,
    vxj_fs_extAuthenticate,
};
