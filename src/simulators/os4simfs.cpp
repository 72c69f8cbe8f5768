// The simulated CardOS card's file tree: nodes, memory accounting, lookups
// and the file and object commands (SELECT, CREATE, DELETE, READ and UPDATE
// BINARY, APPEND and READ RECORD, DIRECTORY, MANAGE CHANNEL, PUT DATA).
#include <cstring>

#include "simulators/os4sim_internal.h"
#include "varnex/vxtool.h"

namespace {

// Bounds the walks over the tree: the name search stops below 64 levels, freeing recurses to twice
// that, and the climb from a DF to its parents ends after as many steps.
constexpr int kMaxDepth = 64;

// Decides between the two tag sets: from 0x05C8 on, the file template is 0x62 and the SM table
// 0xCB, before that 0x6F and 0x8B.
bool newer(const Os4SimContext* ctx) { return ctx->osVersion >= 0x05C8; }
// Files and objects hang in the same child list, and an object keeps its id in fid, so lookups by
// FID must filter with this.
bool isFile(const Os4SimNode* n) { return n->type != NODE_OBJECT; }

// A missing TLV leaves the table as it was and a long one is cut to 24 bytes. A short one fills
// just the front: 9 bytes set entries 0 to 8, and 9 to 23 keep what the caller put there before.
void copyTable(uint8_t table[24], const unsigned char* tlv) {
  if (tlv == nullptr) return;
  uint32_t n = simTlvLen(tlv);
  if (n > 24) n = 24;
  std::memcpy(table, simTlvData(tlv), n);
}

// Accepts the command data when a single TLV covers all of it; a trailing byte gives null. Call it
// after secure messaging has been unwrapped, since it reads data and lc as they stand.
const unsigned char* wholeTlv(const Os4SimContext* ctx) {
  const SimApduCtx& a = ctx->apdu;
  if (a.data == nullptr || a.lc < 2) return nullptr;
  const unsigned char* t = simTlvAt(a.data, size_t(a.lc));
  if (t == nullptr || simTlvBlockLen(t) != uint32_t(a.lc)) return nullptr;
  return t;
}

// Depth-first search that returns the first DF whose name has the same length and bytes, so a
// prefix does not match.
Os4SimNode* findNameIn(Os4SimNode* n, const uint8_t* name, uint32_t length, int depth) {
  if (n == nullptr || depth > kMaxDepth) return nullptr;
  if (n->type == NODE_DF && n->nameLen == length && std::memcmp(n->name, name, length) == 0) return n;
  for (Os4SimNode* c = n->child; c != nullptr; c = c->next) {
    Os4SimNode* f = findNameIn(c, name, length, depth + 1);
    if (f != nullptr) return f;
  }
  return nullptr;
}

// Clears the context's pointers to a node about to be freed. ctx->root is not among them, so
// whoever frees the root must reset it. An open channel whose DF goes away stays open with a null
// DF.
void forgetNode(Os4SimContext* ctx, const Os4SimNode* n) {
  for (auto& s : ctx->security)
    if (s == n) s = nullptr;
  if (ctx->respEnc == n) ctx->respEnc = nullptr;
  if (ctx->respMac == n) ctx->respMac = nullptr;
  if (ctx->curEF == n) ctx->curEF = nullptr;
  if (ctx->curDF == n) ctx->curDF = nullptr;
  for (auto& ch : ctx->channels) {
    if (ch.df == n) ch.df = nullptr;
    if (ch.ef == n) ch.ef = nullptr;
  }
}

// Frees the children before the node. It does not touch the parent's list, so the top node must be
// unlinked first.
void freeSubtree(Os4SimContext* ctx, Os4SimNode* n, int depth) {
  Os4SimNode* c = n->child;
  while (c != nullptr) {
    // Read before the recursion, which frees c.
    Os4SimNode* next = c->next;
    if (depth < kMaxDepth * 2) freeSubtree(ctx, c, depth + 1);
    c = next;
  }
  forgetNode(ctx, n);
  if (n->body != nullptr) vxFreeMemory(n->body);
  vxFreeMemory(n);
}

// Walks the links rather than the nodes, so removing the first child needs no special case. The
// root has no parent and is left alone.
void unlink(Os4SimNode* n) {
  if (n->parent == nullptr) return;
  Os4SimNode** p = &n->parent->child;
  while (*p != nullptr && *p != n) p = &(*p)->next;
  if (*p == n) *p = n->next;
  n->next = nullptr;
  n->parent = nullptr;
}

// Records of a TLV-record EF: offset of record i (0-based) and the used length.
bool recordAt(const Os4SimNode* ef, int index, uint32_t* offset, uint32_t* length) {
  // No offsets are stored, so each lookup adds up the block lengths from the start of the body.
  // The result is false for an index past recordCount or a TLV that cannot be read.
  uint32_t at = 0;
  for (int i = 0; i < int(ef->recordCount); ++i) {
    const unsigned char* t = simTlvAt(ef->body + at, ef->size - at);
    if (t == nullptr) return false;
    if (i == index) {
      *offset = at;
      *length = simTlvBlockLen(t);
      return true;
    }
    at += simTlvBlockLen(t);
  }
  return false;
}

uint32_t recordsUsed(const Os4SimNode* ef) {
  // Same walk as recordAt, over all records; the sum is the offset at which APPEND RECORD writes
  // the next one.
  uint32_t at = 0;
  for (int i = 0; i < int(ef->recordCount); ++i) {
    const unsigned char* t = simTlvAt(ef->body + at, ef->size - at);
    if (t == nullptr) break;
    at += simTlvBlockLen(t);
  }
  return at;
}

// The file named by a short FID or the channel's current EF.
Os4SimNode* shortOrCurrent(Os4SimContext* ctx, bool byShort, uint8_t sfid) {
  // A short FID stands for the file 0xFE00 plus its value, so 5 names 0xFE05, and it is looked up
  // in the current DF of the command's channel.
  if (byShort) {
    Os4SimNode* df = *os4SimChannelDF(ctx);
    return df != nullptr ? os4SimFindFile(df, uint16_t(0xFE00 + sfid)) : nullptr;
  }
  return *os4SimChannelEF(ctx);
}

// Writes the file description that SELECT returns. It patches byte 1 of the response at the end,
// so nothing may have been output before it.
void putFcp(Os4SimContext* ctx, const Os4SimNode* n) {
  SimApduCtx* a = &ctx->apdu;
  const bool nw = newer(ctx);
  const bool df = n->type == NODE_DF;
  simApduOutByte(a, nw ? 0x62 : 0x6F);
  // Placeholder for the template length, which is known once the last field is out.
  simApduOutByte(a, 0);
  // A DF reports both its size and the space its objects leave free. Newer versions put the size
  // in 0x81 and the free space in 0x85; older ones do it the other way round.
  if (nw)
    simApduOutTlvWord(a, df ? 0x81 : 0x80, n->size);
  else
    simApduOutTlvWord(a, 0x81, df ? os4SimDFFree(n) : n->size);
  if (n->type == NODE_EF) {
    simApduOutTlvByte(a, 0x82, 0x01);
  } else {
    // The record count fills the last two bytes of the descriptor, high byte first: 300 records
    // give 01 2C. The other types that get here report 0.
    const uint16_t count = n->type == NODE_RECORD ? n->recordCount : 0;
    const uint8_t d[6] = {n->type, 0x21, 0x00, 0xFE, uint8_t(count >> 8), uint8_t(count)};
    simApduOutTlv(a, 0x82, 6, d);
  }
  simApduOutTlvWord(a, 0x83, n->fid);
  if (df && n->nameLen != 0) simApduOutTlv(a, 0x84, n->nameLen, n->name);
  if (df) {
    const uint16_t v = nw ? os4SimDFFree(n) : n->size;
    const uint8_t d[3] = {0x00, uint8_t(v >> 8), uint8_t(v)};
    simApduOutTlv(a, 0x85, 3, d);
  } else {
    simApduOutTlvByte(a, 0x85, 0x00);
  }
  // Just the first 9 of the 24 access bytes are reported, but the whole SM table.
  simApduOutTlv(a, 0x86, 9, n->ac);
  simApduOutTlv(a, nw ? 0xCB : 0x8B, 24, n->sm);
  // The 2 taken off are the template's own tag and length byte. The patch is skipped when Le or
  // the buffer does not reach as far as that byte.
  if (a->le >= 2 && a->responseCapacity >= 2) a->response[1] = uint8_t(a->responseLength - 2);
}

// Follows one two-byte FID per step, high byte first, and gives null as soon as a step is missing.
// An empty path yields the starting node, and a lone last byte is ignored, so the caller checks
// for an even length.
Os4SimNode* walkPath(Os4SimNode* from, const unsigned char* path, int32_t length) {
  Os4SimNode* n = from;
  for (int32_t i = 0; i + 1 < length && n != nullptr; i += 2) n = os4SimFindFile(n, uint16_t((path[i] << 8) | path[i + 1]));
  return n;
}

bool anyChannelOpen(const Os4SimContext* ctx) {
  // Index 0 is skipped because the basic channel lives in curDF and curEF.
  for (int i = 1; i < 4; ++i)
    if (ctx->channels[i].open) return true;
  return false;
}

}  // namespace

