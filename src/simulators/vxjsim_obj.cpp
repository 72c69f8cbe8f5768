// The simulated applet's objects (test objects, secure-messaging keys, RSA
// keys) and the instructions that create, inspect, use, change and remove
// them.
#include <cstring>

#include "TOOL/strings.h"
#include "simulators/vxjsim_internal.h"
#include "varnex/vxcrypto.h"
#include "varnex/vxrsa.h"
#include "varnex/vxtool.h"

namespace vxjsim {

namespace {

// Where an RSA component lives in a key body of k bits: public exponent (4),
// modulus (k/8), then p, q, dP, dQ, qInv (k/16 each).
struct RsaPart {
  // Simulator TLV tag that carries this component in command data.
  uint8_t tag;
  // Counted from the start of the key body, not from the start of the node record.
  int offset;
  // Exact byte count the component must have; only the exponent may arrive shorter or longer.
  int length;
};

// Works out the place from the key size alone. For 1024 bits n is 128 and h is 64, so the modulus
// starts at 4, p at 132, q at 196, dP at 260, dQ at 324 and qInv at 388, ending at 452, which is
// what rsaBodySize gives. loadKey, insGenerateKeyPair and insExportPublicKey compute the same
// offsets by hand and must change together with this table.
bool rsaPart(uint8_t tag, uint32_t bits, RsaPart* part) {
  const int n = int(bits / 8), h = int(bits / 16);
  part->tag = tag;
  switch (tag) {
    case 0x28: part->offset = 0; part->length = 4; return true;
    case 0x29: part->offset = 4; part->length = n; return true;
    case 0x2C: part->offset = 4 + n; part->length = h; return true;
    case 0x2D: part->offset = 4 + n + h; part->length = h; return true;
    case 0x2A: part->offset = 4 + n + 2 * h; part->length = h; return true;
    case 0x2B: part->offset = 4 + n + 3 * h; part->length = h; return true;
    case 0x2E: part->offset = 4 + n + 4 * h; part->length = h; return true;
    default: return false;
  }
}

// Each tag here needs a case in rsaPart, because rsaTlvs ignores that function's result and would
// otherwise go on with a zero offset and length.
constexpr uint8_t kRsaTags[7] = {0x28, 0x29, 0x2C, 0x2D, 0x2A, 0x2B, 0x2E};

// The modulus is two halves long and five more halves follow, hence 7 * bits / 16 plus the
// exponent: 452 bytes for 1024 bits, 900 for 2048.
uint16_t rsaBodySize(uint32_t bits) { return uint16_t(4 + 7 * bits / 16); }

// A public exponent TLV: a nonzero number of at most 4 significant bytes.
bool exponentOk(const uint8_t* v, int n, uint32_t* e) {
  // The limit is on significant bytes, so a TLV longer than 4 bytes passes when the excess is
  // leading zeros.
  if (ee_BufSize(v, size_t(n)) > 4) return false;
  *e = ee_Read(v, size_t(n));
  return *e != 0;
}

// Checks the RSA TLVs present in the command for a key of bits bits; with
// body, copies them to their places.
bool rsaTlvs(const VxjSimContext* s, uint32_t bits, uint8_t* body) {
  // Absent components are skipped, so a partial key, or no component at all, passes. Callers first
  // run this with a null body and only then with the real one: otherwise a bad later component
  // would be found after earlier ones had already been overwritten.
  for (uint8_t tag : kRsaTags) {
    const uint8_t* v;
    int n;
    if (!findTlv(s, tag, &v, &n)) continue;
    RsaPart part{};
    rsaPart(tag, bits, &part);
    if (tag == 0x28) {
      uint32_t e = 0;
      if (!exponentOk(v, n, &e)) return false;
      // Stored as a fixed 4-byte number, 65537 becoming 00 01 00 01, whatever length the TLV had.
      if (body != nullptr) ee_Save(body, 4, e);
      continue;
    }
    // No padding is done here: for a 1024-bit key p must be exactly 64 bytes, leading zeros
    // included.
    if (n != part.length) return false;
    if (body != nullptr) std::memcpy(body + part.offset, v, size_t(n));
  }
  return true;
}

// Unlike isRsaKey, this does not accept null, so the caller has to test the pointer first.
bool isTestObject(const Node* n) { return n->object && n->cls == CLASS_TEST; }
bool isRsaKey(const Node* n) { return n != nullptr && n->object && n->cls == CLASS_RSA && n->type == TYPE_RSA; }

// The access conditions and secure-messaging array of CREATE OBJECT, GENERATE
// KEY PAIR and ADMIN OBJECT: at most 8 bytes with position 7 FF, at most 16.
bool acSmTlvs(const VxjSimContext* s, const uint8_t** ac, int* nAc, const uint8_t** sm, int* nSm) {
  *ac = *sm = nullptr;
  *nAc = *nSm = 0;
  // Only a full 8-byte list reaches position 7. A shorter one leaves that position at the FF
  // already in the node, so the rule holds either way.
  if (findTlv(s, 0x04, ac, nAc) && (*nAc > 8 || (*nAc == 8 && (*ac)[7] != 0xFF))) return false;
  if (findTlv(s, 0x05, sm, nSm) && *nSm > 16) return false;
  return true;
}

// Overwrites just the leading positions that were given; the rest keep the defaults of
// vxjSimAllocNode. It therefore suits new nodes only, and insAdminObject clears the arrays itself
// before copying.
void applyAcSm(Node* n, const uint8_t* ac, int nAc, const uint8_t* sm, int nSm) {
  if (ac != nullptr) std::memcpy(n->ac, ac, size_t(nAc));
  if (sm != nullptr) std::memcpy(n->sm, sm, size_t(nSm));
}

// An object id (from P2 or tag 0x19) of 1 to 254, not 0xEF.
bool objectIdOk(uint8_t id) { return id >= 1 && id <= 254 && id != 0xEF; }

// Rebuilds the RSA key of a key object.
bool loadKey(const Node* o, RsaKeyBlock* key) {
  const int n = int(o->keyBits / 8), h = int(o->keyBits / 16);
  const uint8_t* b = o->body;
  // Initialised before the import so that the caller can release the key with vxRsaFree whether or
  // not the import succeeds.
  vxRsaInit(key);
  const uint32_t e = ee_Read(b, 4);
  return vxRsaImport(key, int(o->keyBits), b + 4, e, nullptr, b + 4 + n, b + 4 + n + h, b + 4 + n + 2 * h,
                     b + 4 + n + 3 * h, b + 4 + n + 4 * h) == 0;
}

// Has the callback shape of vxjSimCardTree; insResetSecurity runs it over the whole tree.
void clearGranted(Node* n, void*) { n->granted = 0; }

}  // namespace

// Collects and checks everything before a node is allocated, so a refused command leaves the tree
// unchanged. The new object becomes the last child of the current directory.
uint16_t insCreateObject(VxjSimContext* s) noexcept {
  // A reference, not a copy: secure messaging unwraps the data in place, and later reads through c
  // must see the result.
  const VxjSimCommand& c = s->cmd;
  if (c.CLA != 0x80) return SW_CLA;
  if (c.P1 != 0 || c.P2 != 0) return SW_P1P2;
  if (s->root == nullptr) return SW_TREE_STATE;
  // The object does not exist yet, so the current directory's array names the keys. This has to
  // come before any TLV is read, because until then the data may still be wrapped.
  uint16_t sw = vxjSimSecureMessage_in(s, s->curDir, 7, 9, 8, -1);
  if (sw != SW_OK) return sw;
  if (!vxjSimTlvCheckCommand(s)) return SW_BAD_DATA;
  const uint8_t *pCls, *pId, *pType, *p;
  int n, nCls, nId, nType;
  if (!findTlv(s, 0x18, &pCls, &nCls) || nCls != 1) return SW_BAD_DATA;
  if (!findTlv(s, 0x19, &pId, &nId) || nId != 1) return SW_BAD_DATA;
  if (!findTlv(s, 0x1A, &pType, &nType) || nType != 3) return SW_BAD_DATA;
  const bool hasFlags = findTlv(s, 0x06, &p, &n);
  if (hasFlags && n != 1) return SW_BAD_DATA;
  const uint8_t flags = hasFlags ? p[0] : 0;
  uint16_t auths = 0, uses = 0;
  if (findTlv(s, 0x1C, &p, &n)) {
    if (n != 2) return SW_BAD_DATA;
    auths = uint16_t((p[0] << 8) | p[1]);
  }
  if (findTlv(s, 0x1D, &p, &n)) {
    if (n != 2) return SW_BAD_DATA;
    uses = uint16_t((p[0] << 8) | p[1]);
  }
  if (findTlv(s, 0x21, &p, &n) && n != 8) return SW_BAD_DATA;
  if (findTlv(s, 0x26, &p, &n) && n != 2) return SW_BAD_DATA;
  const uint8_t cls = pCls[0], id = pId[0];
  if (cls != CLASS_TEST && cls != CLASS_SM_KEY && cls != CLASS_RSA) return SW_BAD_DATA;
  if (!objectIdOk(id)) return SW_BAD_DATA;
  const uint8_t *ac, *sm;
  int nAc, nSm;
  if (!acSmTlvs(s, &ac, &nAc, &sm, &nSm)) return SW_BAD_DATA;
  sw = vxjSimCheckAC(s, s->curDir, 2);
  if (sw != SW_OK) return sw;
  if (vxjSimFindObject(s->curDir, id) != nullptr) return SW_EXISTS;
  // An object higher up blocks the id only if its flag10 is set. Without it the same id may be
  // used again here, and vxjSimBackTrack, which takes the nearest match, then finds the new object
  // first.
  for (Node* d = s->curDir->parent; d != nullptr; d = d->parent) {
    Node* o = vxjSimFindObject(d, id);
    if (o != nullptr && o->flag10) return SW_EXISTS;
  }
  if (pType[2] != 0) return SW_BAD_DATA;
  const uint8_t type = pType[0], type2 = pType[1];
  const uint8_t* value = nullptr;
  int valueLen = 0;
  const bool hasValue = findTlv(s, 0x10, &value, &valueLen);
  uint32_t bits = 0;
  uint16_t size = 0;
  if (cls == CLASS_TEST && type == TYPE_LOGICAL) {
    // Only bit 0x10 may be set, so a logical test object has a retry limit of 0.
    if (!hasValue || valueLen != 3 || (flags & ~0x10) != 0) return SW_BAD_DATA;
    size = 3;
  } else if (cls == CLASS_TEST && type == TYPE_MAC3) {
    // Flags below 32 leave room for bit 0x10 and a retry limit of 0 to 15 in the low four bits.
    if (!hasValue || valueLen != 24 || type2 != 0 || flags >= 32) return SW_BAD_DATA;
    size = 24;
  } else if (cls == CLASS_RSA && type == TYPE_RSA) {
    if (hasFlags) return SW_BAD_DATA;
    // Bit 0x04 selects the key size and the remaining bits must form 1 to 3. For example 0x05
    // leaves 1 and gives 2048 bits, 0x02 gives 1024, and 0x04 alone is refused because it leaves
    // 0.
    const uint8_t sizeCode = uint8_t(type2 & ~0x04);
    if (sizeCode < 1 || sizeCode > 3) return SW_BAD_DATA;
    bits = (type2 & 0x04) ? 2048 : 1024;
    // Dry run. Components that are missing stay zero in the new body and can be supplied later
    // through insSetObjectData.
    if (!rsaTlvs(s, bits, nullptr)) return SW_BAD_DATA;
    size = rsaBodySize(bits);
  } else {
    // What remains must be a secure-messaging key: a 24-byte MAC or encryption key whose second
    // type byte is 1 or 2, where 2 sets cmdDirection.
    if (cls != CLASS_SM_KEY || (type != TYPE_MAC3 && type != TYPE_ENC) || (type2 != 1 && type2 != 2) || !hasValue ||
        valueLen != 24 || flags >= 32)
      return SW_BAD_DATA;
    size = 24;
  }
  Node* o = vxjSimAllocNode(size);
  if (o == nullptr) return SW_UNSUPPORTED;
  o->object = 1;
  o->id = id;
  o->cls = cls;
  o->type = type;
  o->cmdDirection = type2 == 2 ? 1 : 0;
  o->flag10 = (flags & 0x10) ? 1 : 0;
  // Flags of 0x13 give flag10 set and 3 tries. A limit of 0 means that wrong answers are not
  // counted, see insExternalAuthenticate.
  o->retryMax = o->retry = uint8_t(flags & 0x0F);
  o->authsAllowed = o->authsLeft = auths;
  o->usesPerAuth = o->usesLeft = uses;
  o->keyBits = bits;
  // The result can be ignored because the same data passed the dry run with the same key size.
  if (cls == CLASS_RSA) rsaTlvs(s, bits, o->body);
  else std::memcpy(o->body, value, size);
  applyAcSm(o, ac, nAc, sm, nSm);
  vxjSimAppend(s->curDir, o);
  return SW_OK;
}

// Builds the key in a temporary block, exports it into a node body laid out as rsaPart describes,
// and links the node only once all of that has worked. Creation is governed by position 3 of the
// current directory, where insCreateObject uses position 2.
uint16_t insGenerateKeyPair(VxjSimContext* s) noexcept {
  const VxjSimCommand& c = s->cmd;
  if (c.CLA != 0x80) return SW_CLA;
  if (c.P1 != 0 || c.P2 != 0) return SW_P1P2;
  if (s->root == nullptr) return SW_TREE_STATE;
  uint16_t sw = vxjSimSecureMessage_in(s, s->curDir, 10, -1, 11, -1);
  if (sw != SW_OK) return sw;
  if (!vxjSimTlvCheckCommand(s)) return SW_BAD_DATA;
  const uint8_t *pCls, *pId, *pType, *p;
  int n, nCls, nId, nType;
  if (!findTlv(s, 0x18, &pCls, &nCls) || nCls != 1 || pCls[0] != CLASS_RSA) return SW_BAD_DATA;
  if (!findTlv(s, 0x19, &pId, &nId) || nId != 1 || !objectIdOk(pId[0])) return SW_BAD_DATA;
  if (!findTlv(s, 0x1A, &pType, &nType) || nType != 3 || pType[0] != TYPE_RSA || pType[2] != 0) return SW_BAD_DATA;
  const uint8_t *ac, *sm;
  int nAc, nSm;
  if (!acSmTlvs(s, &ac, &nAc, &sm, &nSm)) return SW_BAD_DATA;
  // Used when the command has no exponent TLV; exponentOk overwrites it otherwise.
  uint32_t e = 65537;
  if (findTlv(s, 0x28, &p, &n) && !exponentOk(p, n, &e)) return SW_BAD_DATA;
  sw = vxjSimCheckAC(s, s->curDir, 3);
  if (sw != SW_OK) return sw;
  const uint8_t id = pId[0];
  if (vxjSimFindObject(s->curDir, id) != nullptr) return SW_EXISTS;
  const uint32_t bits = (pType[1] & 0x04) ? 2048 : 1024;
  // The key generator refuses even exponents and 1.
  RsaKeyBlock* key = static_cast<RsaKeyBlock*>(vxAllocateMemory(long(sizeof(RsaKeyBlock))));
  if (key == nullptr) return SW_UNSUPPORTED;
  vxRsaInit(key);
  Node* o = nullptr;
  // The node is allocated only after generation succeeds, so a null o stands for either failure
  // and one cleanup path serves both.
  if (vxRsaGenerate(key, int(bits), e, nullptr) == 0) o = vxjSimAllocNode(rsaBodySize(bits));
  if (o == nullptr) {
    vxRsaFree(key);
    vxFreeMemory(key);
    return SW_UNSUPPORTED;
  }
  const int nb = int(bits / 8), h = int(bits / 16);
  uint8_t* b = o->body;
  uint32_t eOut = 0;
  const bool ok = vxRsaExport(key, b + 4, &eOut, nullptr, b + 4 + nb, b + 4 + nb + h, b + 4 + nb + 2 * h,
                              b + 4 + nb + 3 * h, b + 4 + nb + 4 * h) == 0;
  // The key's contents are released before the block that holds them. From here on the node body
  // is the only copy this function keeps.
  vxRsaFree(key);
  vxFreeMemory(key);
  if (!ok) {
    // The node is not linked yet, so it is freed directly instead of through vxjSimFreeNode, which
    // unlinks from a parent. Record and body share one heap block, so one call releases both.
    vxFreeMemory(o);
    return SW_UNSUPPORTED;
  }
  ee_Save(b, 4, eOut);
  o->object = 1;
  o->id = id;
  o->cls = CLASS_RSA;
  o->type = TYPE_RSA;
  o->keyBits = bits;
  applyAcSm(o, ac, nAc, sm, nSm);
  vxjSimAppend(s->curDir, o);
  return SW_OK;
}

// Replaces the value of an object in the current directory without searching its parents. The
// granted flag and the counters stay as they are; resetting them is left to insUnblockObject.
uint16_t insSetObjectData(VxjSimContext* s) noexcept {
  const VxjSimCommand& c = s->cmd;
  if (c.P1 != 0) return SW_P1P2;
  if (s->root == nullptr) return SW_TREE_STATE;
  Node* o = vxjSimFindObject(s->curDir, c.P2);
  if (o == nullptr) return SW_NO_OBJECT;
  if (o->cls != CLASS_TEST && o->cls != CLASS_SM_KEY && o->cls != CLASS_RSA) return SW_UNSUPPORTED;
  uint16_t sw = vxjSimSecureMessage_in(s, o, 4, 6, 5, -1);
  if (sw != SW_OK) return sw;
  if (!vxjSimTlvCheckCommand(s)) return SW_BAD_DATA;
  sw = vxjSimCheckAC(s, o, 2);
  if (sw != SW_OK) return sw;
  if (o->cls == CLASS_RSA) {
    // Checked against the size the key was created with, which cannot change here. Components not
    // sent keep their old bytes.
    if (!rsaTlvs(s, o->keyBits, nullptr)) return SW_BAD_DATA;
    rsaTlvs(s, o->keyBits, o->body);
    return SW_OK;
  }
  const uint8_t* v;
  int n;
  // The new value must be as long as the old one, since the body was allocated at that size: 3
  // bytes for a logical object, 24 for the 3DES keys.
  if (!findTlv(s, 0x10, &v, &n) || n != o->size) return SW_BAD_DATA;
  std::memcpy(o->body, v, size_t(n));
  return SW_OK;
}

// The value of tag 0x10 is itself a list of one-byte tags, answered one by one in the order asked;
// a repeated tag is answered again and an empty list gives an empty answer. No case reads the
// body, so key values cannot be obtained this way.
uint16_t insGetObjectInfo(VxjSimContext* s) noexcept {
  const VxjSimCommand& c = s->cmd;
  if (c.P1 != 0) return SW_P1P2;
  if (s->root == nullptr) return SW_TREE_STATE;
  if (!vxjSimTlvCheckCommand(s)) return SW_BAD_DATA;
  const uint8_t* list;
  int n;
  if (!findTlv(s, 0x10, &list, &n)) return SW_BAD_DATA;
  Node* o = vxjSimFindObject(s->curDir, c.P2);
  if (o == nullptr) return SW_NO_OBJECT;
  for (int i = 0; i < n; ++i) {
    const uint8_t tag = list[i];
    switch (tag) {
      case 0x04: outTlv(s, tag, o->ac, 8); break;
      case 0x05: outTlv(s, tag, o->sm, 16); break;
      case 0x06: {
        // Rebuilds the flags byte as insCreateObject took it: flag10 with a limit of 3 gives 0x13.
        const uint8_t f = uint8_t((o->flag10 ? 0x10 : 0) | (o->retryMax & 0x0F));
        outTlv(s, tag, &f, 1);
        break;
      }
      case 0x1A: {
        // Only the size bit of the second type byte is rebuilt, so a 2048-bit key created with
        // 0x05 reports 0x04. Objects without key bits report 0.
        const uint8_t t3[3] = {o->type, uint8_t(o->keyBits == 2048 ? 0x04 : 0x00), 0};
        outTlv(s, tag, t3, 3);
        break;
      }
      case 0x1C:
      case 0x1D:
      case 0x24:
      case 0x25: {
        // 0x1C and 0x1D give the configured limits, 0x24 and 0x25 what is left of them.
        const uint16_t w = tag == 0x1C ? o->authsAllowed
                           : tag == 0x1D ? o->usesPerAuth
                           : tag == 0x24 ? o->authsLeft
                                         : o->usesLeft;
        const uint8_t v[2] = {uint8_t(w >> 8), uint8_t(w)};
        outTlv(s, tag, v, 2);
        break;
      }
      case 0x20: {
        const uint8_t g = o->granted ? 1 : 0;
        outTlv(s, tag, &g, 1);
        break;
      }
      case 0x23: outTlv(s, tag, &o->retry, 1); break;
      default:
        return SW_BAD_DATA;
    }
  }
  return SW_OK;
}

uint16_t insListObjects(VxjSimContext* s) noexcept {
  const VxjSimCommand& c = s->cmd;
  if (c.CLA != 0x80) return SW_CLA;
  if (c.P1 != 0 || c.P2 != 0) return SW_P1P2;
  if (c.Lc != 0) return SW_BAD_DATA;
  if (s->root == nullptr) return SW_TREE_STATE;
  // The count goes out ahead of the ids, hence two passes over the children. Created objects have
  // distinct ids from 1 to 254 without 0xEF, so at most 253 of them exist per directory and the
  // length stays below the FF long form.
  int count = 0;
  for (Node* n = s->curDir->child; n != nullptr; n = n->next)
    if (n->object) ++count;
  outByte(s, 0x0A);
  outByte(s, s->apdu.le >= 2 ? uint8_t(count) : 0);
  for (Node* n = s->curDir->child; n != nullptr; n = n->next)
    if (n->object) outByte(s, uint8_t(n->id));
  return SW_OK;
}

uint16_t insExportPublicKey(VxjSimContext* s) noexcept {
  const VxjSimCommand& c = s->cmd;
  if (c.CLA != 0x80) return SW_CLA;
  if (c.P1 > 2) return SW_P1P2;
  if (s->root == nullptr) return SW_TREE_STATE;
  Node* o = vxjSimFindObject(s->curDir, c.P2);
  if (!isRsaKey(o)) return SW_NO_OBJECT;
  // Positions 11 and 12 are consulted only when the command carries the secure-messaging bit; a
  // plain command goes straight to the export.
  if (c.sm) {
    const uint16_t sw = vxjSimSecureMessage_in(s, o, 11, -1, 12, -1);
    if (sw != SW_OK) return sw;
  }
  if (c.P1 == 0 || c.P1 == 1) {
    // Drops the leading zeros of the stored number: 65537 needs 3 bytes, so the value starts at
    // body + 1.
    const int n = ee_Size(ee_Read(o->body, 4));
    outTlv(s, 0x28, o->body + 4 - n, n);
  }
  if (c.P1 == 0 || c.P1 == 2) outTlv(s, 0x29, o->body + 4, int(o->keyBits / 8));
  return SW_OK;
}

uint16_t insSecurityOperation(VxjSimContext* s) noexcept {
  const VxjSimCommand& c = s->cmd;
  if (c.CLA != 0x80) return SW_CLA;
  if (c.P1 > 9) return SW_P1P2;
  // Values up to 9 are in range, but only operation 3, the RSA private-key operation, is carried
  // out. The others get SW_UNSUPPORTED where 10 and above get SW_P1P2.
  if (c.P1 != 3) return SW_UNSUPPORTED;
  if (s->root == nullptr) return SW_TREE_STATE;
  Node* o = vxjSimFindObject(s->curDir, c.P2);
  if (!isRsaKey(o)) return SW_NO_OBJECT;
  uint16_t sw = vxjSimSecureMessage_in(s, o, 7, 9, 8, 10);
  if (sw != SW_OK) return sw;
  const int k = int(o->keyBits / 8);
  const uint8_t* in;
  int n;
  // The input must fill the modulus length exactly, 128 or 256 bytes, because vxRsaDecrypt is
  // given no length.
  if (!findTlv(s, 0x10, &in, &n) || n != k) return SW_BAD_DATA;
  sw = vxjSimCheckAC(s, o, 0);
  if (sw != SW_OK) return sw;
  RsaKeyBlock* key = static_cast<RsaKeyBlock*>(vxAllocateMemory(long(sizeof(RsaKeyBlock))));
  if (key == nullptr) return SW_UNSUPPORTED;
  uint8_t result[VX_RSA_MAX_BYTES];
  // The key is rebuilt from the body for every command and released straight after. A failed
  // import skips the decryption, and both failures end in the same status word.
  const bool ok = loadKey(o, key) && vxRsaDecrypt(key, in, result) == 0;
  vxRsaFree(key);
  vxFreeMemory(key);
  if (!ok) {
    vxZeroMemory(result, sizeof result);
    return SW_BAD_DATA;
  }
  // With a 2048-bit key the 256 bytes need the long length form, FF 01 00, making 260 bytes with
  // the tag; a 1024-bit key gives 130.
  outTlv(s, 0x10, result, k);
  vxZeroMemory(result, sizeof result);
  return SW_OK;
}

// Proves knowledge of a MAC3 test object's key: the host's 8-byte answer must equal the MAC of the
// pending challenge under that key. Success sets the granted flag and renews the counters, failure
// uses up a try.
uint16_t insExternalAuthenticate(VxjSimContext* s) noexcept {
  const VxjSimCommand& c = s->cmd;
  if (c.CLA != 0x80) return SW_CLA;
  if (c.P1 != 0) return SW_P1P2;
  if (s->root == nullptr) return SW_TREE_STATE;
  // Searches up to the master file, unlike the instructions that manage objects, so a key in a
  // parent directory can be proved from a subdirectory.
  Node* o = vxjSimBackTrack(s->curDir, c.P2);
  if (o == nullptr) return SW_NO_OBJECT;
  if (o->cls != CLASS_TEST || o->type != TYPE_MAC3 || o->size != 24) return SW_NOT_SELECTED;
  uint16_t sw = vxjSimSecureMessage_in(s, o, 7, 9, 8, 10);
  if (sw != SW_OK) return sw;
  if (!vxjSimTlvCheckCommand(s)) return SW_BAD_DATA;
  const uint8_t* answer;
  int n;
  if (!findTlv(s, 0x10, &answer, &n) || n != 8) return SW_BAD_DATA;
  sw = vxjSimCheckAC(s, o, 0);
  if (sw != SW_OK) return sw;
  // A limit of 0 switches its test off. Since a used-up counter stops here, before the challenge
  // is touched, the decrements below can never go under zero.
  if ((o->authsAllowed != 0 && o->authsLeft == 0) || (o->retryMax != 0 && o->retry == 0)) return SW_BLOCKED;
  if (s->adminChallengeLen < 8) return SW_NO_CHALLENGE;
  uint8_t want[8];
  // Only the first 8 bytes of the challenge count. They fill one block exactly, so zero padding
  // adds nothing.
  mac3(o->body, s->adminChallenge, 8, VX_PAD_ZERO, want);
  // Wiped before the comparison, so a challenge serves one attempt whether the answer is right or
  // wrong.
  vxZeroMemory(s->adminChallenge, sizeof s->adminChallenge);
  s->adminChallengeLen = 0;
  const bool equal = std::memcmp(want, answer, 8) == 0;
  vxZeroMemory(want, sizeof want);
  if (equal) {
    o->granted = 1;
    o->retry = o->retryMax;
    o->usesLeft = o->usesPerAuth;
    if (o->authsAllowed != 0) --o->authsLeft;
    return SW_OK;
  }
  o->granted = 0;
  // With a limit of 3, three wrong answers in a row take retry from 3 to 0 and the next attempt
  // gets SW_BLOCKED. A right answer before that restores all 3.
  if (o->retryMax != 0) --o->retry;
  return SW_SM_WRONG;
}

// Gives a keyed test object or a secure-messaging key a new value and its full number of tries.
// authsLeft and usesLeft are not renewed.
uint16_t insUnblockObject(VxjSimContext* s) noexcept {
  const VxjSimCommand& c = s->cmd;
  if (c.P1 != 0) return SW_P1P2;
  if (s->root == nullptr) return SW_TREE_STATE;
  Node* o = vxjSimFindObject(s->curDir, c.P2);
  if (o == nullptr) return SW_NO_OBJECT;
  if ((o->cls != CLASS_TEST && o->cls != CLASS_SM_KEY) || (o->cls == CLASS_TEST && o->type == TYPE_LOGICAL))
    return SW_UNSUPPORTED;
  uint16_t sw = vxjSimSecureMessage_in(s, o, 13, 15, 14, -1);
  if (sw != SW_OK) return sw;
  if (!vxjSimTlvCheckCommand(s)) return SW_BAD_DATA;
  const uint8_t* v;
  int n;
  if (!findTlv(s, 0x10, &v, &n) || n != o->size) return SW_BAD_DATA;
  sw = vxjSimCheckAC(s, o, 5);
  if (sw != SW_OK) return sw;
  std::memcpy(o->body, v, size_t(n));
  // The earlier proof was made with the old value, so it no longer counts.
  o->granted = 0;
  o->retry = o->retryMax;
  return SW_OK;
}

uint16_t insDeleteObject(VxjSimContext* s) noexcept {
  const VxjSimCommand& c = s->cmd;
  if (c.CLA != 0x80) return SW_CLA;
  if (c.P1 != 0) return SW_P1P2;
  if (s->root == nullptr) return SW_TREE_STATE;
  Node* o = vxjSimFindObject(s->curDir, c.P2);
  if (o == nullptr) return SW_NO_OBJECT;
  uint16_t sw = vxjSimSecureMessage_in(s, o, 2, -1, 3, -1);
  if (sw != SW_OK) return sw;
  sw = vxjSimCheckAC(s, o, 1);
  if (sw != SW_OK) return sw;
  // Frees the node, so o must not be used after this.
  vxjSimFreeNode(o);
  return SW_OK;
}

uint16_t insAdminObject(VxjSimContext* s) noexcept {
  const VxjSimCommand& c = s->cmd;
  if (c.CLA != 0x80) return SW_CLA;
  if (c.P1 != 0) return SW_P1P2;
  if (s->root == nullptr) return SW_TREE_STATE;
  Node* o = vxjSimFindObject(s->curDir, c.P2);
  if (o == nullptr) return SW_NO_OBJECT;
  uint16_t sw = vxjSimSecureMessage_in(s, o, 0, -1, 1, -1);
  if (sw != SW_OK) return sw;
  if (!vxjSimTlvCheckCommand(s)) return SW_BAD_DATA;
  const uint8_t *ac = nullptr, *sm = nullptr;
  int nAc = 0, nSm = 0;
  const bool hasAc = findTlv(s, 0x04, &ac, &nAc);
  const bool hasSm = findTlv(s, 0x05, &sm, &nSm);
  // One of the two lists is enough, and the one not sent is left alone. Both are checked before
  // either is written, so a bad second list cannot leave a half-changed object.
  if (!hasAc && !hasSm) return SW_BAD_DATA;
  if (hasAc && (nAc > 8 || (nAc == 8 && ac[7] != 0xFF))) return SW_BAD_DATA;
  if (hasSm && nSm > 16) return SW_BAD_DATA;
  // Judged by the access conditions still in force, before the new ones replace them.
  sw = vxjSimCheckAC(s, o, 4);
  if (sw != SW_OK) return sw;
  if (hasAc) {
    // The list replaces the old one instead of merging with it: 3 bytes set positions 0 to 2 and
    // leave 3 to 7 at FF.
    std::memset(o->ac, 0xFF, sizeof o->ac);
    std::memcpy(o->ac, ac, size_t(nAc));
  }
  if (hasSm) {
    // Positions not given name no key, as the host trims trailing zeros.
    std::memset(o->sm, 0, sizeof o->sm);
    std::memcpy(o->sm, sm, size_t(nSm));
  }
  return SW_OK;
}

// Withdraws granted flags only; retry counters and the other limits keep their values. P1 0 covers
// the objects directly in the current directory, 1 the whole card, 2 the single test object named
// by P2.
uint16_t insResetSecurity(VxjSimContext* s) noexcept {
  const VxjSimCommand& c = s->cmd;
  if (c.CLA != 0x80) return SW_CLA;
  // P2 names an object only when P1 is 2 and must be zero otherwise.
  if (c.P1 > 2 || (c.P1 != 2 && c.P2 != 0)) return SW_P1P2;
  if (s->root == nullptr) return SW_TREE_STATE;
  if (c.P1 == 0) {
    for (Node* n = s->curDir->child; n != nullptr; n = n->next)
      if (n->object) n->granted = 0;
  } else if (c.P1 == 1) {
    vxjSimCardTree(s->root, clearGranted, nullptr);
  } else {
    Node* o = vxjSimFindObject(s->curDir, c.P2);
    if (o == nullptr || !isTestObject(o) || o->type == TYPE_LOGICAL) return SW_NO_OBJECT;
    o->granted = 0;
  }
  return SW_OK;
}

}  // namespace vxjsim
