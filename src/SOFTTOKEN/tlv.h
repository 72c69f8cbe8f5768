// The TLV tree of a software token file, held in memory as one contiguous
// image of tag/length/value nodes inside a protected-memory block, with
// navigation, reading and in-place editing.
//
// Node encoding (big-endian): 4-byte tag, 4-byte signed stored length, value.
// A stored length >= 0 is a constructed node whose value is a sequence of
// child nodes of exactly that many bytes; a negative one is a leaf of -length
// raw bytes. An empty leaf is stored with length 0 and so reads back as an
// empty constructed node. The image holds one root at offset 0 whose value
// runs to the end of the used image.
//
// The image block also holds the 6-byte file header in front of the image
// (pFileBuffer - 6 .. pFileBuffer). Nodes are addressed by value handles
// (TlvNode) holding offsets, so the image may move when it grows.
//
// All functions return 1 for success and 0 for failure; handle-returning ones
// return the invalid node. None of them sets bDirty or bPrivDirty. Every
// length and bounds check on the image fails the operation: an image read from
// a file is outside input.
#pragma once

#include <cstddef>
#include <cstdint>

#include "varnex/vxprotect.h"

struct CardContext;
using TokenContext = CardContext;

constexpr uint32_t TLV_HEADER_SIZE = 8;
// Ancestors an edit may collect (root included); deeper edits are refused.
constexpr int TLV_MAX_NESTING = 25;
// Size of the file header in front of the image (magic and checksum).
constexpr uint32_t TLV_FILE_HEADER_SIZE = 6;
// Spare bytes every allocation and growth adds beyond the request.
constexpr uint32_t TLV_PAD_SIZE = 128;
// An edit regrows the image when fewer than this many spare bytes would remain.
constexpr uint32_t TLV_MIN_PAD = 28;
// Largest value length a node may get (stored lengths are signed 32-bit and
// the whole image must stay addressable by them).
constexpr long TLV_MAX_VALUE = 0x10000000;  // 256 MiB
// Length of each PIN-derived key kept in the buffer.
constexpr uint32_t ST_PBE_KEY_LEN = 16;
// Magic number of a token file (stored little-endian in the file header).
constexpr uint32_t TLV_FILE_MAGIC = 0x98765499u;
// The type word of the invalid node.
constexpr uint32_t TLV_INVALID_TYPE = 0xFFFFFFFFu;

enum : uint32_t {
  E_TLV_TYPE_ROOT = 0xF0FFFFFFu,
  E_TLV_TYPE_HEADER = 0xF0FFFFF1u,
  E_TLV_TYPE_PUBLIC = 0xF0FFFFF2u,
  E_TLV_TYPE_USER = 0xF0FFFFF3u,
  E_TLV_TYPE_ADMIN = 0xF0FFFFF4u,
  E_TLV_TYPE_VERSION = 0xF1FFFFF1u,
  E_TLV_TYPE_TOKENID = 0xF1FFFFF2u,
  E_TLV_TYPE_NEXT_OBJECTID = 0xF1FFFFF4u,
  E_TLV_TYPE_RETRY_MAX = 0xF1FFFFF5u,
  E_TLV_TYPE_RETRY_CURRENT = 0xF1FFFFF6u,
  E_TLV_TYPE_PIN_BE_CHANGED = 0xF1FFFFF7u,
  E_TLV_TYPE_DATE_PIN_CHANGED = 0xF1FFFFF8u,
  E_TLV_TYPE_LOCK_REQUIRED = 0xF1FFFFF9u,
  E_TLV_TYPE_LOCK_STATUS = 0xF1FFFFFAu,
  E_TLV_TYPE_SECURE_DATA_SIGN = 0xF1FFFFFBu,
  E_TLV_TYPE_FLASH_SERIAL = 0xF1FFFFFCu,
  E_TLV_TYPE_OBJECT = 0xF2FFFFF1u,
  E_TLV_TYPE_OBJECTID = 0xF2FFFFF2u,
  E_TLV_TYPE_PBE = 0xF4FFFFF1u,
  E_TLV_TYPE_SALT1 = 0xF4F1FFF1u,
  E_TLV_TYPE_ITER1 = 0xF4F1FFF2u,
  E_TLV_TYPE_SALT2 = 0xF4F1FFF3u,
  E_TLV_TYPE_ITER2 = 0xF4F1FFF4u,
  E_TLV_TYPE_DATA_KEY = 0xF4FFFFF2u,
  E_TLV_TYPE_HMAC = 0xF4FFFFF3u,
  E_TLV_TYPE_IV = 0xF4FFF1F4u,
  E_TLV_TYPE_ENCRYPTED = 0xF4FFFFF5u,
  E_TLV_TYPE_DECRYPTED = 0xF4FFFFF6u,
  E_TLV_TYPE_ADMIN_SECRET = 0xF4FFFFF7u,
  E_TLV_TYPE_SO_UNBLOCK_KEYS = 0xF4FFFFF8u,
  E_TLV_TYPE_PIN_HISTORY = 0xF4F5FFFFu,
};

