// The CardOS V4 file-system engine: thin adapters from the engine's call
// forms to plain CardOS commands (card/os4.h). What CardOS does not offer
// (resizing, object information, object access conditions, public keys,
// creation with initial data) answers VX_E_NOT_SUPPORTED, resizing and
// creation with data FS_E_NOT_OFFERED, which the cached card file system
// works around.
#include <cstring>

#include "card/cfgblock.h"
#include "card/fsengine.h"
#include "card/os4.h"
#include "TOOL/trace.h"
#include "varnex/vxdefs.h"

// Written by the CardOS token engine; absent while it is not linked in.
CK_RV cardosSetMarker(CardContext* ctx, const unsigned char marker[16]) noexcept __attribute__((weak));

namespace {

// Translates the engine's file operations into CardOS commands and publishes them as one table of
// function pointers. An adapter checks its pointers and ranges, narrows lengths to 32 bits, calls
// the matching command function and passes its status code back. Reading and writing split by file
// type: plain files pass through as offset and length, while files of tagged records are unpacked
// into, or built from, a run of tag, length and value elements. Nothing is remembered between
// calls, so operations without a file id depend on the file selected on the card beforehand.
constexpr const char* kComponent = "os4apdu";
constexpr uint8_t kRecordFile = 5;                // file type of a file of tagged records
constexpr uint8_t kRecordTags[2] = {0x10, 0x11};  // the records such a file holds, in order
constexpr uint8_t kCurrentDfKey = 0x80;           // key reference: a key of the current DF

CK_RV os4_fs_setMarker(CardContext* ctx, const unsigned char marker[16]) noexcept {
  // A weak function that was not linked in has a null address, so this test must stay ahead of the
  // call.
  if (cardosSetMarker == nullptr) return VX_E_NOT_SUPPORTED;
  return cardosSetMarker(ctx, marker);
}

}  // namespace

// Maps an access kind to its position in the card's access-condition bytes. Several kinds share a
// position, so changing the condition for FS_AC_ADMIN also changes it for FS_AC_CHANGE_AC. Callers
// must test for -1 before indexing with the result.
int os4_fs_acIndex(int kind) noexcept {
  switch (kind) {
    case FS_AC_DELETE:
      return 5;
    case FS_AC_CHANGE_AC:
    case FS_AC_ADMIN:
      return 6;
    case FS_AC_READ:
    case FS_AC_OS4_DF_POS0:
    case FS_AC_USE:
      return 0;
    case FS_AC_UPDATE:
      return 1;
    case FS_AC_OS4_POS4:
      return 4;
    case FS_AC_CREATE:
      return 7;
    case FS_AC_ADD_OBJECT:
      return 2;
    case FS_AC_OS4_POS8:
    case FS_AC_OBJECT_AC:
      return 8;
    default:
      return -1;  // resize, key generation, unblock and unknown kinds
  }
}

CK_RV os4_fs_select(CardContext* ctx, const uint16_t* ids, int length, FsFileInfo* info) noexcept {
  vx::Trace t(kComponent, "os4_fs_select");
  t.num("length", uint64_t(length)).enter();
  // Refused before the cast to uint32_t, which would turn -1 into 4294967295 path elements.
  if (length < 0) return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  if (info == nullptr) return t.leave(CK_RV(os4_SELECT_FILE(ctx, ids, uint32_t(length), nullptr)));
  Os4SelectInfo si;
  unsigned long rv = os4_SELECT_FILE(ctx, ids, uint32_t(length), &si);
  // The caller's structure is touched only after a successful selection; on an error it keeps its
  // former contents.
  if (rv == 0) {
    fsInfoSetFid(info, si.fileId);
    fsInfoSetSize(info, si.size);
    info->type = si.type;
    std::memcpy(info->ac, si.ac, FS_AC_SIZE);
  }
  std::memset(&si, 0, sizeof si);
  return t.leave(CK_RV(rv));
}

CK_RV os4_fs_directory(CardContext* ctx, uint16_t** list, CK_ULONG* count) noexcept {
  vx::Trace t(kComponent, "os4_fs_directory");
  t.enter();
  if (list == nullptr || count == nullptr) return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  // The entry value is clamped rather than cut off: 0x100000000 becomes 0xFFFFFFFF, where a bare
  // cast would give 0.
  uint32_t n = *count > 0xFFFFFFFFul ? 0xFFFFFFFFu : uint32_t(*count);
  unsigned long rv = os4_DIRECTORY(ctx, 2, list, &n);
  if (rv == 0) *count = n;
  t.num("count", n);
  return t.leave(CK_RV(rv));
}

