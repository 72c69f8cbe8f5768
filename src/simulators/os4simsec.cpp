// The simulated CardOS card's security state and the commands that use PINs
// and keys: security status, logical objects, crypto context slots, MANAGE
// SECURITY ENVIRONMENT, VERIFY, EXTERNAL AUTHENTICATE, CHANGE REFERENCE DATA
// and CHANGE KEY DATA, GET CHALLENGE, GIVE RANDOM, RESET SECURITY STATUS.
#include <openssl/bn.h>

#include <cstring>

#include "simulators/os4sim_internal.h"
#include "varnex/vxrsa.h"
#include "varnex/vxtool.h"

namespace {

// Limit on pending operands in one logical expression; evaluate rejects an expression that needs
// more.
constexpr int kLogicalStack = 128;

// A logical object is a type 0 object whose body is a boolean expression over other objects. It is
// never presented by the host; its state follows from theirs.
bool isLogical(const Os4SimNode* o) { return o->objType == 0 && o->alg == 0x7F; }

// The PIN or key that VERIFY and EXTERNAL AUTHENTICATE address: by reference
// with the global rule, or the key of crypto slot 4 (A4) for reference 0.
Os4SimNode* authObject(Os4SimContext* ctx) {
  const uint8_t ref = ctx->apdu.p2;
  if (ref != 0) return os4SimBackTrackBase(ctx->curDF, ref, true);
  // The class 0 object named by the slot's keyId, which MANAGE SECURITY ENVIRONMENT sets.
  return os4SimFindObj(ctx->curDF, ctx->crypto[4].keyId, 0);
}

// Runs the body of a logical object as a postfix expression: 01 to 7F pushes whether that object
// is authenticated, 00 is AND, FF is OR. For 01 02 00 03 FF with objects 1 and 3 authenticated and
// 2 not, the stack goes true, false; 00 leaves false; 03 pushes true; FF leaves true. Malformed
// expressions count as not fulfilled.
bool evaluate(Os4SimContext* ctx, const Os4SimNode* logical) {
  bool stack[kLogicalStack];
  int sp = 0;
  for (uint32_t i = 0; i < logical->size; ++i) {
    const uint8_t b = logical->body[i];
    if (b >= 0x01 && b <= 0x7F) {
      const Os4SimNode* o = os4SimBackTrack(logical->parent, b);
      // A logical object may not refer to another one, so there is no recursion and the results do
      // not depend on the order in which os4SimUpdateLogicalObjects visits the ids.
      if (o == nullptr || isLogical(o) || sp >= kLogicalStack) return false;
      // The entry must point to this very object. One left by an object with the same id in
      // another DF does not count, and the lookup starts from the parent of the logical object,
      // not from the current DF.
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
  // An empty body, or operands left over without an operator, gives false.
  return sp == 1 && stack[0];
}

// Common path of both change commands: check P1 against the object, apply secure messaging, check
// access rule 1, then replace the body. When the new data has another length, the object may move
// to a new node, so obj must be used only as reassigned here.
uint16_t changeObject(Os4SimContext* ctx, bool keyData) {
  const SimApduCtx& a = ctx->apdu;
  Os4SimNode* obj = os4SimBackTrackBase(ctx->curDF, a.p2, true);
  if (obj == nullptr) return SW_RECORD_NOT_FOUND;
  // Type in the upper bits, class in the low three: type 4 with class 1 gives 0x21.
  const uint8_t typeClass = uint8_t((obj->objType << 3) | obj->objClass);
  const bool pin = obj->objType == 0 && obj->alg == 0x87;
  if (ctx->osVersion >= 0x05C8 && !keyData) {
    // The host changes a PIN with P1 01 on these versions; both forms work.
    if (a.p1 != 0x00 && a.p1 != 0x01) return SW_NOT_SUPPORTED;
    if (!pin) return SW_WRONG_DATA;
  } else if (a.p1 != typeClass) {
    // Below 0x05C8 the host sends its object type in the high nibble and 1.
    const bool hostForm = ctx->osVersion < 0x05C8 && obj->objClass == 0 && a.p1 == uint8_t((obj->objType << 4) | 1);
    // A type 4, class 0 object is thus addressed with P1 0x20, or below 0x05C8 also with 0x41.
    if (!hostForm) return SW_NOT_SUPPORTED;
  }
  uint16_t sw = os4SimSecureMessage_xC(ctx, obj, 2, -1);
  if (sw != 0) return sw;
  sw = os4SimCheckAccessNode(ctx, obj, 1);
  if (sw != 0) return sw;
  const int32_t lc = ctx->apdu.lc;
  // Data of equal length is written over the old body, and the node stays where it is.
  if (lc != obj->size) {
    if (obj->parent != ctx->curDF) {
      // The replacement is made in the current DF.
      Os4SimNode* df = ctx->curDF;
      // Room is counted over child objects only, each costing its body plus 16 bytes. A DF of 200
      // bytes holding objects of 8 and 24 bytes has 200 - 24 - 40 = 136 left, enough for a new
      // body of up to 120.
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
      // The access and secure messaging rules go along, so the object in the current DF is
      // protected as the old one was.
      std::memcpy(n->ac, obj->ac, sizeof n->ac);
      std::memcpy(n->sm, obj->sm, sizeof n->sm);
      // Security entries are compared by pointer, so they are moved before the old node is freed.
      // An authenticated object stays authenticated and no entry keeps the old address.
      for (auto& s : ctx->security)
        if (s == obj) s = n;
      os4SimFreeNode(ctx, obj);
      obj = n;
    } else {
      // Continue with the returned pointer, as the resized object need not be at the old address.
      obj = os4SimResizeObject(ctx, obj, uint16_t(lc));
      if (obj == nullptr) return SW_NO_ROOM;
    }
  }
  if (lc > 0) std::memcpy(obj->body, ctx->apdu.data, size_t(lc));
  return 0;
}

}  // namespace

// Ends whatever runs in the slots and forgets the key references. The contexts are zeroed after
// freeing, so a slot can be freed again later, and active at 0 makes the next hash command start
// afresh.
void os4SimCleanCryptoContexts(Os4SimContext* ctx) {
  for (auto& s : ctx->crypto) {
    (void)vxCryptoFree(&s.ctx);
    std::memset(&s.ctx, 0, sizeof s.ctx);
    s.keyId = 0;
    s.active = 0;
  }
}

// Withdraws all authentications, logical results included. Retry counters are not touched.
void os4SimClearSecurity(Os4SimContext* ctx) {
  for (auto& s : ctx->security) s = nullptr;
}

// A retryMax of 0 means the object has no counter, so it can never become blocked.
bool os4SimBlocked(const Os4SimNode* obj) { return obj->retryMax != 0 && obj->retryLeft == 0; }

// Records the outcome of an authentication in the retry counter and the security table. With
// retryLeft at 1, a failure brings it to 0 and os4SimBlocked reports true from then on. The caller
// must not use obj afterwards, because the OBJ_KILL path frees it.
void os4SimObjState(Os4SimContext* ctx, Os4SimNode* obj, bool success) {
  if (success) {
    // With OBJ_NO_RESTORE a success does not refill the counter, so failures add up across
    // successes.
    if ((obj->flags & OBJ_NO_RESTORE) == 0) obj->retryLeft = obj->retryMax;
  } else if (obj->retryMax != 0) {
    if (obj->retryLeft > 0) obj->retryLeft--;
    if (obj->retryLeft == 0 && (obj->flags & OBJ_KILL) != 0) {
      os4SimEnterDeath(ctx);  // frees obj with the whole tree
      // Leave at once, since obj no longer exists.
      return;
    }
  }
  if (obj->objType == 0) {
    // A failure also withdraws an earlier success with the same id.
    ctx->security[obj->fid & 0xFF] = success ? obj : nullptr;
    // Logical objects may refer to the entry just changed, so their results are derived again.
    os4SimUpdateLogicalObjects(ctx);
  }
}

// Recomputes the logical objects visible from the current DF. Only ids 1 to 127 are visited.
void os4SimUpdateLogicalObjects(Os4SimContext* ctx) {
  if (ctx->curDF == nullptr) return;
  for (int id = 1; id <= 127; ++id) {
    Os4SimNode* o = os4SimBackTrack(ctx->curDF, uint8_t(id));
    // Entries of PINs and keys are left alone; they change only through a real authentication or a
    // reset.
    if (o == nullptr || !isLogical(o)) continue;
    // A fulfilled expression is stored like an authenticated PIN, as a pointer to the object.
    ctx->security[id] = evaluate(ctx, o) ? o : nullptr;
  }
}

// ---- MANAGE SECURITY ENVIRONMENT -----------------------------------------------------------

uint16_t os4SimInsManageSecurityEnvironment(Os4SimContext* ctx) {
  const SimApduCtx& a = ctx->apdu;
  // The low nibble of P1 picks the form: 1 sets the key of one slot, 3 loads all six from a stored
  // object. The high nibble is not looked at.
  if ((a.p1 & 0x0F) == 0x01) {
    if (a.lc != 3) return SW_WRONG_LENGTH;
    int slot = -1;
    // The other commands read the slots by number: 0 for checksums, 2 for hashing, 3 for
    // enciphering and deciphering, 4 for authentication with reference 0.
    switch (a.p2) {
      case 0xB4: slot = 0; break;
      case 0xB6: slot = 1; break;
      case 0xAA: slot = 2; break;
      case 0xB8: slot = 3; break;
      case 0xA4: slot = 4; break;
      case 0xA2: slot = 5; break;
      default: return SW_P1P2;
    }
    // Choosing a key drops the slot's running context, so an unfinished hash chain in slot 2 is
    // lost.
    Os4SimCryptoSlot& s = ctx->crypto[slot];
    (void)vxCryptoFree(&s.ctx);
    std::memset(&s.ctx, 0, sizeof s.ctx);
    // The reference is the third data byte. It is not looked up here, so an id without an object
    // is reported only by the command that uses the slot.
    s.keyId = a.data[2];
    s.active = 0;
    return 0;
  }
  if ((a.p1 & 0x0F) == 0x03) {
    if (a.lc != 0) return SW_WRONG_LENGTH;
    const Os4SimNode* se = os4SimFindObj(ctx->curDF, a.p2, 0);
    if (se == nullptr) return SW_RECORD_NOT_FOUND;
    // The body gives one key id per slot in slot order: 01 02 03 04 05 06 puts key 4 in slot 3.
    // Bytes after the sixth are ignored.
    if (se->objType != 0xFF || se->size < 6) return SW_WRONG_DATA;
    const uint16_t sw = os4SimCheckAccessNode(ctx, se, 0);
    if (sw != 0) return sw;
    // Must come before the ids are stored, because cleaning sets each keyId to 0.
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
  // Tested before the comparison, so a blocked PIN is refused even when the data is right, and the
  // counter stays as it is.
  if (os4SimBlocked(pin)) return SW_BLOCKED;
  const SimApduCtx& a = ctx->apdu;
  // The length is compared first, which keeps memcmp inside the PIN body. A PIN with an empty body
  // is matched by empty data.
  const bool good = a.lc == int32_t(pin->size) && (a.lc == 0 || std::memcmp(a.data, pin->body, size_t(a.lc)) == 0);
  // On failure this may free pin; only good is used after it.
  os4SimObjState(ctx, pin, good);
  return good ? 0 : SW_AUTH_FAILED;
}

// Checks the host's 8-byte proof against a MAC computed with the key over the stored challenge.
// GET CHALLENGE or GIVE RANDOM must have stored one before.
uint16_t os4SimInsExternalAuthenticate(Os4SimContext* ctx) {
  Os4SimNode* key = authObject(ctx);
  if (key == nullptr) return SW_RECORD_NOT_FOUND;
  if (key->objType != 0 || key->alg < 0x80 || key->alg > 0x83) return SW_WRONG_DATA;
  uint16_t sw = os4SimSecureMessage_xC(ctx, key, 0, -1);
  if (sw != 0) return sw;
  sw = os4SimCheckAccessNode(ctx, key, 0);
  if (sw != 0) return sw;
  if (os4SimBlocked(key)) return SW_BLOCKED;
  // A missing or short challenge is refused before the counter is involved, so it costs no try.
  if (ctx->challenge == nullptr || ctx->challengeLen < 8) return SW_NO_CHALLENGE;
  unsigned char mac[8];
  sw = os4SimMac(key, ctx->challenge, int32_t(ctx->challengeLen), mac);
  // If the MAC cannot be computed, both the challenge and the retry counter stay unchanged.
  if (sw != 0) return sw;
  // A challenge is good for one authentication, right or wrong: a proof
  // sent again is refused.
  vxZeroMemory(ctx->challenge, ctx->challengeLen);
  vxFreeMemory(ctx->challenge);
  ctx->challenge = nullptr;
  ctx->challengeLen = 0;
  const SimApduCtx& a = ctx->apdu;
  // Data of a wrong length counts as a failed try, not as a length error.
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
  // Any length from 1 is delivered, but EXTERNAL AUTHENTICATE needs at least 8 bytes: after a
  // request for 4 it answers SW_NO_CHALLENGE.
  if (a->le < 1) return SW_LE;
  auto* c = static_cast<unsigned char*>(vxAllocateMemory(a->le));
  if (c == nullptr) return SW_NO_ROOM;
  (void)vxCryptoRandomGenerate(nullptr, c, a->le);
  if (ctx->challenge != nullptr) vxFreeMemory(ctx->challenge);
  // The context owns the buffer until it is replaced or used up, and holds one challenge at a
  // time.
  ctx->challenge = c;
  ctx->challengeLen = uint32_t(a->le);
  simApduOut(a, c, a->le);
  return 0;
}

// Keeps a copy of the host's bytes as the current challenge, in the same place GET CHALLENGE uses,
// so the later of the two commands wins.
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

// P2 80 withdraws everything. P2 00 withdraws only objects that lie directly in the current DF, so
// authentications from parent DFs stay.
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

namespace {

// Buffer for results and key parts that is wiped on every way out of a function. It holds the
// longest CBC input of 1024 bytes plus a padding block.
struct Wiped {
  unsigned char b[1100];
  Wiped() { std::memset(b, 0, sizeof b); }
  ~Wiped() { vxZeroMemory(b, long(sizeof b)); }
};

// Frees the cipher context on every return. It is zeroed first because the destructor also runs
// when initialization failed or was not reached.
struct CryptoGuard {
  CryptoContext c;
  CryptoGuard() { std::memset(&c, 0, sizeof c); }
  ~CryptoGuard() { (void)vxCryptoFree(&c); }
};

bool isMac(uint8_t alg) { return alg >= 0x80 && alg <= 0x83; }

// base ^ exp mod m over big-endian numbers; out holds mLen bytes. Private
// exponents run in constant time.
bool modExp(const unsigned char* base, int baseLen, const unsigned char* exp, int expLen, const unsigned char* mod,
            int modLen, unsigned char* out, bool secret) {
  BN_CTX* bc = BN_CTX_new();
  BIGNUM* b = BN_bin2bn(base, baseLen, nullptr);
  BIGNUM* e = BN_bin2bn(exp, expLen, nullptr);
  BIGNUM* m = BN_bin2bn(mod, modLen, nullptr);
  BIGNUM* r = BN_new();
  // The base must be smaller than the modulus, so a larger or equal input fails instead of being
  // reduced silently. All allocations are checked here once.
  bool ok = bc != nullptr && b != nullptr && e != nullptr && m != nullptr && r != nullptr && !BN_is_zero(m) &&
            BN_cmp(b, m) < 0;
  if (ok) {
    if (secret) {
      BN_set_flags(e, BN_FLG_CONSTTIME);
      // The Montgomery routine works only with an odd modulus.
      ok = BN_is_odd(m) ? BN_mod_exp_mont_consttime(r, b, e, m, bc, nullptr) == 1 : BN_mod_exp(r, b, e, m, bc) == 1;
    } else {
      ok = BN_mod_exp(r, b, e, m, bc) == 1;
    }
  }
  // Pads with leading zeros, so a small result still fills modLen bytes.
  ok = ok && BN_bn2binpad(r, out, modLen) == modLen;
  // These free functions accept null, so one cleanup serves a partly failed allocation too.
  BN_clear_free(b);
  BN_clear_free(e);
  BN_free(m);
  BN_clear_free(r);
  BN_CTX_free(bc);
  return ok;
}

// The CRT private operation; h bytes per component, the result 2h bytes.
bool crt(const unsigned char* in, int h, const Os4SimNode* const comp[5], unsigned char* out) {
  BN_CTX* bc = BN_CTX_new();
  BIGNUM* v[5] = {};
  // The order is p, q, dp, dq, qinv, the order in which GENERATE KEY PAIR fills classes 0 to 4.
  for (int i = 0; i < 5; ++i) v[i] = BN_bin2bn(comp[i]->body, h, nullptr);
  BIGNUM* c = BN_bin2bn(in, 2 * h, nullptr);
  BIGNUM* m1 = BN_new();
  BIGNUM* m2 = BN_new();
  BIGNUM* t = BN_new();
  bool ok = bc != nullptr && c != nullptr && m1 != nullptr && m2 != nullptr && t != nullptr;
  for (int i = 0; i < 5; ++i) ok = ok && v[i] != nullptr;
  // Zero primes are refused because they serve as moduli below.
  ok = ok && !BN_is_zero(v[0]) && !BN_is_zero(v[1]);
  // Small example: p 11, q 5, dp 7, dq 3, qinv 9 and input 13. m1 = 2^7 mod 11 = 7 and m2 = 3^3
  // mod 5 = 2; (7 - 2) * 9 mod 11 = 1, and 2 + 5 * 1 = 7. BN_mod_sub keeps the difference within 0
  // to p - 1 even when m2 is the larger.
  if (ok) {
    BN_set_flags(v[2], BN_FLG_CONSTTIME);
    BN_set_flags(v[3], BN_FLG_CONSTTIME);
    // m1 = c^dp mod p, m2 = c^dq mod q, m = m2 + q * (qinv * (m1 - m2) mod p)
    ok = BN_mod(t, c, v[0], bc) == 1 && BN_mod_exp(m1, t, v[2], v[0], bc) == 1 && BN_mod(t, c, v[1], bc) == 1 &&
         BN_mod_exp(m2, t, v[3], v[1], bc) == 1 && BN_mod_sub(t, m1, m2, v[0], bc) == 1 &&
         BN_mod_mul(t, t, v[4], v[0], bc) == 1 && BN_mul(t, t, v[1], bc) == 1 && BN_add(t, t, m2) == 1;
  }
  ok = ok && BN_bn2binpad(t, out, 2 * h) == 2 * h;
  for (auto* x : v) BN_clear_free(x);
  BN_clear_free(c);
  BN_clear_free(m1);
  BN_clear_free(m2);
  BN_clear_free(t);
  BN_CTX_free(bc);
  return ok;
}

// The public exponent object of an enciphering key: class 1, type 4, flag
// bit 0, at least 4 bytes of which only the last 4 may be nonzero.
uint16_t publicExponent(const Os4SimContext* ctx, const Os4SimNode* key, const Os4SimNode** out) {
  const Os4SimNode* e = os4SimFindObj(ctx->curDF, uint8_t(key->fid), 1);
  if (e == nullptr) return SW_RECORD_NOT_FOUND;
  if (e->objType != 4 || (e->flags & OBJ_ENCIPHER) == 0 || e->size < 4) return SW_KEY_UNUSABLE;
  // The caller passes on only the last 4 bytes, so a nonzero byte before them would change the
  // exponent unnoticed.
  for (uint32_t i = 0; i + 4 < e->size; ++i)
    if (e->body[i] != 0) return SW_KEY_UNUSABLE;
  *out = e;
  return 0;
}

// Computes an 8-byte MAC over the data, or verifies one sent along with it. Computing needs
// OBJ_ENCIPHER on the key, verifying needs OBJ_DECIPHER.
uint16_t psoChecksum(Os4SimContext* ctx, const Os4SimNode* key, bool verify) {
  SimApduCtx* a = &ctx->apdu;
  if (!verify) {
    if (!isMac(key->alg) || (key->flags & OBJ_ENCIPHER) == 0) return SW_KEY_UNUSABLE;
    unsigned char mac[8];
    const uint16_t sw = os4SimMac(key, a->data, a->lc, mac);
    if (sw != 0) return sw;
    simApduOut(a, mac, 8);
    return 0;
  }
  // Verify data is 80, a length, the message, then 8E 08 and the 8-byte MAC, so an empty message
  // already takes 12 bytes.
  if (a->lc < 12) return SW_WRONG_LENGTH;
  const unsigned char* d = a->data;
  if (d[0] != 0x80) return SW_WRONG_DATA;
  // The lengths must match exactly, which also keeps the MAC field within the data. A message of 5
  // bytes needs Lc 17 and puts 8E at offset 7.
  if (int32_t(d[1]) + 2 + 10 != a->lc) return SW_TLV;
  const unsigned char* m = d + 2 + d[1];
  if (m[0] != 0x8E || m[1] != 0x08) return SW_WRONG_DATA;
  if (!isMac(key->alg) || (key->flags & OBJ_DECIPHER) == 0) return SW_KEY_UNUSABLE;
  unsigned char mac[8];
  const uint16_t sw = os4SimMac(key, d + 2, d[1], mac);
  if (sw != 0) return sw;
  return std::memcmp(mac, m + 2, 8) == 0 ? 0 : SW_AUTH_FAILED;
}

// Enciphers with the key of slot 3 by its algorithm. The response starts with a 00 byte, which is
// why the Le checks ask for one more than the cryptogram.
uint16_t psoEncipher(Os4SimContext* ctx, const Os4SimNode* key) {
  SimApduCtx* a = &ctx->apdu;
  if ((key->flags & OBJ_ENCIPHER) == 0) return SW_KEY_UNUSABLE;
  Wiped out;
  int n = 0;
  switch (key->alg) {
    case 0: {
      if (a->lc % 8 != 0) return SW_WRONG_LENGTH;
      if (a->le < a->lc + 1) return SW_LE;
      if (key->size != 8) return SW_KEY_UNUSABLE;
      CryptoGuard c;
      if (vxCryptoEcbInit(&c.c, vxCryptoAlgDES, VX_ENCRYPT, key->body, 8) != 0 ||
          vxCryptoEcb(&c.c, a->data, a->lc, out.b) != 0)
        return SW_KEY_UNUSABLE;
      n = a->lc;
      break;
    }
    case 1:
    case 3: {
      // Keeps the padded result within out.
      if (a->lc > 1024) return SW_WRONG_LENGTH;
      CryptoGuard c;
      const uint16_t sw = os4SimCbcInit(&c.c, key, VX_ENCRYPT);
      if (sw != 0) return sw;
      if (vxCryptoCbcFinal(&c.c, a->data, a->lc, VX_PAD_ISO, out.b, &n) != 0) return SW_KEY_UNUSABLE;
      // The last padded block only when it fits Le.
      if (n + 1 > a->le && n >= 8) n -= 8;
      break;
    }
    case 12: {
      const Os4SimNode* e = nullptr;
      const uint16_t sw = publicExponent(ctx, key, &e);
      if (sw != 0) return sw;
      // The modulus follows two leading bytes in the key body, and the input must be just as long:
      // a body of 130 bytes takes 128 bytes of data.
      if (key->size < 3 || int32_t(key->size) - 2 != a->lc) return SW_WRONG_LENGTH;
      if (a->le != a->lc + 1) return SW_LE;
      if (!modExp(a->data, a->lc, e->body + e->size - 4, 4, key->body + 2, a->lc, out.b, false))
        return SW_WRONG_DATA;
      n = a->lc;
      break;
    }
    case 10: return SW_NOT_SUPPORTED;
    default: break;
  }
  simApduOutByte(a, 0x00);
  simApduOut(a, out.b, n);
  return 0;
}

// Counterpart of psoEncipher for keys with OBJ_DECIPHER. The result goes out without a leading
// byte, but for algorithms 10 and 12 the input has one in front of the cryptogram, which is
// skipped.
uint16_t psoDecipher(Os4SimContext* ctx, const Os4SimNode* key) {
  SimApduCtx* a = &ctx->apdu;
  if ((key->flags & OBJ_DECIPHER) == 0) return SW_KEY_UNUSABLE;
  Wiped out;
  int n = 0;
  switch (key->alg) {
    case 0: {
      if (a->lc % 8 != 0) return SW_WRONG_LENGTH;
      if (a->le < a->lc + 1) return SW_LE;
      if (key->size != 8) return SW_KEY_UNUSABLE;
      CryptoGuard c;
      if (vxCryptoEcbInit(&c.c, vxCryptoAlgDES, VX_DECRYPT, key->body, 8) != 0 ||
          vxCryptoEcb(&c.c, a->data, a->lc, out.b) != 0)
        return SW_KEY_UNUSABLE;
      n = a->lc;
      break;
    }
    case 1:
    case 3: {
      if (a->lc > 1024) return SW_WRONG_LENGTH;
      CryptoGuard c;
      const uint16_t sw = os4SimCbcInit(&c.c, key, VX_DECRYPT);
      if (sw != 0) return sw;
      if (vxCryptoCbcFinal(&c.c, a->data, a->lc, VX_PAD_ISO, out.b, &n) != 0) return SW_WRONG_DATA;
      break;
    }
    case 10: {
      // The five CRT parts are separate objects with the same id, told apart by class; key itself
      // is class 0.
      const Os4SimNode* comp[5] = {key, nullptr, nullptr, nullptr, nullptr};
      for (uint8_t cls = 1; cls <= 4; ++cls) {
        comp[cls] = os4SimFindObj(ctx->curDF, uint8_t(key->fid), cls);
        if (comp[cls] == nullptr) return SW_RECORD_NOT_FOUND;
      }
      // crt reads the same number of bytes from every part, so all sizes must equal that of the
      // first.
      for (uint8_t cls = 1; cls <= 4; ++cls)
        if (comp[cls]->objType != 4 || (comp[cls]->flags & OBJ_DECIPHER) == 0 || comp[cls]->size != key->size)
          return SW_KEY_UNUSABLE;
      const int32_t h = key->size;
      // With parts of 64 bytes the data must be 129 bytes long, and the result has 128.
      if (h == 0 || a->lc < 1 || a->lc - 1 != 2 * h) return SW_WRONG_LENGTH;
      if (2 * h > a->le) return SW_LE;
      if (!crt(a->data + 1, h, comp, out.b)) return SW_WRONG_DATA;
      n = 2 * h;
      break;
    }
    case 12: {
      const Os4SimNode* d = os4SimFindObj(ctx->curDF, uint8_t(key->fid), 1);
      if (d == nullptr) return SW_RECORD_NOT_FOUND;
      // Equal sizes let the modulus length serve for the private exponent too; both start after
      // two leading bytes.
      if (d->objType != 4 || (d->flags & OBJ_DECIPHER) == 0 || d->size != key->size) return SW_KEY_UNUSABLE;
      const int32_t len = int32_t(key->size) - 2;
      if (len <= 0 || a->lc < 1 || a->lc - 1 != len) return SW_WRONG_LENGTH;
      if (len > a->le) return SW_LE;
      if (!modExp(a->data + 1, len, d->body + 2, len, key->body + 2, len, out.b, true)) return SW_WRONG_DATA;
      n = len;
      break;
    }
    default: break;
  }
  simApduOut(a, out.b, n);
  return 0;
}

// SHA-1 over one or several commands. The state lives in slot 2 between them: the first command
// starts it, those with CLA bit 10 only add data, and the first without that bit returns the
// digest.
uint16_t psoHash(Os4SimContext* ctx, const Os4SimNode* key) {
  SimApduCtx* a = &ctx->apdu;
  Os4SimCryptoSlot& slot = ctx->crypto[2];
  // The algorithm of the key object is checked only when a hash starts, not for the later parts.
  if (slot.active == 0) {
    if (key->objType != 4 || key->alg != 0xCF) return SW_KEY_UNUSABLE;
    if (vxCryptoHashInit(&slot.ctx, vxCryptoAlgSHA1) != 0) return SW_KEY_UNUSABLE;
    slot.active = 1;
  }
  if (a->lc > 0) (void)vxCryptoHashUpdate(&slot.ctx, a->data, a->lc);
  if ((a->cla & 0x10) != 0) return 0;
  unsigned char digest[20];
  int n = 0;
  const unsigned long rv = vxCryptoHashResult(&slot.ctx, digest, &n);
  (void)vxCryptoFree(&slot.ctx);
  // The slot is reset before the result is tested, so a failed hash does not carry over into the
  // next one.
  std::memset(&slot.ctx, 0, sizeof slot.ctx);
  slot.active = 0;
  if (rv != 0 || n != 20) return SW_KEY_UNUSABLE;
  simApduOut(a, digest, 20);
  return 0;
}

}  // namespace

// Maps P1 and P2 to a slot and an operation, then does the checks common to all operations before
// handing over. Combinations not listed are refused before any key is looked up.
uint16_t os4SimInsPerformSecurityOperation(Os4SimContext* ctx) {
  const uint16_t p1p2 = ctx->apdu.p1p2;
  int slot = -1;
  int op = 0;  // 1 verify checksum, 2 compute checksum, 3 encipher, 4 decipher, 5 hash
  switch (ctx->apdu.p1) {
    case 0x00:
      if (p1p2 == 0x00A2) slot = 0, op = 1;
      else if (p1p2 == 0x00A8) return SW_NOT_SUPPORTED;
      else return SW_P1P2;
      break;
    case 0x8E:
      if (p1p2 != 0x8E80) return SW_P1P2;
      slot = 0, op = 2;
      break;
    case 0x9E: return p1p2 == 0x9E9A ? SW_NOT_SUPPORTED : SW_P1P2;
    case 0x86:
      if (p1p2 != 0x8680) return SW_P1P2;
      slot = 3, op = 3;
      break;
    case 0x90:
      if (p1p2 != 0x9080) return SW_P1P2;
      slot = 2, op = 5;
      break;
    case 0x80:
      if (p1p2 != 0x8086) return SW_P1P2;
      slot = 3, op = 4;
      break;
    default: return SW_P1P2;
  }
  if (ctx->curDF == nullptr) return SW_RECORD_NOT_FOUND;
  // Hashing needs an object as well: slot 2 must name one, although it serves only to state the
  // algorithm.
  const Os4SimNode* key = os4SimFindObj(ctx->curDF, ctx->crypto[slot].keyId, 0);
  if (key == nullptr) return SW_RECORD_NOT_FOUND;
  uint16_t sw = os4SimSecureMessage_xC(ctx, key, 0, 14);
  if (sw != 0) return sw;
  sw = os4SimCheckAccessNode(ctx, key, 0);
  if (sw != 0) return sw;
  if (key->objType != 4) return SW_KEY_UNUSABLE;
  switch (op) {
    case 1: return psoChecksum(ctx, key, true);
    case 2: return psoChecksum(ctx, key, false);
    case 3: return psoEncipher(ctx, key);
    case 4: return psoDecipher(ctx, key);
    default: return psoHash(ctx, key);
  }
}

// ---- GENERATE KEY PAIR ----------------------------------------------------------------------

namespace {

// Length of a BER length field for n.
int berSize(uint32_t n) { return n < 128 ? 1 : n < 256 ? 2 : 3; }

// Writes the length at *at and moves *at past it: 137 becomes 81 89, 266 becomes 82 01 0A. The
// number of bytes has to agree with berSize, from which the file space is computed in advance.
void berPut(unsigned char* p, int* at, uint32_t n) {
  if (n < 128) {
    p[(*at)++] = uint8_t(n);
  } else if (n < 256) {
    p[(*at)++] = 0x81;
    p[(*at)++] = uint8_t(n);
  } else {
    p[(*at)++] = 0x82;
    p[(*at)++] = uint8_t(n >> 8);
    p[(*at)++] = uint8_t(n);
  }
}

// Releases the generated key on every return once it has been initialized.
struct KeyGuard {
  RsaKeyBlock k;
  KeyGuard() { (void)vxRsaInit(&k); }
  ~KeyGuard() { (void)vxRsaFree(&k); }
};

}  // namespace

// Generates an RSA key pair into existing objects and writes the public key to an existing file.
// Objects, sizes and access rights are all checked before generation starts. P1 80 also returns
// the public key, P1 00 only stores it.
uint16_t os4SimInsGenerateKeyPair(Os4SimContext* ctx) {
  SimApduCtx* a = &ctx->apdu;
  if (a->p1 != 0x00 && a->p1 != 0x80) return SW_P1P2;
  Os4SimNode* df = ctx->curDF;
  if (df == nullptr) return SW_FILE_NOT_FOUND;
  uint16_t sw = os4SimSecureMessage_xC_in(ctx, df, 18);
  if (sw != 0) return sw;
  const bool nw = ctx->osVersion >= 0x05C8;
  if (a->lc <= 3) return SW_WRONG_LENGTH;
  if (a->lc > (nw ? 14 : 8)) return SW_NOT_SUPPORTED;
  const unsigned char* d = a->data;
  const int32_t lc = a->lc;
  // Bytes past the end read as 0, so short data leaves the exponent length at 0 and is then
  // accepted only from 0x05C8 on.
  auto byteAt = [&](int i) -> uint8_t { return i < lc ? d[i] : 0; };
  if (byteAt(0) != 0x20) return SW_WRONG_DATA;
  const uint8_t id = byteAt(1);
  const uint16_t fid = uint16_t((byteAt(2) << 8) | byteAt(3));
  if (id == 0 || fid == 0) return SW_WRONG_DATA;
  const uint16_t expBits = uint16_t((byteAt(6) << 8) | byteAt(7));
  if (expBits > 32 || expBits % 8 != 0 || (!nw && expBits != 24)) return SW_NOT_SUPPORTED;
  // The exponent from byte 8; the host puts a length byte and 00 in front
  // of it for keys up to 1024 bits, which is read the same way.
  const unsigned char* ep = lc > 8 ? d + 8 : nullptr;
  int32_t eLen = lc > 8 ? lc - 8 : 0;
  // The bytes 04 00 01 00 01 have 5 - 1 in front and 00 next, so 01 00 01 remains, which is 65537.
  // A plain 01 00 01 does not match, since its first byte is not 2.
  if (eLen >= 3 && ep[0] == eLen - 1 && ep[1] == 0x00) {
    ep += 2;
    eLen -= 2;
  }
  while (eLen > 0 && ep[0] == 0) ++ep, --eLen;
  uint32_t e = 0;
  if (eLen > 0 && eLen <= 4)
    for (int i = 0; i < eLen; ++i) e = (e << 8) | ep[i];
  // Used when the exponent is absent, zero or longer than 4 bytes.
  if (e == 0) e = 65537;

  Os4SimNode* file = os4SimFindFile(df, fid);
  if (file == nullptr) return SW_FILE_NOT_FOUND;
  Os4SimNode* c0 = os4SimFindObj(df, id, 0);
  if (c0 == nullptr) return SW_RECORD_NOT_FOUND;
  sw = os4SimSecureMessage_xC_out(ctx, c0, 12);
  if (sw != 0) return sw;
  sw = os4SimCheckAccessNode(ctx, c0, 6);
  if (sw != 0) return sw;
  Os4SimNode* c1 = os4SimFindObj(df, id, 1);
  if (c1 == nullptr) return SW_RECORD_NOT_FOUND;
  if (c1->size != c0->size) return SW_KEY_UNUSABLE;
  sw = os4SimCheckAccessNode(ctx, c1, 6);
  if (sw != 0) return sw;
  if (c0->objType != 4 || c1->objType != 4 || c0->alg != c1->alg || (c0->alg != 10 && c0->alg != 12))
    return SW_KEY_UNUSABLE;

  Os4SimNode* comp[3] = {};
  // L is the modulus length in bytes; T is the length of the public key template's content, used
  // for algorithm 10 only.
  uint32_t L = 0, T = 0;
  if (c0->alg == 12) {
    if (c0->size < 3 || c0->size - 2 > 128) return SW_KEY_UNUSABLE;
    L = c0->size - 2u;
    // The record file must still be empty and have room for two records of L + 4 bytes.
    if (file->type != NODE_RECORD || file->recordCount != 0 || file->size < 2 * L + 8) return SW_WRONG_DATA;
    sw = os4SimCheckAccessNode(ctx, file, 2);
    if (sw != 0) return sw;
  } else {
    // Each object holds one prime-sized part, half as long as the modulus.
    L = 2u * c0->size;
    if (L < 130 || L > 256) return SW_KEY_UNUSABLE;
    if (file->type != NODE_EF) return SW_WRONG_DATA;
    // Tag, length and modulus, then 6 bytes for the exponent field. For L 128 this is 1 + 2 + 128
    // + 6 = 137, and the file needs 2 + 2 + 137 = 141 bytes.
    T = 1 + uint32_t(berSize(L)) + L + 6;
    if (file->size < 2 + uint32_t(berSize(T)) + T) return SW_WRONG_DATA;
    for (int i = 0; i < 3; ++i) {
      // Classes 2 to 4 take dp, dq and qinv.
      comp[i] = os4SimFindObj(df, id, uint8_t(2 + i));
      if (comp[i] == nullptr) return SW_RECORD_NOT_FOUND;
      if (comp[i]->objType != 4 || comp[i]->alg != 10 || comp[i]->size != L / 2) return SW_KEY_UNUSABLE;
    }
    sw = os4SimCheckAccessNode(ctx, file, 1);
    for (int i = 0; sw == 0 && i < 3; ++i) sw = os4SimCheckAccessNode(ctx, comp[i], 6);
    if (sw != 0) return sw;
  }
  // An RSA exponent must be odd and greater than 1. Missing objects and denied access are reported
  // before this.
  if ((e & 1) == 0 || e < 3) return SW_WRONG_DATA;

  KeyGuard key;
  if (vxRsaGenerate(&key.k, int(8 * L), e, nullptr) != 0) return SW_NO_ROOM;
  Wiped n, x, p, q, dp, dq, qi;
  uint32_t eOut = 0;
  if (vxRsaExport(&key.k, n.b, &eOut, x.b, p.b, q.b, dp.b, dq.b, qi.b) != 0) return SW_NO_ROOM;
  // No error is returned from here on, so a refused or failed generation leaves the file and the
  // key objects as they were. Clearing the whole body also supplies the zeros in front of the
  // exponent below.
  vxZeroMemory(file->body, file->size);
  unsigned char eb[4] = {uint8_t(e >> 24), uint8_t(e >> 16), uint8_t(e >> 8), uint8_t(e)};
  // Counts the exponent bytes without leading zeros: 65537 is 00 01 00 01 in eb and gives 3.
  int eSig = 4;
  while (eSig > 1 && eb[4 - eSig] == 0) --eSig;

  if (c0->alg == 12) {
    unsigned char* b = file->body;
    int at = 0;
    b[at++] = 0x10;
    b[at++] = uint8_t(L + 2);
    b[at++] = uint8_t(L + 1);
    b[at++] = 0x00;
    std::memcpy(b + at, n.b, L);
    at += int(L);
    b[at++] = 0x11;
    b[at++] = uint8_t(L + 2);
    b[at++] = uint8_t(L + 1);
    b[at++] = 0x00;
    // The exponent is right-aligned in a field as long as the modulus.
    std::memcpy(b + at + L - 4, eb, 4);
    file->recordCount = 2;
    // Two zero bytes, then the number: the layout psoEncipher and psoDecipher read for algorithm
    // 12.
    c0->body[0] = c0->body[1] = 0;
    std::memcpy(c0->body + 2, n.b, L);
    c1->body[0] = c1->body[1] = 0;
    std::memcpy(c1->body + 2, x.b, L);
    if (a->p1 == 0x80) {
      // The reply shortens the exponent record to its significant bytes, unlike the file. For L
      // 128 and exponent 65537 the length is 132 + 7 = 139.
      const uint8_t len = uint8_t((L + 4) + (eSig + 4));
      const uint8_t head[3] = {0x7F, 0x49, len};
      simApduOut(a, head, 3);
      simApduOut(a, b, int32_t(L + 4));
      const uint8_t eh[4] = {0x11, uint8_t(eSig + 2), uint8_t(eSig + 1), 0x00};
      simApduOut(a, eh, 4);
      simApduOut(a, eb + 4 - eSig, eSig);
    }
  } else {
    unsigned char* b = file->body;
    int at = 0;
    b[at++] = 0x7F;
    b[at++] = 0x49;
    berPut(b, &at, T);
    b[at++] = 0x81;
    berPut(b, &at, L);
    std::memcpy(b + at, n.b, L);
    at += int(L);
    b[at++] = 0x82;
    b[at++] = 0x04;
    std::memcpy(b + at, eb, 4);
    at += 4;
    const uint32_t h = L / 2;
    // Classes 0 to 4 receive the parts in the order crt expects; another order would give wrong
    // results without an error.
    std::memcpy(c0->body, p.b, h);
    std::memcpy(c1->body, q.b, h);
    std::memcpy(comp[0]->body, dp.b, h);
    std::memcpy(comp[1]->body, dq.b, h);
    std::memcpy(comp[2]->body, qi.b, h);
    // The reply is the same template that was written to the file.
    if (a->p1 == 0x80) simApduOut(a, b, at);
  }
  // No EF stays selected after the command.
  ctx->curEF = nullptr;
  return 0;
}
