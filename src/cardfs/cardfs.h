// The cached card file system: the only way the card layouts and token
// engines reach a card's files, key objects and card data. It sits on the
// card kind's file-system engine (context->fsEngine) and the two token data
// caches of the context, and
// - remembers the selected file (context->currentPath) and selects only when
//   the target differs;
// - answers file information, directory lists, whole file contents, card
//   data, object information, public keys and the configuration block from
//   the caches, filling them from the card on a miss;
// - writes the interim card marker before the first change of a card in a
//   card transaction;
// - writes only the bytes of a file that differ from its cached copy;
// - keeps the caches in step with its own changes, and drops everything it
//   knows of the card (both caches, the persistent cache file, the
//   selection) when a card operation fails unexpectedly.
//
// Every function takes the token context first and gives 0 or a status
// code. Expected failures that keep the caches: VX_E_NOT_FOUND everywhere,
// VX_E_ACCESS_DENIED for reads, writes and changes, VX_E_ALREADY_EXISTS for
// create, VX_E_CARD_MEMORY_FULL for create and resize, VX_E_BAD_LENGTH for a
// read past the end of a file, and VX_E_NOT_SUPPORTED (nothing was sent).
// Trace component "CACHE_FS".
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "TOOL/cardPath.h"
#include "card/fsengine.h"
#include "varnex/vxdefs.h"

struct CardContext;
struct TemplateAttr;

// ---- Selection ---------------------------------------------------------------

// Selects the file of the path. A null path only forgets the selection. No
// command when the path is already selected or known not to exist
// (VX_E_NOT_FOUND).
CK_RV cardfs_select(CardContext* ctx, const CardPath* path) noexcept;
// Makes sure the DF or a file below it is selected (before logins).
CK_RV cardfs_select_below(CardContext* ctx, const CardPath* dfPath) noexcept;
// The file information of the path, from the cache or by selecting it; a
// file known not to exist gives VX_E_NOT_FOUND.
CK_RV cardfs_getFileInfo(CardContext* ctx, const CardPath* path, FsFileInfo* info) noexcept;

// ---- Reading -------------------------------------------------------------------

// length bytes at offset of a file. The whole file is read once and kept in
// the public cache when everybody may read it, else in the private cache.
// VX_E_GENERIC for a DF, VX_E_ACCESS_DENIED when the file can never be read,
// VX_E_BAD_LENGTH when offset + length passes the end of the file.
CK_RV cardfs_read(CardContext* ctx, const CardPath* path, uint16_t offset, uint8_t* buffer,
                  uint16_t length) noexcept;
// A card file system result as the answer to a question about the card: 1
// when the file or item was read, 0 when the card reports it missing (or the
// file too short to hold what was asked), -1 when the card or the reader
// failed: no answer, never a no.
inline int cardfs_answer(CK_RV rv) noexcept {
  if (rv == 0) return 1;
  return rv == VX_E_NOT_FOUND || rv == VX_E_BAD_LENGTH ? 0 : -1;
}
// The whole file in a new block (vxAllocateMemory; the caller frees it).
CK_RV cardfs_readWholeFile(CardContext* ctx, const CardPath* path, uint8_t** buffer,
                           CK_ULONG* length) noexcept;
// The file ids of a DF in a new array (the caller frees it); *ids must be
// null on entry. VX_E_WRONG_STATE when the path is not a DF.
CK_RV cardfs_directory(CardContext* ctx, const CardPath* dfPath, uint16_t** ids, CK_ULONG* count) noexcept;
// A card data object (GET DATA tag); *length: in the capacity, out the length.
CK_RV cardfs_getData(CardContext* ctx, uint8_t tag, uint8_t* buffer, CK_ULONG* length) noexcept;
// Whether a result is the failure of the card or the reader to answer (no
// answer, a transmission or execution failure, a card out of memory, the
// token gone or busy) rather than the card's answer to what was asked (not
// found, access denied, a command the card does not take). Questions that
// must not take "could not ask" for "no" tell the two apart with it.
bool cardfs_isCardFailure(CK_RV rv) noexcept;
// The value of a configuration-block tag (tag 0: the whole block) into a
// buffer of CFG_BLOCK_MAX (256) bytes; an absent tag gives length 0 and 0.
CK_RV cardfs_getCfgBlock(CardContext* ctx, uint8_t tag, uint8_t* buffer, CK_ULONG* length) noexcept;
// The first value of the tag in a block of tag, length byte, value items;
// null (*valueLength 0) when absent or when an item runs past the block.
const uint8_t* cardfs_cfgBlockTag(const uint8_t* block, CK_ULONG length, uint8_t tag,
                                  CK_ULONG* valueLength) noexcept;