// One software token's image and login keys (softToken.pBuf of its context).
// The first six fields are the image state; the rest survive the release of
// the image so that a login outlives it.
struct TlvBuffer {
  uint32_t bufSize;            // capacity of the image (file header not counted)
  uint32_t bufPadSize;         // unused bytes at the end; used = bufSize - bufPadSize
  unsigned char* pFileBuffer;  // image start, 6 bytes into the open block hMemFile
  uint32_t bBufReady;          // an image is loaded and usable
  uint32_t bDirty;             // the image must be written back
  uint32_t bPrivDirty;         // the decrypted private subtree must be sealed again
  uint32_t curTlvPos;          // read cursor (offset of the next node to read)
  uint32_t user;               // 0 nobody, 1 user, 2 SO
  VX_PROTECT_HANDLE hMemUK1;   // key K1 of the authenticated role (16 bytes)
  VX_PROTECT_HANDLE hMemUK2;   // key K2 of the authenticated role (16 bytes)
  VX_PROTECT_HANDLE hMemFile;  // the block holding file header and image (kept open)
  TokenContext* token;         // the owning token's context
  // Lookup state kept beside the image: the position of the last child read
  // by number and the keyed indexes of TLVFindChildByKey. It holds offsets
  // and keys only, never image bytes, and is trusted only while editCount,
  // the image block and the used length are those it was made with.
  uint64_t editCount;        // advanced by every change of the image (tlvImageChanged)
  struct TlvLookup* lookup;  // null until the first lookup that keeps state
};

// A node handle: plain value, never stored in the image.
struct TlvNode {
  uint32_t offset;      // offset of the node's header in the image
  TlvBuffer* pBuf;      // the buffer the node lives in
  uint32_t type;        // the tag; TLV_INVALID_TYPE marks the invalid node
  uint32_t length;      // value length in bytes
  uint32_t bLeaf;       // raw data (negative stored length)
  uint32_t bUnchecked;  // skip the handle's bounds test in TLVIsValid
};

// ---- Buffer management --------------------------------------------------

// A buffer for a token file of `size` bytes (header included): image capacity
// size + 122, of which 128 bytes are spare, all zero. With a record, its image
// is released first (keys kept). A loader reads the whole file to
// pFileBuffer - 6, sets bBufReady and runs tlvCheckImage. Null on failure; the
// record, keys included, is then freed, so always store the result:
//   ctx->softToken.pBuf = tlvBufferAllocate(ctx->softToken.pBuf, size);
TlvBuffer* tlvBufferAllocate(TlvBuffer* pBuf, uint32_t size) noexcept;
// Releases the image (wiped); with keepAuth 0 the keys too. Never frees the
// record. 0 when pBuf or its image is missing.
int tlvFreeBuffer(TlvBuffer* pBuf, int keepAuth) noexcept;
// Releases image, keys and the record itself (null accepted).
void tlvBufferRelease(TlvBuffer* pBuf) noexcept;
// Replaces the keys by copies of k1 and k2 (16 bytes each) for role `user`.
int tlvBufferAuthAllocate(TlvBuffer* pBuf, uint32_t user, const void* k1, uint32_t k1Len, const void* k2,
                          uint32_t k2Len) noexcept;
int tlvBufferAuthFree(TlvBuffer* pBuf) noexcept;
// A buffer holding a new empty token image: file header (magic, checksum 0)
// and an empty root in a 768-byte capacity; bDirty set. Null on failure.
TlvBuffer* tlvBufferAllocateEmptyRoot(TlvBuffer* pBuf) noexcept;
// Makes room for |delta| more bytes (keeping TLV_MIN_PAD spare bytes).
int TLVBufferArranged(TlvNode node, long delta) noexcept;
// The used image length (bufSize - bufPadSize), 0 for a missing buffer.
uint32_t tlvUsedSize(const TlvBuffer* pBuf) noexcept;

// Says that the image bytes may have changed: every cursor position and
// index kept for the buffer is dropped (rebuilt at the next lookup). The
// functions of this header that change or replace the image call it
// themselves, tlvCheckImage included; code that writes image bytes in any
// other way (a copy of a saved image put back, an exchange of images between
// records) must call it before the next lookup.
void tlvImageChanged(TlvBuffer* pBuf) noexcept;

// Checks the structure of the whole loaded image: one root of the root type
// at offset 0 spanning the used image exactly, and every constructed node's
// value made of children that fill it exactly, at most TLV_MAX_NESTING deep
// (leaves hold raw data and are not descended into). 1 well formed, else 0.
// Run it on every image read from a file before navigating it.
int tlvCheckImage(TlvBuffer* pBuf) noexcept;

// ---- Handles --------------------------------------------------------------

// *node := the invalid node of pBuf; 1 when pBuf is set and ready.
int TLVInit(TlvBuffer* pBuf, TlvNode* node) noexcept;
int TLVIsValid(const TlvNode& node) noexcept;
int TLVIsInCommonBuffer(const TlvNode& a, const TlvNode& b) noexcept;
// Same buffer, type, length, offset and leaf flag.
int TLVIsSameNode(const TlvNode& a, const TlvNode& b) noexcept;