// ---- Nodes ------------------------------------------------------------------------------

Os4SimNode* os4SimNewNode(Os4SimNode* parent, uint8_t type, uint16_t fid, uint16_t size) {
  auto* n = static_cast<Os4SimNode*>(vxAllocateMemory(long(sizeof(Os4SimNode))));
  if (n == nullptr) return nullptr;
  vxZeroMemory(n, long(sizeof(Os4SimNode)));
  n->type = type;
  n->fid = fid;
  n->size = size;
  // FF is the closed value, so a position that no table sets later stays closed.
  std::memset(n->ac, 0xFF, sizeof n->ac);
  std::memset(n->sm, 0xFF, sizeof n->sm);
  // A DF's size is a budget for its objects, not content, so it gets no body. An empty file has a
  // null body too, which readers and writers must allow for.
  if (type != NODE_DF && size != 0) {
    n->body = static_cast<unsigned char*>(vxAllocateMemory(long(size)));
    if (n->body == nullptr) {
      vxFreeMemory(n);
      return nullptr;
    }
    vxZeroMemory(n->body, long(size));
  }
  // Linking comes last, so a failed allocation leaves the tree unchanged. New nodes go to the end
  // of the list, which gives DIRECTORY its order of creation.
  if (parent != nullptr) {
    n->parent = parent;
    Os4SimNode** p = &parent->child;
    while (*p != nullptr) p = &(*p)->next;
    *p = n;
  }
  return n;
}

// Takes the node out of its parent's list, then frees it with all that hangs below it and clears
// the context's pointers to it. The caller's own pointer is dead afterwards.
void os4SimFreeNode(Os4SimContext* ctx, Os4SimNode* node) {
  if (node == nullptr) return;
  unlink(node);
  freeSubtree(ctx, node, 0);
}

// Looks at the direct children of df, not at df itself or deeper levels, so the same FID may occur
// again in another DF.
Os4SimNode* os4SimFindFile(const Os4SimNode* df, uint16_t fid) {
  if (df == nullptr) return nullptr;
  for (Os4SimNode* c = df->child; c != nullptr; c = c->next)
    if (isFile(c) && c->fid == fid) return c;
  return nullptr;
}

// Id and class together identify an object; two objects in one DF may share an id if their classes
// differ.
Os4SimNode* os4SimFindObj(const Os4SimNode* df, uint8_t id, uint8_t objClass) {
  if (df == nullptr) return nullptr;
  for (Os4SimNode* c = df->child; c != nullptr; c = c->next)
    if (c->type == NODE_OBJECT && c->fid == id && c->objClass == objClass) return c;
  return nullptr;
}