CK_RV os4_fs_delete(CardContext* ctx, uint16_t fid) noexcept {
  vx::Trace t(kComponent, "os4_fs_delete");
  t.hex("fid", fid).enter();
  return t.leave(CK_RV(os4_DELETE_FILE(ctx, nullptr, fid)));
}

CK_RV os4_fs_create(CardContext* ctx, uint8_t type, uint16_t fid, uint16_t size, const uint8_t ac[FS_AC_SIZE],
                    const uint8_t* sm, const uint8_t* data) noexcept {
  vx::Trace t(kComponent, "os4_fs_create");
  t.hex("type", type).hex("fid", fid).num("size", size).ptr("data", data).enter();
  // CREATE FILE carries no contents: the caller creates the file empty and writes it.
  if (data != nullptr) return t.leave(FS_E_NOT_OFFERED);
  return t.leave(CK_RV(os4_CREATE_FILE(ctx, nullptr, type, fid, size, ac, sm)));
}

CK_RV os4_fs_resize(CardContext*, uint16_t) noexcept { return FS_E_NOT_OFFERED; }

// For a plain file this is one read at the offset. For a record file the offset plays no part:
// both records are fetched and laid out from the start of the buffer. The length used is not
// reported, and bytes after the second record stay as the caller left them.
CK_RV os4_fs_read(CardContext* ctx, uint16_t offset, uint8_t* buffer, uint16_t length,
                  uint8_t type) noexcept {
  vx::Trace t(kComponent, "os4_fs_read");
  t.num("offset", offset).num("length", length).hex("type", type).enter();
  if (buffer == nullptr && length > 0) return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  if (type != kRecordFile) return t.leave(CK_RV(os4_READ(ctx, nullptr, offset, buffer, length)));
  // Each record lands as tag, length byte, value; the room left after its
  // header bounds the record.
  uint32_t pos = 0;
  for (uint8_t tag : kRecordTags) {
    // pos never exceeds length, because a record is accepted only if it fits its room, so these
    // unsigned subtractions cannot wrap. With length 20 and a first record of 5 bytes, pos becomes
    // 7 and the second record has room for 11.
    if (length - pos < 2) return t.leave(CK_RV(VX_E_BAD_LENGTH));
    uint32_t room = length - pos - 2;
    // The length is stored in one byte, so a larger room is offered as 255 at most.
    uint32_t got = room > 255 ? 255 : room;
    unsigned long rv = os4_READ_TLV_RECORD(ctx, nullptr, tag, buffer + pos + 2, &got);
    if (rv != 0) return t.leave(CK_RV(rv));
    // The returned length is checked again before it moves pos, since the next round's subtraction
    // relies on it.
    if (got > room || got > 255) return t.leave(CK_RV(VX_E_GENERIC));
    buffer[pos] = tag;
    buffer[pos + 1] = uint8_t(got);
    pos += 2 + got;
  }
  return t.leave(CK_RV(0));
}

// Record files are written by appending, so the offset is not used for them and existing records
// are not replaced here. Empty input, or input that starts with a zero byte, sends nothing and
// answers 0.
CK_RV os4_fs_write(CardContext* ctx, uint16_t offset, const uint8_t* data, uint16_t length,
                   uint8_t type) noexcept {
  vx::Trace t(kComponent, "os4_fs_write");
  t.num("offset", offset).num("length", length).hex("type", type).enter();
  if (data == nullptr && length > 0) return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  if (type != kRecordFile) return t.leave(CK_RV(os4_WRITE(ctx, nullptr, offset, data, length)));
  // Every element must lie inside the data (tag, length byte, value) before
  // the first record is appended.
  uint32_t end = 0;
  // A zero tag ends the list, which lets zero fill follow the records. For 10 03 a b c 11 01 d 00
  // 00, end moves from 0 to 5 to 8 and stops there.
  while (end < length && data[end] != 0) {
    // The first test guarantees that the length byte exists before the second one reads it.
    if (length - end < 2 || data[end + 1] > length - end - 2) return t.leave(CK_RV(VX_E_GENERIC));
    end += 2u + data[end + 1];
  }
  for (uint32_t pos = 0; pos < end; pos += 2u + data[pos + 1]) {
    unsigned long rv = os4_APPEND_TLV_RECORD(ctx, data[pos], data + pos + 2, data[pos + 1]);
    // Records appended before the failure remain on the card; nothing is rolled back.
    if (rv != 0) return t.leave(CK_RV(rv));
  }
  return t.leave(CK_RV(0));
}

