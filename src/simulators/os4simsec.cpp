// The simulated CardOS card's security state and the commands that use PINs
// and keys: security status, logical objects, crypto context slots, MANAGE
// SECURITY ENVIRONMENT, VERIFY, EXTERNAL AUTHENTICATE, CHANGE REFERENCE DATA
// and CHANGE KEY DATA, GET CHALLENGE, GIVE RANDOM, RESET SECURITY STATUS.
#include <cstring>

#include "simulators/os4sim_internal.h"
#include "varnex/vxtool.h"

namespace {

constexpr int kLogicalStack = 128;

bool isLogical(const Os4SimNode* o) { return o->objType == 0 && o->alg == 0x7F; }

// The PIN or key that VERIFY and EXTERNAL AUTHENTICATE address: by reference
// with the global rule, or the key of crypto slot 4 (A4) for reference 0.
Os4SimNode* authObject(Os4SimContext* ctx) {
  const uint8_t ref = ctx->apdu.p2;
  if (ref != 0) return os4SimBackTrackBase(ctx->curDF, ref, true);
  return os4SimFindObj(ctx->curDF, ctx->crypto[4].keyId, 0);
}

bool evaluate(Os4SimContext* ctx, const Os4SimNode* logical) {
  bool stack[kLogicalStack];
  int sp = 0;
  for (uint32_t i = 0; i < logical->size; ++i) {
    const uint8_t b = logical->body[i];
    if (b >= 0x01 && b <= 0x7F) {
      const Os4SimNode* o = os4SimBackTrack(logical->parent, b);
      if (o == nullptr || isLogical(o) || sp >= kLogicalStack) return false;
      stack[sp++] = ctx->security[b] == o;
    } else if (b == 0x00 || b == 0xFF) {
      if (sp < 2) return false;
      const bool r = b == 0x00 ? (stack[sp - 2] && stack[sp - 1]) : (stack[sp - 2] || stack[sp - 1]);
      --sp;
      stack[sp - 1] = r;
    } else {
      return false;
    }
  }
  return sp == 1 && stack[0];
}

uint16_t changeObject(Os4SimContext* ctx, bool keyData) {
  const SimApduCtx& a = ctx->apdu;
  Os4SimNode* obj = os4SimBackTrackBase(ctx->curDF, a.p2, true);
  if (obj == nullptr) return SW_RECORD_NOT_FOUND;
  const uint8_t typeClass = uint8_t((obj->objType << 3) | obj->objClass);
  const bool pin = obj->objType == 0 && obj->alg == 0x87;
  if (ctx->osVersion >= 0x05C8 && !keyData) {
    // The host changes a PIN with P1 01 on these versions; both forms work.
    if (a.p1 != 0x00 && a.p1 != 0x01) return SW_NOT_SUPPORTED;
    if (!pin) return SW_WRONG_DATA;
  } else if (a.p1 != typeClass) {
    // Below 0x05C8 the host sends its object type in the high nibble and 1.
    const bool hostForm = ctx->osVersion < 0x05C8 && obj->objClass == 0 && a.p1 == uint8_t((obj->objType << 4) | 1);
    if (!hostForm) return SW_NOT_SUPPORTED;
  }
  uint16_t sw = os4SimSecureMessage_xC(ctx, obj, 2, -1);
  if (sw != 0) return sw;
  sw = os4SimCheckAccessNode(ctx, obj, 1);
  if (sw != 0) return sw;
  const int32_t lc = ctx->apdu.lc;
  if (lc != obj->size) {
    if (obj->parent != ctx->curDF) {
      // The replacement is made in the current DF.
      Os4SimNode* df = ctx->curDF;
      int32_t free = df->size;
      for (const Os4SimNode* c = df->child; c != nullptr; c = c->next)
        if (c->type == NODE_OBJECT) free -= int32_t(c->size) + 16;
      if (free < lc + 16) return SW_NO_ROOM;
      Os4SimNode* n = os4SimNewNode(df, NODE_OBJECT, obj->fid, uint16_t(lc));
      if (n == nullptr) return SW_NO_ROOM;
      n->objType = obj->objType;
      n->objClass = obj->objClass;
      n->flags = obj->flags;
      n->retryMax = obj->retryMax;
      n->retryLeft = obj->retryLeft;
      n->alg = obj->alg;
      std::memcpy(n->ac, obj->ac, sizeof n->ac);
      std::memcpy(n->sm, obj->sm, sizeof n->sm);
      for (auto& s : ctx->security)
        if (s == obj) s = n;
      os4SimFreeNode(ctx, obj);
      obj = n;
    } else {
      obj = os4SimResizeObject(ctx, obj, uint16_t(lc));
      if (obj == nullptr) return SW_NO_ROOM;
    }
  }
  if (lc > 0) std::memcpy(obj->body, ctx->apdu.data, size_t(lc));
  return 0;
}

}  // namespace

