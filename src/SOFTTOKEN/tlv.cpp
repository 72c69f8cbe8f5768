// TLV tree of a software token file: see tlv.h.
//
// Positions and lengths are computed in 64-bit arithmetic and every node read
// from the image is checked against the used image and against its parent
// before any byte of it is touched.
#include "SOFTTOKEN/tlv.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "TOOL/trace.h"
#include "varnex/vxtool.h"

namespace {

// Keeps a tree of nodes in one flat memory block, where each node is a big-endian type word, a
// signed length word and the value; a negative length marks a leaf, other nodes hold further
// nodes. Handles are copies of a node's header plus its offset, so an edit can leave other handles
// out of date. Edits shift the bytes behind the change, then correct the length of every ancestor.
// Searches by number or key keep positions per buffer, which an edit counter makes stale. Code
// that writes to the image directly must call tlvImageChanged, and must run tlvCheckImage after
// loading one.
constexpr const char* kComponent = "SoftToken";
// Largest used image: every stored length must fit in a signed 32-bit word.
constexpr int64_t kMaxImage = 0x7FFF0000;

// Records the failed condition in the trace and returns; it does not stop the caller, which has to
// handle the case itself.
void check(const char* expression) noexcept {
  vx::Trace t(kComponent, "tlvCheck");
  t.text("expression", expression).out("<<ST_ERR_CHECK>>");
}

// Assembled byte by byte, so the result depends neither on the host's byte order nor on alignment:
// 00 00 01 00 reads as 256.
uint32_t rd32(const unsigned char* p) noexcept {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
void wr32(unsigned char* p, uint32_t v) noexcept {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The size comparison keeps used() from going negative, which the range checks built on it rely
// on.
bool ready(const TlvBuffer* b) noexcept {
  return b != nullptr && b->bBufReady != 0 && b->pFileBuffer != nullptr && b->bufPadSize <= b->bufSize;
}
// The block ends in bufPadSize spare bytes; what lies before them is the live image.
int64_t used(const TlvBuffer* b) noexcept { return int64_t(b->bufSize) - int64_t(b->bufPadSize); }

// The buffer is kept in the invalid handle on purpose: TLVGetRootFromTLV can still reach the root
// through it.
TlvNode invalidNode(TlvBuffer* b) noexcept {
  TlvNode n{};
  n.pBuf = b;
  n.type = TLV_INVALID_TYPE;
  return n;
}

// Offset just behind the node. The sum is 64-bit because offset and length are both 32-bit and
// could wrap together.
int64_t nodeEnd(const TlvNode& n) noexcept { return int64_t(n.offset) + TLV_HEADER_SIZE + int64_t(n.length); }

// The node lies wholly inside the used image of a ready buffer.
bool inImage(const TlvNode& n) noexcept { return ready(n.pBuf) && nodeEnd(n) <= used(n.pBuf); }
// A valid handle whose bytes may be touched.
bool solid(const TlvNode& n) noexcept { return TLVIsValid(n) != 0 && inImage(n); }

// Reads the node whose header is at pos; false when header or value do not
// fit in the used image.
bool readAt(TlvBuffer* b, int64_t pos, TlvNode* out) noexcept {
  if (!ready(b) || pos < 0 || pos + TLV_HEADER_SIZE > used(b)) return false;
  const unsigned char* p = b->pFileBuffer + pos;
  uint32_t tag = rd32(p);
  // Sign extension to 64 bits makes the negation below well defined even for the word 80000000.
  // FFFFFF00 is -256, that is, a leaf of 256 bytes.
  int64_t stored = int32_t(rd32(p + 4));
  int64_t len = stored < 0 ? -stored : stored;
  // Written as a subtraction from the room left after the header, so an oversized stored length is
  // refused before any end position is formed from it.
  if (len > used(b) - pos - TLV_HEADER_SIZE) return false;
  out->offset = uint32_t(pos);
  out->pBuf = b;
  out->type = tag;
  out->length = uint32_t(len);
  // A stored length of 0 has no sign, so an empty node reads back as constructed even if it was
  // written as a leaf.
  out->bLeaf = stored < 0 ? 1 : 0;
  out->bUnchecked = 0;
  return true;
}

// Walks the children of a constructed node in stored order. visit(child, i)
// returns true to stop. Returns the number of children walked (up to and
// including the one that stopped the walk), or -1 for a handle that cannot
// have children or a value that is not an exact sequence of nodes.
template <class Visit>
long walkChildren(const TlvNode& parent, Visit visit, bool* stopped = nullptr) noexcept {
  if (stopped != nullptr) *stopped = false;
  // The end of the parent is taken once before the loop, so visit must not edit the image.
  if (!solid(parent) || parent.bLeaf != 0) return -1;
  if (parent.length == 0) return 0;
  if (parent.length < TLV_HEADER_SIZE) return -1;
  int64_t pos = int64_t(parent.offset) + TLV_HEADER_SIZE;
  const int64_t end = nodeEnd(parent);
  long i = 0;
  while (pos < end) {
    TlvNode child;
    // Damage is noticed only when the walk gets there. visit has by then seen the children before
    // it, and a result they produced stays in the caller's variables although -1 is returned.
    if (!readAt(parent.pBuf, pos, &child) || nodeEnd(child) > end) return -1;
    if (visit(child, i)) {
      if (stopped != nullptr) *stopped = true;
      return i + 1;
    }
    // Each step moves on by at least one node header, so the walk ends even when the children are
    // empty.
    pos = nodeEnd(child);
    ++i;
  }
  return i;
}

// ---- Lookup state ----------------------------------------------------------

// What a kept position or index was made from. It is trusted only while the
// image block, its edit count and used length and the parent node's header
// are all unchanged, so a stale one is never used, whoever changed the image.
struct Stamp {
  const unsigned char* image = nullptr;  // null: nothing kept
  uint64_t edit = 0;
  int64_t usedLen = -1;
  uint32_t parentOffset = 0, parentType = 0, parentLength = 0;
};

// Needs a parent with a non-null buffer; the callers have tested it with solid() first.
Stamp stampOf(const TlvNode& parent) noexcept {
  Stamp s;
  s.image = parent.pBuf->pFileBuffer;
  s.edit = parent.pBuf->editCount;
  s.usedLen = used(parent.pBuf);
  s.parentOffset = parent.offset;
  s.parentType = parent.type;
  s.parentLength = parent.length;
  return s;
}

// The kept stamp goes first: its null image, meaning nothing kept, makes the comparison fail.
bool sameStamp(const Stamp& a, const Stamp& b) noexcept {
  return a.image != nullptr && a.image == b.image && a.edit == b.edit && a.usedLen == b.usedLen &&
         a.parentOffset == b.parentOffset && a.parentType == b.parentType && a.parentLength == b.parentLength;
}

struct KeyEntry {
  uint32_t key;
  uint32_t offset;  // of the child's header
};

// The children of one parent that have a key, sorted by key and, for equal
// keys, by offset (stored order).
struct KeyIndex {
  // The parent this index describes; compared with a fresh stamp before each use.
  Stamp stamp;
  TlvKeyOf keyOf = nullptr;  // null: the slot is free
  KeyEntry* entries = nullptr;
  uint32_t count = 0, capacity = 0;
  uint32_t unkeyed = 0;  // children without a key, plus one for a value not well formed
  // Value of TlvLookup::uses at the last search, for choosing the slot to give up.
  uint64_t lastUse = 0;
};

// One buffer can keep indexes for four combinations of parent and key function at a time.
constexpr int kIndexSlots = 4;

}  // namespace

// Hangs on the TlvBuffer and is freed with its image by tlvFreeBuffer. It holds offsets and no
// node contents of its own, so it can be discarded at any moment at the cost of a new walk.
struct TlvLookup {
  Stamp cursor;  // parent of the kept position of TLVGetChildByNumber
  long cursorIndex = 0;
  uint32_t cursorOffset = 0;  // header offset of child cursorIndex
  KeyIndex index[kIndexSlots];
  uint64_t uses = 0;
};

namespace {

// The buffer's lookup state, made on first use; null when out of memory
// (the lookups then walk as if nothing were kept).
TlvLookup* lookupOf(TlvBuffer* b) noexcept {
  if (b->lookup == nullptr) {
    void* p = vxAllocateMemory(long(sizeof(TlvLookup)));
    // The raw memory needs the constructor to run: the default member values are what mark the
    // cursor and the index slots as empty.
    if (p != nullptr) b->lookup = new (p) TlvLookup();
  }
  return b->lookup;
}

void dropLookup(TlvBuffer* b) noexcept {
  TlvLookup* l = b->lookup;
  if (l == nullptr) return;
  // Detached before anything is freed, so the buffer does not point at released memory; the next
  // search makes a new state.
  b->lookup = nullptr;
  for (KeyIndex& x : l->index)
    if (x.entries != nullptr) vxFreeMemory(x.entries);
  vxFreeMemory(l);
}

// Frees the slot but keeps the entries block and its capacity, which the next buildIndex fills
// again.
void clearIndex(KeyIndex* x) noexcept {
  x->keyOf = nullptr;
  x->stamp = Stamp{};
  x->count = 0;
  x->unkeyed = 0;
}

// Grows by doubling: 64, 128, 256 entries. If memory runs out, the existing entries stay intact
// and the caller decides what becomes of them.
bool pushEntry(KeyIndex* x, uint32_t key, uint32_t offset) noexcept {
  if (x->count == x->capacity) {
    const uint32_t cap = x->capacity == 0 ? 64 : x->capacity * 2;
    auto* grown = static_cast<KeyEntry*>(vxAllocateMemory(long(cap) * long(sizeof(KeyEntry))));
    if (grown == nullptr) return false;
    if (x->count > 0) std::memcpy(grown, x->entries, size_t(x->count) * sizeof(KeyEntry));
    if (x->entries != nullptr) vxFreeMemory(x->entries);
    x->entries = grown;
    x->capacity = cap;
  }
  x->entries[x->count++] = KeyEntry{key, offset};
  return true;
}

// Indexes the children of parent up to the first one that is not well
// formed (where a walk stops too). False when out of memory.
bool buildIndex(KeyIndex* x, const TlvNode& parent, TlvKeyOf keyOf) noexcept {
  clearIndex(x);
  bool full = false;
  const long walked = walkChildren(parent, [&](const TlvNode& child, long) {
    uint32_t key = 0;
    // Children without a key are counted but get no entry, so a search by key cannot return them.
    if (keyOf(child, &key) == 0) {
      ++x->unkeyed;
      return false;
    }
    if (!pushEntry(x, key, child.offset)) {
      full = true;
      return true;
    }
    return false;
  });
  // A damaged value does not spoil the index: the children before the damage stay findable,
  // exactly as in walkForKey, and the damage shows in the unkeyed count.
  if (walked < 0) ++x->unkeyed;
  // An index cut short by lack of memory would report existing children as missing, so it is
  // thrown away and the caller walks instead.
  if (full) {
    clearIndex(x);
    return false;
  }
  std::sort(x->entries, x->entries + x->count, [](const KeyEntry& a, const KeyEntry& b) {
    return a.key != b.key ? a.key < b.key : a.offset < b.offset;
  });
  // Set last, because a non-null keyOf is what declares the slot occupied.
  x->keyOf = keyOf;
  x->stamp = stampOf(parent);
  return true;
}

// The walk that the index stands for: the first child with the key whose
// header lies at or after `from`.
TlvNode walkForKey(const TlvNode& parent, uint32_t key, TlvKeyOf keyOf, int64_t from) noexcept {
  TlvNode found = invalidNode(parent.pBuf);
  (void)walkChildren(parent, [&](const TlvNode& child, long) {
    uint32_t k = 0;
    if (int64_t(child.offset) < from || keyOf(child, &k) == 0 || k != key) return false;
    found = child;
    return true;
  });
  return found;
}

// The index of parent for keyOf, made or made again as needed; null when
// none can be kept.
KeyIndex* indexFor(TlvLookup* l, const TlvNode& parent, TlvKeyOf keyOf) noexcept {
  // keyOf must not be null, as null marks a free slot. The result is good until the next call,
  // which may rebuild or reassign the slot.
  const Stamp s = stampOf(parent);
  // A stale index of the same parent makes room first, then a free slot,
  // then the one unused longest.
  KeyIndex *same = nullptr, *free = nullptr, *oldest = nullptr;
  for (KeyIndex& x : l->index) {
    if (x.keyOf == keyOf && sameStamp(x.stamp, s)) return &x;
    // Same parent position and key function but an outdated stamp: rebuilding in place keeps one
    // parent under frequent edits from pushing out the other indexes.
    if (x.keyOf == keyOf && x.stamp.parentOffset == s.parentOffset && x.stamp.parentType == s.parentType) {
      if (same == nullptr) same = &x;
    } else if (x.keyOf == nullptr && free == nullptr) {
      free = &x;
    }
    if (oldest == nullptr || x.lastUse < oldest->lastUse) oldest = &x;
  }
  KeyIndex* slot = same != nullptr ? same : (free != nullptr ? free : oldest);
  return buildIndex(slot, parent, keyOf) ? slot : nullptr;
}

// The ancestors of node from its parent up to the root (empty for the root).
// False when a parent cannot be found or the chain would not fit the table.
bool ancestorChain(const TlvNode& node, TlvNode chain[TLV_MAX_NESTING], int* count) noexcept {
  *count = 0;
  // Offset 0 belongs to the root, which has no ancestors; the comparison refuses a root handle
  // whose length is out of date.
  if (node.offset == 0) return TLVIsSameNode(node, TLVGetRootFromBuf(node.pBuf)) != 0;
  TlvNode cur = node;
  for (;;) {
    TlvNode parent = TLVGetParent(cur);
    if (TLVIsValid(parent) == 0) return false;
    if (*count == TLV_MAX_NESTING) {
      check("i<TLV_MAX_NESTING");
      return false;
    }
    // Nearest parent first, root last. The edit functions collect the chain before changing any
    // byte, because TLVGetParent compares handles with the stored headers.
    chain[(*count)++] = parent;
    if (parent.offset == 0) return true;
    cur = parent;
  }
}

// Adds delta to the length of each node of the chain and rewrites its header.
void adjustChain(TlvNode* chain, int count, int64_t delta) noexcept {
  for (int i = 0; i < count; ++i) {
    chain[i].length = uint32_t(int64_t(chain[i].length) + delta);
    (void)TLVFlash(chain[i], 1);
  }
}

// Clears the spare bytes, so contents left behind by a shrinking edit do not linger in the block.
void zeroTail(TlvBuffer* b) noexcept {
  if (b->bufPadSize > 0) (void)vxZeroMemory(b->pFileBuffer + used(b), long(b->bufPadSize));
}

// Call lengthOk first; negating the smallest long would overflow.
long absLength(long length) noexcept { return length < 0 ? -length : length; }
bool lengthOk(long length) noexcept { return length >= -TLV_MAX_VALUE && length <= TLV_MAX_VALUE; }

// Checks a subtree recursively. The depth limit also covers leaves and bounds the recursion on a
// hostile or damaged nesting.
bool checkImageNode(const TlvNode& node, int depth) noexcept {
  if (depth > TLV_MAX_NESTING) return false;
  if (node.bLeaf != 0) return true;
  bool ok = true;
  long n = walkChildren(node, [&](const TlvNode& child, long) {
    // The flag is needed because a walk stopped by a bad child returns a positive count, which
    // looks like success.
    if (!checkImageNode(child, depth + 1)) {
      ok = false;
      return true;
    }
    return false;
  });
  return ok && n >= 0;
}

}  // namespace

// ---- Buffer management --------------------------------------------------

uint32_t tlvUsedSize(const TlvBuffer* pBuf) noexcept {
  // Unlike the readers, this does not ask for bBufReady, so it gives the size of a freshly
  // allocated image too.
  if (pBuf == nullptr || pBuf->bufPadSize > pBuf->bufSize) return 0;
  return pBuf->bufSize - pBuf->bufPadSize;
}

// Allocates an image of size bytes, file header included, in a new or reused buffer. Reuse
// discards the old image but keeps the user and keys. On failure a buffer passed in is released as
// well, so the caller must go on with the returned pointer alone and drop the old one.
TlvBuffer* tlvBufferAllocate(TlvBuffer* pBuf, uint32_t size) noexcept {
  if (pBuf == nullptr) {
    pBuf = static_cast<TlvBuffer*>(vxAllocateMemory(long(sizeof(TlvBuffer))));
    if (pBuf == nullptr) return nullptr;
    std::memset(pBuf, 0, sizeof(TlvBuffer));
  } else {
    (void)tlvFreeBuffer(pBuf, 1);
  }
  // Preset so that a size out of range takes the same error path as a failed allocation.
  unsigned long rv = VX_E_NO_MEMORY;
  VX_PROTECT_HANDLE h = nullptr;
  void* block = nullptr;
  if (size >= TLV_FILE_HEADER_SIZE && int64_t(size) + TLV_PAD_SIZE <= kMaxImage) {
    rv = vxProtectMemAllocate(long(size) + TLV_PAD_SIZE, VX_PROTECT_LOCKED, &h);
    if (rv == 0) rv = vxProtectMemLock(h, &block);
  }
  if (rv != 0) {
    vx::Trace t(kComponent, "tlvBufferAllocate");
    t.rv("rv", rv).ptr("pBuf->pFileBuffer", block).out("<<<error in vxProtectMemAllocate API>> in tlvBufferAllocate()");
    (void)vxProtectMemFree(h);
    tlvBufferRelease(pBuf);
    return nullptr;
  }
  std::memset(block, 0, size_t(size) + TLV_PAD_SIZE);
  pBuf->hMemFile = h;
  // Node offsets count from behind the file header, which therefore sits just before pFileBuffer.
  // With the sizes below, the used length is size minus TLV_FILE_HEADER_SIZE.
  pBuf->pFileBuffer = static_cast<unsigned char*>(block) + TLV_FILE_HEADER_SIZE;
  pBuf->bufPadSize = TLV_PAD_SIZE;
  pBuf->bufSize = size + TLV_PAD_SIZE - TLV_FILE_HEADER_SIZE;
  // Node access is refused until the caller has filled the block and sets this flag.
  pBuf->bBufReady = 0;
  pBuf->bDirty = 0;
  pBuf->bPrivDirty = 0;
  tlvImageChanged(pBuf);
  return pBuf;
}

// Returns 1 only if an image was actually freed; keys and search state are dropped even when it
// returns 0. The TlvBuffer itself remains and can be allocated again.
int tlvFreeBuffer(TlvBuffer* pBuf, int keepAuth) noexcept {
  if (pBuf == nullptr) return 0;
  if (keepAuth == 0) (void)tlvBufferAuthFree(pBuf);
  tlvImageChanged(pBuf);
  dropLookup(pBuf);
  if (pBuf->hMemFile == nullptr) return 0;
  (void)vxProtectMemFree(pBuf->hMemFile);
  pBuf->hMemFile = nullptr;
  pBuf->bufSize = 0;
  pBuf->bufPadSize = 0;
  pBuf->pFileBuffer = nullptr;
  pBuf->bBufReady = 0;
  pBuf->bDirty = 0;
  pBuf->bPrivDirty = 0;
  return 1;
}

// Ends the buffer's life: image, keys, search state and the structure itself. Handles keep a raw
// pointer to it and must not be used afterwards.
void tlvBufferRelease(TlvBuffer* pBuf) noexcept {
  if (pBuf == nullptr) return;
  (void)tlvFreeBuffer(pBuf, 0);
  vxFreeMemory(pBuf);
}

// Resets the user together with both keys, so a buffer without keys does not keep naming a user.
int tlvBufferAuthFree(TlvBuffer* pBuf) noexcept {
  if (pBuf == nullptr) return 0;
  pBuf->user = 0;
  (void)vxProtectMemFree(pBuf->hMemUK1);
  (void)vxProtectMemFree(pBuf->hMemUK2);
  pBuf->hMemUK1 = nullptr;
  pBuf->hMemUK2 = nullptr;
  return 1;
}

int tlvBufferAuthAllocate(TlvBuffer* pBuf, uint32_t user, const void* k1, uint32_t k1Len, const void* k2,
                          uint32_t k2Len) noexcept {
  if (pBuf == nullptr) return 0;
  (void)tlvBufferAuthFree(pBuf);
  pBuf->user = user;
  if (!(k1Len == k2Len && k2Len == ST_PBE_KEY_LEN)) check("k1len==k2len&&k2len==ST_PBE_KEY_LEN");
  const unsigned long flags = VX_PROTECT_LOCKED | VX_PROTECT_ENCRYPT;
  // Both keys are set or neither is: if the second fails, the first is released and the user goes
  // back to 0.
  if (k1 == nullptr || k2 == nullptr || vxProtectMemSet(k1, long(k1Len), flags, &pBuf->hMemUK1) != 0 ||
      vxProtectMemSet(k2, long(k2Len), flags, &pBuf->hMemUK2) != 0) {
    (void)tlvBufferAuthFree(pBuf);
    return 0;
  }
  return 1;
}

TlvBuffer* tlvBufferAllocateEmptyRoot(TlvBuffer* pBuf) noexcept {
  TlvBuffer* b = tlvBufferAllocate(pBuf, 646);
  if (b == nullptr) return nullptr;
  unsigned char* header = b->pFileBuffer - TLV_FILE_HEADER_SIZE;
  // The magic number is written low byte first, unlike the big-endian words of the nodes.
  header[0] = uint8_t(TLV_FILE_MAGIC);
  header[1] = uint8_t(TLV_FILE_MAGIC >> 8);
  header[2] = uint8_t(TLV_FILE_MAGIC >> 16);
  header[3] = uint8_t(TLV_FILE_MAGIC >> 24);
  header[4] = 0;
  header[5] = 0;
  // Shrinks the used image to exactly one node header; the rest of the block becomes spare room
  // for later insertions.
  b->bufPadSize = b->bufSize - TLV_HEADER_SIZE;
  // Must precede the two writes, as SetBufferNative4 refuses a buffer that is not ready. They
  // store an empty root: its type, then length 0.
  b->bBufReady = 1;
  if (SetBufferNative4(b, 0, E_TLV_TYPE_ROOT) == 0 || SetBufferNative4(b, 4, 0) == 0) {
    tlvBufferRelease(b);
    return nullptr;
  }
  b->bDirty = 1;
  return b;
}

// Makes room for the absolute value of delta without changing the used length. It may replace the
// whole block, after which pointers from TLVData or pFileBuffer are dead, while handles, being
// offsets, stay usable.
int TLVBufferArranged(TlvNode node, long delta) noexcept {
  if (TLVIsValid(node) == 0 || !lengthOk(delta)) return 0;
  TlvBuffer* b = node.pBuf;
  const int64_t need = absLength(delta);
  // The present block is kept if at least TLV_MIN_PAD spare bytes would remain.
  if (int64_t(b->bufPadSize) - need > int64_t(TLV_MIN_PAD) - 1) return 1;
  const int64_t u = used(b);
  if (u + need + TLV_PAD_SIZE > kMaxImage) return 0;
  const int64_t blockLen = need + u + TLV_FILE_HEADER_SIZE + TLV_PAD_SIZE;
  VX_PROTECT_HANDLE h = nullptr;
  void* block = nullptr;
  unsigned long rv = vxProtectMemAllocate(long(blockLen), VX_PROTECT_LOCKED, &h);
  if (rv == 0) rv = vxProtectMemLock(h, &block);
  if (rv != 0) {
    vx::Trace t(kComponent, "TLVBufferArranged");
    t.rv("rv", rv).ptr("pNewBuf", block).out("<<<error in vxProtectMemAllocate API>> in TLVBufferArranged()");
    (void)vxProtectMemFree(h);
    return 0;
  }
  auto* p = static_cast<unsigned char*>(block);
  // The file header in front of the nodes moves along with them. The old block is freed only after
  // the copy, and a failed allocation above leaves it in use.
  std::memcpy(p, b->pFileBuffer - TLV_FILE_HEADER_SIZE, size_t(u) + TLV_FILE_HEADER_SIZE);
  std::memset(p + u + TLV_FILE_HEADER_SIZE, 0, size_t(blockLen - u - TLV_FILE_HEADER_SIZE));
  (void)vxProtectMemFree(b->hMemFile);
  b->hMemFile = h;
  b->pFileBuffer = p + TLV_FILE_HEADER_SIZE;
  // Size and padding grow together: with 100 bytes used and 20 needed, the difference of the two
  // fields is still 100.
  b->bufSize = uint32_t(u + need + TLV_PAD_SIZE);
  b->bufPadSize = uint32_t(need + TLV_PAD_SIZE);
  b->bBufReady = 1;
  tlvImageChanged(b);
  return 1;
}

// Raising the counter is all it takes to make the kept cursor and indexes stale, since it is part
// of their stamp. The functions here that write to the image call it on their own.
void tlvImageChanged(TlvBuffer* pBuf) noexcept {
  if (pBuf != nullptr) ++pBuf->editCount;
}

int tlvCheckImage(TlvBuffer* pBuf) noexcept {
  // The image was just read or put back by its caller.
  tlvImageChanged(pBuf);
  TlvNode root;
  if (!readAt(pBuf, 0, &root)) return 0;
  // The root has to fill the used image exactly; bytes behind it count as damage, as does a leaf
  // in its place.
  if (root.type != E_TLV_TYPE_ROOT || root.bLeaf != 0 || nodeEnd(root) != used(pBuf)) return 0;
  return checkImageNode(root, 1) ? 1 : 0;
}

// ---- Handles --------------------------------------------------------------

int TLVInit(TlvBuffer* pBuf, TlvNode* node) noexcept {
  if (node == nullptr) return 0;
  *node = invalidNode(pBuf);
  return ready(pBuf) ? 1 : 0;
}

int TLVIsValid(const TlvNode& node) noexcept {
  if (node.type == TLV_INVALID_TYPE || !ready(node.pBuf)) return 0;
  // bUnchecked waives the end test, so this answer alone does not permit access to the node's
  // bytes.
  return (node.bUnchecked != 0 || nodeEnd(node) <= used(node.pBuf)) ? 1 : 0;
}

int TLVIsInCommonBuffer(const TlvNode& a, const TlvNode& b) noexcept {
  return (TLVIsValid(a) != 0 && TLVIsValid(b) != 0 && a.pBuf == b.pBuf) ? 1 : 0;
}

// Compares the header fields, not just the position. A handle whose length is outdated therefore
// differs from the stored node; TLVGetParent then finds no parent, and the edits that need the
// ancestors refuse it.
int TLVIsSameNode(const TlvNode& a, const TlvNode& b) noexcept {
  return (TLVIsInCommonBuffer(a, b) != 0 && a.type == b.type && a.length == b.length && a.offset == b.offset &&
          a.bLeaf == b.bLeaf)
             ? 1
             : 0;
}

// ---- Cursor and raw access --------------------------------------------------

int TLVBufferPosSet(const TlvNode& node, int mode) noexcept {
  if (TLVIsValid(node) == 0) return 0;
  int64_t pos;
  // Mode 0 is the header, 1 the value and 2 the end. With an 8-byte header, a node at 8 holding 16
  // bytes gives 8, 16 and 32. The end may equal the used length, where TLVGet then finds nothing.
  switch (mode) {
    case 0: pos = node.offset; break;
    case 1: pos = int64_t(node.offset) + TLV_HEADER_SIZE; break;
    case 2: pos = nodeEnd(node); break;
    default: return 0;
  }
  if (pos > used(node.pBuf)) return 0;
  node.pBuf->curTlvPos = uint32_t(pos);
  return 1;
}

// Reads the node at the cursor without moving it; stepping on takes TLVBufferPosSet with mode 2.
TlvNode TLVGet(TlvBuffer* pBuf) noexcept {
  TlvNode n;
  if (pBuf == nullptr || !readAt(pBuf, pBuf->curTlvPos, &n)) return invalidNode(pBuf);
  return n;
}

// Reads relative to the cursor and leaves it in place. On failure the output is all ones, a value
// that can also be stored, so the return value has to be tested.
int GetBufferNative4(TlvBuffer* pBuf, long delta, uint32_t* out) noexcept {
  if (out == nullptr) return 0;
  *out = 0xFFFFFFFFu;
  if (!ready(pBuf)) return 0;
  const int64_t pos = int64_t(pBuf->curTlvPos) + delta;
  if (delta < -kMaxImage || delta > kMaxImage || pos < 0 || pos + 4 > used(pBuf)) return 0;
  *out = rd32(pBuf->pFileBuffer + pos);
  return 1;
}

// Takes an offset from the start of the image, not from the cursor as GetBufferNative4 does.
int SetBufferNative4(TlvBuffer* pBuf, uint32_t offset, uint32_t value) noexcept {
  if (!ready(pBuf) || int64_t(offset) + 4 > used(pBuf)) return 0;
  tlvImageChanged(pBuf);
  wr32(pBuf->pFileBuffer + offset, value);
  return 1;
}

// Writes the handle's type and length into the image, value untouched. The caller must have moved
// the neighbouring bytes already, or the following nodes no longer line up.
int TLVFlash(const TlvNode& node, int quiet) noexcept {
  if (quiet == 0) check("0");
  if (TLVIsValid(node) == 0 || int64_t(node.offset) + TLV_HEADER_SIZE > used(node.pBuf) ||
      node.length > uint32_t(INT32_MAX))
    return 0;
  tlvImageChanged(node.pBuf);
  unsigned char* p = node.pBuf->pFileBuffer + node.offset;
  wr32(p, node.type);
  // A leaf of 256 bytes is stored as FFFFFF00. An empty leaf is stored as plain 0 and loses its
  // flag.
  wr32(p + 4, node.bLeaf != 0 ? uint32_t(-int64_t(node.length)) : node.length);
  return 1;
}

// Swaps the caller's copy in place, whatever the host: 0x00000100 becomes 0x00010000, and a second
// call undoes it.
int TLVDataDWORD(const void*, uint32_t* value) noexcept {
  if (value == nullptr) return 0;
  *value = __builtin_bswap32(*value);
  return 1;
}

int TLVDataWORD(const void*, uint16_t* value) noexcept {
  if (value == nullptr) return 0;
  *value = __builtin_bswap16(*value);
  return 1;
}

// The pointer leads into the image and lasts until an edit shifts the node or replaces the block.
// For an empty node it is not null but points just behind the header.
unsigned char* TLVData(const TlvNode& node) noexcept {
  if (!solid(node)) return nullptr;
  return node.pBuf->pFileBuffer + node.offset + TLV_HEADER_SIZE;
}

// ---- Navigation -----------------------------------------------------------

TlvNode TLVGetRootFromBuf(TlvBuffer* pBuf) noexcept {
  TlvNode n;
  if (!readAt(pBuf, 0, &n)) return invalidNode(pBuf);
  return n;
}

TlvNode TLVGetRootFromTLV(const TlvNode& node) noexcept {
  // An invalid-type handle is let through because its buffer is all that is needed; one with a
  // real type that no longer fits is refused.
  if (node.type != TLV_INVALID_TYPE && TLVIsValid(node) == 0) return invalidNode(nullptr);
  return TLVGetRootFromBuf(node.pBuf);
}

// Counts from 0. The position of the last hit is kept, so a loop over 0, 1, 2 reads on from there
// instead of starting over each time.
TlvNode TLVGetChildByNumber(const TlvNode& parent, long n) noexcept {
  TlvNode found = invalidNode(parent.pBuf);
  // The same refusals as walkChildren: no children, or a value too short
  // for one.
  if (n < 0 || !solid(parent) || parent.bLeaf != 0 || parent.length < TLV_HEADER_SIZE) return found;
  TlvBuffer* b = parent.pBuf;
  TlvLookup* l = lookupOf(b);
  const Stamp s = stampOf(parent);
  int64_t pos = int64_t(parent.offset) + TLV_HEADER_SIZE;
  long i = 0;
  // The cursor helps only forwards: after child 5, a request for 6 starts at 5, while one for 3
  // starts at the first child.
  if (l != nullptr && sameStamp(l->cursor, s) && l->cursorIndex <= n) {
    pos = l->cursorOffset;
    i = l->cursorIndex;
  }
  const int64_t end = nodeEnd(parent);
  while (pos < end) {
    TlvNode child;
    if (!readAt(b, pos, &child) || nodeEnd(child) > end) return found;
    if (i == n) {
      if (l != nullptr) {
        l->cursor = s;
        l->cursorIndex = i;
        l->cursorOffset = child.offset;
      }
      return child;
    }
    pos = nodeEnd(child);
    ++i;
  }
  return found;
}

TlvNode TLVGetFirstChild(const TlvNode& parent) noexcept {
  TlvNode child;
  if (!solid(parent) || parent.bLeaf != 0 || parent.length < TLV_HEADER_SIZE ||
      !readAt(parent.pBuf, int64_t(parent.offset) + TLV_HEADER_SIZE, &child) ||
      nodeEnd(child) > nodeEnd(parent))
    return invalidNode(parent.pBuf);
  return child;
}

TlvNode TLVGetNextChild(const TlvNode& parent, const TlvNode& child) noexcept {
  const TlvNode none = invalidNode(parent.pBuf);
  if (TLVIsValid(parent) == 0 || TLVIsValid(child) == 0 || child.pBuf != parent.pBuf) return none;
  TlvBuffer* b = parent.pBuf;
  // Both headers as the image holds them now.
  TlvNode p, c, next;
  // Reading both again allows for lengths that changed since the handles were taken. Only type and
  // position must still agree, so a loop can go on after the current child's value was resized.
  if (!readAt(b, parent.offset, &p) || p.type != parent.type || p.bLeaf != 0) return none;
  if (!readAt(b, child.offset, &c) || c.type != child.type) return none;
  // The child has to start inside the parent's value; one that ends where the parent ends is the
  // last.
  if (int64_t(c.offset) < int64_t(p.offset) + TLV_HEADER_SIZE || nodeEnd(c) >= nodeEnd(p)) return none;
  if (!readAt(b, nodeEnd(c), &next) || nodeEnd(next) > nodeEnd(p)) return none;
  return next;
}

namespace {

// The first child with the key whose header lies at or after `from`.
TlvNode findKeyed(const TlvNode& parent, uint32_t key, TlvKeyOf keyOf, int64_t from) noexcept {
  const TlvNode none = invalidNode(parent.pBuf);
  if (keyOf == nullptr || !solid(parent) || parent.bLeaf != 0) return none;
  TlvBuffer* b = parent.pBuf;
  TlvLookup* l = lookupOf(b);
  KeyIndex* x = l != nullptr ? indexFor(l, parent, keyOf) : nullptr;
  if (x == nullptr) return walkForKey(parent, key, keyOf, from);
  x->lastUse = ++l->uses;
  // Searching for the pair of key and lowest offset lands on the first fitting child. With entries
  // (5,8), (5,40) and (7,24), key 5 from offset 9 gives (5,40).
  const KeyEntry probe{key, from < 0 ? 0u : (from > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(from))};
  const KeyEntry* e =
      std::lower_bound(x->entries, x->entries + x->count, probe, [](const KeyEntry& a, const KeyEntry& k) {
        return a.key != k.key ? a.key < k.key : a.offset < k.offset;
      });
  if (e == x->entries + x->count || e->key != key || int64_t(e->offset) < from) return none;
  // The entry is read back and checked like any node of the image before it
  // is handed out.
  TlvNode c;
  uint32_t k = 0;
  if (readAt(b, e->offset, &c) && int64_t(c.offset) >= int64_t(parent.offset) + TLV_HEADER_SIZE &&
      nodeEnd(c) <= nodeEnd(parent) && keyOf(c, &k) != 0 && k == key)
    return c;
  // Reached when keyOf gives a different answer than at indexing, or the bytes changed without the
  // edit counter. The index is dropped and the walk decides.
  check("index entry matches its child");
  clearIndex(x);
  return walkForKey(parent, key, keyOf, from);
}

}  // namespace

TlvNode TLVFindChildByKey(const TlvNode& parent, uint32_t key, TlvKeyOf keyOf) noexcept {
  return findKeyed(parent, key, keyOf, 0);
}

TlvNode TLVFindNextChildByKey(const TlvNode& parent, uint32_t key, TlvKeyOf keyOf,
                              const TlvNode& after) noexcept {
  // An invalid handle restarts the search at the first child. A loop must therefore stop at the
  // first invalid result and not pass it back in.
  if (TLVIsValid(after) == 0 || after.pBuf != parent.pBuf) return findKeyed(parent, key, keyOf, 0);
  return findKeyed(parent, key, keyOf, int64_t(after.offset) + 1);
}

// A result of 0 means that every child has a key and the value is well formed. -1 means it could
// not be determined: unsuitable parent, no key function or no memory for the index.
long TLVChildrenWithoutKey(const TlvNode& parent, TlvKeyOf keyOf) noexcept {
  if (keyOf == nullptr || !solid(parent) || parent.bLeaf != 0) return -1;
  TlvLookup* l = lookupOf(parent.pBuf);
  KeyIndex* x = l != nullptr ? indexFor(l, parent, keyOf) : nullptr;
  if (x == nullptr) return -1;
  x->lastUse = ++l->uses;
  return long(x->unkeyed);
}

// Damaged children and a leaf also give 0, so 0 does not prove that the node is empty.
uint32_t TLVGetChildCounter(const TlvNode& parent) noexcept {
  long n = walkChildren(parent, [](const TlvNode&, long) { return false; });
  if (n < 0) {
    if (solid(parent) && parent.bLeaf == 0) check("tlv.pBuf->curTlvPos <= tlv.pBuf->bufSize-tlv.pBuf->bufPadSize");
    return 0;
  }
  return uint32_t(n);
}

// Looks at direct children and takes the first of that type. A miss returns a handle without a
// buffer, so reusing it for another search needs TLVInit first.
TlvNode TLVGetSonByType(const TlvNode& parent, uint32_t type, uint32_t* index) noexcept {
  TlvNode found = invalidNode(nullptr);
  if (index != nullptr) *index = 0xFFFFFFFFu;
  (void)walkChildren(parent, [&](const TlvNode& child, long i) {
    if (child.type != type) return false;
    found = child;
    if (index != nullptr) *index = uint32_t(i);
    return true;
  });
  return found;
}

// Nodes do not store their parent, so this descends from the root, at each level into the child
// whose value encloses the node. The handle must match the stored header exactly.
TlvNode TLVGetParent(const TlvNode& node) noexcept {
  const TlvNode none = invalidNode(nullptr);
  if (!solid(node)) return none;
  TlvNode root = TLVGetRootFromTLV(node);
  if (TLVIsValid(root) == 0 || node.offset == 0) return none;
  TlvNode current = root;
  const int64_t end = nodeEnd(node);
  for (;;) {
    bool isParent = false;
    bool descend = false;
    TlvNode next{};
    bool stopped = false;
    (void)walkChildren(
        current,
        [&](const TlvNode& child, long) {
          if (TLVIsSameNode(child, node) != 0) {
            isParent = true;
            return true;
          }
          // Siblings do not overlap, so at most one child can enclose the node, and each descent
          // leads further in until the node or a dead end is reached.
          if (child.bLeaf == 0 && int64_t(child.offset) + TLV_HEADER_SIZE <= int64_t(node.offset) &&
              nodeEnd(child) >= end) {
            next = child;
            descend = true;
            return true;
          }
          return false;
        },
        &stopped);
    if (isParent) return current;
    if (!descend) return none;
    current = next;
  }
}

namespace {

bool inRange(uint32_t v, uint32_t lo, uint32_t hi) noexcept { return v >= lo && v <= hi; }

bool level2Type(uint32_t t) noexcept {
  return t == E_TLV_TYPE_VERSION || t == E_TLV_TYPE_TOKENID ||
         inRange(t, E_TLV_TYPE_NEXT_OBJECTID, E_TLV_TYPE_FLASH_SERIAL) || t == E_TLV_TYPE_OBJECT ||
         t == E_TLV_TYPE_OBJECTID || t == E_TLV_TYPE_PBE || t == E_TLV_TYPE_DATA_KEY || t == E_TLV_TYPE_HMAC ||
         t == E_TLV_TYPE_IV || inRange(t, E_TLV_TYPE_ENCRYPTED, E_TLV_TYPE_SO_UNBLOCK_KEYS);
}

}  // namespace

int tlvGetSubrootLevel1(uint32_t type, TlvNode* node) noexcept {
  if (node == nullptr || !inRange(type, E_TLV_TYPE_HEADER, E_TLV_TYPE_ADMIN)) return 0;
  // The old handle merely supplies the buffer here, so one whose length has become outdated is
  // accepted too.
  node->bUnchecked = 1;
  TlvNode root = TLVGetRootFromTLV(*node);
  if (TLVIsValid(root) == 0) {
    *node = root;
    return 0;
  }
  *node = TLVGetSonByType(root, type, nullptr);
  return TLVIsValid(*node);
}

// Both levels are replaced in the caller's handle, also on failure; its earlier value is lost
// either way.
int tlvGetSubrootLevel2(uint32_t type1, uint32_t type2, TlvNode* node) noexcept {
  if (node == nullptr || !level2Type(type2)) return 0;
  if (tlvGetSubrootLevel1(type1, node) == 0) return 0;
  *node = TLVGetSonByType(*node, type2, nullptr);
  return TLVIsValid(*node);
}

int tlvGetSubrootLevel3(uint32_t type1, uint32_t type2, uint32_t type3, TlvNode* node) noexcept {
  // The third level exists for salts and iteration counts alone; other types are refused before
  // the handle is changed.
  if (node == nullptr || !inRange(type3, E_TLV_TYPE_SALT1, E_TLV_TYPE_ITER2)) return 0;
  if (tlvGetSubrootLevel2(type1, type2, node) == 0) return 0;
  *node = TLVGetSonByType(*node, type3, nullptr);
  return TLVIsValid(*node);
}

// ---- Editing ----------------------------------------------------------------

int TLVInsertChild(TlvNode* parent, long index, uint32_t type, long length, const void* data) noexcept {
  if (parent == nullptr || !solid(*parent) || parent->bLeaf != 0 || index < 0 || !lengthOk(length)) return 0;
  const int64_t n = absLength(length);
  if (n > 0 && data == nullptr) return 0;
  // The insertion position: the parent's value for index 0, else the header
  // of child index - 1 (which must exist).
  int64_t pos = int64_t(parent->offset) + TLV_HEADER_SIZE;
  long count = walkChildren(*parent, [&](const TlvNode& child, long i) {
    // With three children, index 2 inserts before child 1 and index 3 before child 2; 0 and 1 both
    // mean the front.
    if (index >= 1 && i == index - 1) pos = child.offset;
    return false;
  });
  if (count < 0 || index > count) return 0;
  TlvNode chain[TLV_MAX_NESTING];
  int depth = 0;
  // Must happen before the first byte changes, while the handles still match the stored headers.
  if (!ancestorChain(*parent, chain, &depth)) return 0;
  if (depth + 1 >= TLV_MAX_NESTING) return 0;  // the new node would be nested too deeply
  TlvBuffer* b = parent->pBuf;
  if (used(b) + n + TLV_HEADER_SIZE > kMaxImage) return 0;
  if (TLVBufferArranged(*parent, long(n)) == 0) return 0;
  tlvImageChanged(b);
  // Fetched after TLVBufferArranged, which may have replaced the block.
  unsigned char* img = b->pFileBuffer;
  const int64_t u = used(b);
  // The header counts too: a 256-byte value with an 8-byte header adds 264 to the parent and to
  // each ancestor.
  const int64_t grow = n + TLV_HEADER_SIZE;
  std::memmove(img + pos + grow, img + pos, size_t(u - pos));
  // Comes before the headers are rewritten, because TLVFlash measures the enlarged nodes against
  // the new used length.
  b->bufPadSize -= uint32_t(grow);
  wr32(img + pos, type);
  wr32(img + pos + 4, length < 0 ? uint32_t(-n) : uint32_t(n));
  if (n > 0) std::memcpy(img + pos + TLV_HEADER_SIZE, data, size_t(n));
  parent->length += uint32_t(grow);
  (void)TLVFlash(*parent, 1);
  adjustChain(chain, depth, grow);
  return 1;
}

// Replaces a node's value and adjusts the ancestors if the length differs. The caller's handle is
// updated, while other handles behind or above the node become outdated. As for insertion, data
// must not point into this image, and bDirty is the caller's business.
int TLVModify(TlvNode* node, long length, const void* data) noexcept {
  if (node == nullptr || !solid(*node) || !lengthOk(length)) return 0;
  const int64_t n = absLength(length);
  const int64_t old = node->length;
  if (n > 0 && data == nullptr) return 0;
  TlvBuffer* b = node->pBuf;
  // Equal length needs no shifting or header change, so the stored leaf flag stays whatever the
  // sign of length says.
  if (n == old) {
    if (n == 0) return 1;
    tlvImageChanged(b);
    std::memcpy(b->pFileBuffer + node->offset + TLV_HEADER_SIZE, data, size_t(n));
    zeroTail(b);
    return 1;
  }
  if (used(b) - old + n > kMaxImage) return 0;
  TlvNode chain[TLV_MAX_NESTING];
  int depth = 0;
  if (!ancestorChain(*node, chain, &depth)) return 0;
  if (n > old && TLVBufferArranged(*node, long(n - old)) == 0) return 0;
  tlvImageChanged(b);
  unsigned char* img = b->pFileBuffer;
  const int64_t u = used(b);
  const int64_t oldEnd = int64_t(node->offset) + TLV_HEADER_SIZE + old;
  const int64_t diff = n - old;
  // Moves everything behind the old value. At offset 100 with an 8-byte header, shrinking from 10
  // to 4 bytes moves the tail from 118 to 112.
  std::memmove(img + oldEnd + diff, img + oldEnd, size_t(u - oldEnd));
  b->bufPadSize = uint32_t(int64_t(b->bufPadSize) - diff);
  // An empty node has no stored leaf flag: it takes the one asked for. The
  // root always stays a constructed node.
  if (old == 0 && node->offset != 0) node->bLeaf = length < 0 ? 1 : 0;
  node->length = uint32_t(n);
  (void)TLVFlash(*node, 1);
  adjustChain(chain, depth, diff);
  // Written after the shift, since a longer value would otherwise overwrite the following node.
  if (n > 0) std::memcpy(img + node->offset + TLV_HEADER_SIZE, data, size_t(n));
  zeroTail(b);
  return 1;
}

// Takes out the node with everything below it; the root cannot be removed. The handle passed in
// then points at whatever moved into its place and must not be used again, and the parent has to
// be looked up anew.
int TLVRemove(const TlvNode& node) noexcept {
  if (!solid(node) || node.offset == 0) return 0;
  TlvNode chain[TLV_MAX_NESTING];
  int depth = 0;
  if (!ancestorChain(node, chain, &depth)) return 0;
  TlvBuffer* b = node.pBuf;
  tlvImageChanged(b);
  unsigned char* img = b->pFileBuffer;
  const int64_t shiftLen = int64_t(node.length) + TLV_HEADER_SIZE;
  const int64_t shiftOffset = nodeEnd(node);
  const int64_t u = used(b);
  if (node.length > 0) (void)vxZeroMemory(img + node.offset + TLV_HEADER_SIZE, long(node.length));
  // Safe to do before the shift, as the ancestors' headers lie in front of the bytes that move.
  adjustChain(chain, depth, -shiftLen);
  std::memmove(img + node.offset, img + shiftOffset, size_t(u - shiftOffset));
  b->bufPadSize += uint32_t(shiftLen);
  // The shift leaves a copy of the last bytes behind the new end, which is cleared here.
  zeroTail(b);
  return 1;
}

// Gives constant names that need no freeing; an unknown type yields "ILLEGAL" instead of null, so
// the result can be printed directly.
const char* TLVType2String(uint32_t type) noexcept {
  switch (type) {
    case E_TLV_TYPE_ROOT: return "ROOT";
    case E_TLV_TYPE_HEADER: return "HEADER";
    case E_TLV_TYPE_PUBLIC: return "PUBLIC";
    case E_TLV_TYPE_USER: return "USER";
    case E_TLV_TYPE_ADMIN: return "ADMIN";
    case E_TLV_TYPE_VERSION: return "VERSION";
    case E_TLV_TYPE_TOKENID: return "TOKENID";
    case E_TLV_TYPE_NEXT_OBJECTID: return "NEXT_OBJECTID";
    case E_TLV_TYPE_LOCK_REQUIRED: return "LOCK_REQUIRED";
    case E_TLV_TYPE_LOCK_STATUS: return "LOCK_STATUS";
    case E_TLV_TYPE_SECURE_DATA_SIGN: return "SECURE_DATA_SIGN";
    case E_TLV_TYPE_OBJECT: return "OBJECT";
    case E_TLV_TYPE_OBJECTID: return "OBJECTID";
    case E_TLV_TYPE_PBE: return "PBE";
    case E_TLV_TYPE_SALT1: return "SALT1";
    case E_TLV_TYPE_ITER1: return "ITER1";
    case E_TLV_TYPE_SALT2: return "SALT2";
    case E_TLV_TYPE_ITER2: return "ITER2";
    case E_TLV_TYPE_DATA_KEY: return "DATA_KEY";
    case E_TLV_TYPE_HMAC: return "HMAC";
    case E_TLV_TYPE_IV: return "IV";
    case E_TLV_TYPE_ENCRYPTED: return "ENCRYPTED";
    case E_TLV_TYPE_DECRYPTED: return "DECRYPTED";
    case E_TLV_TYPE_SO_UNBLOCK_KEYS: return "SO_UNBLOCK_KEYS";
    default: return "ILLEGAL";
  }
}