CK_RV os4_fs_setAC(CardContext* ctx, uint8_t, const uint8_t ac[FS_AC_SIZE]) noexcept {
  vx::Trace t(kComponent, "os4_fs_setAC");
  // The trace runs ahead of the null check, so it must be given length 0 for a null pointer.
  t.buf("ac", ac, ac ? FS_AC_SIZE : 0).enter();
  if (ac == nullptr) return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  return t.leave(CK_RV(os4_PUT_DATA_FCI(ctx, nullptr, nullptr, 0, ac, nullptr)));
}

CK_RV os4_fs_getData(CardContext* ctx, uint8_t tag, uint8_t* buffer, CK_ULONG* length) noexcept {
  vx::Trace t(kComponent, "os4_fs_getData");
  t.hex("tag", tag).enter();
  if (length == nullptr) return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  uint32_t n = *length > 0xFFFFFFFFul ? 0xFFFFFFFFu : uint32_t(*length);
  unsigned long rv = os4_GET_DATA(ctx, tag, buffer, &n);
  // The caller's length changes only on success, so after an error it still holds the capacity.
  if (rv == 0) *length = n;
  return t.leave(CK_RV(rv));
}

CK_RV os4_fs_getCfgBlock(CardContext* ctx, uint8_t* buffer, CK_ULONG* length) noexcept {
  return fwReadCfgBlock(ctx, buffer, length);
}

CK_RV os4_fs_getObjectInfo(CardContext*, uint8_t, FsObjectInfo*) noexcept { return VX_E_NOT_SUPPORTED; }

CK_RV os4_fs_setObjectAC(CardContext*, uint8_t, const uint8_t*) noexcept { return VX_E_NOT_SUPPORTED; }

CK_RV os4_fs_getPubKey(CardContext*, uint8_t, uint32_t, uint32_t*, uint32_t*, uint8_t**) noexcept {
  return VX_E_NOT_SUPPORTED;
}

// Answers success without sending a command, unlike the object calls above, so a caller cannot
// take 0 as proof that something was removed.
CK_RV os4_fs_deleteObject(CardContext*, uint8_t) noexcept { return 0; }

CK_RV os4_fs_getChallenge(CardContext* ctx, uint8_t* buffer, CK_ULONG length) noexcept {
  vx::Trace t(kComponent, "os4_fs_getChallenge");
  t.num("length", length).enter();
  // Refused instead of clamped: this is the number of bytes wanted, not a capacity, and a
  // shortened request would leave the end of the buffer unfilled.
  if (length > 0xFFFFFFFFul) return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  return t.leave(CK_RV(os4_GET_CHALLENGE(ctx, buffer, uint32_t(length))));
}

CK_RV os4_fs_extAuthenticate(CardContext* ctx, uint8_t keyId, const uint8_t* cryptogram,
                             CK_ULONG length) noexcept {
  vx::Trace t(kComponent, "os4_fs_extAuthenticate");
  t.hex("keyId", keyId).num("length", length).enter();
  if (length > 0xFFFFFFFFul) return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  // Setting the top bit turns key 0x05 into reference 0x85; a keyId that already has the bit is
  // unchanged.
  return t.leave(CK_RV(
      os4_EXTERNAL_AUTHENTICATE(ctx, nullptr, uint8_t(keyId | kCurrentDfKey), cryptogram, uint32_t(length))));
}

// The entries are matched to the structure's members by position alone. os4_fs_setAC and
// os4_fs_setObjectAC have the same signature, so swapping those two would still compile.
const FileSystemEngine os4_FileSystemEngine = {
    FS_KIND_CARDOS,       {OS4_FILE_TYPE_DF, 0x01, 0x8A, 0x00},
    os4_fs_acIndex,       os4_fs_setMarker,
    os4_fs_select,        os4_fs_directory,
    os4_fs_delete,        os4_fs_create,
    os4_fs_resize,        os4_fs_read,
    os4_fs_write,         os4_fs_setAC,
    os4_fs_getData,       os4_fs_getCfgBlock,
    os4_fs_getObjectInfo, os4_fs_setObjectAC,
    os4_fs_getPubKey,     os4_fs_deleteObject,
    os4_fs_getChallenge,  os4_fs_extAuthenticate,
};