void os4SimCleanCryptoContexts(Os4SimContext* ctx) {
  for (auto& s : ctx->crypto) {
    (void)vxCryptoFree(&s.ctx);
    std::memset(&s.ctx, 0, sizeof s.ctx);
    s.keyId = 0;
    s.active = 0;
  }
}

void os4SimClearSecurity(Os4SimContext* ctx) {
  for (auto& s : ctx->security) s = nullptr;
}

bool os4SimBlocked(const Os4SimNode* obj) { return obj->retryMax != 0 && obj->retryLeft == 0; }

void os4SimObjState(Os4SimContext* ctx, Os4SimNode* obj, bool success) {
  if (success) {
    if ((obj->flags & OBJ_NO_RESTORE) == 0) obj->retryLeft = obj->retryMax;
  } else if (obj->retryMax != 0) {
    if (obj->retryLeft > 0) obj->retryLeft--;
    if (obj->retryLeft == 0 && (obj->flags & OBJ_KILL) != 0) {
      os4SimEnterDeath(ctx);  // frees obj with the whole tree
      return;
    }
  }
  if (obj->objType == 0) {
    ctx->security[obj->fid & 0xFF] = success ? obj : nullptr;
    os4SimUpdateLogicalObjects(ctx);
  }
}

void os4SimUpdateLogicalObjects(Os4SimContext* ctx) {
  if (ctx->curDF == nullptr) return;
  for (int id = 1; id <= 127; ++id) {
    Os4SimNode* o = os4SimBackTrack(ctx->curDF, uint8_t(id));
    if (o == nullptr || !isLogical(o)) continue;
    ctx->security[id] = evaluate(ctx, o) ? o : nullptr;
  }
}

// ---- MANAGE SECURITY ENVIRONMENT -----------------------------------------------------------

uint16_t os4SimInsManageSecurityEnvironment(Os4SimContext* ctx) {
  const SimApduCtx& a = ctx->apdu;
  if ((a.p1 & 0x0F) == 0x01) {
    if (a.lc != 3) return SW_WRONG_LENGTH;
    int slot = -1;
    switch (a.p2) {
      case 0xB4: slot = 0; break;
      case 0xB6: slot = 1; break;
      case 0xAA: slot = 2; break;
      case 0xB8: slot = 3; break;
      case 0xA4: slot = 4; break;
      case 0xA2: slot = 5; break;
      default: return SW_P1P2;
    }
    Os4SimCryptoSlot& s = ctx->crypto[slot];
    (void)vxCryptoFree(&s.ctx);
    std::memset(&s.ctx, 0, sizeof s.ctx);
    s.keyId = a.data[2];
    s.active = 0;
    return 0;
  }
  if ((a.p1 & 0x0F) == 0x03) {
    if (a.lc != 0) return SW_WRONG_LENGTH;
    const Os4SimNode* se = os4SimFindObj(ctx->curDF, a.p2, 0);
    if (se == nullptr) return SW_RECORD_NOT_FOUND;
    if (se->objType != 0xFF || se->size < 6) return SW_WRONG_DATA;
    const uint16_t sw = os4SimCheckAccessNode(ctx, se, 0);
    if (sw != 0) return sw;
    os4SimCleanCryptoContexts(ctx);
    for (int i = 0; i < 6; ++i) ctx->crypto[i].keyId = se->body[i];
    return 0;
  }
  return SW_P1P2;
}

// ---- VERIFY, EXTERNAL AUTHENTICATE ------------------------------------------------------------