// ---- Cursor and raw access --------------------------------------------------

// Cursor to the node's header (mode 0), value (1) or end (2).
int TLVBufferPosSet(const TlvNode& node, int mode) noexcept;
// The node at the cursor (invalid node of pBuf on failure).
TlvNode TLVGet(TlvBuffer* pBuf) noexcept;
int GetBufferNative4(TlvBuffer* pBuf, long delta, uint32_t* out) noexcept;
int SetBufferNative4(TlvBuffer* pBuf, uint32_t offset, uint32_t value) noexcept;
// Writes the node's header (tag, length negated for a leaf) back.
int TLVFlash(const TlvNode& node, int quiet) noexcept;
// Reverse the byte order of a 32-bit / 16-bit number in place.
int TLVDataDWORD(const void* ignored, uint32_t* value) noexcept;
int TLVDataWORD(const void* ignored, uint16_t* value) noexcept;
// The node's value bytes (null for an invalid node or one outside the image).
unsigned char* TLVData(const TlvNode& node) noexcept;

// ---- Navigation -----------------------------------------------------------

TlvNode TLVGetRootFromBuf(TlvBuffer* pBuf) noexcept;
TlvNode TLVGetRootFromTLV(const TlvNode& node) noexcept;
// Child n (0 first) of a constructed node. The buffer keeps the position of
// the child last found, so asking for children 0, 1, 2, ... of one node in
// turn walks its children once, not once per request; any change of the
// image drops the position.
TlvNode TLVGetChildByNumber(const TlvNode& parent, long n) noexcept;
uint32_t TLVGetChildCounter(const TlvNode& parent) noexcept;
// Next-sibling access: the first child of a constructed node, and the child
// that follows `child` inside `parent` (the invalid node after the last one,
// or for a child that does not lie inside the parent's value). Both headers
// are read again from the image, so the walk goes on after the current child
// was changed through any handle (TLVModify, TLVInsertChild into it): the
// parent and the current child keep their offsets. A removal or an insertion
// before the current child ends the walk: start again from the first child.
TlvNode TLVGetFirstChild(const TlvNode& parent) noexcept;
TlvNode TLVGetNextChild(const TlvNode& parent, const TlvNode& child) noexcept;
// The key of a child for TLVFindChildByKey: 1 and *key, or 0 for a child
// that has none. It must depend on the child's bytes only.
using TlvKeyOf = int (*)(const TlvNode& child, uint32_t* key) noexcept;
// The first child of parent, in stored order, whose key is `key`; the invalid
// node when there is none. The answer is that of a walk over the children
// (which stops at the first child that is not well formed); it comes from an
// index of the parent's children by key, made at the first lookup and made
// again at the first lookup after any change of the image. At most four
// parents (with their key functions) keep an index at a time.
TlvNode TLVFindChildByKey(const TlvNode& parent, uint32_t key, TlvKeyOf keyOf) noexcept;
// The children with one key in stored order: the first one after `after`
// (the first of all when `after` is not a valid node of the buffer). A change
// of the image between two steps makes the next step look again, from the
// old offset of `after`.
TlvNode TLVFindNextChildByKey(const TlvNode& parent, uint32_t key, TlvKeyOf keyOf,
                              const TlvNode& after) noexcept;
// How many children have no key (one more when the parent's value is not an
// exact sequence of nodes), from the same index; -1 when no index can be
// made (no memory, or a node that cannot have children).
long TLVChildrenWithoutKey(const TlvNode& parent, TlvKeyOf keyOf) noexcept;
// First child with that tag; *index its number or 0xFFFFFFFF.
TlvNode TLVGetSonByType(const TlvNode& parent, uint32_t type, uint32_t* index) noexcept;
TlvNode TLVGetParent(const TlvNode& node) noexcept;
int tlvGetSubrootLevel1(uint32_t type, TlvNode* node) noexcept;
int tlvGetSubrootLevel2(uint32_t type1, uint32_t type2, TlvNode* node) noexcept;
int tlvGetSubrootLevel3(uint32_t type1, uint32_t type2, uint32_t type3, TlvNode* node) noexcept;

// ---- Editing ----------------------------------------------------------------
//
// TLVModify updates the length of the handle it is given, TLVInsertChild that
// of the parent handle. Other handles stay usable only when they lie wholly
// before the edited region; look up ancestors and later nodes again.

// Inserts a node: length < 0 a leaf of -length bytes, length >= 0 a
// constructed node with that many value bytes (0 and no data: an empty
// container). index 0 and 1 place it first, index k > 1 before child k-1.
int TLVInsertChild(TlvNode* parent, long index, uint32_t type, long length, const void* data) noexcept;
// Replaces the node's value by |length| bytes. The node keeps its leaf flag,
// except that an empty node takes it from the sign of length (negative: leaf).
int TLVModify(TlvNode* node, long length, const void* data) noexcept;
// Deletes the node and its subtree (never the root).
int TLVRemove(const TlvNode& node) noexcept;

// Display name of a node type ("ILLEGAL" for unnamed values).
const char* TLVType2String(uint32_t type) noexcept;