Os4SimNode* os4SimFindName(const Os4SimContext* ctx, const uint8_t* name, uint32_t length) {
  // A stored name has at most 16 bytes, so a longer one cannot match.
  if (length > 16) return nullptr;
  return findNameIn(ctx->root, name, length, 0);
}

Os4SimNode* os4SimBackTrackBase(const Os4SimNode* node, uint8_t reference, bool globalRule) {
  if (node == nullptr) return nullptr;
  // The search begins in the DF itself, or in the DF that holds the node when it is a file or an
  // object.
  const Os4SimNode* start = node->type == NODE_DF ? node : node->parent;
  const uint8_t id = reference & 0x7F;
  // Under the global rule, a clear bit 7 restricts the search to the MF: 0x05 means object 5 of
  // the MF, while 0x85 looks for object 5 from the starting DF upwards.
  const bool onlyMf = globalRule && (reference & 0x80) == 0;
  int depth = 0;
  for (const Os4SimNode* df = start; df != nullptr && depth <= kMaxDepth; df = df->parent, ++depth) {
    if (onlyMf && df->parent != nullptr) continue;
    Os4SimNode* o = os4SimFindObj(df, id, 0);
    if (o == nullptr) continue;
    if (df == start) return o;
    // An object marked local counts in its own DF alone. Met further up, it ends the search with
    // null, even if a higher DF holds another object with that id.
    return (o->flags & OBJ_LOCAL) == 0 ? o : nullptr;
  }
  return nullptr;
}

Os4SimNode* os4SimBackTrack(const Os4SimNode* node, uint8_t reference) {
  return os4SimBackTrackBase(node, reference, false);
}

namespace {
// Bytes the files and DFs take: their sizes and 16 bytes of header each.
uint32_t cardUsed(const Os4SimContext* ctx) {
  uint32_t used = 0;
  // Iterative pre-order walk over the files.
  const Os4SimNode* n = ctx->root;
  while (n != nullptr) {
    // Objects cost the card nothing here because they are paid for out of their DF's size. A DF of
    // 1000 bytes takes 1016, whatever it contains.
    if (isFile(n)) used += uint32_t(n->size) + 16;
    if (n->child != nullptr && n->type == NODE_DF) {
      n = n->child;
      continue;
    }
    while (n != nullptr && n->next == nullptr) n = n->parent;
    // The climb above ends at null once the root has no sibling left, and that ends the walk.
    if (n != nullptr) n = n->next;
  }
  return used;
}
}  // namespace

// Never more than the card has: a card whose files take all of it has none.
uint16_t os4SimCardFree(const Os4SimContext* ctx) {
  const uint32_t used = cardUsed(ctx);
  return used >= ctx->memorySize ? 0 : uint16_t(ctx->memorySize - used);
}

namespace {
// What a DF has left for objects, each charged its size plus 16: 100 bytes holding objects of 20
// and 40 leave 100 - 36 - 56 = 8. Files inside the DF do not count. The signed result lets callers
// compare an overdrawn DF correctly.
int32_t dfFreeSigned(const Os4SimNode* df) {
  int32_t free = df->size;
  for (const Os4SimNode* c = df->child; c != nullptr; c = c->next)
    if (c->type == NODE_OBJECT) free -= int32_t(c->size) + 16;
  return free;
}
}  // namespace

uint16_t os4SimDFFree(const Os4SimNode* df) { return uint16_t(dfFreeSigned(df)); }

Os4SimNode* os4SimResizeObject(Os4SimContext* ctx, Os4SimNode* obj, uint16_t newSize) {
  Os4SimNode* df = obj->parent;
  // The old object still counts while the new one is made, so there must be room for both: a DF of
  // 100 bytes with one object of 40 has 44 free and can take a replacement of up to 28.
  if (df == nullptr || dfFreeSigned(df) < int32_t(newSize) + 16) return nullptr;
  // The new body starts zeroed and the old value is not carried over; the caller fills it.
  Os4SimNode* n = os4SimNewNode(df, NODE_OBJECT, obj->fid, newSize);
  if (n == nullptr) return nullptr;
  n->objType = obj->objType;
  n->objClass = obj->objClass;
  n->flags = obj->flags;
  n->retryMax = obj->retryMax;
  n->retryLeft = obj->retryLeft;
  n->alg = obj->alg;
  std::memcpy(n->ac, obj->ac, sizeof n->ac);
  std::memcpy(n->sm, obj->sm, sizeof n->sm);
  // Has to happen before the old node is freed, since freeing clears the security entries that
  // still point to it.
  for (auto& s : ctx->security)
    if (s == obj) s = n;
  os4SimFreeNode(ctx, obj);
  return n;
}

Os4SimNode** os4SimChannelDF(Os4SimContext* ctx) {
  // Returns the address of the pointer, so a caller can change the channel's DF as well as read
  // it.
  return ctx->channel == 0 ? &ctx->curDF : &ctx->channels[ctx->channel].df;
}

Os4SimNode** os4SimChannelEF(Os4SimContext* ctx) {
  return ctx->channel == 0 ? &ctx->curEF : &ctx->channels[ctx->channel].ef;
}

void os4SimChangeDF(Os4SimContext* ctx, Os4SimNode* df) {
  if (df == ctx->curDF) return;
  ctx->curDF = df;
  // A security state survives the change if its id still leads to an object from the new DF. An
  // object of type 0 with algorithm 0x7F loses its state even when it is found.
  for (int id = 1; id <= 254; ++id) {
    if (ctx->security[id] == nullptr) continue;
    const Os4SimNode* o = os4SimBackTrack(df, uint8_t(id));
    if (o == nullptr || (o->objType == 0 && o->alg == 0x7F)) ctx->security[id] = nullptr;
  }
  // Both calls come after curDF and the security table have their new values.
  os4SimUpdateLogicalObjects(ctx);
  os4SimCleanCryptoContexts(ctx);
}

// ---- SELECT FILE ----------------------------------------------------------------------------