// Information of a key or PIN object of the DF.
CK_RV cardfs_getObjectInfo(CardContext* ctx, const CardPath* path, uint8_t objectId,
                           FsObjectInfo* info) noexcept;
// Public key of a key-pair object of the DF. With modulus given (pointing to
// null) the modulus comes back in a new block that the caller frees.
CK_RV cardfs_getPubKey(CardContext* ctx, const CardPath* path, uint8_t keyId, uint32_t flag, uint32_t* bits,
                       uint32_t* exponent, uint8_t** modulus) noexcept;

// ---- Changing --------------------------------------------------------------------

// Writes the interim card marker before the first change of the card
// transaction (its failure stops the change), then selects the path if given.
CK_RV cardfs_updateMarkerAndSelect(CardContext* ctx, const CardPath* path) noexcept;
// Writes length bytes at offset; only the part that differs from the cached
// copy is sent (at least one byte). VX_E_GENERIC for a DF or a write past the
// end of the file, VX_E_ACCESS_DENIED when the file can never be updated.
CK_RV cardfs_write(CardContext* ctx, const CardPath* path, uint16_t offset, const uint8_t* data,
                   uint16_t length) noexcept;
// Creates the file or DF of the path in its parent DF: type, size, access
// conditions, secure-messaging conditions (24 bytes or null) and initial
// contents (size bytes or null). The new file is left selected.
// VX_E_ALREADY_EXISTS when the file is known to exist.
CK_RV cardfs_create(CardContext* ctx, const CardPath* path, uint8_t type, uint16_t size,
                    const uint8_t ac[FS_AC_SIZE], const uint8_t* sm, const uint8_t* data) noexcept;
// Deletes the file or DF of the path.
CK_RV cardfs_delete(CardContext* ctx, const CardPath* path) noexcept;
// Changes a file's size. On an engine that offers no resizing the file is
// deleted and created again empty with its type and access conditions (the
// contents are lost; refused with VX_E_ACCESS_DENIED when the new file could
// never be written); a card that refuses the resize keeps the file. Callers
// that keep the contents use cardfs_replace.
CK_RV cardfs_resize(CardContext* ctx, const CardPath* path, uint16_t size) noexcept;
// Replaces a file's contents by data of another size without a moment in
// which the card holds neither the old contents nor the new: the new
// contents first go whole into a staging copy beside the file (its file id
// with bit 15 set, same type and access conditions); then the file is
// deleted, made again with the new size and written, and the staging copy is
// removed. An interrupted replace is settled by cardfs_recover. The same
// size is written in place.
CK_RV cardfs_replace(CardContext* ctx, const CardPath* path, const uint8_t* data, uint16_t size) noexcept;
// Settles an interrupted cardfs_replace of the file (nothing to do without a
// staging copy): a file that is missing, or that already has the staging
// copy's size (it was being made again), is written from the staging copy;
// a file of another size is the old one, whole. The staging copy is then
// removed. 0 also when there was nothing to settle.
CK_RV cardfs_recover(CardContext* ctx, const CardPath* path) noexcept;
// The file id of the staging copy of a file.
constexpr uint16_t cardfs_stagingFid(uint16_t fid) noexcept { return uint16_t(fid | 0x8000u); }
// Replaces a file's access conditions.
CK_RV cardfs_setAC(CardContext* ctx, const CardPath* path, const uint8_t ac[FS_AC_SIZE]) noexcept;
// Replaces a key or PIN object's access conditions.
CK_RV cardfs_setObjectAC(CardContext* ctx, const CardPath* path, uint8_t objectId,
                         const uint8_t ac[FS_AC_SIZE]) noexcept;
// Removes a key or PIN object of the DF.
CK_RV cardfs_deleteObject(CardContext* ctx, const CardPath* path, uint8_t objectId) noexcept;

// ---- Cache upkeep -----------------------------------------------------------------

// Forgets the selection, drops both caches and deletes the persistent cache
// file. Always 0.
CK_RV cardfs_invalidateCache(CardContext* ctx) noexcept;

// Item operations, one get/set/clear triple per kind of item (all in the
// public cache except private file contents). A get into a caller's buffer
// takes its capacity in *length; a get of allocated data takes a pointer to
// a null pointer and hands over a block that the caller frees. Results are
// those of vxCacheGet, vxCacheSet and vxCacheClear.
CK_RV cardfs_getCachedData(CardContext* ctx, uint8_t tag, uint8_t* buffer, CK_ULONG* length) noexcept;
CK_RV cardfs_setCachedData(CardContext* ctx, uint8_t tag, const uint8_t* data, CK_ULONG length) noexcept;
CK_RV cardfs_clearCachedData(CardContext* ctx, uint8_t tag) noexcept;
CK_RV cardfs_getCachedOTPInfo(CardContext* ctx, const char* name, uint8_t* buffer, CK_ULONG* length) noexcept;
CK_RV cardfs_setCachedOTPInfo(CardContext* ctx, const char* name, const uint8_t* data,
                              CK_ULONG length) noexcept;