uint16_t os4SimInsVerify(Os4SimContext* ctx) {
  Os4SimNode* pin = authObject(ctx);
  if (pin == nullptr) return SW_RECORD_NOT_FOUND;
  if (pin->objType != 0 || pin->alg != 0x87) return SW_WRONG_DATA;
  uint16_t sw = os4SimSecureMessage_xC(ctx, pin, 0, -1);
  if (sw != 0) return sw;
  sw = os4SimCheckAccessNode(ctx, pin, 0);
  if (sw != 0) return sw;
  if (os4SimBlocked(pin)) return SW_BLOCKED;
  const SimApduCtx& a = ctx->apdu;
  const bool good = a.lc == int32_t(pin->size) && (a.lc == 0 || std::memcmp(a.data, pin->body, size_t(a.lc)) == 0);
  os4SimObjState(ctx, pin, good);
  return good ? 0 : SW_AUTH_FAILED;
}

uint16_t os4SimInsExternalAuthenticate(Os4SimContext* ctx) {
  Os4SimNode* key = authObject(ctx);
  if (key == nullptr) return SW_RECORD_NOT_FOUND;
  if (key->objType != 0 || key->alg < 0x80 || key->alg > 0x83) return SW_WRONG_DATA;
  uint16_t sw = os4SimSecureMessage_xC(ctx, key, 0, -1);
  if (sw != 0) return sw;
  sw = os4SimCheckAccessNode(ctx, key, 0);
  if (sw != 0) return sw;
  if (os4SimBlocked(key)) return SW_BLOCKED;
  if (ctx->challenge == nullptr || ctx->challengeLen < 8) return SW_NO_CHALLENGE;
  unsigned char mac[8];
  sw = os4SimMac(key, ctx->challenge, int32_t(ctx->challengeLen), mac);
  if (sw != 0) return sw;
  const SimApduCtx& a = ctx->apdu;
  const bool good = a.lc == 8 && std::memcmp(a.data, mac, 8) == 0;
  vxZeroMemory(mac, sizeof mac);
  os4SimObjState(ctx, key, good);
  return good ? 0 : SW_AUTH_FAILED;
}

// ---- CHANGE REFERENCE DATA, CHANGE KEY DATA --------------------------------------------------

uint16_t os4SimInsChangeReferenceData(Os4SimContext* ctx) { return changeObject(ctx, false); }

uint16_t os4SimInsChangeKeyData(Os4SimContext* ctx) { return changeObject(ctx, true); }

// ---- Challenge, security status -----------------------------------------------------------

uint16_t os4SimInsGetChallenge(Os4SimContext* ctx) {
  SimApduCtx* a = &ctx->apdu;
  if (a->le < 1) return SW_LE;
  auto* c = static_cast<unsigned char*>(vxAllocateMemory(a->le));
  if (c == nullptr) return SW_NO_ROOM;
  (void)vxCryptoRandomGenerate(nullptr, c, a->le);
  if (ctx->challenge != nullptr) vxFreeMemory(ctx->challenge);
  ctx->challenge = c;
  ctx->challengeLen = uint32_t(a->le);
  simApduOut(a, c, a->le);
  return 0;
}

uint16_t os4SimInsGiveRandom(Os4SimContext* ctx) {
  const SimApduCtx& a = ctx->apdu;
  if (a.lc < 1) return SW_WRONG_LENGTH;
  auto* c = static_cast<unsigned char*>(vxAllocateMemory(a.lc));
  if (c == nullptr) return SW_NO_ROOM;
  std::memcpy(c, a.data, size_t(a.lc));
  if (ctx->challenge != nullptr) vxFreeMemory(ctx->challenge);
  ctx->challenge = c;
  ctx->challengeLen = uint32_t(a.lc);
  return 0;
}

uint16_t os4SimInsResetSecurityStatus(Os4SimContext* ctx) {
  const uint8_t p2 = ctx->apdu.p2;
  if (p2 == 0x80) {
    os4SimClearSecurity(ctx);
    return 0;
  }
  if (p2 != 0x00) return SW_WRONG_DATA;
  for (int id = 1; id <= 255; ++id)
    if (ctx->security[id] != nullptr && ctx->security[id]->parent == ctx->curDF) ctx->security[id] = nullptr;
  return 0;
}

// ---- Key operations ------------------------------------------------------------------------

uint16_t os4SimInsPerformSecurityOperation(Os4SimContext*) { return SW_NOT_SUPPORTED; }

uint16_t os4SimInsGenerateKeyPair(Os4SimContext*) { return SW_NOT_SUPPORTED; }