uint16_t os4SimInsSelectFile(Os4SimContext* ctx) {
  // Finds the target in the way P1 asks for, then moves the channel's DF and EF. An error returns
  // before either is touched, so a failed SELECT keeps the old selection.
  const SimApduCtx& a = ctx->apdu;
  if (a.p2 != 0x00 && a.p2 != 0x0C) return SW_P1P2;
  if (ctx->root == nullptr) return SW_FILE_NOT_FOUND;
  Os4SimNode** pdf = os4SimChannelDF(ctx);
  Os4SimNode** pef = os4SimChannelEF(ctx);
  // A channel can be without a DF, for instance after its DF was deleted; the search then starts
  // at the MF.
  Os4SimNode* df = *pdf != nullptr ? *pdf : ctx->root;
  Os4SimNode* n = nullptr;
  // Stays 0 unless exactly two bytes came; the cases below check lc before they rely on it.
  const uint16_t fid = a.lc == 2 ? uint16_t((a.data[0] << 8) | a.data[1]) : 0;
  switch (a.p1) {
    case 0x00:
      if (a.lc == 0 || (a.lc == 2 && fid == 0x3F00))
        n = ctx->root;
      else if (a.lc == 2)
        n = os4SimFindFile(df, fid);
      else
        return SW_WRONG_LENGTH;
      break;
    // P1 01 accepts a DF and P1 02 anything but a DF; a child of the wrong kind counts as not
    // found.
    case 0x01:
      if (a.lc != 2) return SW_WRONG_LENGTH;
      n = os4SimFindFile(df, fid);
      if (n != nullptr && n->type != NODE_DF) n = nullptr;
      break;
    case 0x02:
      if (a.lc != 2) return SW_WRONG_LENGTH;
      n = os4SimFindFile(df, fid);
      if (n != nullptr && n->type == NODE_DF) n = nullptr;
      break;
    // The MF has no parent, so asking for it there ends in file not found.
    case 0x03:
      if (a.lc != 0) return SW_WRONG_LENGTH;
      n = df->parent;
      break;
    case 0x04:
      if (a.lc == 0) return SW_WRONG_LENGTH;
      n = os4SimFindName(ctx, a.data, uint32_t(a.lc));
      break;
    case 0x08:
    // P1 08 starts at the MF and P1 09 at the current DF. With 08, the path 3F00 5015 4401 loses
    // its leading 3F00, then 5015 is looked up in the MF and 4401 inside that.
    case 0x09: {
      if ((a.lc & 1) != 0) return SW_WRONG_LENGTH;
      const unsigned char* path = a.data;
      int32_t len = a.lc;
      Os4SimNode* from = df;
      if (a.p1 == 0x08) {
        from = ctx->root;
        if (len >= 2 && path[0] == 0x3F && path[1] == 0x00) {
          path += 2;
          len -= 2;
        }
      }
      n = walkPath(from, path, len);
      break;
    }
    default: return SW_P1P2;
  }
  // An executable file is reported as absent, though READ and UPDATE BINARY can reach it by short
  // FID.
  if (n == nullptr || n->type == NODE_EXEC) return SW_FILE_NOT_FOUND;

  if (n->type == NODE_DF) {
    // Security states belong to the basic channel, so just that one goes through os4SimChangeDF.
    // Other channels merely store the new DF.
    if (ctx->channel == 0)
      os4SimChangeDF(ctx, n);
    else
      *pdf = n;
    *pef = nullptr;
  } else {
    if (ctx->channel == 0) {
      // Selecting the same EF again keeps the record position; another EF starts without a current
      // record.
      if (ctx->curEF != n) ctx->recordIndex = -1;
      os4SimChangeDF(ctx, n->parent);
    } else {
      *pdf = n->parent;
    }
    *pef = n;
  }
  if (a.p2 == 0x00) putFcp(ctx, n);
  return 0;
}

// ---- CREATE FILE, DELETE FILE -------------------------------------------------------------