CK_RV cardfs_clearCachedOTPInfo(CardContext* ctx, const char* name) noexcept;
CK_RV cardfs_getCachedCfgBlock(CardContext* ctx, uint8_t* buffer, CK_ULONG* length) noexcept;
CK_RV cardfs_setCachedCfgBlock(CardContext* ctx, const uint8_t* block, CK_ULONG length) noexcept;
CK_RV cardfs_clearCachedCfgBlock(CardContext* ctx) noexcept;
CK_RV cardfs_getCachedDir(CardContext* ctx, const CardPath* path, uint16_t** ids, CK_ULONG* count) noexcept;
CK_RV cardfs_setCachedDir(CardContext* ctx, const CardPath* path, const uint16_t* ids,
                          CK_ULONG count) noexcept;
CK_RV cardfs_clearCachedDir(CardContext* ctx, const CardPath* path) noexcept;
// Accepts only a 16-byte record whose file id is 0 or, for a non-empty path,
// the path's last id; otherwise VX_E_GENERIC (a miss).
CK_RV cardfs_getCachedFileInfo(CardContext* ctx, const CardPath* path, FsFileInfo* info) noexcept;
CK_RV cardfs_setCachedFileInfo(CardContext* ctx, const CardPath* path, const FsFileInfo* info) noexcept;
CK_RV cardfs_clearCachedFileInfo(CardContext* ctx, const CardPath* path) noexcept;
// pub non-zero: the public cache, else the private one.
CK_RV cardfs_getCachedFileData(CardContext* ctx, const CardPath* path, int pub, uint8_t** data,
                               CK_ULONG* length) noexcept;
CK_RV cardfs_setCachedFileData(CardContext* ctx, const CardPath* path, int pub, const uint8_t* data,
                               CK_ULONG length) noexcept;
CK_RV cardfs_clearCachedFileData(CardContext* ctx, const CardPath* path, int pub) noexcept;
CK_RV cardfs_getCachedObjectInfo(CardContext* ctx, const CardPath* path, uint8_t objectId,
                                 FsObjectInfo* info) noexcept;
CK_RV cardfs_setCachedObjectInfo(CardContext* ctx, const CardPath* path, uint8_t objectId,
                                 const FsObjectInfo* info) noexcept;
CK_RV cardfs_clearCachedObjectInfo(CardContext* ctx, const CardPath* path,
                                   uint8_t objectId) noexcept;  // always 0
// Value: the modulus (bits / 8 bytes), then the public exponent (4 bytes,
// native byte order). A value shorter than 4 bytes or with an odd modulus
// length is a miss (VX_E_NOT_FOUND).
CK_RV cardfs_getCachedPubKey(CardContext* ctx, const CardPath* path, uint8_t keyId, uint32_t* bits,
                             uint32_t* exponent, uint8_t** modulus) noexcept;
CK_RV cardfs_setCachedPubKey(CardContext* ctx, const CardPath* path, uint8_t keyId, uint32_t bits,
                             uint32_t exponent, const uint8_t* modulus) noexcept;
CK_RV cardfs_clearCachedPubKey(CardContext* ctx, const CardPath* path, uint8_t keyId) noexcept;  // always 0

// ---- Access conditions --------------------------------------------------------------

// All ten conditions 0xFF (never).
void cardfs_acInit(uint8_t ac[FS_AC_SIZE]) noexcept;
// The condition of an access kind; 0xFF when the card kind has none.
uint8_t cardfs_get_access(CardContext* ctx, const uint8_t ac[FS_AC_SIZE], int kind) noexcept;
// Stores the condition of an access kind; gives its position, negative when
// the card kind has none (nothing stored).
int cardfs_set_access(CardContext* ctx, uint8_t ac[FS_AC_SIZE], int kind, uint8_t value) noexcept;

// ---- Feature object ---------------------------------------------------------------------

// Answers one attribute of the SO-unlock feature object (CKA_CLASS,
// CKA_PRIVATE, CKA_HW_FEATURE_TYPE, VXCKA_PBA_MECHANISM, VXCKA_PBA_ITERATION,
// VXCKA_PBA_SALT; others CKR_ATTRIBUTE_TYPE_INVALID). Always 0.
CK_RV cardReadSoUnlockAttr(CardContext* ctx, TemplateAttr* attr) noexcept;