uint16_t os4SimInsCreateFile(Os4SimContext* ctx) {
  // CREATE FILE works in the basic channel's current DF. All checks are made before the node is
  // allocated, so a refused command changes nothing in the tree.
  Os4SimNode* df = ctx->curDF;
  if (df == nullptr) return SW_FILE_NOT_FOUND;
  // Secure messaging runs first because unwrapping can replace the command data that is parsed
  // below.
  uint16_t sw = os4SimSecureMessage_xC(ctx, df, 14, -1);
  if (sw != 0) return sw;
  sw = os4SimCheckAccessNode(ctx, df, 7);
  if (sw != 0) return sw;
  const unsigned char* t = wholeTlv(ctx);
  if (t == nullptr) return SW_TLV;
  const bool nw = newer(ctx);
  if (simTlvTag(t) != (nw ? 0x62 : 0x6F)) return SW_WRONG_DATA;

  const unsigned char* t82 = simTlvFind(t, 0x82);
  if (t82 == nullptr || simTlvLen(t82) < 1) return SW_WRONG_DATA;
  const uint8_t type = simTlvByte(t82, 0);
  if (type != NODE_DF && type != NODE_EF && type != NODE_EXEC && type != NODE_RECORD) return SW_WRONG_DATA;
  const bool isDf = type == NODE_DF;

  const unsigned char* t83 = simTlvFind(t, 0x83);
  if (t83 == nullptr || simTlvLen(t83) < 2) return SW_WRONG_DATA;
  const uint16_t fid = simTlvWord(t83, 0);
  // 3F00 is the MF's own FID and is refused along with the other three values.
  if (fid == 0x0000 || fid == 0xFFFF || fid == 0x3FFF || fid == 0x3F00) return SW_WRONG_DATA;
  // FIDs need to be unique among the files of one DF, whereas the name checked below must be
  // unique on the whole card.
  if (os4SimFindFile(df, fid) != nullptr) return SW_FID_EXISTS;

  const unsigned char* t84 = isDf ? simTlvFind(t, 0x84) : nullptr;
  if (t84 != nullptr) {
    if (simTlvLen(t84) > 16) return SW_WRONG_DATA;
    if (os4SimFindName(ctx, simTlvData(t84), simTlvLen(t84)) != nullptr) return SW_NAME_EXISTS;
  }

  uint16_t size = 0;
  // The size tag mirrors what SELECT reports: 0x81 for a DF on newer versions, the word after the
  // first byte of 0x85 on older ones. Other files use 0x80 or 0x81.
  if (isDf && nw) {
    const unsigned char* s = simTlvFind(t, 0x81);
    if (s == nullptr || simTlvLen(s) < 2) return SW_WRONG_DATA;
    size = simTlvWord(s, 0);
  } else if (isDf) {
    const unsigned char* s = simTlvFind(t, 0x85);
    if (s == nullptr || simTlvLen(s) < 3) return SW_WRONG_DATA;
    size = simTlvWord(s, 1);
  } else {
    const unsigned char* s = simTlvFind(t, nw ? 0x80 : 0x81);
    if (s == nullptr || simTlvLen(s) < 2) return SW_WRONG_DATA;
    size = simTlvWord(s, 0);
  }

  // A file that does not fit into what the card has left is refused.
  if (cardUsed(ctx) + uint32_t(size) + 16u > ctx->memorySize) return SW_NO_ROOM;
  Os4SimNode* n = os4SimNewNode(df, type, fid, size);
  if (n == nullptr) return SW_NO_ROOM;
  // The node's tables start as FF, so bytes the command leaves out stay closed.
  copyTable(n->ac, simTlvFind(t, 0x86));
  copyTable(n->sm, simTlvFind(t, nw ? 0xCB : 0x8B));
  if (t84 != nullptr) {
    n->nameLen = uint8_t(simTlvLen(t84));
    std::memcpy(n->name, simTlvData(t84), n->nameLen);
  }
  // The new file becomes current at once. A new EF lies in curDF, so the DF need not move; a new
  // DF starts without a current EF.
  if (isDf) {
    ctx->curDF = n;
    ctx->curEF = nullptr;
  } else {
    ctx->curEF = n;
  }
  ctx->recordIndex = -1;
  return 0;
}

uint16_t os4SimInsDeleteFile(Os4SimContext* ctx) {
  Os4SimNode* df = ctx->curDF;
  if (df == nullptr) return SW_FILE_NOT_FOUND;
  uint16_t sw = os4SimSecureMessage_xC(ctx, df, 10, -1);
  if (sw != 0) return sw;
  const SimApduCtx& a = ctx->apdu;
  if (a.lc != 2) return SW_WRONG_DATA;
  // Another open channel may have the file or its DF selected, so deleting waits until channels 1
  // to 3 are closed.
  if (anyChannelOpen(ctx)) return SW_FILE_TYPE;
  Os4SimNode* n = os4SimFindFile(df, uint16_t((a.data[0] << 8) | a.data[1]));
  if (n == nullptr) return SW_FILE_NOT_FOUND;
  // The access byte is taken from the file to be deleted, not from the DF around it.
  sw = os4SimCheckAccessNode(ctx, n, 5);
  if (sw != 0) return sw;
  // A DF that still holds files is refused; objects do not stand in the way and are freed with it.
  if (n->type == NODE_DF)
    for (const Os4SimNode* c = n->child; c != nullptr; c = c->next)
      if (isFile(c)) return SW_WRONG_DATA;
  // Must precede the freeing, which sets curEF to null and would make this test fail.
  if (ctx->curEF == n) ctx->recordIndex = -1;
  os4SimFreeNode(ctx, n);
  return 0;
}

// ---- READ BINARY, UPDATE BINARY ---------------------------------------------------------

uint16_t os4SimInsReadBinary(Os4SimContext* ctx) {
  SimApduCtx* a = &ctx->apdu;
  const bool byShort = (a->p1 & 0x80) != 0;
  Os4SimNode* ef = shortOrCurrent(ctx, byShort, a->p1 & 0x1F);
  // With bit 7 of P1 set, its low five bits are a short FID and P2 alone is the offset: 85 10
  // reads file 0xFE05 from byte 16. Otherwise P1 and P2 together give the offset in the current
  // EF.
  const uint32_t offset = byShort ? a->p2 : a->p1p2;
  if (ef == nullptr) return SW_NO_EF;
  uint16_t sw = os4SimSecureMessage_xC(ctx, ef, 22, 0);
  if (sw != 0) return sw;
  sw = os4SimCheckAccessNode(ctx, ef, 0);
  if (sw != 0) return sw;
  if (ef->type != NODE_EF && ef->type != NODE_EXEC) return SW_FILE_TYPE;
  // The whole range must lie in the file, and a read is not shortened: with 100 bytes, offset 90
  // and Le 20 fail.
  if (a->le < 0 || offset + uint32_t(a->le) > ef->size) return SW_WRONG_DATA;
  // An empty read passes null, since a file of size 0 has no body.
  simApduOut(a, a->le > 0 ? ef->body + offset : nullptr, a->le);
  return 0;
}

uint16_t os4SimInsUpdateBinary(Os4SimContext* ctx) {
  SimApduCtx* a = &ctx->apdu;
  const bool byShort = (a->p1 & 0x80) != 0;
  Os4SimNode* ef = shortOrCurrent(ctx, byShort, a->p1 & 0x1F);
  const uint32_t offset = byShort ? a->p2 : a->p1p2;
  if (ef == nullptr) return SW_NO_EF;
  uint16_t sw = os4SimSecureMessage_xC(ctx, ef, 2, -1);
  if (sw != 0) return sw;
  sw = os4SimCheckAccessNode(ctx, ef, 1);
  if (sw != 0) return sw;
  if (ef->type != NODE_EF && ef->type != NODE_EXEC) return SW_FILE_TYPE;
  // Writing cannot enlarge the file: with 100 bytes, 4 bytes at offset 96 just fit. lc is read
  // after unwrapping, so it counts the plain data.
  if (offset + uint32_t(a->lc) > ef->size) return SW_WRONG_DATA;
  if (a->lc > 0) std::memcpy(ef->body + offset, a->data, size_t(a->lc));
  return 0;
}

// ---- Records ------------------------------------------------------------------------------

uint16_t os4SimInsAppendRecord(Os4SimContext* ctx) {
  SimApduCtx* a = &ctx->apdu;
  // The upper five bits of P2 hold a short FID: 0x28 gives 5 and so file 0xFE05. Values up to 7
  // leave them zero and mean the current EF.
  Os4SimNode* ef = a->p2 > 7 ? shortOrCurrent(ctx, true, a->p2 >> 3) : ctx->curEF;
  if (ef == nullptr) return SW_NO_EF;
  uint16_t sw = os4SimSecureMessage_xC(ctx, ef, 4, -1);
  if (sw != 0) return sw;
  sw = os4SimCheckAccessNode(ctx, ef, 2);
  if (sw != 0) return sw;
  if (ef->type != NODE_RECORD || ef->size == 0) return SW_FILE_TYPE;
  if (a->lc < 2) return SW_TLV;
  if (a->lc > 254) return SW_WRONG_LENGTH;
  // The data must be exactly one TLV, because recordAt finds later records by stepping over the
  // lengths of earlier ones.
  const unsigned char* t = simTlvAt(a->data, size_t(a->lc));
  if (t == nullptr || simTlvBlockLen(t) != uint32_t(a->lc)) return SW_TLV;
  const uint32_t used = recordsUsed(ef);
  if (used + uint32_t(a->lc) >= ef->size) return SW_WRONG_LENGTH;
  std::memcpy(ef->body + used, a->data, size_t(a->lc));
  // Taken before the count goes up, this is the 0-based index of the new record, which thereby
  // becomes the current one.
  ctx->recordIndex = ef->recordCount;
  ef->recordCount++;
  return 0;
}

uint16_t os4SimInsReadRecord(Os4SimContext* ctx) {
  SimApduCtx* a = &ctx->apdu;
  Os4SimNode* ef = a->p2 > 7 ? shortOrCurrent(ctx, true, a->p2 >> 3) : ctx->curEF;
  if (ef == nullptr) return SW_NO_EF;
  uint16_t sw = os4SimSecureMessage_xC(ctx, ef, 22, 0);
  if (sw != 0) return sw;
  sw = os4SimCheckAccessNode(ctx, ef, 0);
  if (sw != 0) return sw;
  if (ef->size == 0 || ef->type != NODE_RECORD) return SW_FILE_TYPE;
  if (ef->recordCount == 0) return SW_RECORD_NOT_FOUND;
  // A record has at least a tag and a length byte.
  if (a->le < 2) return SW_LE;
  const int count = ef->recordCount;
  const uint8_t tag = a->p1;
  const int cur = ctx->recordIndex;
  // Tag 0 accepts any record; otherwise the first byte of the record must equal it.
  auto matches = [&](int i) {
    uint32_t off = 0, len = 0;
    return recordAt(ef, i, &off, &len) && (tag == 0 || ef->body[off] == tag);
  };
  int found = -1;
  // The low three bits of P2 choose the search: first, last, next, previous, or by number.
  switch (a->p2 & 0x07) {
    case 0:
      for (int i = 0; i < count && found < 0; ++i)
        if (matches(i)) found = i;
      break;
    case 1:
      for (int i = count - 1; i >= 0 && found < 0; --i)
        if (matches(i)) found = i;
      break;
    // Without a current record, cur is -1 and the search for the next one begins at record 0.
    case 2:
      for (int i = cur + 1; i < count && found < 0; ++i)
        if (i >= 0 && matches(i)) found = i;
      break;
    // Without a current record this starts at -1, so nothing is found.
    case 3:
      for (int i = (cur < 0 ? 0 : cur) - 1; i >= 0 && found < 0; --i)
        if (matches(i)) found = i;
      break;
    case 4: {
      // Here P1 is a record number counted from 1, not a tag: 3 means index 2, and 0 means the
      // current record.
      const int i = a->p1 == 0 ? cur : a->p1 - 1;
      uint32_t off = 0, len = 0;
      if (i >= 0 && i < count && recordAt(ef, i, &off, &len)) found = i;
      break;
    }
    default: return SW_WRONG_DATA;
  }
  uint32_t off = 0, len = 0;
  if (found < 0 || !recordAt(ef, found, &off, &len)) return SW_RECORD_NOT_FOUND;
  // Moved after a hit; a failed search keeps the old position.
  ctx->recordIndex = found;
  // The answer is the complete record, with its tag and length.
  simApduOut(a, ef->body + off, int32_t(len));
  return 0;
}

// ---- DIRECTORY, MANAGE CHANNEL ------------------------------------------------------------

uint16_t os4SimInsDirectory(Os4SimContext* ctx) {
  SimApduCtx* a = &ctx->apdu;
  if (a->p1 > 2) return SW_P1P2;
  // Guarantees room for the 5-byte continuation mark below.
  if (a->le <= 4) return SW_LE;
  const Os4SimNode* df = ctx->curDF;
  if (df == nullptr) return 0;
  int index = 0;
  for (const Os4SimNode* c = df->child; c != nullptr; c = c->next) {
    if (c->type == NODE_EXEC || c->type == NODE_OBJECT) continue;
    const bool isDf = c->type == NODE_DF;
    // P1 0 lists DFs, 1 lists the other files and 2 lists both.
    if ((a->p1 == 0 && !isDf) || (a->p1 == 1 && isDf)) continue;
    // P2 says how many matching entries to skip, so a host can continue a listing that was cut
    // off.
    if (index < a->p2) {
      ++index;
      continue;
    }
    // An entry takes 9 bytes and 5 stay reserved for the mark. With Le 30 and P2 0, two entries
    // fit (18 bytes), the third would need 18 + 14 = 32, so the mark follows with index 2, the P2
    // with which to resume.
    if (a->responseLength + 9 + 5 > a->le) {
      const uint8_t more[5] = {0x6F, 0x03, 0x8A, 0x01, uint8_t(index)};
      simApduOut(a, more, 5);
      return 0;
    }
    const uint8_t e[9] = {0x6F, 0x07, 0x82, 0x01, c->type, 0x86, 0x02, uint8_t(c->fid >> 8), uint8_t(c->fid)};
    simApduOut(a, e, 9);
    ++index;
  }
  return 0;
}

uint16_t os4SimInsManageChannel(Os4SimContext* ctx) {
  const SimApduCtx& a = ctx->apdu;
  if (a.p1 != 0x00 && a.p1 != 0x80) return SW_P1P2;
  // Channel 0 is the basic one and can be neither opened nor closed.
  if (a.p2 < 1 || a.p2 > 3) return SW_P1P2;
  Os4SimChannel& ch = ctx->channels[a.p2];
  if (a.p1 == 0x00) {
    if (ch.open) return SW_FILE_TYPE;
    ch.open = true;
    // A new channel starts where the basic channel stands and moves on its own from then on.
    ch.df = ctx->curDF;
    ch.ef = ctx->curEF;
  } else {
    if (!ch.open) return SW_FILE_TYPE;
    // Clears the open flag and both pointers, so nothing of the old selection remains.
    ch = Os4SimChannel{};
  }
  return 0;
}

// ---- PUT DATA -----------------------------------------------------------------------------

namespace {

uint16_t putDataFci(Os4SimContext* ctx) {
  // The current EF takes precedence; the DF itself is changed when no EF is selected.
  Os4SimNode* target = ctx->curEF != nullptr ? ctx->curEF : ctx->curDF;
  if (target == nullptr) return SW_FILE_NOT_FOUND;
  uint16_t sw = os4SimSecureMessage_xC(ctx, target, 12, -1);
  if (sw != 0) return sw;
  sw = os4SimCheckAccessNode(ctx, target, 6);
  if (sw != 0) return sw;
  const SimApduCtx* a = &ctx->apdu;
  const unsigned char* t84 = simApduFindTlv(a, 0x84);
  if (t84 != nullptr) {
    if (target->type != NODE_DF || simTlvLen(t84) > 16) return SW_WRONG_DATA;
    if (os4SimFindName(ctx, simTlvData(t84), simTlvLen(t84)) != nullptr) return SW_NAME_EXISTS;
  }
  // Unlike the tables below, the name is replaced in any case: a command without 0x84 leaves the
  // DF nameless.
  if (target->type == NODE_DF) {
    std::memset(target->name, 0, sizeof target->name);
    target->nameLen = 0;
    if (t84 != nullptr) {
      target->nameLen = uint8_t(simTlvLen(t84));
      std::memcpy(target->name, simTlvData(t84), target->nameLen);
    }
  }
  // The host leaves trailing FF bytes out of both tables, so positions that
  // a given table does not reach are closed (FF), as at file creation; a
  // table that is not given at all stays as it was.
  const unsigned char* t86 = simApduFindTlv(a, 0x86);
  const unsigned char* tsm = simApduFindTlv(a, newer(ctx) ? 0xCB : 0x8B);
  if (t86 != nullptr) std::memset(target->ac, 0xFF, sizeof target->ac);
  if (tsm != nullptr) std::memset(target->sm, 0xFF, sizeof target->sm);
  copyTable(target->ac, t86);
  copyTable(target->sm, tsm);
  return 0;
}

uint16_t putDataOci(Os4SimContext* ctx) {
  Os4SimNode* df = ctx->curDF;
  if (df == nullptr) return SW_FILE_NOT_FOUND;
  uint16_t sw = os4SimSecureMessage_xC(ctx, df, 2, -1);
  if (sw != 0) return sw;
  const SimApduCtx* a = &ctx->apdu;
  const unsigned char* t83 = simApduFindTlv(a, 0x83);
  if (t83 == nullptr || simTlvLen(t83) != 2) return SW_TLV;
  // The first byte holds the type in its upper five bits and the class in the lower three: 0x11 is
  // type 2, class 1.
  const uint8_t objType = simTlvByte(t83, 0) >> 3;
  const uint8_t objClass = simTlvByte(t83, 0) & 0x07;
  const uint8_t id = simTlvByte(t83, 1);
  if (id == 0 || id == 0xFF) return SW_WRONG_DATA;
  const unsigned char* t85 = simApduFindTlv(a, 0x85);
  // The 9-byte form of 0x85 has an additional byte at index 1, which shifts the fields after it by
  // one.
  const bool nineByte = t85 != nullptr && simTlvLen(t85) == 9;
  if (nineByte && !newer(ctx)) return SW_WRONG_DATA;
  const unsigned char* t86 = simApduFindTlv(a, 0x86);
  const unsigned char* tsm = simApduFindTlv(a, newer(ctx) ? 0xCB : 0x8B);
  const unsigned char* t8f = simApduFindTlv(a, 0x8F);

  Os4SimNode* obj = os4SimFindObj(df, id, objClass);
  // Changing an existing object and adding a new one are governed by different access bytes of the
  // DF, so the lookup comes first.
  sw = os4SimCheckAccessNode(ctx, df, obj != nullptr ? 1 : 2);
  if (sw != 0) return sw;

  // Without a value this changes just the tables of an existing object, which must be of the
  // stated type and grant its own access byte 8.
  if (t8f == nullptr) {
    if (obj == nullptr) return SW_RECORD_NOT_FOUND;
    if (obj->objType != objType) return SW_WRONG_DATA;
    sw = os4SimCheckAccessNode(ctx, obj, 8);
    if (sw != 0) return sw;
    if (t86 != nullptr) {
      // Object access tables are filled up with 0, not with FF as for files; the SM table does use
      // FF.
      std::memset(obj->ac, 0, sizeof obj->ac);
      copyTable(obj->ac, t86);
    }
    if (tsm != nullptr) {
      std::memset(obj->sm, 0xFF, sizeof obj->sm);
      copyTable(obj->sm, tsm);
    }
    return 0;
  }

  if (t85 == nullptr) return SW_WRONG_DATA;
  // Type 0xFF marks the objects made by putDataSeci, which cannot be overwritten from here.
  if (obj != nullptr && obj->objType == 0xFF) return SW_WRONG_DATA;
  const uint32_t valueLen = simTlvLen(t8f);
  if (valueLen > 0xFFFF) return SW_WRONG_DATA;
  if (obj == nullptr) {
    if (dfFreeSigned(df) < int32_t(valueLen) + 16) return SW_NO_ROOM;
    obj = os4SimNewNode(df, NODE_OBJECT, id, uint16_t(valueLen));
    if (obj == nullptr) return SW_NO_ROOM;
  } else if (valueLen != obj->size) {
    // The old node is gone after this, so obj has to be taken from the result. The value in t8f
    // lies in the command data and is still valid.
    obj = os4SimResizeObject(ctx, obj, uint16_t(valueLen));
    if (obj == nullptr) return SW_NO_ROOM;
  }
  const int o = nineByte ? 1 : 0;
  const uint8_t b0 = simTlvByte(t85, 0);
  const uint8_t flagSource = simTlvByte(t85, uint32_t(1 + o));
  const uint8_t alg = simTlvByte(t85, uint32_t(2 + o));
  const uint8_t options = simTlvByte(t85, uint32_t(3 + o));
  // The two low bits already sit where OBJ_ENCIPHER and OBJ_DECIPHER expect them; the other flags
  // have to be translated.
  uint8_t flags = b0 & 0x03;
  if ((b0 & 0x08) != 0) flags |= OBJ_LOCAL;
  if ((flagSource & 0x80) != 0) flags |= OBJ_KILL;
  // An options byte of 0xA3 sets both OBJ_STORED_ONLY and OBJ_NO_RESTORE and allows 3 tries.
  if ((options & 0x80) != 0) flags |= OBJ_STORED_ONLY;
  if ((options & 0x20) != 0) flags |= OBJ_NO_RESTORE;
  obj->type = NODE_OBJECT;
  obj->fid = id;
  obj->objType = objType;
  obj->objClass = objClass;
  obj->flags = flags;
  obj->alg = alg;
  // The low nibble of the options byte is the retry counter; its high
  // nibble carries the flags read above.
  obj->retryMax = options & 0x0F;
  // Writing an object anew also gives it back its full number of tries.
  obj->retryLeft = options & 0x0F;
  std::memset(obj->ac, 0, sizeof obj->ac);
  copyTable(obj->ac, t86);
  std::memset(obj->sm, 0xFF, sizeof obj->sm);
  copyTable(obj->sm, tsm);
  // An object without a value has no body to copy into.
  if (valueLen != 0) std::memcpy(obj->body, simTlvData(t8f), valueLen);
  return 0;
}

uint16_t putDataSeci(Os4SimContext* ctx) {
  Os4SimNode* df = ctx->curDF;
  if (df == nullptr) return SW_FILE_NOT_FOUND;
  uint16_t sw = os4SimSecureMessage_xC(ctx, df, 2, -1);
  if (sw != 0) return sw;
  const SimApduCtx* a = &ctx->apdu;
  const unsigned char* t83 = simApduFindTlv(a, 0x83);
  if (t83 == nullptr || simTlvLen(t83) != 1) return SW_TLV;
  const uint8_t id = simTlvByte(t83, 0);
  if (id == 0 || id == 0xFF) return SW_WRONG_DATA;
  // These objects share class 0 with those that os4SimBackTrackBase finds, so an id already used
  // there by another type is refused below.
  Os4SimNode* obj = os4SimFindObj(df, id, 0);
  sw = os4SimCheckAccessNode(ctx, df, obj != nullptr ? 1 : 2);
  if (sw != 0) return sw;
  const unsigned char* t86 = simApduFindTlv(a, 0x86);
  if (t86 == nullptr || simTlvLen(t86) < 1) return SW_TLV;
  const unsigned char* t8f = simApduFindTlv(a, 0x8F);
  if (t8f == nullptr || simTlvLen(t8f) != 6) return SW_TLV;
  if (obj != nullptr && obj->objType != 0xFF) return SW_WRONG_DATA;
  if (obj == nullptr) {
    // The 6 value bytes and the 16 charged per object, 22 in all.
    if (dfFreeSigned(df) < 6 + 16) return SW_NO_ROOM;
    obj = os4SimNewNode(df, NODE_OBJECT, id, 6);
    if (obj == nullptr) return SW_NO_ROOM;
    // The mark by which this function and putDataOci tell such an object from the others.
    obj->objType = 0xFF;
  } else if (obj->size != 6) {
    obj = os4SimResizeObject(ctx, obj, 6);
    if (obj == nullptr) return SW_NO_ROOM;
  }
  // Just the first access byte is taken over; the remaining ones keep their values.
  obj->ac[0] = simTlvByte(t86, 0);
  std::memcpy(obj->body, simTlvData(t8f), 6);
  return 0;
}

}  // namespace

uint16_t os4SimInsPutData(Os4SimContext* ctx) {
  const SimApduCtx& a = ctx->apdu;
  if (a.p1 == 0x01) {
    // Both template tags lead to the same handler, whatever the OS version; the version matters
    // there for the tag of the SM table.
    if (a.p2 == 0x6F || a.p2 == 0x62) return putDataFci(ctx);
    if (a.p2 == 0x6E) return putDataOci(ctx);
    if (a.p2 == 0x6D) return putDataSeci(ctx);
  } else if (a.p1 == 0x02) {
    if (a.p2 == 0xC0) return 0;
    if (a.p2 == 0xCB) return ctx->osVersion == 0x09C8 ? 0 : SW_P1P2;
  }
  return SW_P1P2;
}
